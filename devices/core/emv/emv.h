#pragma once
// What the EMV helpers share: AID comparisons and reading the bytes of terminal-capability
// style fields out of a device's EMV record.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"

namespace kd::emv {

// ASCII comparisons without regard to case; NULL matches nothing.
bool same_aid(const char* aid, std::string_view other);
bool has_prefix(const char* aid, std::string_view prefix);

// The device's record, or NULL for a NULL device.
const KD_load_t* load_of(KD_dev_t* dev);

// Byte `i` of a field held as hex text: `dflt` stands in for a missing or empty field, and a
// text too short for byte `i` (or not hex there) gives 0.
uint8_t field_byte(const char* value, const char* dflt, size_t i);
// The same, with `dflt` standing in for any value shorter than 6 characters.
uint8_t byte_of_6(const char* value, const char* dflt, size_t i);

// Terminal capabilities (field 9) of the AID for a contactless request, and for a contact one.
const char* termcaps_cless(const KD_load_t* load, const char* aid);
const char* termcaps_contact(const KD_load_t* load, const char* aid);
// The global terminal type is "24" or "25" (an unattended terminal).
bool unattended(const KD_load_t* load);

// Writes `len` bytes as upper-case hex into `out` (at most size - 1 characters).
void write_hex(const uint8_t* bytes, size_t len, char* out, size_t size);

constexpr std::string_view kUsMaestro = "A0000000042203";
constexpr std::string_view kMaestro = "A0000000043060";

}  // namespace kd::emv
