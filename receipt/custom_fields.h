#pragma once
// Custom receipt fields ("rcpt_custom"): key:value pairs separated by ',', with the double quote
// as quote and as its own escape ("a ""b""" is a "b").

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rcpt {

using CustomField = std::pair<std::string, std::string>;

// The fields in the order in which they stand; a pair without ':' is a key with an empty value.
// Keys and values are trimmed; pairs that are empty altogether are skipped.
std::vector<CustomField> parse_custom(std::string_view text);
// The value of the first field whose key equals `key` (ignoring case), or nullptr.
const std::string* find_custom(const std::vector<CustomField>& fields, std::string_view key);

// The key with every character of the set that ids cannot hold replaced by '_'.
std::string sanitize_custom_key(std::string_view key);

}  // namespace rcpt
