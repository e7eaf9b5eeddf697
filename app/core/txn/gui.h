#pragma once
// The window contract: the only calls through which the core talks to its user interface. The
// desktop build installs its window (h_gui_set_window) before h_gui_init; without a window
// (nothing installed, before a successful h_gui_init, after h_gui_destroy, or in the headless
// build) every call does nothing and the queries answer 0 or NULL.
//
// "Queued" calls only post the work to the window's thread and return at once; "direct" calls
// run on the caller's thread. The callbacks come on the window's thread.
//
// The argument of a done or cancel callback is the transaction (h_txn_t*) or NULL. The contract
// holds a reference on it (h_txn_ref) from the call that installs the callback until the callback
// has run or has been replaced or removed, so a window that calls back late still reaches a live
// record; the callback must check that the transaction has not been torn down.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/hash_dict.h"

// What the user entered at the computer.
typedef enum h_gui_entrytype_e : int {
  H_GUI_ENTRY_NONE = 0,
  H_GUI_ENTRY_SWIPE = 1,
  H_GUI_ENTRY_KEYED = 2,
  H_GUI_ENTRY_PHONE = 3,
} h_gui_entrytype_t;

// Why a prompt was cancelled.
typedef enum h_gui_cancel_reason_e : int {
  H_GUI_CANCEL_USER = 0,     // the user pressed Cancel
  H_GUI_CANCEL_TIMEOUT = 1,  // the entry timed out
} h_gui_cancel_reason_t;

// Bits of halvani.guimode.
typedef uint32_t h_gui_mode_t;
enum : h_gui_mode_t {
  H_GUI_MODE_NORMAL = 0,
  H_GUI_MODE_TOUCHSCREEN = 1,
  H_GUI_MODE_FULLSCREEN = 2,
};

// Bits of h_gui_features: the entry kinds the window can take.
enum : unsigned {
  H_GUI_FEATURE_SWIPE = 0x1,
  H_GUI_FEATURE_KEYED = 0x2,
};

// Fields of the keyed entry page beside the account.
enum : uint32_t {
  H_GUI_KEYED_EXPDATE = 0x1,
  H_GUI_KEYED_ZIP = 0x2,
  H_GUI_KEYED_CV = 0x4,
  H_GUI_KEYED_GIFTPIN = 0x8,
};

typedef void (*h_gui_cb)(void* arg);
typedef void (*h_gui_cancel_cb)(h_gui_cancel_reason_t reason, void* arg);

// ---- the calls of the core ----

unsigned h_gui_features();
// Creates the toolkit application and the dialog (main thread, before the event loop exists).
// False with a message in `errbuf`; without a window true and nothing happens.
bool h_gui_init(int* argc, char** argv, h_gui_mode_t mode, char* errbuf, size_t errlen);
void h_gui_run();      // runs the window's loop until h_gui_stop (main thread)
void h_gui_stop();     // any thread
void h_gui_destroy();  // safe when nothing was created; drops the pending callbacks
void h_gui_display_error(const char* text);  // modal "ERROR" box (direct)
void h_gui_show();                           // queued
void h_gui_hide();                           // queued
void h_gui_set_status(const char* text);     // queued
void h_gui_set_can_cancel(bool can_cancel);  // queued
// Installs the cancel callback; NULL, NULL removes it.
void h_gui_set_cancel_cb(h_gui_cancel_cb cb, void* arg);
void h_gui_show_status();  // queued
// The entry pages; `done` is called once when the entry is complete (queued).
void h_gui_show_swipe(h_gui_cb done, void* arg);
void h_gui_show_keyed(uint32_t field_mask, h_gui_cb done, void* arg, const char* account,
                      const char* expdate, const char* zip);
void h_gui_show_phone(h_gui_cb done, void* arg);
h_gui_entrytype_t h_gui_entry_type();  // direct
// A new copy of the entry data ("account", "expdate", "pin", "cv", "zip"; "trackdata" or
// "e_trackdata" with "e_id"; "input"); the caller destroys it (direct).
K_hash_dict_t* h_gui_entry_data();
// Clears the entry, stops its timeout, allows Cancel and forgets the done callback (direct).
void h_gui_reset();

// ---- the window's side ----

// A window implementation: the same calls without the callbacks, which the contract keeps. The
// seam keeps the desktop window (app/gui_qt, linked into halvani) apart from the headless one
// (app/gui_none, linked into halvani-headless) and from the tests' window doubles: the program's
// front end installs one before h_main. Each member does nothing by default (the queries answer
// 0 or NULL, init succeeds); an implementation overrides the calls it serves.
namespace h::gui {
class Window {
 public:
  virtual ~Window() = default;
  virtual unsigned features() { return 0; }
  virtual bool init(int* /*argc*/, char** /*argv*/, h_gui_mode_t /*mode*/, char* /*errbuf*/,
                    size_t /*errlen*/) {
    return true;
  }
  virtual void run() {}
  virtual void stop() {}
  virtual void destroy() {}
  virtual void display_error(const char* /*text*/) {}
  virtual void show() {}
  virtual void hide() {}
  virtual void set_status(const char* /*text*/) {}
  virtual void set_can_cancel(bool /*can_cancel*/) {}
  virtual void show_status() {}
  virtual void show_swipe() {}
  virtual void show_keyed(uint32_t /*field_mask*/, const char* /*account*/,
                          const char* /*expdate*/, const char* /*zip*/) {}
  virtual void show_phone() {}
  virtual h_gui_entrytype_t entry_type() { return H_GUI_ENTRY_NONE; }
  virtual K_hash_dict_t* entry_data() { return nullptr; }
  virtual void reset() {}
};
}  // namespace h::gui

// Installs the window (not owned; NULL removes it). Called on the main thread before h_gui_init.
// The calls run outside the contract's lock, so the window object lives as long as the program
// (a static object), not only while it is installed.
void h_gui_set_window(h::gui::Window* window);
// Called by the window on its thread: the entry is complete (the pending done callback runs once
// and is forgotten), or the prompt was cancelled (the cancel callback runs).
void h_gui_entry_done();
void h_gui_entry_canceled(h_gui_cancel_reason_t reason);
