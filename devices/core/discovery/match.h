#pragma once
// Identifier matching of discovery: UUIDs and protocol names compare without regard to case.

#include <strings.h>

#include <string>

namespace kd::discovery {

inline bool same_id(const std::string& a, const char* b) {
  return b != nullptr && strcasecmp(a.c_str(), b) == 0;
}

// Whether the NULL-ended list names `id`.
inline bool listed(const char* const* list, const std::string& id) {
  for (; list != nullptr && *list != nullptr; ++list) {
    if (same_id(id, *list)) return true;
  }
  return false;
}

}  // namespace kd::discovery
