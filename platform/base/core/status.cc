/*
 * Copies a Status message into a C caller's buffer and builds a Status from an errno value.
 */
#include "kbase/status.h"

#include <cstring>

namespace k {

const std::string& Status::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

void copy_text(std::string_view text, char* buf, size_t len) noexcept {
  if (!buf || len == 0) return;
  // One byte is kept for the terminator: with `len` 4, "abcdef" becomes "abc".
  size_t n = text.size() < len - 1 ? text.size() : len - 1;
  if (n) std::memcpy(buf, text.data(), n);
  buf[n] = '\0';
}

int report(const Status& s, char* errbuf, size_t errlen) noexcept {
  copy_text(s.message(), errbuf, errlen);
  return s.code();
}

Status errno_status(std::string_view what, int err) {
  std::string m(what);
  m += ": ";
  m += std::strerror(err);
  // An `err` of 0 becomes -1.
  return Status(err ? err : -1, m);
}

}  // namespace k
