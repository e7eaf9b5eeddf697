// The RBA driver's record, state keys and failure reporter.

#include "drivers/ingenico_rba/driver.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::rba {

// clang-format off
constexpr KeyRow kKeys[] = {
  {kResetAcked, "reset_acked", Clear::kPartial},
  {kSettingsCount, "settings_count", Clear::kPartial},
  {kDatetime, "datetime", Clear::kNone},
  {kLangChanged, "lang_changed", Clear::kFull},
  {kTrantype, "trantype", Clear::kFull},
  {kPoleShown, "pole_shown", Clear::kPersist},
  {kAmount, "amount", Clear::kPartial},
  {kInterfaces, "interfaces", Clear::kPartial},
  {kTimeoutMs, "timeout_ms", Clear::kNone},
  {kIsDebit, "isdebit", Clear::kPartial},
  {kQuickRemove, "quick_remove", Clear::kPersist},
  {kQuickChip, "quick_chip", Clear::kPersist},
  {kHostIcc, "host_icc", Clear::kPartial},
  {kNoHostResponse, "no_host_response", Clear::kPartial},
  {kCardWait, "card_wait", Clear::kPartial},
  {kEmvCless, "emv_cless", Clear::kFull},
  {kEmvInProgress, "emv_in_progress", Clear::kFull},
  {kIccData, "icc_data", Clear::kFull},
  {kEmvStopSent, "emv_stop_sent", Clear::kPartial},
  {kPoleVar, "pole_var", Clear::kPartial},
  {kPoleText, "pole_text", Clear::kNone},
  {kKeyedVerify, "keyed_verify", Clear::kPartial},
  {kPinAccount, "pin_account", Clear::kPartial},
  {kPinType, "pin_type", Clear::kPartial},
  {kInputType, "input_type", Clear::kPartial},
  {kCardClasses, "card_classes", Clear::kPartial},
  {kAmountList, "amount_list", Clear::kPartial},
  {kAmountType, "amount_type", Clear::kPartial},
  {kAllowOther, "allow_other", Clear::kPartial},
  {kListItems, "list_items", Clear::kPartial},
  {kClessPanRetrieval, "cless_pan_retrieval", Clear::kNone},
  {kFormIndex, "form_index", Clear::kPartial},
  {kFormsToUpload, "forms_to_upload", Clear::kPartial},
  {kChunkSeq, "chunk_seq", Clear::kPartial},
  {kOutData, "out_data", Clear::kPartial},
  {kSigBlocks, "sig_blocks", Clear::kPartial},
  {kSigBlock, "sig_block", Clear::kPartial},
  {kSigData, "sig_data", Clear::kPartial},
  {kE2eKeys, "e2e_keys", Clear::kPartial},
  {kFull, "full", Clear::kPartial},
  {kMacKey, "mac_key", Clear::kNone},
  {kMacData, "mac_data", Clear::kNone},
  {kMacValue, "mac_value", Clear::kNone},
  {kMessage, "message", Clear::kPartial},
  {kLongMessage, "long_message", Clear::kPartial},
  {kUploadName, "upload_name", Clear::kPartial},
  {kUploadIsOgz, "upload_is_ogz", Clear::kPartial},
  {kUploadIsArchive, "upload_is_archive", Clear::kPartial},
  {kUploadIsTgz, "upload_is_tgz", Clear::kPartial},
  {kResetSent, "reset_sent", Clear::kPartial},
  {kApprovalCardtype, "approval_cardtype", Clear::kNone},
  {kApprovalDelayMs, "approval_delay_ms", Clear::kNone},
};
// clang-format on
const size_t kKeyCount = sizeof(kKeys) / sizeof(kKeys[0]);

namespace {

// Matches the level exactly, so no level implies another here; a caller that wants a wider clear
// calls this once per level. A key is reached only through its row in kKeys: an enum value without
// a row would survive every clear.
void clear_level(KD_dev_t* dev, Clear level) {
  for (const KeyRow& row : kKeys) {
    if (row.level == level) K_store_remove(dev->state, row.key);
  }
}

}  // namespace

// The cast is unchecked, so a device with a non-null drv must be one whose drv holds this driver's
// record. Callers have to test for null themselves, as KD_dev_rba_set_result does.
KD_rba_data_t* data(KD_dev_t* dev) noexcept {
  return dev != nullptr ? static_cast<KD_rba_data_t*>(dev->drv) : nullptr;
}

// With full set, both "trantype" (kFull) and "amount" (kPartial) go; without it "amount" goes and
// "trantype" stays. Keys at kPersist, such as "quick_chip", and at kNone, such as "datetime",
// survive either call.
void clear_state(KD_dev_t* dev, bool full) noexcept {
  if (dev == nullptr || dev->state == nullptr) return;
  if (full) clear_level(dev, Clear::kFull);
  clear_level(dev, Clear::kPartial);
}

// Touches the kPersist rows alone, so it does not stand in for clear_state. Even after this and a
// full clear, the kNone keys, "mac_key" among them, are still in the store.
void clear_state_persist(KD_dev_t* dev) noexcept {
  if (dev == nullptr || dev->state == nullptr) return;
  clear_level(dev, Clear::kPersist);
}

}  // namespace kd::rba

extern "C" {

KD_INTERNAL void KD_dev_rba_set_result(KD_dev_t* dev, KD_result_t code, const char* format,
                                       ...) noexcept {
  // The record or its profile may not be set yet when a failure is reported, so both are checked
  // and the name passed on falls back to "RBA".
  const KD_rba_data_t* d = kd::rba::data(dev);
  va_list ap;
  // The variable arguments start after format, and set_result_v consumes the list, so it is handed
  // over once and ended before returning.
  va_start(ap, format);
  kd::rba::set_result_v(dev, d != nullptr && d->profile != nullptr ? d->profile->app : "RBA", code,
                        format, ap);
  va_end(ap);
}

}  // extern "C"
