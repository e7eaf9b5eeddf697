#pragma once
// Logging: a logger with named tags and a line-prefix callback, writing to outputs (file with
// rotation, console, syslog, TCP syslog, memory buffer), each with its own tag set, filter and
// queue.
//
// A line is written as: time (the logger's time format), a blank, the tag's name, the prefix
// callback's text (": " when there is no callback), the text, LF. Syslog outputs get the line
// from the tag's name on, since syslog stamps its own time.
//
// Any thread may log. A line goes to every output whose tags share a bit with the line's tag and
// whose filter passes it; when no output takes it, nothing is formatted. Queued outputs (file,
// console, syslog, TCP syslog) are written by a thread of their own. Their queues are bounded in
// bytes of text (a file or console output's for each logging thread): a line that does not fit
// is dropped and counted (K_log_output_dropped), so a logging call never waits for an output.
// The memory buffer stores lines during the call.
//
// The framework writes only the text it is given; mask card data and secrets before logging.

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_log_s K_log_t;
typedef struct K_log_output_s K_log_output_t;

// What the prefix and filter callbacks learn about a line.
typedef struct K_log_line_s {
  uint32_t tag;          // the line's tag (one bit)
  const char* tag_name;  // its registered name (valid during the callback)
  uint64_t id;           // the caller's id of the thing the line is about (0: none)
  int id_kind;           // the caller's kind of that id
  int64_t time_ms;       // the logger's clock when the line was logged (Unix milliseconds)
  uint64_t thread_id;    // the logging thread (K_thread_self_id)
} K_log_line_t;

// The callbacks below run on the logging thread with no lock of the logger held, and must not
// call the logger themselves.
//
// Writes the text between a line's tag and its text into `buf` (`len` bytes, NUL-terminated)
// and returns its length as snprintf does; text past `len` - 1 is cut. Called once per line
// that some output takes.
typedef size_t (*K_log_prefix_fn)(char* buf, size_t len, const K_log_line_t* line, void* arg);
// True when an output takes the line; called for every line whose tag the output accepts, so
// it must be quick. K_log_output_remove waits for filter calls in progress: do not remove an
// output while holding a lock that its filter takes.
typedef bool (*K_log_filter_fn)(const K_log_line_t* line, void* arg);
// The logger's clock in Unix milliseconds; used for line times and file age rotation.
typedef int64_t (*K_log_clock_fn)(void* arg);

// The default limit of an output's queue, in bytes of queued text.
#define K_LOG_QUEUE_DEFAULT 1048576u
// The time format used when none is set.
#define K_LOG_TIME_DEFAULT "%Y-%m-%d %H:%M:%S"

// ---- Logger ----

// A new logger with no tags and no outputs; NULL when memory runs out.
K_EXPORT K_log_t* K_log_create(void) K_NOEXCEPT;
// Waits up to `timeout_ms` (-1: no limit) for queued lines to be written, then ends every output
// and frees the logger. Lines still queued after the wait are lost. NULL does nothing. No thread
// may log through the logger once this has begun.
K_EXPORT void K_log_destroy(K_log_t* log, int64_t timeout_ms) K_NOEXCEPT;

// Registers `tag` (exactly one bit) with `name` (up to 63 characters) and the syslog severity
// (0-7) its lines carry. A tag registered again takes the new name and severity. 0 on success,
// -1 for a bad tag, name or severity. Lines of unregistered tags show the tag in hexadecimal
// and severity 6.
K_EXPORT int K_log_add_tag(K_log_t* log, uint32_t tag, const char* name,
                           int syslog_severity) K_NOEXCEPT;
// The registered name of `tag`, or NULL. Valid until the tag is registered again.
K_EXPORT const char* K_log_tag_name(const K_log_t* log, uint32_t tag) K_NOEXCEPT;
// Sets or (NULL `fn`) removes the line-prefix callback.
K_EXPORT void K_log_set_prefix(K_log_t* log, K_log_prefix_fn fn, void* arg) K_NOEXCEPT;
// strftime format of the time that begins every line, in local time; NULL restores
// K_LOG_TIME_DEFAULT, "" leaves the time out (lines then begin with the tag). -1 when the text
// is longer than 127 characters.
K_EXPORT int K_log_set_time_format(K_log_t* log, const char* fmt) K_NOEXCEPT;
// Replaces the wall clock (NULL `fn` restores it). Set it before logging starts.
K_EXPORT void K_log_set_clock(K_log_t* log, K_log_clock_fn fn, void* arg) K_NOEXCEPT;

