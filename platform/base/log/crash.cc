// Fatal signals: header and back-trace from the handler itself, with async-signal-safe calls
// only (backtrace() is made safe by calling it once at install, which loads its unwinder).
// The trace callback gets its lines through a pipe that backtrace_symbols_fd fills, since that
// is the only way to get symbol text without allocating.
//
// Non-fatal signals: the handler writes the signal number to a self-pipe; a thread reads it and
// calls the callback, outside signal context.

#include "kbase/crash.h"

#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "kbase/status.h"
#include "thread/thread_name.h"

namespace {

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr int kNonFatal[] = {SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kTermination[] = {SIGINT, SIGQUIT, SIGTERM};
constexpr int kMaxFrames = 64;
constexpr size_t kAltStackSize = 64 * 1024;

struct Saved {
  int signo;
  struct sigaction old;
};

struct State {
  K_crash_opts_t opts{};
  int trace_rd = -1, trace_wr = -1;  // back-trace text for the trace callback
  int sig_rd = -1, sig_wr = -1;      // non-fatal signal numbers for the signal thread
  Saved saved[16];
  int nsaved = 0;
  stack_t old_stack{};
  bool stack_set = false;
  std::thread thread;
};

std::mutex g_mu;  // install and remove
State g_state;
std::atomic<bool> g_installed{false};
std::atomic_flag g_tracing = ATOMIC_FLAG_INIT;
alignas(16) char g_alt_stack[kAltStackSize];

const char* fatal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "?";
  }
}

// Appends `s` to buf at *at, staying within `len` (room for the NUL kept).
void put(char* buf, size_t len, size_t* at, const char* s) {
  while (*s && *at + 1 < len) buf[(*at)++] = *s++;
  buf[*at] = '\0';
}

void put_int(char* buf, size_t len, size_t* at, int v) {
  char digits[12];
  int n = 0;
  unsigned u = v < 0 ? 0u - unsigned(v) : unsigned(v);
  do {
    digits[n++] = char('0' + u % 10);
    u /= 10;
  } while (u && n < 11);
  char text[14];
  int t = 0;
  if (v < 0) text[t++] = '-';
  while (n) text[t++] = digits[--n];
  text[t] = '\0';
  put(buf, len, at, text);
}

void write_fd(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, s, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    s += w;
    n -= size_t(w);
  }
}

// Hands the pipe's text to the trace callback line by line.
void pass_trace_lines(const K_crash_opts_t& o) {
  static char line[512];
  size_t at = 0;
  char buf[1024];
  for (;;) {
    ssize_t n = read(g_state.trace_rd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n' || at + 1 >= sizeof line) {
        line[at] = '\0';
        o.trace(line, o.arg);
        at = 0;
        if (buf[i] == '\n') continue;
      }
      line[at++] = buf[i];
    }
  }
  if (at) {
    line[at] = '\0';
    o.trace(line, o.arg);
  }
}

void on_fatal(int signo, siginfo_t*, void*) {
  const int saved_errno = errno;
  // Only the first thread to crash writes; SA_RESETHAND already gave the signal its default.
  if (!g_tracing.test_and_set()) {
    const K_crash_opts_t& o = g_state.opts;
    char head[96];
    size_t at = 0;
    put(head, sizeof head, &at, "Caught fatal signal ");
    put_int(head, sizeof head, &at, signo);
    put(head, sizeof head, &at, " (");
    put(head, sizeof head, &at, fatal_name(signo));
    put(head, sizeof head, &at, "), back-trace follows");
    if (o.emergency) o.emergency(head, o.arg);
    void* frames[kMaxFrames];
    int n = backtrace(frames, kMaxFrames);
    if (o.trace_fd >= 0) {
      write_fd(o.trace_fd, head, at);
      write_fd(o.trace_fd, "\n", 1);
      backtrace_symbols_fd(frames, n, o.trace_fd);
    }
    if (o.trace && g_state.trace_wr >= 0) {
      backtrace_symbols_fd(frames, n, g_state.trace_wr);
      pass_trace_lines(o);
    }
  }
  // The default action now ends the process as the signal would have: at once for a raised or
  // sent signal when the handler returns, or when a faulting instruction runs again.
  raise(signo);
  errno = saved_errno;
}

void on_nonfatal(int signo) {
  const int saved_errno = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  (void)!write(g_state.sig_wr, &b, 1);
  errno = saved_errno;
}

void signal_thread() {
  k::set_thread_name("crash-signals");
  for (;;) {
    unsigned char b;
    ssize_t n = read(g_state.sig_rd, &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 0) return;  // 0: K_crash_deinit
    if (g_state.opts.nonfatal) g_state.opts.nonfatal(b, g_state.opts.arg);
  }
}

