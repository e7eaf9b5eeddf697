#pragma once
// Lines to standard output, standard error or another descriptor the caller keeps open.

#include "log/output.h"

namespace k::log {

class ConsoleOutput : public QueuedOutput {
 public:
  ConsoleOutput(const K_log_output_opts_t& o, int fd) : QueuedOutput(o, "log-console"), fd_(fd) {}
  int emergency_fd() const override { return fd_; }

 protected:
  void write_line(const Line& line) override {
    if (!write_all(fd_, line.text.data(), line.text.size())) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
  }

 private:
  const int fd_;
};

}  // namespace k::log
