#pragma once
// Hex and Base64 coding for the C++ code of our libraries; the same rules as kbase/codec.h.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/export.h"
#include "kbase/status.h"

namespace k {

// Lower case unless asked otherwise: hex whose case no protocol fixes is written in lower case.
K_EXPORT std::string hex_encode(std::span<const uint8_t> bytes, bool upper = false) noexcept;
// Replaces `*out` with the decoded bytes; on failure `*out` is left unchanged.
K_EXPORT Status hex_decode(std::string_view text, std::vector<uint8_t>* out) noexcept;

K_EXPORT std::string base64_encode(std::span<const uint8_t> bytes) noexcept;
K_EXPORT Status base64_decode(std::string_view text, std::vector<uint8_t>* out) noexcept;

}  // namespace k
