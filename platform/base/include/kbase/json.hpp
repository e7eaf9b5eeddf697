#pragma once
// JSON text written directly by C++ callers, byte for byte as K_json_write writes it (see
// kbase/json.h for trees).

#include <string>
#include <string_view>

#include "kbase/export.h"

namespace k {

// Appends `s` as a JSON string: quotes around it, the two-character escapes, \u00xx for the other
// control characters, every other byte as it is. False, with nothing appended, when `s` is not
// well-formed UTF-8 (K_json_write writes U+FFFD in place of what such text cannot hold).
K_EXPORT bool json_append_string(std::string* out, std::string_view s);

}  // namespace k
