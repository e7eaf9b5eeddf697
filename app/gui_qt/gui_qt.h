#pragma once
// The desktop window: the window contract (core/txn/gui.h) on Qt Widgets, with HalvaniGUIDialog
// on the main thread. Queued calls post to the dialog's slot of the same name and return at once.

// Installs the desktop window; call on the main thread before h_main.
void h_gui_qt_install();
