#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kbase/crash.h"
#include "kbase/log.h"

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

size_t count_frames(const std::string& text) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find("[0x", at)) != std::string::npos; ++at) ++n;
  return n;
}

// A file in /tmp that the child of a death test writes and the parent reads. The children are
// forked ("fast" style), not run again from the start, so they see the parent's path; the
// parent has no other threads when it forks.
class CrashFile : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    char tmpl[] = "/tmp/kbase_crash_XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = tmpl;
  }
  void TearDown() override {
    K_crash_deinit();
    unlink(path_.c_str());
  }
  std::string path_;
};

struct FatalCase {
  int signo;
  const char* name;
};

const FatalCase kFatal[] = {{SIGSEGV, "SIGSEGV"},
                            {SIGBUS, "SIGBUS"},
                            {SIGILL, "SIGILL"},
                            {SIGFPE, "SIGFPE"},
                            {SIGABRT, "SIGABRT"}};

void crash_with_trace_fd(const std::string& path, int signo) {
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, 0, fd, nullptr, nullptr, nullptr, nullptr};
  if (K_crash_init(&o, nullptr, 0) != 0) _exit(3);
  raise(signo);
  _exit(4);  // reached only when the signal did not end the process
}

TEST_F(CrashFile, FatalSignalWritesATraceThenEndsBySameSignal) {
  for (const FatalCase& c : kFatal) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(crash_with_trace_fd(path_, c.signo), testing::KilledBySignal(c.signo), "");
    std::string trace = read_file(path_);
    std::string head = "Caught fatal signal " + std::to_string(c.signo) + " (" + c.name +
                       "), back-trace follows\n";
    EXPECT_EQ(trace.substr(0, head.size()), head);
    EXPECT_GE(count_frames(trace), 2u) << trace;
  }
}

// The callbacks write what they get to a descriptor: all a signal handler may do.
int g_cb_fd = -1;
void write_tagged(const char* tag, const char* text) {
  (void)!write(g_cb_fd, tag, strlen(tag));
  (void)!write(g_cb_fd, text, strlen(text));
  (void)!write(g_cb_fd, "\n", 1);
}
void on_trace(const char* text, void*) { write_tagged("T:", text); }
void on_emergency(const char* text, void*) { write_tagged("E:", text); }

[[noreturn]] void fault_with_callbacks(const std::string& path) {
  g_cb_fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, 0, -1, on_trace, on_emergency, nullptr, nullptr};
  if (K_crash_init(&o, nullptr, 0) != 0) _exit(3);
  // A page with no access: a real fault, which the sanitizers do not catch first.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) _exit(3);
  *static_cast<volatile int*>(page) = 1;
  _exit(4);
}

TEST_F(CrashFile, RealFaultGivesHeaderToEmergencyAndEachFrameToTrace) {
  EXPECT_EXIT(fault_with_callbacks(path_), testing::KilledBySignal(SIGSEGV), "");
  std::string out = read_file(path_);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u) << out;
  EXPECT_EQ(lines[0], "E:Caught fatal signal 11 (SIGSEGV), back-trace follows");
  for (size_t i = 1; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].substr(0, 2), "T:");
    EXPECT_NE(lines[i].find("[0x"), std::string::npos);  // one frame per callback
  }
}

// Collects the non-fatal signals the callback sees, and on which thread.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> signals;
  std::thread::id thread;

  static void on_signal(int signo, void* arg) {
    auto* s = static_cast<Seen*>(arg);
    std::lock_guard lk(s->mu);
    s->signals.push_back(signo);
    s->thread = std::this_thread::get_id();
    s->cv.notify_all();
  }
  void wait_for(size_t n) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return signals.size() >= n; });
  }
};

