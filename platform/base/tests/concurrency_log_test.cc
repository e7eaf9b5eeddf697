/*
 * Stress tests the K_log logger under concurrent use. Logged lines normally carry a thread number,
 * a sequence number and a filler derived from the sequence number, so whatever text an output
 * delivers can be checked without a record of what was sent. The LogThreads fixture gives each
 * test a temporary directory and a fresh log; a test then attaches file, buffer or pipe outputs,
 * logs from its threads and parses the result. A file is read only after a call to K_log_flush.
 * The cases cover rotation, full queues, outputs changing during logging, filters and threads that
 * end while logging.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../../../tests/support/files_ports.h"
#include "kbase/log.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kInfo = 0x1;
constexpr uint32_t kDebug = 0x2;
constexpr int kThreads = 8;
constexpr int kLinesPerThread = 2000;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines look like "INFO: t=<thread> n=<seq> <filler>"; the filler's length depends on seq so that
// a torn or interleaved line cannot pass as whole.
std::string filler(int seq) { return std::string(size_t(seq % 97), char('a' + seq % 26)); }

// Checks that `text` holds only whole lines of the pattern and that each thread's lines are
// there in order. Returns the number of lines per thread.
std::map<int, int> check_lines(const std::string& text) {
  // Holds the next sequence number expected from each thread. A missing key reads as 0, so a
  // thread's first line must be n=0, and the final value equals the line count only if no line was
  // missing or out of order.
  std::map<int, int> next;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    int t = -1, n = -1, used = 0;
    // %n stores an offset but does not add to sscanf's result, so 2 means both numbers were read.
    // For "INFO: t=3 n=2 cc", used becomes 14 and the rest, "cc", must equal filler(2).
    if (sscanf(line.c_str(), "INFO: t=%d n=%d %n", &t, &n, &used) != 2) {
      ADD_FAILURE() << "not a whole line: " << line;
      continue;
    }
    EXPECT_EQ(line.substr(size_t(used)), filler(n)) << line;
    EXPECT_EQ(n, next[t]) << "thread " << t << " out of order";
    // Continues from the number just seen, so one gap is reported once and not again for each
    // later line.
    next[t] = n + 1;
  }
  return next;
}

class LogThreads : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
    log_ = K_log_create();
    ASSERT_NE(log_, nullptr);
    ASSERT_EQ(K_log_add_tag(log_, kInfo, "INFO", 6), 0);
    ASSERT_EQ(K_log_add_tag(log_, kDebug, "DEBUG", 7), 0);
    ASSERT_EQ(K_log_set_time_format(log_, ""), 0);
  }
  // Runs before the fixture's members are destroyed, so the log is gone before tmp_'s destructor
  // runs.
  void TearDown() override { K_log_destroy(log_, -1); }

  // Each thread logs n = 0 .. lines-1 under its own t. The join means that each K_log call has
  // returned by the time the caller flushes or stops other work.
  void run_loggers(int threads, int lines) {
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop variable moves on while the thread runs.
      ts.emplace_back([this, t, lines] {
        for (int n = 0; n < lines; ++n) {
          K_log(log_, kInfo, "t=%d n=%d %s", t, n, filler(n).c_str());
        }
      });
    }
    for (auto& th : ts) th.join();
  }

  support::TempDir tmp_{"kbase_clog"};
  fs::path dir_;
  K_log_t* log_ = nullptr;
};

TEST_F(LogThreads, EveryLineArrivesWholeAndInOrderAcrossRotations) {
  const fs::path file = dir_ / "many.log";
  const std::string p = file.string();
  K_log_file_opts_t f{};
  // path is a bare pointer into p, so p is a named string that outlives the use of f.
  f.path = p.c_str();
  // One thread writes 129,780 bytes including newlines, so eight write 1,038,240 bytes. That needs
  // at least 16 files of 65,536 bytes, far below the 1000 kept.
  f.rotate_size = 64 * 1024;
  f.keep = 1000;  // nothing falls off the end
  // The 64 MiB queue limit is far above the roughly 1 MB logged, so no line should be dropped
  // however slow the writer is. The drop count is checked below.
  K_log_output_opts_t o{kInfo, 64u << 20, nullptr, nullptr};
  K_log_output_t* out = K_log_add_file(log_, &o, &f, nullptr, 0);
  ASSERT_NE(out, nullptr);
  // Room for 8 * 2000 = 16000 lines, exactly the number logged, so the buffer has no reason to
  // discard old ones.
  K_log_output_t* buf = K_log_add_buffer(log_, &o, 0, size_t(kThreads) * kLinesPerThread,
                                         nullptr, 0);
  ASSERT_NE(buf, nullptr);

  run_loggers(kThreads, kLinesPerThread);
  ASSERT_TRUE(K_log_flush(log_, -1));
  ASSERT_EQ(K_log_output_dropped(out), 0u);

  // Oldest file first: name.N .. name.1, then the live one.
  std::vector<fs::path> files;
  // Stops at the first number that does not exist. Files beyond a gap would not be read, and their
  // lines would show up as missing in check_lines.
  for (int i = 1; fs::exists(dir_ / ("many.log." + std::to_string(i))); ++i) {
    files.insert(files.begin(), dir_ / ("many.log." + std::to_string(i)));
  }
  files.push_back(file);
  // More than two files means at least two rotations, without which the joins between files would
  // hardly be tested.
  ASSERT_GT(files.size(), 2u);
  std::string all;
  for (const auto& fp : files) {
    std::string part = read_file(fp);
    EXPECT_LE(part.size(), f.rotate_size) << fp;
    // getline accepts a last line without a newline, and joining the parts would hide a line split
    // between two files, so each file's end is checked by itself.
    EXPECT_TRUE(part.empty() || part.back() == '\n') << fp << " ends inside a line";
    all += part;
  }
  std::map<int, int> counts = check_lines(all);
  ASSERT_EQ(counts.size(), size_t(kThreads));
  for (const auto& [t, n] : counts) EXPECT_EQ(n, kLinesPerThread) << "thread " << t;

  char* text = K_log_buffer_get(buf, false);
  ASSERT_NE(text, nullptr);
  counts = check_lines(text);
  free(text);
  for (const auto& [t, n] : counts) EXPECT_EQ(n, kLinesPerThread) << "buffer, thread " << t;
}

TEST_F(LogThreads, FullQueueDropsAndCountsWithoutBlockingTheCaller) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // Shrinks the pipe to one page. Linux pipes normally hold 64 KiB, which would take many more
  // lines to fill.
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  K_log_output_opts_t o{kInfo, 2048, nullptr, nullptr};
  K_log_output_t* out = K_log_add_console(log_, &o, p[1], nullptr, 0);
  ASSERT_NE(out, nullptr);

  // Nobody reads yet: the writer stalls on the full pipe, then the queue fills. Logging goes on
  // regardless; the lines that find no room are counted.
  int logged = 0;
  // Nothing reads the pipe yet, so if K_log waited for room this loop would never end. Reaching
  // the first drop is itself the proof that the caller is not blocked.
  while (K_log_output_dropped(out) == 0) {
    K_log(log_, kInfo, "t=0 n=%d %s", logged, filler(logged).c_str());
    ++logged;
  }
  for (int i = 0; i < 100; ++i, ++logged) {
    K_log(log_, kInfo, "t=0 n=%d %s", logged, filler(logged).c_str());
  }

  std::string got;
  // Must start before the flush, which cannot finish while the pipe is full and unread.
  std::thread reader([&] {
    char b[4096];
    for (ssize_t n; (n = read(p[0], b, sizeof b)) > 0;) got.append(b, size_t(n));
  });
  ASSERT_TRUE(K_log_flush(log_, -1));
  // Taken after the flush, when the count is settled, and before the removal, after which out must
  // not be used.
  const uint64_t dropped = K_log_output_dropped(out);
  // The output goes before its descriptor is closed, so the logger cannot write to a closed or
  // reused descriptor.
  K_log_output_remove(log_, out, -1);
  // Closing the write end makes read return 0, which ends the reader's loop. Joining before this
  // would hang.
  close(p[1]);
  reader.join();
  close(p[0]);

  // Every line was either written whole or counted, never both, never torn.
  size_t written = 0;
  // check_lines does not fit here, because dropped lines leave gaps in the sequence. Only the
  // shape of each line and the total are checked.
  std::istringstream in(got);
  for (std::string line; std::getline(in, line); ++written) {
    int t, n, used = 0;
    ASSERT_EQ(sscanf(line.c_str(), "INFO: t=%d n=%d %n", &t, &n, &used), 2) << line;
    EXPECT_EQ(line.substr(size_t(used)), filler(n));
  }
  EXPECT_EQ(written + dropped, size_t(logged));
  EXPECT_GT(dropped, 0u);
}

TEST_F(LogThreads, OutputsComeAndGoWhileThreadsLog) {
  K_log_output_opts_t o{kInfo, 0, nullptr, nullptr};
  // This output stays for the whole test and has room for the 8 * 1000 lines logged. It must lose
  // none while others are added and removed beside it.
  K_log_output_t* steady = K_log_add_buffer(log_, &o, 0, size_t(kThreads) * 1000, nullptr, 0);
  ASSERT_NE(steady, nullptr);
  std::atomic<bool> done{false};
  std::thread churn([&] {
    int i = 0;
    while (!done.load()) {
      // Cycles through churn0, churn1 and churn2, so from the fourth round on a file is opened
      // that an earlier round already used.
      const std::string p = (dir_ / ("churn" + std::to_string(i++ % 3) + ".log")).string();
      K_log_file_opts_t f{};
      f.path = p.c_str();
      K_log_output_t* file = K_log_add_file(log_, &o, &f, nullptr, 0);
      K_log_output_t* b = K_log_add_buffer(log_, &o, 512, 0, nullptr, 0);
      free(K_log_buffer_get(b, true));
      K_log_output_remove(log_, b, -1);
      K_log_output_remove(log_, file, -1);
    }
  });
  run_loggers(kThreads, 1000);
  // Set only after the loggers are joined, so outputs keep changing for as long as lines are being
  // logged.
  done.store(true);
  churn.join();
  ASSERT_TRUE(K_log_flush(log_, -1));
  char* text = K_log_buffer_get(steady, false);
  ASSERT_NE(text, nullptr);
  std::map<int, int> counts = check_lines(text);
  free(text);
  for (const auto& [t, n] : counts) EXPECT_EQ(n, 1000) << "thread " << t;
}

TEST_F(LogThreads, FlushFromSeveralThreadsSeesTheirOwnLinesWritten) {
  const std::string p = (dir_ / "flush.log").string();
  K_log_file_opts_t f{};
  f.path = p.c_str();
  K_log_output_opts_t o{kInfo, 64u << 20, nullptr, nullptr};
  ASSERT_NE(K_log_add_file(log_, &o, &f, nullptr, 0), nullptr);
  std::vector<std::thread> ts;
  // Counts failed flushes as well as lines not found, from four threads at once, hence atomic.
  std::atomic<int> missing{0};
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int n = 0; n < 50; ++n) {
        K_log(log_, kInfo, "t=%d n=%d %s", t, n, filler(n).c_str());
        if (!K_log_flush(log_, -1)) ++missing;
        // After the flush this thread's line must be in the file.
        char want[64];
        // The trailing space matters: without it "n=1" would also be found in "n=10".
        snprintf(want, sizeof want, "INFO: t=%d n=%d ", t, n);
        if (read_file(p).find(want) == std::string::npos) ++missing;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(missing.load(), 0);
}

// A filter that an application might write: it consults state guarded by its own mutex.
struct GuardedFilter {
  std::mutex mu;  // the application's lock
  // Separate from mu, so the filter can announce that it was entered while the test still holds
  // mu.
  std::mutex entered_mu;
  std::condition_variable entered_cv;
  bool entered = false;

  static bool call(const K_log_line_t*, void* arg) {
    auto* g = static_cast<GuardedFilter*>(arg);
    {
      std::lock_guard lk(g->entered_mu);
      g->entered = true;
      g->entered_cv.notify_all();
    }
    std::lock_guard lk(g->mu);  // blocks while the test holds it
    return true;
  }
  void wait_entered() {
    std::unique_lock lk(entered_mu);
    // The predicate covers a filter that was entered before this wait began, when the notification
    // has already passed.
    entered_cv.wait(lk, [&] { return entered; });
  }
};

TEST_F(LogThreads, FilterMayWaitForALockHeldByAThreadChangingOutputs) {
  GuardedFilter g;
  // Taken before the logging thread starts, so the filter is certain to block.
  std::unique_lock held(g.mu);
  K_log_output_opts_t o{kInfo, 0, GuardedFilter::call, &g};
  K_log_output_t* buf = K_log_add_buffer(log_, &o, 0, 10, nullptr, 0);
  ASSERT_NE(buf, nullptr);
  std::thread logger([this] { K_log(log_, kInfo, "t=0 n=0 "); });
  g.wait_entered();
  // The logging thread now waits in the filter for `held`. Changing outputs meanwhile must not
  // wait for it, or neither thread could go on.
  K_log_output_opts_t plain{kDebug, 0, nullptr, nullptr};
  // Has no filter and a tag the logged line does not carry, so this output has no part in the
  // blocked call.
  K_log_output_t* other = K_log_add_buffer(log_, &plain, 0, 10, nullptr, 0);
  ASSERT_NE(other, nullptr);
  K_log_output_remove(log_, other, -1);
  // Must come before the join, since the logger cannot return from its filter until the lock is
  // free.
  held.unlock();
  logger.join();
  char* text = K_log_buffer_get(buf, false);
  EXPECT_STREQ(text, "INFO: t=0 n=0 \n");
  free(text);
}

// Counts filter calls that come after the output's removal returned.
struct RemovalWatch {
  std::atomic<bool> removed{false};
  std::atomic<int> late_calls{0};
  static bool call(const K_log_line_t*, void* arg) {
    auto* w = static_cast<RemovalWatch*>(arg);
    if (w->removed.load()) w->late_calls.fetch_add(1);
    return true;
  }
};

TEST_F(LogThreads, FilterIsNeverCalledAfterRemoveReturns) {
  constexpr int kRounds = 200;
  // Sized once, so the elements never move while filters hold pointers to them. One watch per
  // round keeps earlier flags set, so a very late call is still counted.
  std::vector<RemovalWatch> watches(kRounds);
  std::atomic<bool> done{false};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int n = 0; !done.load(); ++n) K_log(log_, kInfo, "t=%d n=%d ", t, n);
    });
  }
  for (RemovalWatch& w : watches) {
    K_log_output_opts_t o{kInfo, 0, RemovalWatch::call, &w};
    K_log_output_t* buf = K_log_add_buffer(log_, &o, 0, 4, nullptr, 0);
    ASSERT_NE(buf, nullptr);
    K_log_output_remove(log_, buf, -1);
    // Set only after the removal has returned. A call that overlapped the removal is therefore not
    // counted as late.
    w.removed.store(true);
  }
  done.store(true);
  for (auto& th : ts) th.join();
  int late = 0;
  for (const RemovalWatch& w : watches) late += w.late_calls.load();
  EXPECT_EQ(late, 0);
}

TEST_F(LogThreads, LinesOfShortLivedThreadsAllArriveInOrder) {
  const fs::path file = dir_ / "short.log";
  const std::string p = file.string();
  K_log_file_opts_t f{};
  f.path = p.c_str();
  K_log_output_opts_t o{kInfo, 64u << 20, nullptr, nullptr};
  K_log_output_t* out = K_log_add_file(log_, &o, &f, nullptr, 0);
  ASSERT_NE(out, nullptr);
  constexpr int kWaves = 40;
  constexpr int kLines = 25;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::thread> ts;
    for (int i = 0; i < kThreads; ++i) {
      // Gives each thread a number of its own across waves: wave 2, i 3 is thread 19. Reusing
      // numbers would make sequences restart and fail check_lines.
      const int t = wave * kThreads + i;
      ts.emplace_back([this, t] {
        for (int n = 0; n < kLines; ++n) {
          K_log(log_, kInfo, "t=%d n=%d %s", t, n, filler(n).c_str());
        }
      });
    }
    // Ends each wave's threads before the next starts, so lines must survive the thread that
    // logged them.
    for (auto& th : ts) th.join();
  }
  ASSERT_TRUE(K_log_flush(log_, -1));
  EXPECT_EQ(K_log_output_dropped(out), 0u);
  std::map<int, int> counts = check_lines(read_file(file));
  ASSERT_EQ(counts.size(), size_t(kWaves * kThreads));
  for (const auto& [t, n] : counts) EXPECT_EQ(n, kLines) << "thread " << t;
}

TEST_F(LogThreads, FileLinesFromManyThreadsAreWrittenOrCountedNeverBoth) {
  const fs::path file = dir_ / "small.log";
  const std::string p = file.string();
  K_log_file_opts_t f{};
  f.path = p.c_str();
  // Small enough that threads outrun the writer now and then.
  K_log_output_opts_t o{kInfo, 4096, nullptr, nullptr};
  K_log_output_t* out = K_log_add_file(log_, &o, &f, nullptr, 0);
  ASSERT_NE(out, nullptr);
  run_loggers(kThreads, kLinesPerThread);
  ASSERT_TRUE(K_log_flush(log_, -1));

  std::map<int, int> last;
  size_t written = 0;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line); ++written) {
    int t = -1, n = -1, used = 0;
    ASSERT_EQ(sscanf(line.c_str(), "INFO: t=%d n=%d %n", &t, &n, &used), 2) << line;
    EXPECT_EQ(line.substr(size_t(used)), filler(n)) << line;
    // Inserts n for a thread seen for the first time; otherwise keeps the previous number for the
    // comparison. Drops leave gaps, so 5 then 9 passes, while 9 then 9 or 9 then 5 fails.
    auto [it, first] = last.try_emplace(t, n);
    if (!first) {
      EXPECT_GT(n, it->second) << "thread " << t << " out of order";
      it->second = n;
    }
  }
  // Holds even if nothing was dropped: the two counts must add up to 8 * 2000 = 16000.
  EXPECT_EQ(written + K_log_output_dropped(out), size_t(kThreads) * kLinesPerThread);
}

// Logs its thread's last line from a thread-local destructor, after the logger's own
// per-thread state of that thread may be gone.
struct LastWords {
  K_log_t* log = nullptr;
  int t = 0;
  ~LastWords() {
    // A thread that never set log has a null pointer here and logs nothing.
    if (log) K_log(log, kInfo, "t=%d n=%d %s", t, 1, filler(1).c_str());
  }
};
thread_local LastWords t_last_words;

TEST_F(LogThreads, LineLoggedWhileItsThreadEndsArrivesAfterTheThreadsOtherLines) {
  const fs::path file = dir_ / "ending.log";
  const std::string p = file.string();
  K_log_file_opts_t f{};
  f.path = p.c_str();
  K_log_output_opts_t o{kInfo, 0, nullptr, nullptr};
  ASSERT_NE(K_log_add_file(log_, &o, &f, nullptr, 0), nullptr);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([this, t] {
      // Made before the thread's first line, so destroyed after what that line set up.
      t_last_words.log = log_;
      t_last_words.t = t;
      K_log(log_, kInfo, "t=%d n=%d %s", t, 0, filler(0).c_str());
    });
  }
  // A join returns only after the thread's thread-local destructors have run, so the last lines
  // are already logged when the flush starts.
  for (auto& th : ts) th.join();
  ASSERT_TRUE(K_log_flush(log_, -1));
  std::map<int, int> counts = check_lines(read_file(file));
  ASSERT_EQ(counts.size(), size_t(kThreads));
  // n=0 comes from the thread's body and n=1 from the destructor; check_lines reports them if they
  // arrive the other way round.
  for (const auto& [t, n] : counts) EXPECT_EQ(n, 2) << "thread " << t;
}

}  // namespace
