#pragma once
// Helpers of the exported calls: error reporting, text copies for the caller, whole files.

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kbase/status.h"

namespace kc {

// Size limit of range and RID/AID files.
constexpr size_t kMaxFileBytes = 64u << 20;

inline k::Status invalid_use() { return k::Status::Error("Invalid use", 1); }

// Writes the message of a failed status into the caller's buffer; returns whether `s` is ok.
inline bool report_ok(const k::Status& s, char* errbuf, size_t errlen) {
  if (s.ok()) return true;
  k::copy_text(s.message(), errbuf, errlen);
  return false;
}

// A malloc'ed NUL-terminated copy for the caller to free(); NULL when out of memory.
inline char* malloc_copy(std::string_view s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

// The whole file at `path` as a malloc'ed text (*len bytes), or NULL when it cannot be read.
char* read_file(const char* path, size_t* len);

}  // namespace kc
