// The CROS driver's record, state keys, timers and failure reporter.

#include "drivers/cros/driver.h"

#include "core/ops/op.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::cros {

// clang-format off
constexpr KeyRow kKeys[] = {
  {kNeedComplete, "need_complete", Clear::kAll}, {kMsd, "msd", Clear::kAll},
  {kOnlinePending, "online_pending", Clear::kAll}, {kInCancel, "in_cancel", Clear::kAll},
  {kTrantype, "trantype", Clear::kAll}, {kAmount, "amount", Clear::kAll},
  {kCardIn, "card_in", Clear::kAll}, {kCancelCmd, "cancel_cmd", Clear::kAll},
  {kInterfaces, "interfaces", Clear::kOp}, {kTimeoutMs, "timeout_ms", Clear::kOp},
  {kOnlineResult, "online_result", Clear::kOp}, {kNoHostResponse, "no_host_response", Clear::kOp},
  {kKeyedVerify, "keyed_verify", Clear::kOp}, {kKeyedNoTimer, "keyed_no_timer", Clear::kOp},
  {kLastData, "last_data", Clear::kOp}, {kExpectAck, "expect_ack", Clear::kOp},
  {kExpectIgnore, "expect_ignore", Clear::kOp}, {kExpectDesc, "expect_desc", Clear::kOp},
  {kLoadIndex, "load_index", Clear::kOp}, {kLoadAll, "load_all", Clear::kOp},
  {kTermParams, "term_params", Clear::kOp}, {kAidSlots, "aid_slots", Clear::kOp},
  {kAidEmpties, "aid_empties", Clear::kOp}, {kLoadAids, "load_aids", Clear::kOp},
  {kAppIndex, "app_index", Clear::kOp}, {kCapkSlots, "capk_slots", Clear::kOp},
  {kCapkEmpties, "capk_empties", Clear::kOp}, {kLoadCapks, "load_capks", Clear::kOp},
  {kCancelRemoveWait, "cancel_remove_wait", Clear::kOp}, {kCancelResend, "cancel_resend", Clear::kOp},
  {kDisplayText, "display_text", Clear::kOp}, {kConfirm, "confirm", Clear::kOp},
  {kInputType, "input_type", Clear::kOp}, {kInputAsAmount, "input_as_amount", Clear::kOp},
  {kAmountType, "amount_type", Clear::kOp}, {kAllowOther, "allow_other", Clear::kOp},
  {kAmountList, "amount_list", Clear::kOp}, {kDisplayCode, "display_code", Clear::kOp},
  {kDelayStart, "delay_start", Clear::kOp}, {kCardRequested, "card_requested", Clear::kOp},
  {kDraining, "draining", Clear::kOp}, {kCapkPageTries, "capk_page_tries", Clear::kOp},
};
// clang-format on
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

namespace {

KD_dev_t* timer_dev(void* arg) { return static_cast<KD_dev_t*>(arg); }

// The driver's own operation limit: a TIMEOUT that cancels the machine.
void on_overall(K_event_loop_t*, int type, K_io_t*, void* arg) {
  // The timers are created with the device as their argument, so every callback gets its device
  // back this way.
  KD_dev_t* dev = timer_dev(arg);
  KD_cros_data_t* d = data(dev);
  if (type != K_EVENT_OTHER || d == nullptr) return;
  K_event_timer_stop(d->overall_timer);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "TIME OUT!");
  // A failure code that is already set says more than a timeout, so only a code up to
  // KD_RESULT_SUCCESS is replaced.
  if (dev->result_code <= KD_RESULT_SUCCESS) dev->result_code = KD_RESULT_TIMEOUT;
  // With a disconnect expected, the operation ends here through its done callback and the machine
  // is not cancelled.
  if (dev->disconnect_expected) {
    KD_call_done_cb(dev);
    return;
  }
  KD_cancel_sm(dev);
  // Runs after the cancel, so an error text that is already in the result by then wins over the
  // plain "timeout".
  if (dev->result != nullptr && !K_hash_dict_exists(dev->result, "error")) {
    K_hash_dict_insert(dev->result, "error", "timeout");
  }
}

