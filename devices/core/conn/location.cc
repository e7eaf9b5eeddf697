// Parsing device locations.

#include <charconv>

#include "core/conn/connection.h"

namespace kd {

// Takes location strings apart without any I/O, so a malformed one is refused before a connection
// is tried. Both functions write their results only after the whole string has been accepted, and
// either output pointer may be null.
k::Status parse_ip_location(std::string_view location, std::string* host, int* port) {
  const k::Status bad = k::Status::Error("Failed to parse: IP or Port missing");
  const size_t colon = location.find(':');
  // A second colon is refused, so an IPv6 literal such as "::1" does not parse.
  if (colon == std::string_view::npos || location.find(':', colon + 1) != std::string_view::npos) {
    return bad;
  }
  const std::string_view name = location.substr(0, colon);
  const std::string_view digits = location.substr(colon + 1);
  if (name.empty() || digits.empty()) return bad;
  // Only decimal digits: from_chars alone would accept a sign.
  for (char c : digits) {
    if (c < '0' || c > '9') return bad;
  }
  unsigned long value = 0;
  // Digits too long for the type set ec; 65535 passes the check below, 65536 does not.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A port outside 1-65535 is refused, never cut to 16 bits.
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 1 || value > 65535) {
    return bad;
  }
  if (host) host->assign(name);
  if (port) *port = static_cast<int>(value);
  return k::Status::OK();
}

bool split_location(std::string_view location, std::string* first, std::string* second) {
  const size_t comma = location.find(',');
  if (comma == std::string_view::npos) {
    if (first) first->assign(location);
    if (second) second->clear();
    return true;
  }
  // "a,b" gives "a" and "b", "a," gives "a" and an empty second, and "a,b,c" leaves both outputs
  // untouched.
  if (location.find(',', comma + 1) != std::string_view::npos) return false;
  if (first) first->assign(location.substr(0, comma));
  if (second) second->assign(location.substr(comma + 1));
  return true;
}

}  // namespace kd
