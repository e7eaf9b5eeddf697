#pragma once
// A formatted log line as the outputs receive it, shared by every output that takes it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace k::log {

struct Line {
  std::string text;   // the whole line, ending in LF
  size_t body = 0;    // where the tag's name begins: what syslog outputs send
  int severity = 6;   // syslog severity of the line's tag
  int64_t time_ms = 0;

  // The line from the tag on, without its final LF.
  std::string_view body_text() const {
    std::string_view v(text);
    v.remove_prefix(body < v.size() ? body : v.size());
    if (!v.empty() && v.back() == '\n') v.remove_suffix(1);
    return v;
  }
};
using LinePtr = std::shared_ptr<const Line>;

// A point on the monotonic clock, or none (wait without limit).
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

inline Deadline deadline_after(int64_t timeout_ms) {
  if (timeout_ms < 0) return std::nullopt;
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace k::log
