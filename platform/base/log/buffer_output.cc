/*
 * Keeps the newest log lines under one mutex, with bytes_ tracking their total size through push,
 * get and clear.
 */
#include "log/buffer_output.h"

#include <cstdlib>
#include <cstring>

namespace k::log {

void BufferOutput::push(const LinePtr& line) {
  std::lock_guard lk(mu_);
  lines_.push_back(line);
  bytes_ += line->text.size();
  // A line longer than max_bytes_ evicts everything, itself included; a limit of 0 is off.
  while (!lines_.empty() && over()) {
    bytes_ -= lines_.front()->text.size();
    lines_.pop_front();
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

char* BufferOutput::get(bool clear_after) {
  std::lock_guard lk(mu_);
  char* out = static_cast<char*>(std::malloc(bytes_ + 1));
  // Returning here leaves the lines buffered, even with clear_after.
  if (!out) return nullptr;
  size_t at = 0;
  for (const LinePtr& l : lines_) {
    std::memcpy(out + at, l->text.data(), l->text.size());
    at += l->text.size();
  }
  out[at] = '\0';
  // Clearing under the same lock as the copy means no line pushed in between is lost unread.
  if (clear_after) {
    lines_.clear();
    bytes_ = 0;
  }
  return out;
}

void BufferOutput::clear() {
  std::lock_guard lk(mu_);
  lines_.clear();
  bytes_ = 0;
}

}  // namespace k::log
