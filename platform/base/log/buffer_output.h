#pragma once
// A ring of the latest lines in memory, bounded in bytes and in lines; read and cleared on demand.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "log/output.h"

namespace k::log {

class BufferOutput : public K_log_output_s {
 public:
  BufferOutput(const K_log_output_opts_t& o, size_t max_bytes, size_t max_lines)
      : K_log_output_s(o), max_bytes_(max_bytes), max_lines_(max_lines) {}

  // Stores the line at once, so that a read sees every line logged before it.
  void push(const LinePtr& line) override;
  // The buffered text as a malloc'ed string; null when memory runs out.
  char* get(bool clear);
  void clear();

 private:
  bool over() const {
    return (max_bytes_ && bytes_ > max_bytes_) || (max_lines_ && lines_.size() > max_lines_);
  }

  const size_t max_bytes_;
  const size_t max_lines_;
  std::mutex mu_;
  std::deque<LinePtr> lines_;  // shares the text with the other outputs
  size_t bytes_ = 0;
};

}  // namespace k::log