TEST_F(CrashFile, NonFatalSignalsReachTheCallbackOnItsOwnThread) {
  Seen seen;
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, K_CRASH_TERMINATION, -1, nullptr, nullptr,
                   Seen::on_signal, &seen};
  char err[128];
  ASSERT_EQ(K_crash_init(&o, err, sizeof err), 0) << err;
  const int sent[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGINT, SIGQUIT, SIGTERM};
  for (size_t i = 0; i < std::size(sent); ++i) {
    raise(sent[i]);
    seen.wait_for(i + 1);  // one at a time, so the order is the order of sending
  }
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.signals, std::vector<int>(std::begin(sent), std::end(sent)));
  EXPECT_NE(seen.thread, std::this_thread::get_id());
}

[[noreturn]] void term_without_flag() {
  Seen seen;
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, 0, -1, nullptr, nullptr, Seen::on_signal, &seen};
  if (K_crash_init(&o, nullptr, 0) != 0) _exit(3);
  raise(SIGTERM);
  _exit(4);
}

TEST_F(CrashFile, TerminationSignalsKeepTheirDefaultWithoutTheFlag) {
  EXPECT_EXIT(term_without_flag(), testing::KilledBySignal(SIGTERM), "");
}

TEST_F(CrashFile, WithoutCallbackNonFatalSignalsAndBrokenPipesAreHarmless) {
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, 0, -1, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(K_crash_init(&o, nullptr, 0), 0);
  raise(SIGHUP);
  raise(SIGUSR1);
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  errno = 0;
  EXPECT_EQ(write(p[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);
}

int g_before_calls = 0;
void before_handler(int) { ++g_before_calls; }

TEST_F(CrashFile, DeinitRestoresTheActionsFoundAtInit) {
  struct sigaction sa {};
  sa.sa_handler = before_handler;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, nullptr), 0);
  Seen seen;
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, 0, -1, nullptr, nullptr, Seen::on_signal, &seen};
  ASSERT_EQ(K_crash_init(&o, nullptr, 0), 0);
  raise(SIGUSR1);
  seen.wait_for(1);
  EXPECT_EQ(g_before_calls, 0);
  K_crash_deinit();
  raise(SIGUSR1);
  EXPECT_EQ(g_before_calls, 1);
  signal(SIGUSR1, SIG_DFL);
}

TEST_F(CrashFile, InitRefusesABadModeAndASecondInstall) {
  K_crash_opts_t bad{7, 0, -1, nullptr, nullptr, nullptr, nullptr};
  char err[128] = "";
  EXPECT_EQ(K_crash_init(&bad, err, sizeof err), -1);
  EXPECT_NE(err[0], '\0');
  EXPECT_EQ(K_crash_init(nullptr, err, sizeof err), -1);
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, 0, -1, nullptr, nullptr, nullptr, nullptr};
  ASSERT_EQ(K_crash_init(&o, nullptr, 0), 0);
  err[0] = '\0';
  EXPECT_EQ(K_crash_init(&o, err, sizeof err), -1);
  EXPECT_NE(err[0], '\0');
  K_crash_deinit();
  EXPECT_EQ(K_crash_init(&o, nullptr, 0), 0);  // after deinit it installs again
}

// The crash callbacks wired to a logger, as an application does it: the header and the frames
// land in the log file at once, without the writer thread.
K_log_t* g_log = nullptr;
void to_log(const char* text, void*) { K_log_emergency(g_log, text); }

[[noreturn]] void abort_into_log(const std::string& path) {
  g_log = K_log_create();
  K_log_file_opts_t f{};
  f.path = path.c_str();
  if (!K_log_add_file(g_log, nullptr, &f, nullptr, 0)) _exit(3);
  K_crash_opts_t o{K_CRASH_MODE_BACKTRACE, 0, -1, to_log, to_log, nullptr, nullptr};
  if (K_crash_init(&o, nullptr, 0) != 0) _exit(3);
  abort();
}

TEST_F(CrashFile, EmergencyLinesReachTheLogFileFromTheHandler) {
  EXPECT_EXIT(abort_into_log(path_), testing::KilledBySignal(SIGABRT), "");
  std::string out = read_file(path_);
  EXPECT_EQ(out.rfind("Caught fatal signal 6 (SIGABRT), back-trace follows\n", 0), 0u) << out;
  EXPECT_GE(count_frames(out), 2u) << out;
}

}  // namespace