// ---- Writing ----

// True when some output accepts `tag` (filters aside): worth formatting a line for.
K_EXPORT bool K_log_enabled(const K_log_t* log, uint32_t tag) K_NOEXCEPT;
// One line, printf-style, about nothing in particular (id 0, kind 0).
K_EXPORT void K_log(K_log_t* log, uint32_t tag, const char* fmt, ...) K_NOEXCEPT
    __attribute__((format(printf, 3, 4)));
// One line about the thing `id` of kind `id_kind` (passed to the prefix and filter callbacks).
K_EXPORT void K_log_id(K_log_t* log, uint32_t tag, uint64_t id, int id_kind, const char* fmt,
                       ...) K_NOEXCEPT __attribute__((format(printf, 5, 6)));
K_EXPORT void K_log_idv(K_log_t* log, uint32_t tag, uint64_t id, int id_kind, const char* fmt,
                        va_list ap) K_NOEXCEPT __attribute__((format(printf, 5, 0)));
// One line of ready text, taken as it is (no format directives).
K_EXPORT void K_log_text(K_log_t* log, uint32_t tag, uint64_t id, int id_kind,
                         const char* text) K_NOEXCEPT;
// A piece of a line's text: `len` bytes at `text`, no NUL needed.
typedef struct K_log_part_s {
  const char* text;
  size_t len;
} K_log_part_t;
// One line of ready text given as `count` parts joined as they are (no format directives): a
// caller whose text comes in pieces, or whose length it knows, puts nothing together for it.
K_EXPORT void K_log_parts(K_log_t* log, uint32_t tag, uint64_t id, int id_kind,
                          const K_log_part_t* parts, size_t count) K_NOEXCEPT;
// Writes `text` and LF at once to every file and console output, bypassing queues, locks and
// formatting: async-signal-safe, for crash handlers. Queued lines may come after it.
K_EXPORT void K_log_emergency(K_log_t* log, const char* text) K_NOEXCEPT;

// Waits until every line queued before the call has been written (or, for TCP syslog, sent),
// for up to `timeout_ms` (-1: no limit). True when everything was written in time.
K_EXPORT bool K_log_flush(K_log_t* log, int64_t timeout_ms) K_NOEXCEPT;

// ---- Outputs ----
// An output belongs to its logger, which ends it at K_log_destroy; K_log_output_remove ends it
// earlier. The add functions answer NULL on failure with the reason in `errbuf`
// (NUL-terminated, truncated, NULL allowed).

// What every output has.
typedef struct K_log_output_opts_s {
  uint32_t tags;            // the tags it accepts; 0 accepts none
  size_t queue_limit;       // bytes of queued text (file, console: per logging thread);
                            // 0: K_LOG_QUEUE_DEFAULT (unused by buffers)
  K_log_filter_fn filter;   // NULL passes every line
  void* filter_arg;
} K_log_output_opts_t;

// A log file. Rotation renames `path` to `path`.1 after shifting `path`.1 .. `path`.(keep-1)
// one up and dropping `path`.keep, then starts a new file at `path`; with keep 0 the file is
// emptied and starts over.
typedef struct K_log_file_opts_s {
  const char* path;         // the file; its directory must exist
  uint64_t rotate_size;     // rotate before a line would take the file past this; 0: never
  int64_t rotate_age_sec;   // rotate when the file is this old (by the logger's clock); 0: never
  unsigned keep;            // old files kept
  // Run as `archive_cmd "<rotated file>"` through /bin/sh after each rotation (by the file's
  // writer thread, which waits for it); NULL or "": none. `archive_ext` is the extension the
  // command gives its result (".gz"), so that old files keep shifting; NULL: none.
  const char* archive_cmd;
  const char* archive_ext;
  bool rotate_at_start;     // rotate a non-empty existing file when the output is added
} K_log_file_opts_t;

