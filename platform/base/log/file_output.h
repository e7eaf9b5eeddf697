#pragma once
// A log file with rotation by size and age, a set number of old files, and reopening.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "log/lane_output.h"

namespace k::log {

class FileOutput : public LaneOutput {
 public:
  // Opens (or creates) the file, rotating it first when asked to. `now_ms` is the logger's clock.
  static k::Status open(const K_log_output_opts_t& o, const K_log_file_opts_t& f, int64_t now_ms,
                        std::shared_ptr<FileOutput>* out);
  ~FileOutput() override;

  // The writer reopens the path before its next line.
  void request_reopen() { reopen_.store(true, std::memory_order_release); }
  // The descriptor number stays the same across rotations and reopens (see replace_fd).
  int emergency_fd() const override { return fd_; }

 protected:
  // One write() per batch, split only where a line is due for a rotation or a reopen, so that
  // each line lands in the file it was meant for.
  size_t write_text(const std::string& text, const std::vector<TextLine>& lines) override;

 private:
  FileOutput(const K_log_output_opts_t& o, const K_log_file_opts_t& f);

  k::Status open_first(bool rotate_now, int64_t now_ms);
  bool due(size_t next_len, int64_t now_ms) const;
  k::Status rotate(int64_t now_ms);
  k::Status reopen(int64_t now_ms);
  k::Status replace_fd(int64_t now_ms);
  std::string old_name(unsigned n, bool archived) const;
  void archive(const std::string& file) const;
  // Before the line of `len` bytes at `time_ms`: reopens or rotates when asked or due.
  void before_line(size_t len, int64_t time_ms);

  const std::string path_;
  const std::string archive_cmd_;
  const std::string archive_ext_;
  const uint64_t rotate_size_;
  const int64_t rotate_age_ms_;
  const unsigned keep_;
  int fd_ = -1;
  uint64_t size_ = 0;
  int64_t started_ms_ = 0;
  int64_t hold_until_ms_ = INT64_MIN;  // after a failed rotation, when to try again
  std::atomic<bool> reopen_{false};
};

}  // namespace k::log
