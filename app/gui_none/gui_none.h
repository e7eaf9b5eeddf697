#pragma once
// The headless front end: the window contract (core/txn/gui.h) without a window. Every prompt does
// nothing and no callback ever comes, the features are 0, and h_gui_run runs a loop on the main
// thread that ends once h_gui_stop was called (from any thread, before or during the run).

// Installs the headless window; call on the main thread before h_main.
void h_gui_none_install();
