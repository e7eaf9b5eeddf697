#pragma once
// The XPI driver's private record and its state keys.
//
// Slots park their arguments and flows keep their progress in the device's state store under
// the keys below; each key has a clear level. Everything runs on the device's event loop.

#include <cstdarg>
#include <cstdint>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/xpi/profile.h"

struct KD_xpi_data_t {
  uint32_t model;        // kModelM400 once the open accepted the model, else 0
  uint32_t app_version;  // XPI application version in hundredths (19.08 is 1908)
  uint32_t reserved;
  uint32_t encryption;  // kd::xpi::Encryption
};

namespace kd::xpi {

// clang-format off
enum Key : uint64_t {
  kContactless = 1, kCardIcc = 2, kHostIcc = 3, kTrantype = 5, kAccount = 6, kPinType = 7,
  kKeyedVerify = 8, kAmount = 9, kInterfaces = 10, kTimeoutMs = 11, kIsDebit = 12,
  kUnused13 = 13, kUnused14 = 14, kTime = 15, kIniText = 16, kIniParser = 17, kIniSent = 18,
  kIniName = 19, kList = 20, kResultKey = 21, kAmountType = 22, kAmounts = 23,
  kAllowOther = 24, kInputType = 25, kPrompt = 26, kUnused27 = 27, kSigLen = 28, kSigBuf = 29,
  kCancelSent = 30,  // the cancel clean-up has acted in this operation
  kIdleUntil = 31,   // the loop time at which the clean-up's idle screen has had its time
  kPromptUntil = 32,  // the loop time at which a prompt asked again runs out
};
// clang-format on

// Which clear removes a key: every clear, the full one only, or none.
enum class Clear : uint8_t { kPartial, kFull, kNever };

struct KeyRow {
  uint64_t key;
  const char* name;
  Clear level;
};
KD_INTERNAL extern const KeyRow kKeys[];
KD_INTERNAL extern const size_t kKeyCount;

// The private record of an XPI device; null for a NULL handle or one without it.
KD_INTERNAL KD_xpi_data_t* data(KD_dev_t* dev) noexcept;
KD_INTERNAL Encryption encryption(KD_dev_t* dev) noexcept;
// The full clear removes the keys of the full and partial levels; the partial one its own.
KD_INTERNAL void clear_state(KD_dev_t* dev, bool full) noexcept;

}  // namespace kd::xpi

extern "C" {
// The family's one failure reporter: sets the result code and, for a non-empty format, the
// result's "error" text, logged at INFO. Texts holding device data go in as "%s" arguments.
KD_INTERNAL void KD_dev_xpi_set_result(KD_dev_t* dev, KD_result_t code, const char* format,
                                       ...) noexcept __attribute__((format(printf, 3, 4)));
}