// Ends a short wait by running the machine again, which re-enters the waiting step. With no
// machine left, the operation is finished instead.
void on_force_delay(K_event_loop_t*, int type, K_io_t*, void* arg) {
  KD_dev_t* dev = timer_dev(arg);
  KD_cros_data_t* d = data(dev);
  if (type != K_EVENT_OTHER || d == nullptr) return;
  // Must come before the machine runs: steps such as cancel_receive and cancel_flush take a
  // stopped force timer as the end of their wait.
  K_event_timer_stop(d->force_timer);
  if (dev->sm == nullptr) {
    KD_call_done_cb(dev);
    return;
  }
  kd::run_sm(dev);
}

// Expiry has no effect beyond stopping the timer; code that cares asks timer_running.
void on_persistent(K_event_loop_t*, int type, K_io_t*, void* arg) {
  KD_cros_data_t* d = data(timer_dev(arg));
  if (type == K_EVENT_OTHER && d != nullptr) K_event_timer_stop(d->persistent_timer);
}

K_event_timer_t* one_shot(K_event_loop_t* el, K_event_cb cb, KD_dev_t* dev) {
  K_event_timer_t* t = K_event_timer_add(el, cb, dev);
  // One firing per start; a null timer is handed back as it is, and start_timer and timer_running
  // accept that.
  if (t != nullptr) K_event_timer_set_firecount(t, 1);
  return t;
}

}  // namespace

KD_cros_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_cros_data_t*>(dev->drv) : nullptr;
}

void clear_state(KD_dev_t* dev, bool all) noexcept {
  if (dev == nullptr || dev->state == nullptr) return;
  KD_dev_log(dev, KD_LOGLEVEL_TRACE, all ? "Clearing all keys" : "Clearing some keys");
  for (const KeyRow& row : kKeys) {
    // An operation clear drops kTimeoutMs, for example, but leaves kAmount for the payment's next
    // operation.
    if (all || row.level == Clear::kOp) K_store_remove(dev->state, row.key);
  }
  K_event_timer_stop(dev->op_timer);
  KD_op_delay_reset(dev);
  // The persistent timer is not stopped here, so its wait can outlast the operation that started
  // it.
  if (KD_cros_data_t* d = data(dev); d != nullptr) {
    K_event_timer_stop(d->overall_timer);
    K_event_timer_stop(d->force_timer);
  }
}

void add_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept {
  KD_cros_data_t* d = data(dev);
  if (d == nullptr || el == nullptr) return;
  // Drops the previous set first, so that calling this again does not leak timers. The new ones
  // are created but not started.
  remove_timers(dev);
  d->overall_timer = one_shot(el, on_overall, dev);
  d->force_timer = one_shot(el, on_force_delay, dev);
  d->persistent_timer = one_shot(el, on_persistent, dev);
}

void remove_timers(KD_dev_t* dev) noexcept {
  KD_cros_data_t* d = data(dev);
  if (d == nullptr) return;
  // The loop goes over the addresses of the fields so that each can be nulled after removal;
  // otherwise a later start_timer would use a dead timer.
  for (K_event_timer_t** t : {&d->overall_timer, &d->force_timer, &d->persistent_timer}) {
    K_event_timer_remove(*t);
    *t = nullptr;
  }
}

bool has(KD_dev_t* dev, uint64_t key) { return K_store_exists(dev->state, key); }
// A stored 0 and a missing key look the same here; `has` tells them apart. `dev` must not be null,
// as it is not checked.
int64_t get_int(KD_dev_t* dev, uint64_t key) {
  int64_t v = 0;
  K_store_get_int(dev->state, key, &v);
  return v;
}

void start_timer(K_event_timer_t* t, int64_t ms) {
  if (t != nullptr) K_event_timer_start(t, ms);
}
// A null timer counts as not running, so a flow that polls it sees its wait as over at once.
bool timer_running(K_event_timer_t* t) { return t != nullptr && K_event_timer_get_status(t); }

}  // namespace kd::cros

extern "C" {

KD_INTERNAL void KD_cros_log_error(KD_dev_t* dev, KD_result_t code, const char* format,
                                   ...) noexcept {
  va_list ap;
  va_start(ap, format);
  // The variable arguments go on as a va_list, which is why this wrapper exists beside
  // set_result_v; `ap` may not be read again after the call.
  kd::set_result_v(dev, "CrOS", code, format, ap);
  va_end(ap);
}

}  // extern "C"
