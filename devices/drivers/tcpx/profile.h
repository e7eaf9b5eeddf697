#pragma once
// The TCPX family's facts: capability values, the levels of assurance by kernel version, the
// hybrid reader's model prefix, the key management types and the serial number rules. No model,
// version or key type is tested outside this file.

#include <cstdint>
#include <string>
#include <string_view>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::tcpx {

// Capability bits (KD_dev_caps_t) the caps slot answers; TAP only once the open saw a
// contactless reader.
constexpr uint32_t kCapsTap = 0x2;
constexpr uint32_t kCapsWithoutTap = 0x64B20D;
constexpr uint32_t kCapsWithTap = kCapsWithoutTap | kCapsTap;

// The hybrid reader (swipe and insert in one slot) by the start of its model name.
constexpr std::string_view kHybridModelPrefix = "iUP250";
// The VEGA kernel version from which the second table of levels of assurance holds.
constexpr std::string_view kLoasNewKernel = "5.26";

// The "loa" CSV text for a kernel version ("" or never read: the older table).
KD_INTERNAL const char* loas_csv(std::string_view vega_version);
// Whether a model name is the hybrid reader's (case-insensitive prefix).
KD_INTERNAL bool is_hybrid_model(std::string_view model);

// What a key management type character means.
enum class KeyType : uint8_t { kMasterSession, kSession, kTripleLayer, kDukpt, kUnknown };
KD_INTERNAL KeyType key_type_of(char c);

// The serial number of a "51" answer (its 16 characters).
enum class SerialForm : uint8_t {
  kPlain,         // `*out` is the trimmed serial
  kNormalised,    // the 15-character form with " 000000" at 6: `*out` is the 8-character serial
  kBadFormat,     // a blank inside that is not that form
  kDisconnected,  // the terminal's placeholder for a missing component
};
KD_INTERNAL SerialForm read_serial(std::string_view raw, std::string* out);

}  // namespace kd::tcpx
