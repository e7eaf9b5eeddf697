#pragma once
// What the open reads from the reader's replies, pure: the firmware and kernel versions and the
// firmware minimum, the serial number, the key slots and their key serial numbers, the battery
// level.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/idtech_neo/profile.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

// The text without blanks and control bytes at either end.
KD_INTERNAL std::string trimmed(std::string_view text);
// The version after the first `prefix` (the whole text when it is absent), trimmed.
KD_INTERNAL std::string firmware_version(std::string_view reply, std::string_view prefix);
// The version after " L2 V", trimmed.
KD_INTERNAL std::string kernel_version(std::string_view reply);

enum class FwCheck { kPass, kBelow };
// The installed version against `minimum`, field by field; `numeric` is the part of `installed`
// that is compared (from the digits before its first '.').
KD_INTERNAL FwCheck check_firmware(std::string_view minimum, std::string_view installed,
                                   std::string* numeric);

// The slot names of a key slots reply: NEO1 readers one byte per slot ("00" to "0B" for the
// bytes 0x01 among the first twelve), NEO2 readers three bytes per slot (six hex digits).
KD_INTERNAL std::vector<std::string> key_slots(Protocol p, std::span<const uint8_t> reply);
// The information key of a slot's key serial number.
KD_INTERNAL std::string ksn_key(Protocol p, const std::string& slot);
// A NEO2 KSN reply {state, encryption, key serial number} as its information value.
KD_INTERNAL std::string ksn_value_neo2(const std::string& slot, std::span<const uint8_t> reply);
// What a NEO1 key info reply adds to the slot's value (" (PIN Key, AES, Version 01)"); "" for a
// reply of six bytes or less.
KD_INTERNAL std::string key_info_suffix(std::span<const uint8_t> reply);
// "low", "25", "50", "75" or "full".
KD_INTERNAL const char* battery_level(uint8_t level);

}  // namespace kd::neo
