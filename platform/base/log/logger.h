#pragma once
// The logger (K_log_s): tags, line layout, and the outputs that lines go to.

#include <stdarg.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kbase/log.h"
#include "kbase/status.h"
#include "log/output.h"
#include "log/reader_slots.h"

struct K_log_s {
  K_log_s();
  ~K_log_s();
  K_log_s(const K_log_s&) = delete;
  K_log_s& operator=(const K_log_s&) = delete;

  k::Status add_tag(uint32_t tag, const char* name, int severity);
  const char* tag_name(uint32_t tag) const;
  void set_prefix(K_log_prefix_fn fn, void* arg);
  k::Status set_time_format(const char* fmt);
  void set_clock(K_log_clock_fn fn, void* arg);
  int64_t now_ms() const;

  bool enabled(uint32_t tag) const {
    return (tags_union_.load(std::memory_order_relaxed) & tag) != 0;
  }
  // `fmt` is a printf format with `ap`, or (null `ap`) ready text.
  void write(uint32_t tag, uint64_t id, int id_kind, const char* fmt, va_list* ap);
  // Ready text in `count` parts.
  void write_parts(uint32_t tag, uint64_t id, int id_kind, const K_log_part_t* parts,
                   size_t count);
  void emergency(const char* text) const;

  // Takes ownership of a started output; on failure the output is stopped and freed.
  k::Status add_output(std::shared_ptr<K_log_output_s> out);
  // False when `out` is not one of this logger's outputs.
  bool remove_output(K_log_output_t* out, const k::log::Deadline& d);
  bool flush(const k::log::Deadline& d);
  // Ends every output, giving their queues until `d`.
  void shutdown(const k::log::Deadline& d);

 private:
  struct Tag {
    std::string name;
    int severity = 6;
    bool set = false;
  };
  static constexpr size_t kEmergencySlots = 32;

  void recompute_tags();  // with mu_ held for writing
  // A line whose text `put_text` appends to the string it is given.
  template <typename PutText>
  void write_line(uint32_t tag, uint64_t id, int id_kind, PutText put_text);

  // Taken for reading by every line, for writing by configuration changes.
  mutable k::log::ReadMostlyLock mu_;  // guards everything below but the atomics
  std::array<Tag, 32> tags_;
  K_log_prefix_fn prefix_ = nullptr;
  void* prefix_arg_ = nullptr;
  std::string time_fmt_ = K_LOG_TIME_DEFAULT;
  uint64_t time_fmt_id_;  // changes with time_fmt_, unique across loggers
  K_log_clock_fn clock_ = nullptr;
  void* clock_arg_ = nullptr;
  std::vector<std::shared_ptr<K_log_output_s>> outputs_;
  std::atomic<uint32_t> tags_union_{0};
  // Read by K_log_emergency without locks, so plain descriptors in atomics.
  std::array<std::atomic<int>, kEmergencySlots> emergency_fds_;
};
