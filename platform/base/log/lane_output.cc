#include "log/lane_output.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "thread/thread_name.h"

namespace k::log {

// One thread's lines for one output.
struct OutputLane {
  std::mutex mu;
  std::string text;                         // GUARDED_BY(mu)
  std::vector<LaneOutput::TextLine> lines;  // GUARDED_BY(mu)
  uint64_t pushed = 0;                      // GUARDED_BY(mu)
  uint64_t done = 0;  // written or given up; GUARDED_BY(the output's wmu_), set by its writer
  std::atomic<bool> ended{false};   // its thread has ended: no line comes any more
  std::atomic<bool> closed{false};  // its output is gone
  // The writer's side: the lines taken from the lane, and the next one to merge.
  std::string out_text;
  std::vector<LaneOutput::TextLine> out_lines;
  size_t out_next = 0;
  size_t out_at = 0;
  uint64_t taken = 0;  // lines in out_lines when they were taken
};

namespace {

// After the first line wakes it, the writer lets the lines of this long gather before it writes
// them: they come without a wake-up each, and go out in one write.
constexpr auto kLaneGather = std::chrono::milliseconds(1);
// A lane keeps its buffers between batches up to this size.
constexpr size_t kKeepMax = 262144;

std::atomic<uint64_t> g_serials{0};

// The calling thread's lanes, one per output it logged to.
struct ThreadLanes {
  struct Entry {
    uint64_t serial;
    std::shared_ptr<OutputLane> lane;
  };
  std::vector<Entry> entries;
  ~ThreadLanes();
};

// Trivially destructible, so it can still be read after the thread's lanes are gone.
thread_local bool t_lanes_gone = false;
thread_local ThreadLanes t_lanes;

ThreadLanes::~ThreadLanes() {
  t_lanes_gone = true;
  for (Entry& e : entries) e.lane->ended.store(true, std::memory_order_release);
}

void trim(std::string& s) {
  if (s.capacity() > kKeepMax) std::string().swap(s);
}

template <typename T>
void trim(std::vector<T>& v) {
  if (v.capacity() * sizeof(T) > kKeepMax) std::vector<T>().swap(v);
}

}  // namespace

LaneOutput::LaneOutput(const K_log_output_opts_t& o, const char* thread_name)
    : K_log_output_s(o),
      limit_(o.queue_limit ? o.queue_limit : K_LOG_QUEUE_DEFAULT),
      serial_(g_serials.fetch_add(1, std::memory_order_relaxed) + 1),
      thread_name_(thread_name),
      common_(std::make_shared<OutputLane>()) {}

LaneOutput::~LaneOutput() {
  // The logger always calls stop(), which joins.
  if (thread_.joinable()) {
    {
      std::lock_guard lk(wmu_);
      stopping_.store(true, std::memory_order_release);
      abort_.store(true, std::memory_order_release);
    }
    cv_.notify_one();
    thread_.join();
  }
  std::lock_guard lk(lanes_mu_);
  for (const auto& lane : lanes_) lane->closed.store(true, std::memory_order_release);
  common_->closed.store(true, std::memory_order_release);
}

OutputLane* LaneOutput::lane_of_thread() {
  if (t_lanes_gone) return common_.get();
  std::vector<ThreadLanes::Entry>& entries = t_lanes.entries;
  for (const ThreadLanes::Entry& e : entries) {
    if (e.serial == serial_) return e.lane.get();
  }
  // The thread's first line here. Lanes of outputs that are gone are dropped meanwhile.
  std::erase_if(entries, [](const ThreadLanes::Entry& e) {
    return e.lane->closed.load(std::memory_order_acquire);
  });
  auto lane = std::make_shared<OutputLane>();
  {
    // Listed here first: a lane the writer does not know would keep its lines.
    std::lock_guard lk(lanes_mu_);
    lanes_.push_back(lane);
  }
  entries.push_back({serial_, lane});
  return lane.get();
}

void LaneOutput::push_text(std::string_view text, int64_t time_ms) {
  OutputLane* lane = lane_of_thread();
  bool half_full;
  {
    std::lock_guard lk(lane->mu);
    if (stopping_.load(std::memory_order_acquire) || text.size() > limit_ - lane->text.size()) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    lane->text.append(text);
    lane->lines.push_back({text.size(), time_ms});
    ++lane->pushed;
    half_full = lane->text.size() >= limit_ / 2;
  }
  // The writer looks at every lane before it sleeps, after it marked itself sleeping: a line it
  // did not see finds the mark.
  if (sleeping_.load(std::memory_order_seq_cst) &&
      sleeping_.exchange(false, std::memory_order_seq_cst)) {
    wake_writer();
  } else if (half_full && !hurry_.load(std::memory_order_relaxed) &&
             !hurry_.exchange(true, std::memory_order_relaxed)) {
    wake_writer();
  }
}

void LaneOutput::wake_writer() {
  // Taking the mutex orders the wake-up after the writer's last look at its conditions.
  { std::lock_guard lk(wmu_); }
  cv_.notify_one();
}

k::Status LaneOutput::start() {
  return start_writer_thread(&thread_, thread_name_, [this] { run(); });
}

bool LaneOutput::any_queued() {
  std::lock_guard lk(lanes_mu_);
  for (const auto& lane : lanes_) {
    std::lock_guard lane_lk(lane->mu);
    if (!lane->lines.empty()) return true;
  }
  std::lock_guard lane_lk(common_->mu);
  return !common_->lines.empty();
}

namespace {

// Moves the lane's lines to its writer side; false when it has none.
bool take(OutputLane& lane) {
  std::lock_guard lk(lane.mu);
  if (lane.lines.empty()) return false;
  lane.text.swap(lane.out_text);
  lane.lines.swap(lane.out_lines);
  lane.out_next = 0;
  lane.out_at = 0;
  lane.taken = lane.out_lines.size();
  return true;
}

// On the writer thread, which alone changes `done`.
bool finished(OutputLane& lane) {
  std::lock_guard lk(lane.mu);
  return lane.lines.empty() && lane.done == lane.pushed;
}

}  // namespace

void LaneOutput::collect(LaneList* out) {
  out->clear();
  std::lock_guard lk(lanes_mu_);
  // The shared lane holds the last lines of ending threads, whose earlier lines are in their own
  // lanes: taken first, it can hold no line newer than theirs; merged last, it loses ties.
  const bool common = take(*common_);
  for (size_t i = 0; i < lanes_.size();) {
    const std::shared_ptr<OutputLane>& lane = lanes_[i];
    if (take(*lane)) {
      out->push_back(lane);
    } else if (lane->ended.load(std::memory_order_acquire) && finished(*lane)) {
      // Its thread is gone and all it logged was taken.
      lanes_.erase(lanes_.begin() + std::ptrdiff_t(i));
      continue;
    }
    ++i;
  }
  if (common) out->push_back(common_);
}

void LaneOutput::write_batch(const LaneList& lanes) {
  size_t count = 0;
  size_t written = 0;
  if (lanes.size() == 1) {
    OutputLane& l = *lanes[0];
    count = l.out_lines.size();
    written = write_text(l.out_text, l.out_lines);
  } else {
    // Oldest head first; on equal times the lane listed first (the shared lane is last).
    text_.clear();
    lines_.clear();
    for (;;) {
      OutputLane* next = nullptr;
      for (const auto& lane : lanes) {
        OutputLane& l = *lane;
        if (l.out_next == l.out_lines.size()) continue;
        if (!next || l.out_lines[l.out_next].time_ms < next->out_lines[next->out_next].time_ms) {
          next = &l;
        }
      }
      if (!next) break;
      const TextLine& line = next->out_lines[next->out_next++];
      text_.append(next->out_text, next->out_at, line.len);
      next->out_at += line.len;
      lines_.push_back(line);
    }
    count = lines_.size();
    written = write_text(text_, lines_);
    trim(text_);
    trim(lines_);
  }
  for (const auto& lane : lanes) {
    lane->out_text.clear();
    lane->out_lines.clear();
    trim(lane->out_text);
    trim(lane->out_lines);
  }
  dropped_.fetch_add(count - written, std::memory_order_relaxed);
}

void LaneOutput::run() {
  LaneList batch;
  for (;;) {
    sleeping_.store(true, std::memory_order_seq_cst);
    if (!any_queued()) {
      std::unique_lock lk(wmu_);
      cv_.wait(lk, [&] {
        return !sleeping_.load(std::memory_order_seq_cst) ||
               stopping_.load(std::memory_order_acquire) ||
               abort_.load(std::memory_order_acquire);
      });
    }
    sleeping_.store(false, std::memory_order_seq_cst);
    {
      std::unique_lock lk(wmu_);
      cv_.wait_for(lk, kLaneGather, [&] {
        return stopping_.load(std::memory_order_acquire) ||
               abort_.load(std::memory_order_acquire) || flushing_ > 0 ||
               hurry_.load(std::memory_order_relaxed);
      });
    }
    hurry_.store(false, std::memory_order_relaxed);
    if (abort_.load(std::memory_order_acquire)) break;
    collect(&batch);
    if (batch.empty()) {
      if (stopping_.load(std::memory_order_acquire)) break;
      continue;
    }
    write_batch(batch);
    std::lock_guard lk(wmu_);
    for (const auto& lane : batch) lane->done += lane->taken;
    done_cv_.notify_all();
  }
}

LaneOutput::Pending LaneOutput::pending() {
  Pending p;
  std::lock_guard lk(lanes_mu_);
  each_lane([&](const std::shared_ptr<OutputLane>& lane) {
    std::lock_guard lane_lk(lane->mu);
    p.emplace_back(lane, lane->pushed);
  });
  return p;
}

bool LaneOutput::all_done(const Pending& p) {
  for (const auto& [lane, pushed] : p) {
    if (lane->done < pushed) return false;
  }
  return true;
}

bool LaneOutput::wait_done(const Pending& p, const Deadline& d) {
  std::unique_lock lk(wmu_);
  if (all_done(p)) return true;
  // A writer gathering lines writes them now.
  ++flushing_;
  cv_.notify_one();
  bool done;
  if (!d) {
    done_cv_.wait(lk, [&] { return all_done(p); });
    done = true;
  } else {
    done = done_cv_.wait_until(lk, *d, [&] { return all_done(p); });
  }
  --flushing_;
  return done;
}

bool LaneOutput::flush(const Deadline& d) { return wait_done(pending(), d); }

void LaneOutput::stop(const Deadline& d) {
  {
    std::lock_guard lk(wmu_);
    stopping_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
  // Lines pushed from here on see stopping_ under their lane's lock and are dropped.
  (void)wait_done(pending(), d);
  {
    std::lock_guard lk(wmu_);
    abort_.store(true, std::memory_order_release);
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
  // What the writer did not get to is lost; count it, and release anyone still flushing.
  std::lock_guard lk(lanes_mu_);
  std::lock_guard wlk(wmu_);
  each_lane([&](const std::shared_ptr<OutputLane>& lane) {
    std::lock_guard lane_lk(lane->mu);
    dropped_.fetch_add(lane->pushed - lane->done, std::memory_order_relaxed);
    lane->done = lane->pushed;
    lane->text.clear();
    lane->lines.clear();
  });
  done_cv_.notify_all();
}

}  // namespace k::log
