#pragma once
// The Spectrum Pro's constant answers: capabilities and LOA lists by its PIN pad's state, and
// the state keys of its flows with the clear level of each.

#include <cstddef>
#include <cstdint>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech::sp {

enum Key : uint64_t {
  kTrantype = 1,
  kEmvInProgress = 2,
  kIccData = 3,
  kUploadName = 5,
  kUploadData = 6,
  kFwCommand = 7,
  kFwReplyByte = 8,
  kFwBlock = 9,
  kFwBlockSize = 10,
  kFwAddress = 11,
  kCardSeated = 12,
  kCardInserted = 13,
  kMsrScheme = 14,
  kMsrFlag = 15,
  kAmount = 16,
  kInterfaces = 17,
  kCardTimeoutMs = 18,
  kLoadRidIndex = 19,
  kLoadCapkIndex = 20,
  kLoadAidIndex = 21,
  kHostIcc = 22,
  kNoHostResponse = 23,
  kConfirmText = 24,
  kInputType = 25,
  kFkeyListening = 26,
  kCardclasses = 27,
  kMenuValues = 28,
  kAmountType = 29,
  kAmountList = 30,
  kDisplayLine1 = 31,  // lines 1-4: 31-34
  kDisplayLineIndex = 35,
  kMenuEntries = 38,
  kMenuSelected = 39,
  kMenuFirstShown = 40,
  kMenuTimeoutMs = 41,
  kBeepMs = 42,
  kTripleBeepCount = 43,
};

// Which clear removes a key: every clear (an operation's), or the full one only (the open EMV
// transaction's keys).
enum class Clear : uint8_t { kOperation, kFull };
struct KeyRow {
  uint64_t key;
  const char* name;
  Clear level;
};
KD_INTERNAL extern const KeyRow kKeys[];
KD_INTERNAL extern const size_t kKeyCount;

enum class Pinpad : uint8_t { kNone, kUnpaired, kPaired };
KD_INTERNAL uint32_t capabilities(Pinpad p) noexcept;
KD_INTERNAL const char* loa_list(bool pinpad) noexcept;

}  // namespace kd::idtech::sp
