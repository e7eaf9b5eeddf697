// The XPI record, its state keys and the failure reporter.

#include "drivers/xpi/driver.h"

#include "kbase/store.h"

namespace kd::xpi {

// clang-format off
constexpr KeyRow kKeys[] = {
  {kContactless, "contactless", Clear::kFull},
  {kCardIcc, "card_icc", Clear::kFull},
  {kHostIcc, "host_icc", Clear::kNever},
  {kTrantype, "trantype", Clear::kFull},
  {kAccount, "account", Clear::kPartial},
  {kPinType, "pin_type", Clear::kPartial},
  {kKeyedVerify, "keyed_verify", Clear::kPartial},
  {kAmount, "amount", Clear::kPartial},
  {kInterfaces, "interfaces", Clear::kPartial},
  {kTimeoutMs, "timeout_ms", Clear::kNever},
  {kIsDebit, "isdebit", Clear::kPartial},
  {kUnused13, "unused13", Clear::kPartial},
  {kUnused14, "unused14", Clear::kPartial},
  {kTime, "time", Clear::kNever},
  {kIniText, "ini_text", Clear::kPartial},
  {kIniParser, "ini_parser", Clear::kPartial},
  {kIniSent, "ini_sent", Clear::kPartial},
  {kIniName, "ini_name", Clear::kPartial},
  {kList, "list", Clear::kPartial},
  {kResultKey, "result_key", Clear::kPartial},
  {kAmountType, "amount_type", Clear::kPartial},
  {kAmounts, "amounts", Clear::kPartial},
  {kAllowOther, "allow_other", Clear::kPartial},
  {kInputType, "input_type", Clear::kPartial},
  {kPrompt, "prompt", Clear::kPartial},
  {kUnused27, "unused27", Clear::kFull},
  {kSigLen, "sig_len", Clear::kPartial},
  {kSigBuf, "sig_buf", Clear::kPartial},
  {kCancelSent, "cancel_sent", Clear::kPartial},
  {kIdleUntil, "idle_until", Clear::kPartial},
  {kPromptUntil, "prompt_until", Clear::kPartial},
};
// clang-format on
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

// The cast isn't checked, so the device must be one of this driver. The result is null for a null
// device and also for one whose record isn't set, and callers have to allow for both.
KD_xpi_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_xpi_data_t*>(dev->drv) : nullptr;
}

// Falls back to kUnknown when there is no record, so it can be asked at any time.
Encryption encryption(KD_dev_t* dev) noexcept {
  const KD_xpi_data_t* d = data(dev);
  return d != nullptr ? static_cast<Encryption>(d->encryption) : Encryption::kUnknown;
}

// Works from the levels in kKeys. Each call removes the kPartial keys, such as kAmount; kFull
// keys, such as kTrantype, go only when full is true; kNever keys, such as kTimeoutMs, survive
// both. A key missing from the table is never removed here, so a new key needs a row.
void clear_state(KD_dev_t* dev, bool full) noexcept {
  if (dev == nullptr || dev->state == nullptr) return;
  for (const KeyRow& k : kKeys) {
    if (k.level == Clear::kPartial || (full && k.level == Clear::kFull)) {
      K_store_remove(dev->state, k.key);
    }
  }
}

}  // namespace kd::xpi

extern "C" {

// Has C linkage and takes printf-style arguments, which it passes on as a va_list to the shared
// set_result_v() under the name "XPI".
KD_INTERNAL void KD_dev_xpi_set_result(KD_dev_t* dev, KD_result_t code, const char* format,
                                       ...) noexcept {
  va_list ap;
  va_start(ap, format);
  kd::set_result_v(dev, "XPI", code, format, ap);
  va_end(ap);
}

}  // extern "C"
