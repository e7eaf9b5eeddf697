#pragma once
// A window for the h_gui_* contract (core/txn/gui.h) that runs on a thread of its own, as the
// desktop window does: every entry page the core shows is answered from that thread with the
// next scripted entry (h_gui_entry_done) or cancel (h_gui_entry_canceled); a page with no entry
// left stays up until the core resets it. Every call the core makes is recorded.
//
// install() brings the window up (h_gui_set_window, h_gui_init); uninstall() stops its thread
// first, then takes the window down. The recorded calls and the script are under one lock; the
// window thread calls the core back without it.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "core/txn/gui.h"

namespace guidouble {

struct Entry {
  h_gui_entrytype_t type = H_GUI_ENTRY_SWIPE;  // what the page reads as once complete
  std::map<std::string, std::string> data;     // what h_gui_entry_data hands over
  bool cancel = false;                         // the user cancels instead
  h_gui_cancel_reason_t reason = H_GUI_CANCEL_USER;
};

struct Options {
  unsigned features = H_GUI_FEATURE_SWIPE | H_GUI_FEATURE_KEYED;
  std::vector<Entry> entries;  // answers to the pages, in order
};

void install(Options options);
void uninstall();  // nothing when not installed

// One more answer, after those already queued.
void push(Entry entry);
// The calls the core made, in order: "show_swipe", "show_keyed <mask>", "show_phone",
// "set_status <text>", "set_can_cancel yes|no", "show", "hide", "show_status", "reset",
// "display_error <text>".
std::vector<std::string> calls();
// Blocks until the window thread has answered every page it has an entry for.
void drain();

}  // namespace guidouble
