// The TCPX driver's record, state keys, failure reporter and timers.

#include "drivers/tcpx/driver.h"

#include <cstdio>

#include "core/ops/op.h"
#include "drivers/tcpx/profile.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::tcpx {

// clang-format off
constexpr KeyRow kKeys[] = {
  {kEmvActive, "emv_active", Clear::kTransaction},
  {kTrantype, "trantype", Clear::kTransaction},
  {kAmount, "amount", Clear::kTransaction},
  {kIsDebit, "isdebit", Clear::kTransaction},
  {kCardIface, "card_iface", Clear::kTransaction},
  {kAid, "aid", Clear::kTransaction},
  {kAppMenu, "app_menu", Clear::kTransaction},
  {kLangMenu, "lang_menu", Clear::kTransaction},
  {kEmvStartTags, "emv_start_tags", Clear::kTransaction},
  {kFallback, "fallback", Clear::kTransaction},
  {kAckPending, "ack_pending", Clear::kOperation},
  {kAsyncPending, "async_pending", Clear::kOperation},
  {kInterfaces, "interfaces", Clear::kOperation},
  {kTimeoutMs, "timeout_ms", Clear::kOperation},
  {kIcc, "icc", Clear::kOperation},
  {kNoHostResponse, "no_host_response", Clear::kOperation},
  {kRcode, "rcode", Clear::kOperation},
  {kEmvData, "emv_data", Clear::kOperation},
  {kAppList, "app_list", Clear::kOperation},
  {kDeclined, "declined", Clear::kOperation},
  {kPinBypassed, "pin_bypassed", Clear::kOperation},
  {kOnlinePin, "online_pin", Clear::kOperation},
  {kSeePhone, "see_phone", Clear::kOperation},
  {kKeyedVerify, "keyed_verify", Clear::kOperation},
  {kAccount, "account", Clear::kOperation},
  {kInputType, "input_type", Clear::kOperation},
  {kSessionReopen, "session_reopen", Clear::kOperation},
  {kInitData, "init_data", Clear::kOperation},
  {kTime, "time", Clear::kOperation},
  {kCardClasses, "card_classes", Clear::kOperation},
  {kAmountType, "amount_type", Clear::kOperation},
  {kAmountList, "amount_list", Clear::kOperation},
  {kPinKey, "pin_key", Clear::kOperation},
  {kMacKey, "mac_key", Clear::kOperation},
  {kDataKey, "data_key", Clear::kOperation},
  {kMacData, "mac_data", Clear::kOperation},
  {kMac, "mac", Clear::kOperation},
  {kMacRest, "mac_rest", Clear::kOperation},
  {kMacBlock, "mac_block", Clear::kOperation},
  {kMacLastBlock, "mac_last_block", Clear::kOperation},
  {kDisplayText, "display_text", Clear::kOperation},
  {kMenuTitle, "menu_title", Clear::kOperation},
  {kMenuItems, "menu_items", Clear::kOperation},
  {kMenuIds, "menu_ids", Clear::kOperation},
  {kMenuChoice, "menu_choice", Clear::kOperation},
  {kSuppress, "suppress", Clear::kOperation},
  {kRemovalFailed, "removal_failed", Clear::kOperation},
  {kBitmapId, "bitmap_id", Clear::kOperation},
  {kBeepPending, "beep_pending", Clear::kOperation},
  {kDisplayPending, "display_pending", Clear::kOperation},
  {kRemovePrompted, "remove_prompted", Clear::kOperation},
  {kPromptSent, "prompt_sent", Clear::kOperation},
  {kScode, "scode", Clear::kOperation},
};
// clang-format on
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);
// clear_state removes only keys that have a row in the table, so a new enum key needs a row and
// this count raised with it. Without the row its value would outlive even a full clear.
static_assert(sizeof(kKeys) / sizeof(kKeys[0]) == 53);  // keys 1-54, 11 unused

namespace {

// Both driver timers: the machine runs when one fires; a machine that ends completes the step.
void on_timer(K_event_loop_t*, int type, K_io_t*, void* arg) {
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_tcpx_data_t* d = data(dev);
  // Leaves early when the driver record is gone, before the machine or the callback is touched.
  if (d == nullptr || type != 6) return;
  // With no machine set there is nothing to resume, so the step is completed directly. The return
  // keeps run_sm from running without a machine.
  if (dev->sm == nullptr) {
    KD_call_done_cb(dev);
    return;
  }
  kd::run_sm(dev);
}

// Each timer fires once per start. The device is the callback's argument, so it must outlive the
// timer or the timer must be removed first.
K_event_timer_t* make_timer(K_event_loop_t* el, KD_dev_t* dev) {
  K_event_timer_t* t = K_event_timer_add(el, on_timer, dev);
  K_event_timer_set_firecount(t, 1);
  return t;
}

}  // namespace

// The cast checks nothing: drv must hold this driver's record whenever it is not null.
KD_tcpx_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_tcpx_data_t*>(dev->drv) : nullptr;
}

void clear_state(KD_dev_t* dev, bool full) noexcept {
  if (dev == nullptr) return;
  if (dev->state != nullptr) {
    for (const KeyRow& row : kKeys) {
      // A partial clear keeps kAmount, for instance, but drops kRcode; a full clear drops both.
      if (full || row.level == Clear::kOperation) K_store_remove(dev->state, row.key);
    }
  }
  // The operation timer belongs to the device, so it is stopped even when there is no state store
  // or driver record.
  K_event_timer_stop(dev->op_timer);
  if (KD_tcpx_data_t* d = data(dev)) {
    K_event_timer_stop(d->resend_timer);
    K_event_timer_stop(d->delay_timer);
  }
}

void reinit_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept {
  KD_tcpx_data_t* d = data(dev);
  if (d == nullptr) return;
  // The old timers go before their pointers are overwritten. Otherwise they would stay on their
  // loop, unreachable, with this device as their argument.
  K_event_timer_remove(d->delay_timer);
  K_event_timer_remove(d->resend_timer);
  d->delay_timer = make_timer(el, dev);
  d->resend_timer = make_timer(el, dev);
}

// Tells only that the key is present, whatever its value. Unlike data, it needs a non-null device.
bool has(KD_dev_t* dev, uint64_t key) { return K_store_exists(dev->state, key); }

// Returns a copy, so the result stays valid when the dictionary changes later. A missing entry and
// an empty one look the same to the caller.
std::string info(KD_dev_t* dev, const char* key) {
  const char* v = dev->info != nullptr ? K_hash_dict_get(dev->info, key) : nullptr;
  return v != nullptr ? v : "";
}

void set_info(KD_dev_t* dev, const char* key, const std::string& value) {
  // The dictionary is created at the first write, so info must cope with a device that has none
  // yet.
  if (dev->info == nullptr) dev->info = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->info, key, value.c_str());
}

// Looks the model up on each call, so the answer counts only once device_model has been stored;
// until then an empty model is tested.
bool is_hybrid(KD_dev_t* dev) { return is_hybrid_model(info(dev, "device_model")); }

}  // namespace kd::tcpx

extern "C" {

KD_INTERNAL void KD_tcpx_log_error(KD_dev_t* dev, KD_result_t code, const char* format,
                                   ...) noexcept {
  va_list ap;
  va_start(ap, format);
  // Passes the argument list on as it is, so the format and its arguments must agree; the
  // attribute in the header lets the compiler check that at each call.
  kd::set_result_v(dev, "TCPX", code, format, ap);
  va_end(ap);
}

}  // extern "C"
