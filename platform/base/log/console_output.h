#pragma once
// Lines to standard output, standard error or another descriptor the caller keeps open.

#include "log/lane_output.h"

namespace k::log {

class ConsoleOutput : public LaneOutput {
 public:
  ConsoleOutput(const K_log_output_opts_t& o, int fd) : LaneOutput(o, "log-console"), fd_(fd) {}
  ~ConsoleOutput() override = default;
  int emergency_fd() const override { return fd_; }

 protected:
  // One write() per batch.
  size_t write_text(const std::string& text, const std::vector<TextLine>& lines) override {
    return write_all(fd_, text.data(), text.size()) ? lines.size() : 0;
  }

 private:
  const int fd_;
};

}  // namespace k::log
