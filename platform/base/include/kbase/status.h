#pragma once
// k::Status: the result of an internal operation. Allocates only on error.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "kbase/export.h"

namespace k {

class [[nodiscard, gnu::visibility("default")]] Status {
 public:
  Status() = default;
  Status(int code, std::string_view message)
      : rep_(std::make_unique<Rep>(Rep{code, std::string(message)})) {}
  Status(const Status& o) : rep_(o.rep_ ? std::make_unique<Rep>(*o.rep_) : nullptr) {}
  Status& operator=(const Status& o) {
    if (this != &o) rep_ = o.rep_ ? std::make_unique<Rep>(*o.rep_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  static Status OK() { return Status(); }
  static Status Error(std::string_view message, int code = -1) { return Status(code, message); }

  bool ok() const { return !rep_; }
  // The code of a failure; 0 when ok.
  int code() const { return rep_ ? rep_->code : 0; }
  // The text of a failure; empty when ok.
  const std::string& message() const;

 private:
  struct Rep {
    int code;
    std::string message;
  };
  std::unique_ptr<Rep> rep_;
};

// Copies the text of `s` into `errbuf` (NUL-terminated, truncated; null or 0 allowed) and
// returns its code (0 when ok).
K_EXPORT int report(const Status& s, char* errbuf, size_t errlen) noexcept;

// Copies `text` into `buf` of `len` bytes, NUL-terminated and truncated. Null or 0 discards.
K_EXPORT void copy_text(std::string_view text, char* buf, size_t len) noexcept;

// A Status for the current errno with `what` as context ("open /x: No such file").
K_EXPORT Status errno_status(std::string_view what, int err);

}  // namespace k
