// Completion of a step and the callback stack.

#include <cstring>
#include <string>

#include "core/dev/framework.h"
#include "core/ops/op.h"
#include "core/reconnect/reboot.h"

namespace kd {
namespace {

// Result keys that carry card data, PIN blocks or secrets: logged as their length only.
constexpr const char* kMaskedKeys[] = {
    "account", "trackdata", "e_trackdata", "expdate",  "cv",       "cvv2",
    "cardholdername", "icc", "pin",        "password", "e_datafield", "auth_apikey_secret",
    "icc_nonemv",     "ksn",
};

// Exact, case-sensitive match: a new result key with sensitive content is logged in full until it
// is added to the table.
bool masked(const char* key) {
  for (const char* k : kMaskedKeys) {
    if (std::strcmp(k, key) == 0) return true;
  }
  return false;
}

void log_result_keys(KD_dev_t* dev, size_t depth) {
  if (dev->result == nullptr) return;
  std::string lines;
  size_t pos = 0;
  const char* key;
  const char* value;
  while (K_hash_dict_next(dev->result, &pos, &key, &value)) {
    if (!lines.empty()) lines += '\n';
    lines += '\t';
    lines += key;
    lines += " = ";
    if (masked(key)) {
      // A 16-character account is logged as "<16 bytes>".
      lines += format("<%zu bytes>", std::strlen(value));
    } else {
      lines += value;
    }
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "OP DONE KVS (%zu):\n%s", depth, lines.c_str());
}

// What every completion resets, with or without a callback to call.
void end_step(KD_dev_t* dev, bool last) {
  if (K_event_timer_get_status(dev->op_timer)) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Auto stopping timeout timer");
    K_event_timer_stop(dev->op_timer);
  }
  // The timer and its flags are reset together, so that a delay of this step cannot be taken for
  // one of the next.
  K_event_timer_stop(dev->delay_timer);
  dev->delay_active = dev->delay_interrupted = dev->delay_fired = 0;
  dev->result_code = KD_RESULT_NONE;
  if (last) {
    K_event_timer_stop(dev->reboot_timer);
    dev->auto_reboot = 0;
    {
      // Calls on other threads read these flags under io_lock. With a close still pending, closing
      // and disconnect_expected must outlive this operation, so that the coming disconnect counts
      // as expected.
      IoLock lock(dev->io_lock);
      dev->busy = 0;
      if (!dev->close_pending) {
        dev->closing = 0;
        dev->disconnect_expected = 0;
      }
    }
    dev->emvstatus_cb = nullptr;
    dev->emvstatus_arg = nullptr;
    dev->extselect_cb = nullptr;
    dev->extselect_arg = nullptr;
    dev->extselect_answer.clear();
    KD_messaging_clear_pending_messages(dev);
  }
  destroy_sm(dev);
}

}  // namespace

void clear_status_and_selection(KD_dev_t* dev) {
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  KD_extselect_update(dev, KD_EXTSELECT_NONE, nullptr);
}

}  // namespace kd

extern "C" {

KD_EXPORT void KD_call_done_cb(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  if (kd::locks_held()) {
    // Inside a slot: the caller's callback must not run under the device's locks.
    if (dev->done_timer != nullptr) K_event_timer_start(dev->done_timer, 0);
    return;
  }
  // Each entry on the stack is one waiting step; the bottom one belongs to the whole operation.
  const size_t depth = kd::stack_depth(dev);
  if (depth == 0) {
    // A disconnect or a timer with nothing waiting: reset, nobody to tell.
    K_hash_dict_destroy(dev->result);
    dev->result = nullptr;
    kd::end_step(dev, true);
    return;
  }
  kd::log_result_keys(dev, depth);
  KD_dev_log_op_done(dev, dev->result_code, true);
  if (dev->result_code != KD_RESULT_SUCCESS && dev->auto_reboot) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Device will NOT auto reboot as expected");
    KD_unmark_auto_reboot(dev);  // takes the reboot steps off the stack too
  }
  // Counted again because dropping the reboot steps may have shortened the stack: a depth of 3
  // with two reboot steps is now 1, and this completion becomes the last.
  const bool last = kd::stack_depth(dev) == 1;
  KD_cb_entry_t top{};
  kd::pop_cb(dev, &top);
  K_hash_dict_t* kv;
  if (last) {
    // The last step hands over the result itself. Earlier steps pass a duplicate, so that later
    // steps can go on adding to the device's result.
    kv = dev->result;
    dev->result = nullptr;
    // Must come before end_step, which drops the status and selection callbacks; after it nobody
    // would be told of the clearing.
    kd::clear_status_and_selection(dev);
  } else {
    kv = K_hash_dict_duplicate(dev->result);
  }
  // Saved first, since end_step sets the code back to NONE.
  const KD_result_t code = dev->result_code;
  kd::end_step(dev, last);
  if (dev->slots.op_done != nullptr) dev->slots.op_done(dev, KD_OP_DONE_STEP);
  // Called last, with the entry popped and the step reset, so the callback may start new work on
  // the device. The values are freed when it returns.
  if (top.cb != nullptr) top.cb(code, kv, top.arg);
  K_hash_dict_destroy(kv);
}

KD_EXPORT void KD_push_cbs(KD_dev_t* dev, KD_op_cb_t cb, void* arg) noexcept {
  if (dev != nullptr) kd::push_cb(dev, cb, arg, KD_CB_FRAMEWORK);
}

// Takes the top entry off without calling it. The outputs are nulled first, so a null device or an
// empty stack leaves nulls there.
KD_EXPORT void KD_pop_cbs(KD_dev_t* dev, KD_op_cb_t* cb, void** arg) noexcept {
  if (cb != nullptr) *cb = nullptr;
  if (arg != nullptr) *arg = nullptr;
  if (dev == nullptr) return;
  KD_cb_entry_t top{};
  if (!kd::pop_cb(dev, &top)) return;
  if (cb != nullptr) *cb = top.cb;
  if (arg != nullptr) *arg = top.arg;
}

// Drops the waiting entries without telling their callbacks; a completion after this finds depth 0
// and only resets.
KD_EXPORT void KD_clear_cbs(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  kd::IoLock lock(dev->io_lock);
  dev->cbs.clear();
}

// NONE is passed on like any other status, which is how the receiver learns that the last one no
// longer holds.
KD_EXPORT void KD_emvstatus_update(KD_dev_t* dev, KD_emvstatus_t status) noexcept {
  if (dev == nullptr || dev->emvstatus_cb == nullptr) return;
  if (status == KD_EMVSTATUS_NONE) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Cleared status");
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Update status: %s", KD_status_to_str(KD_LANG_EN, status));
  }
  dev->emvstatus_cb(status, dev->emvstatus_arg);
}

}  // extern "C"