bool install(int signo, void (*action)(int, siginfo_t*, void*), void (*handler)(int),
             int flags) {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = flags;
  if (action) {
    sa.sa_sigaction = action;
    sa.sa_flags |= SA_SIGINFO;
  } else {
    sa.sa_handler = handler;
  }
  Saved& s = g_state.saved[g_state.nsaved];
  if (sigaction(signo, &sa, &s.old) != 0) return false;
  s.signo = signo;
  ++g_state.nsaved;
  return true;
}

void close_fd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Undoes install steps in reverse; with g_mu held.
void teardown() {
  while (g_state.nsaved > 0) {
    const Saved& s = g_state.saved[--g_state.nsaved];
    sigaction(s.signo, &s.old, nullptr);
  }
  if (g_state.thread.joinable()) {
    unsigned char stop = 0;
    (void)!write(g_state.sig_wr, &stop, 1);
    g_state.thread.join();
  }
  if (g_state.stack_set) {
    sigaltstack(&g_state.old_stack, nullptr);
    g_state.stack_set = false;
  }
  close_fd(&g_state.trace_rd);
  close_fd(&g_state.trace_wr);
  close_fd(&g_state.sig_rd);
  close_fd(&g_state.sig_wr);
  g_state.opts = K_crash_opts_t{};
}

k::Status setup(const K_crash_opts_t& o) {
  g_state.opts = o;
  // Loads the unwinder now: its first use allocates, which a signal handler must not do.
  void* warm[2];
  (void)backtrace(warm, 2);

  int p[2];
  if (o.trace) {
    if (pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return k::errno_status("pipe", errno);
    g_state.trace_rd = p[0];
    g_state.trace_wr = p[1];
  }
  if (o.nonfatal) {
    if (pipe2(p, O_CLOEXEC) != 0) return k::errno_status("pipe", errno);
    g_state.sig_rd = p[0];
    g_state.sig_wr = p[1];
    // A flood of signals must never block the handler; extra ones are dropped.
    fcntl(g_state.sig_wr, F_SETFL, O_NONBLOCK);
    try {
      g_state.thread = std::thread(signal_thread);
    } catch (const std::system_error& e) {
      return k::Status::Error(std::string("cannot start signal thread: ") + e.what());
    }
  }

  stack_t ss{};
  ss.ss_sp = g_alt_stack;
  ss.ss_size = sizeof g_alt_stack;
  if (sigaltstack(&ss, &g_state.old_stack) != 0) return k::errno_status("sigaltstack", errno);
  g_state.stack_set = true;

  for (int s : kFatal) {
    if (!install(s, on_fatal, nullptr, SA_RESETHAND | SA_ONSTACK)) {
      return k::errno_status("sigaction", errno);
    }
  }
  auto quiet = [&](int s) {
    return o.nonfatal ? install(s, nullptr, on_nonfatal, SA_RESTART)
                      : install(s, nullptr, SIG_IGN, 0);
  };
  for (int s : kNonFatal) {
    if (!quiet(s)) return k::errno_status("sigaction", errno);
  }
  if (o.flags & K_CRASH_TERMINATION) {
    for (int s : kTermination) {
      if (!quiet(s)) return k::errno_status("sigaction", errno);
    }
  }
  if (!install(SIGPIPE, nullptr, SIG_IGN, 0)) return k::errno_status("sigaction", errno);
  return k::Status::OK();
}

}  // namespace

extern "C" {

K_EXPORT int K_crash_init(const K_crash_opts_t* opts, char* errbuf, size_t errlen) noexcept {
  if (!opts || opts->mode != K_CRASH_MODE_BACKTRACE) {
    return k::report(k::Status::Error("unknown crash handler mode"), errbuf, errlen);
  }
  std::lock_guard lk(g_mu);
  if (g_installed.load()) {
    return k::report(k::Status::Error("crash handler already installed"), errbuf, errlen);
  }
  g_tracing.clear();
  k::Status s;
  try {
    s = setup(*opts);
  } catch (const std::bad_alloc&) {
    s = k::Status::Error("out of memory");
  }
  if (!s.ok()) {
    teardown();
    k::report(s, errbuf, errlen);
    return -1;
  }
  g_installed.store(true);
  k::copy_text("", errbuf, errlen);
  return 0;
}

K_EXPORT void K_crash_deinit(void) noexcept {
  std::lock_guard lk(g_mu);
  if (!g_installed.load()) return;
  teardown();
  g_installed.store(false);
}

}  // extern "C"
