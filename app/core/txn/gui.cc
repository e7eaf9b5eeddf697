// The window contract: forwards to the installed window while one is up, keeps the callbacks
// and the references they hold, and does nothing without a window.
#include "core/txn/gui.h"

#include <mutex>

#include "core/txn/txn.h"

namespace {

template <typename Fn>
struct Callback {
  Fn fn = nullptr;
  h_txn_t* txn = nullptr;
};
using DoneCallback = Callback<h_gui_cb>;
using CancelCallback = Callback<h_gui_cancel_cb>;

// The window table, whether it is up, and the two callbacks. A leaf lock: callbacks and window
// calls run without it, and references are dropped outside it (the last one frees the record).
std::mutex gui_mutex;
h::gui::Window* window = nullptr;  // installed; not owned
bool up = false;
DoneCallback done_cb;
CancelCallback cancel_cb;

void ref(h_txn_t* txn) {
  if (txn) h_txn_ref(txn);
}
void unref(h_txn_t* txn) {
  if (txn) h_txn_unref(txn);
}

// The window when one is up, else NULL.
h::gui::Window* live() {
  std::scoped_lock lock(gui_mutex);
  return up ? window : nullptr;
}

// Replaces a callback slot under the lock; the old reference is dropped by the caller.
template <typename Fn>
Callback<Fn> swap_slot(Callback<Fn>* slot, Callback<Fn> next) {
  std::scoped_lock lock(gui_mutex);
  Callback<Fn> old = *slot;
  *slot = next;
  return old;
}

void install_done(h_gui_cb done, void* arg) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  ref(txn);
  DoneCallback old = swap_slot(&done_cb, DoneCallback{done, txn});
  unref(old.txn);
}

void drop_callbacks() {
  DoneCallback d = swap_slot(&done_cb, DoneCallback{});
  CancelCallback c = swap_slot(&cancel_cb, CancelCallback{});
  unref(d.txn);
  unref(c.txn);
}

}  // namespace

void h_gui_set_window(h::gui::Window* w) {
  {
    std::scoped_lock lock(gui_mutex);
    window = w;
    up = false;
  }
  drop_callbacks();
}

unsigned h_gui_features() {
  h::gui::Window* w = live();
  return w ? w->features() : 0;
}

bool h_gui_init(int* argc, char** argv, h_gui_mode_t mode, char* errbuf, size_t errlen) {
  h::gui::Window* w = nullptr;
  {
    std::scoped_lock lock(gui_mutex);
    if (!window) return true;
    w = window;
  }
  if (!w->init(argc, argv, mode, errbuf, errlen)) return false;
  std::scoped_lock lock(gui_mutex);
  up = window != nullptr;
  return true;
}

void h_gui_run() {
  if (h::gui::Window* w = live()) w->run();
}

void h_gui_stop() {
  if (h::gui::Window* w = live()) w->stop();
}

void h_gui_destroy() {
  h::gui::Window* w = live();
  {
    std::scoped_lock lock(gui_mutex);
    up = false;
  }
  drop_callbacks();
  if (w) w->destroy();
}

void h_gui_display_error(const char* text) {
  if (h::gui::Window* w = live()) w->display_error(text ? text : "");
}

void h_gui_show() {
  if (h::gui::Window* w = live()) w->show();
}

void h_gui_hide() {
  if (h::gui::Window* w = live()) w->hide();
}

void h_gui_set_status(const char* text) {
  if (h::gui::Window* w = live()) w->set_status(text ? text : "");
}

void h_gui_set_can_cancel(bool can_cancel) {
  if (h::gui::Window* w = live()) w->set_can_cancel(can_cancel);
}

void h_gui_set_cancel_cb(h_gui_cancel_cb cb, void* arg) {
  h::gui::Window* w = live();
  if (!w) return;
  h_txn_t* txn = cb ? static_cast<h_txn_t*>(arg) : nullptr;
  ref(txn);
  CancelCallback old = swap_slot(&cancel_cb, CancelCallback{cb, txn});
  unref(old.txn);
}

void h_gui_show_status() {
  if (h::gui::Window* w = live()) w->show_status();
}

void h_gui_show_swipe(h_gui_cb done, void* arg) {
  h::gui::Window* w = live();
  if (!w) return;
  install_done(done, arg);
  w->show_swipe();
}

void h_gui_show_keyed(uint32_t field_mask, h_gui_cb done, void* arg, const char* account,
                      const char* expdate, const char* zip) {
  h::gui::Window* w = live();
  if (!w) return;
  install_done(done, arg);
  w->show_keyed(field_mask, account, expdate, zip);
}

void h_gui_show_phone(h_gui_cb done, void* arg) {
  h::gui::Window* w = live();
  if (!w) return;
  install_done(done, arg);
  w->show_phone();
}

h_gui_entrytype_t h_gui_entry_type() {
  h::gui::Window* w = live();
  return w ? w->entry_type() : H_GUI_ENTRY_NONE;
}

K_hash_dict_t* h_gui_entry_data() {
  h::gui::Window* w = live();
  return w ? w->entry_data() : nullptr;
}

void h_gui_reset() {
  h::gui::Window* w = live();
  if (!w) return;
  DoneCallback old = swap_slot(&done_cb, DoneCallback{});
  unref(old.txn);
  w->reset();
}

void h_gui_entry_done() {
  DoneCallback cb = swap_slot(&done_cb, DoneCallback{});
  if (cb.fn) cb.fn(cb.txn);
  unref(cb.txn);
}

void h_gui_entry_canceled(h_gui_cancel_reason_t reason) {
  CancelCallback cb;
  {
    std::scoped_lock lock(gui_mutex);
    cb = cancel_cb;
    ref(cb.txn);  // the slot may be replaced while the callback runs
  }
  if (cb.fn) cb.fn(reason, cb.txn);
  unref(cb.txn);
}
