// The XPI record, its state keys and the failure reporter.

#include "drivers/xpi/driver.h"

#include <cstdio>
#include <string>

#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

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
};
// clang-format on
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

KD_xpi_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_xpi_data_t*>(dev->drv) : nullptr;
}

Encryption encryption(KD_dev_t* dev) noexcept {
  const KD_xpi_data_t* d = data(dev);
  return d != nullptr ? static_cast<Encryption>(d->encryption) : Encryption::kUnknown;
}

void clear_state(KD_dev_t* dev, bool full) noexcept {
  if (dev == nullptr || dev->state == nullptr) return;
  for (const KeyRow& k : kKeys) {
    if (k.level == Clear::kPartial || (full && k.level == Clear::kFull)) {
      K_store_remove(dev->state, k.key);
    }
  }
}

bool get_bool(KD_dev_t* dev, uint64_t key) {
  bool v = false;
  K_store_get_bool(dev->state, key, &v);
  return v;
}
uint64_t get_uint(KD_dev_t* dev, uint64_t key) {
  uint64_t v = 0;
  K_store_get_uint(dev->state, key, &v);
  return v;
}
const char* get_str(KD_dev_t* dev, uint64_t key) {
  const char* v = nullptr;
  K_store_get_str(dev->state, key, &v);
  return v;
}
void set_bool(KD_dev_t* dev, uint64_t key, bool value) { K_store_set_bool(dev->state, key, value); }
void set_uint(KD_dev_t* dev, uint64_t key, uint64_t value) {
  K_store_set_uint(dev->state, key, value);
}
void set_str(KD_dev_t* dev, uint64_t key, const char* value) {
  K_store_set_str(dev->state, key, value != nullptr ? value : "");
}
void remove(KD_dev_t* dev, uint64_t key) { K_store_remove(dev->state, key); }

}  // namespace kd::xpi

extern "C" {

KD_INTERNAL void KD_dev_xpi_set_result(KD_dev_t* dev, KD_result_t code, const char* format,
                                       ...) noexcept {
  if (dev == nullptr) return;
  dev->result_code = code;
  if (format == nullptr || format[0] == '\0') return;
  va_list ap;
  va_start(ap, format);
  char small[256];
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
    text = small;
  } else if (n >= 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, ap);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, "error", text.c_str());
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "XPI error message: %s", text.c_str());
}

}  // extern "C"