// Appends to (or creates, mode 0640) the file. The age of an existing file counts from its
// creation time where the file system keeps it, else from now.
K_EXPORT K_log_output_t* K_log_add_file(K_log_t* log, const K_log_output_opts_t* opts,
                                        const K_log_file_opts_t* file, char* errbuf,
                                        size_t errlen) K_NOEXCEPT;
// Reopens the output's file by its path before the next line (after an outside tool moved it).
K_EXPORT void K_log_file_reopen(K_log_output_t* out) K_NOEXCEPT;

// Writes lines to `fd`: 1 (standard output), 2 (standard error) or a descriptor the caller
// keeps open while the output lives.
K_EXPORT K_log_output_t* K_log_add_console(K_log_t* log, const K_log_output_opts_t* opts, int fd,
                                           char* errbuf, size_t errlen) K_NOEXCEPT;

// Facility codes as syslog's priority carries them: user 8, daemon 24, local0-local7 128-184.
// Facility 0 is written as user, as the local syslog does for programs.
#define K_LOG_FACILITY_USER 8
#define K_LOG_FACILITY_DAEMON 24
#define K_LOG_FACILITY_LOCAL0 128

// The system log through syslog(3), with priority facility + the tag's severity. syslog(3) keeps
// one identity per process: the last syslog output added sets it.
K_EXPORT K_log_output_t* K_log_add_syslog(K_log_t* log, const K_log_output_opts_t* opts,
                                          const char* ident, int facility, char* errbuf,
                                          size_t errlen) K_NOEXCEPT;

// TCP syslog framing.
typedef enum {
  K_LOG_SYSLOG_RFC5424 = 0,  // version 1 messages, octet-counted ("LEN SP MSG")
  K_LOG_SYSLOG_RFC3164 = 1,  // BSD messages ending in LF; a multi-line text goes as several
} K_log_syslog_format_t;

typedef struct K_log_tcp_syslog_opts_s {
  const char* ident;     // APP-NAME / TAG
  int facility;          // as for K_log_add_syslog
  const char* host;      // name or address, resolved by the writer thread at each connect
  uint16_t port;         // 1-65535
  int format;            // a K_log_syslog_format_t
} K_log_tcp_syslog_opts_t;

// Sends lines to a syslog server over TCP. The writer thread connects when the output is added
// and again whenever the connection fails or the server closes it (first at once, then after
// waits growing from 500 ms to 30 s); lines wait in the queue meanwhile. A line whose send
// failed is sent again on the next connection.
K_EXPORT K_log_output_t* K_log_add_tcp_syslog(K_log_t* log, const K_log_output_opts_t* opts,
                                              const K_log_tcp_syslog_opts_t* tcp, char* errbuf,
                                              size_t errlen) K_NOEXCEPT;
// True while the TCP syslog output holds a connection.
K_EXPORT bool K_log_tcp_syslog_connected(const K_log_output_t* out) K_NOEXCEPT;

// A memory buffer of the latest lines: the oldest lines are dropped while it holds more than
// `max_bytes` of text or more than `max_lines` lines (0: no limit of that kind; not both 0).
K_EXPORT K_log_output_t* K_log_add_buffer(K_log_t* log, const K_log_output_opts_t* opts,
                                          size_t max_bytes, size_t max_lines, char* errbuf,
                                          size_t errlen) K_NOEXCEPT;
// The buffered lines as one malloc'ed text (the caller frees it); `clear` empties the buffer.
// NULL when `out` is not a buffer output or memory runs out.
K_EXPORT char* K_log_buffer_get(K_log_output_t* out, bool clear) K_NOEXCEPT;
K_EXPORT void K_log_buffer_clear(K_log_output_t* out) K_NOEXCEPT;

// Lines the output dropped: queue full, write or send failed for good, or (buffers) pushed out.
K_EXPORT uint64_t K_log_output_dropped(const K_log_output_t* out) K_NOEXCEPT;
// Stops giving lines to `out`, waits up to `timeout_ms` (-1: no limit) for its queue, ends it
// and frees it. Once it returns, the output's filter is not called again. NULL `out` does
// nothing.
K_EXPORT void K_log_output_remove(K_log_t* log, K_log_output_t* out, int64_t timeout_ms) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
