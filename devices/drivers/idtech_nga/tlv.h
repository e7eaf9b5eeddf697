#pragma once
// The small BER-TLV helpers of the NGA payment and configuration bodies. Reading gives lower-case
// hex text (what goes into "icc"); writing appends hex text to a request body.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kbase/buf.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

struct NgaTlv {
  std::string text;   // tag, length (masked and encrypted bits cleared) and value, as hex
  std::string tag;    // hex
  std::string value;  // hex
  bool masked = false;
  bool encrypted = false;
};

// One TLV; nullopt (parser unmoved) when any part is cut short. A long-form length byte carries
// the encrypted (0x40) and masked (0x20) flags beside its count of length bytes.
KD_INTERNAL std::optional<NgaTlv> KD_idtech_read_next_tlv_strdup(K_parser_t* p) noexcept;
// Appends tag, BER length and value (all hex text). False for a missing buffer, an empty tag, or
// a value that is empty, of odd length or longer than 0x1FFFF digits.
KD_INTERNAL bool KD_idtech_write_tlv_hex(K_buf_t* b, std::string_view tag,
                                         std::string_view value) noexcept;
// The same with the value left-padded with "0" to `width` digits (0: to an even count); false
// when the value is longer than the width.
KD_INTERNAL bool KD_idtech_write_tlv_hex_leftpad(K_buf_t* b, std::string_view tag,
                                                 std::string_view value, size_t width) noexcept;

}  // namespace kd::idtech
