#pragma once
// A queued output that takes lines as text, with one lane per logging thread: a thread appends
// to its own lane under a lock that only the writer thread shares, once a batch, and wakes the
// writer only when it sleeps. The writer drains every lane and merges them by line time, so each
// thread's lines keep their order and lines of the same moment stay together.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/output.h"

namespace k::log {

struct OutputLane;

class LaneOutput : public K_log_output_s {
 public:
  LaneOutput(const K_log_output_opts_t& o, const char* thread_name);
  ~LaneOutput() override;

  void push(const LinePtr& line) override { push_text(line->text, line->time_ms); }
  bool takes_text() const override { return true; }
  // Drops the line (and counts it) when the thread's lane holds the queue limit already.
  void push_text(std::string_view text, int64_t time_ms) override;
  k::Status start() override;
  bool flush(const Deadline& d) override;
  void stop(const Deadline& d) override;

  // The length and time of one line.
  struct TextLine {
    size_t len;
    int64_t time_ms;
  };

 protected:
  // Writes a batch on the writer thread: `text` holds the lines one after the other as `lines`
  // gives them, in order. Returns the count written, the rest is counted as dropped.
  virtual size_t write_text(const std::string& text, const std::vector<TextLine>& lines) = 0;

 private:
  using LaneList = std::vector<std::shared_ptr<OutputLane>>;
  using Pending = std::vector<std::pair<std::shared_ptr<OutputLane>, uint64_t>>;

  OutputLane* lane_of_thread();
  // Calls `fn` with every lane, the shared one last; with lanes_mu_ held.
  template <typename Fn>
  void each_lane(Fn fn) {
    for (const auto& lane : lanes_) fn(lane);
    fn(common_);
  }
  void wake_writer();
  void run();
  bool any_queued();
  // Takes what every lane holds into the lanes' writer side; the lanes that hold lines.
  void collect(LaneList* lanes);
  void write_batch(const LaneList& lanes);
  // The lanes with lines not yet written, and the count pushed to each.
  Pending pending();
  // With wmu_ held.
  static bool all_done(const Pending& p);
  bool wait_done(const Pending& p, const Deadline& d);

  const size_t limit_;
  const uint64_t serial_;  // tells this output apart in the threads' lane lists
  const std::string thread_name_;
  std::thread thread_;

  std::mutex lanes_mu_;
  LaneList lanes_;  // GUARDED_BY(lanes_mu_)
  // Shared by the threads whose own lanes are gone: they are ending.
  const std::shared_ptr<OutputLane> common_;

  // Set while the writer is about to sleep or sleeps: the next line wakes it.
  std::atomic<bool> sleeping_{false};
  // A lane is half full: the writer stops gathering.
  std::atomic<bool> hurry_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abort_{false};
  std::mutex wmu_;
  std::condition_variable cv_;       // the writer waits on it
  std::condition_variable done_cv_;  // flush and stop wait on it
  int flushing_ = 0;                 // GUARDED_BY(wmu_)

  // The writer's merged batch, reused.
  std::string text_;
  std::vector<TextLine> lines_;
};

}  // namespace k::log
