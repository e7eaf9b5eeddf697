#pragma once
// The RBA driver's private record and its state keys.
//
// Slots park their arguments and flows keep their progress in the device's state store under
// the keys below; each key has a clear level. Everything runs on the device's event loop.

#include <cstdarg>
#include <cstdint>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/ingenico_rba/profile.h"
#include "drivers/ingenico_rba/slots.h"

struct KD_rba_data_t {
  uint32_t model;          // model bit; 0 until the device information was read
  uint32_t version;        // MMmmpp
  uint32_t forms_checked;
  uint32_t encryption;
  uint32_t can_run_trans;
  uint64_t card_poll_count;
  K_event_timer_t* pole_timer;
  const kd::rba::Profile* profile;  // the family's facts (RBA or UPP)
  std::span<const kd::rba::OwnFlow> own_flows;  // the product line's flows in place of the core's
};

namespace kd::rba {

// clang-format off
enum Key : uint64_t {
  kResetAcked = 1, kSettingsCount = 2, kDatetime = 3, kLangChanged = 4, kTrantype = 5,
  kPoleShown = 6, kAmount = 7, kInterfaces = 8, kTimeoutMs = 9, kIsDebit = 10,
  kQuickRemove = 12, kQuickChip = 13, kHostIcc = 14, kNoHostResponse = 15, kCardWait = 16,
  kEmvCless = 17, kEmvInProgress = 18, kIccData = 19, kEmvStopSent = 20, kPoleVar = 21,
  kPoleText = 22, kKeyedVerify = 23, kPinAccount = 24, kPinType = 25, kInputType = 26,
  kCardClasses = 27, kAmountList = 28, kAmountType = 29, kAllowOther = 30, kListItems = 31,
  kClessPanRetrieval = 32, kFormIndex = 33, kFormsToUpload = 34, kChunkSeq = 35, kOutData = 36,
  kSigBlocks = 37, kSigBlock = 38, kSigData = 39, kE2eKeys = 40, kFull = 41, kMacKey = 42,
  kMacData = 43, kMacValue = 44, kMessage = 45, kLongMessage = 46, kUploadName = 47,
  kUploadIsOgz = 48, kUploadIsArchive = 49, kUploadIsTgz = 50, kResetSent = 51,
  kApprovalCardtype = 52, kApprovalDelayMs = 53,
};
// clang-format on

// Which clear removes a key: partial (and so full), full only, persist only, or none.
enum class Clear : uint8_t { kPartial, kFull, kPersist, kNone };

struct KeyRow {
  uint64_t key;
  const char* name;
  Clear level;
};
KD_INTERNAL extern const KeyRow kKeys[];
KD_INTERNAL extern const size_t kKeyCount;

// The private record of an RBA device; null for a NULL handle or one without it.
KD_INTERNAL KD_rba_data_t* data(KD_dev_t* dev) noexcept;
// The full level removes the keys of the full and partial levels; the partial level its own.
KD_INTERNAL void clear_state(KD_dev_t* dev, bool full) noexcept;
KD_INTERNAL void clear_state_persist(KD_dev_t* dev) noexcept;

// The state store shorthands and the failure text of the framework's driver kit.
using kd::get_bool;
using kd::get_str;
using kd::get_uint;
using kd::remove;
using kd::set_bool;
using kd::set_result_v;
using kd::set_str;
using kd::set_uint;

}  // namespace kd::rba

extern "C" {
// The family's one failure reporter: sets the result code and, for a non-empty format, the
// result's "error" text, logged at INFO. Texts holding device data go in as "%s" arguments.
KD_INTERNAL void KD_dev_rba_set_result(KD_dev_t* dev, KD_result_t code, const char* format, ...)
    noexcept __attribute__((format(printf, 3, 4)));
}
