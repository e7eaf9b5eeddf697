#pragma once
// Crash back-traces and non-fatal signals, for the whole process.
//
// Fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) write a header line and a back-trace,
// then the signal is raised again with its default action, so the process still ends as it
// would have (core dump, exit status). Non-fatal signals (SIGHUP, SIGUSR1, SIGUSR2, and with
// K_CRASH_TERMINATION also SIGINT, SIGQUIT, SIGTERM) reach a callback on a thread of the crash
// handler, outside signal context. SIGPIPE is ignored, so a write to a closed socket or pipe
// fails with EPIPE in place of ending the process.

#include <stdbool.h>
#include <stddef.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Runs in signal context: it may only make async-signal-safe calls (write(2),
// K_log_emergency). `text` has no LF at its end.
typedef void (*K_crash_text_fn)(const char* text, void* arg);
// Runs on the crash handler's signal thread, one signal at a time, in order of arrival.
typedef void (*K_crash_signal_fn)(int signo, void* arg);

// Modes.
enum {
  K_CRASH_MODE_BACKTRACE = 0,  // back-trace, then the default action
};
// Flags.
enum {
  K_CRASH_TERMINATION = 0x4,  // SIGINT, SIGQUIT and SIGTERM go to the non-fatal callback
};

typedef struct K_crash_opts_s {
  int mode;                     // K_CRASH_MODE_BACKTRACE
  unsigned flags;               // K_CRASH_ flags
  int trace_fd;                 // also write the back-trace here; -1: nowhere
  K_crash_text_fn trace;        // each back-trace line; NULL: none
  K_crash_text_fn emergency;    // the header line naming the signal; NULL: none
  K_crash_signal_fn nonfatal;   // non-fatal signals; NULL: they are ignored
  void* arg;                    // handed to the three callbacks
} K_crash_opts_t;

// Installs the handlers (and an alternate signal stack for the calling thread, so that a stack
// overflow there still gets its trace). 0 on success; -1 with the reason in `errbuf` for a bad
// mode, a second call without K_crash_deinit, or a failing system call.
K_EXPORT int K_crash_init(const K_crash_opts_t* opts, char* errbuf, size_t errlen) K_NOEXCEPT;
// Restores the signal actions found at K_crash_init and stops the signal thread (after the
// callback in progress returns). Must not be called from the non-fatal callback. Does nothing
// when not installed.
K_EXPORT void K_crash_deinit(void) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
