// Small values the kernels are configured with: the contactless no-CVM limit field, the
// quick-chip placeholder amount and the transaction category code.

#include <cstdio>
#include <cstring>

#include "core/emv/emv.h"
#include "kbase/money.h"
#include "kdevices/kd_dev.h"

extern "C" {

KD_EXPORT uint32_t KD_icc_get_nodcvm_cless_limit(KD_dev_t* dev, const char* aid,
                                                 const char** dflt) noexcept {
  const KD_load_t* load = kd::emv::load_of(dev);
  const uint8_t cvm = kd::emv::byte_of_6(kd::emv::termcaps_cless(load, aid), "002800", 1);
  const bool no_cvm_only = (cvm & 0xF8) == 0x08;
  if (KD_icc_brand(aid) == KD_ICC_BRAND_MASTERCARD && no_cvm_only && !kd::emv::unattended(load)) {
    if (dflt != nullptr) *dflt = "50.00";
    return KD_LOAD_FIELD_NOCVM_LIMIT;
  }
  if (dflt != nullptr) *dflt = "9999.99";
  return KD_LOAD_FIELD_CTLS_FLOOR_LIMIT;
}

KD_EXPORT uint64_t KD_icc_gen_qc_placeholder_amount(KD_dev_t* dev) noexcept {
  constexpr uint64_t kFallback = 123;
  if (dev == nullptr) return 0;
  // A driver's start slot calls this under the device's API lock; the lock is recursive.
  const KD_trantype_t trantype = KD_dev_get_trantype(dev);
  if (trantype == KD_TRANTYPE_VERIFICATION || trantype == KD_TRANTYPE_BALANCE_INQUIRY) return 0;
  const char* text =
      KD_load_get_configfield(kd::emv::load_of(dev), KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT);
  int64_t cents = 0;
  if (text == nullptr || !K_money_to_cents(text, &cents) || cents <= 0) return kFallback;
  return static_cast<uint64_t>(cents);
}

KD_EXPORT char KD_icc_gen_9F53(KD_dev_t* dev, char* out, size_t size) noexcept {
  const char* industry =
      KD_load_get_emvfield(kd::emv::load_of(dev), "", KD_LOAD_FIELD_INDUSTRY, false);
  char letter = 'R';
  if (industry != nullptr && (std::strcmp(industry, "F") == 0 || std::strcmp(industry, "H") == 0)) {
    letter = industry[0];
  }
  if (out != nullptr && size > 1) std::snprintf(out, size, "%02X", static_cast<unsigned>(letter));
  return letter;
}

}  // extern "C"
