// The exported K_log_ functions: argument checks in front of the logger and its outputs.

#include <fcntl.h>

#include <new>

#include "kbase/log.h"
#include "log/buffer_output.h"
#include "log/console_output.h"
#include "log/file_output.h"
#include "log/logger.h"
#include "log/syslog_output.h"
#include "log/tcp_syslog_output.h"

namespace {

// Null options become all zeros, and a zero queue_limit makes LaneOutput use K_LOG_QUEUE_DEFAULT.
K_log_output_opts_t opts_or_default(const K_log_output_opts_t* o) {
  return o ? *o : K_log_output_opts_t{0, 0, nullptr, nullptr};
}

// Starts `out` and hands it to `log`; the output, or null with the reason in `errbuf`.
template <typename T>
K_log_output_t* attach(K_log_t* log, k::Status made, std::shared_ptr<T> out, char* errbuf,
                       size_t errlen) {
  // The status is checked before `out` is touched: after a failed FileOutput::open the pointer is
  // still null.
  if (!made.ok()) {
    k::report(made, errbuf, errlen);
    return nullptr;
  }
  // The output is started before the logger knows it, so one whose writer thread cannot be created
  // never receives a line.
  if (k::Status s = out->start(); !s.ok()) {
    k::report(s, errbuf, errlen);
    return nullptr;
  }
  // The raw pointer is taken before the move below empties `out`. It serves as the caller's handle
  // and owns nothing.
  K_log_output_t* handle = out.get();
  if (k::Status s = log->add_output(std::move(out)); !s.ok()) {
    k::report(s, errbuf, errlen);
    return nullptr;
  }
  // Success writes an empty message, so text from an earlier failure in the same buffer is not
  // taken for a new one.
  k::copy_text("", errbuf, errlen);
  return handle;
}

// For failures found before there is a Status to report. It returns null so that callers can
// refuse in one return statement.
K_log_output_t* refuse(const char* why, char* errbuf, size_t errlen) {
  k::copy_text(why, errbuf, errlen);
  return nullptr;
}

}  // namespace

extern "C" {

// The nothrow form turns a failed allocation of the logger into a null result, which the functions
// below accept as a logger.
K_EXPORT K_log_t* K_log_create(void) noexcept { return new (std::nothrow) K_log_s; }

// The shutdown gets its deadline before the object is deleted. A negative timeout means no
// deadline, and 0 means one that has already come. No other thread may still be using the logger
// when this is called.
K_EXPORT void K_log_destroy(K_log_t* log, int64_t timeout_ms) noexcept {
  if (!log) return;
  log->shutdown(k::log::deadline_after(timeout_ms));
  delete log;
}

K_EXPORT int K_log_add_tag(K_log_t* log, uint32_t tag, const char* name,
                           int syslog_severity) noexcept {
  if (!log) return -1;
  // An exception that left a noexcept function would end the process, so running out of memory is
  // turned into the same -1 as a refused tag. The other entry points with a try block follow this
  // pattern.
  try {
    return log->add_tag(tag, name, syslog_severity).ok() ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

K_EXPORT const char* K_log_tag_name(const K_log_t* log, uint32_t tag) noexcept {
  return log ? log->tag_name(tag) : nullptr;
}

K_EXPORT void K_log_set_prefix(K_log_t* log, K_log_prefix_fn fn, void* arg) noexcept {
  if (log) log->set_prefix(fn, arg);
}

K_EXPORT int K_log_set_time_format(K_log_t* log, const char* fmt) noexcept {
  if (!log) return -1;
  try {
    return log->set_time_format(fmt).ok() ? 0 : -1;
  } catch (const std::bad_alloc&) {
    return -1;
  }
}

K_EXPORT void K_log_set_clock(K_log_t* log, K_log_clock_fn fn, void* arg) noexcept {
  if (log) log->set_clock(fn, arg);
}

// A null logger has no tag enabled, so callers can use this test alone before preparing costly
// arguments.
K_EXPORT bool K_log_enabled(const K_log_t* log, uint32_t tag) noexcept {
  return log && log->enabled(tag);
}

K_EXPORT void K_log_idv(K_log_t* log, uint32_t tag, uint64_t id, int id_kind, const char* fmt,
                        va_list ap) noexcept {
  // K_log and K_log_id have tested this already, but this function is exported too and can be
  // called directly.
  if (!log || !log->enabled(tag)) return;
  try {
    va_list copy;
    // write() takes a pointer to a va_list. Where va_list is an array type, as on x86-64, the
    // parameter `ap` has decayed to a pointer and its address has the wrong type; a local copy has
    // the right one.
    va_copy(copy, ap);
    log->write(tag, id, id_kind, fmt, &copy);
    va_end(copy);
  } catch (const std::bad_alloc&) {
    // A line that cannot be allocated is lost; logging never fails its caller.
  }
}

// A line no output takes returns before its arguments are touched.
K_EXPORT void K_log(K_log_t* log, uint32_t tag, const char* fmt, ...) noexcept {
  if (!log || !log->enabled(tag)) return;
  va_list ap;
  va_start(ap, fmt);
  // The same path as K_log_id, with id and id_kind both 0.
  K_log_idv(log, tag, 0, 0, fmt, ap);
  va_end(ap);
}

K_EXPORT void K_log_id(K_log_t* log, uint32_t tag, uint64_t id, int id_kind, const char* fmt,
                       ...) noexcept {
  if (!log || !log->enabled(tag)) return;
  va_list ap;
  va_start(ap, fmt);
  K_log_idv(log, tag, id, id_kind, fmt, ap);
  // K_log_idv is noexcept, so va_end is reached whenever va_start was.
  va_end(ap);
}

K_EXPORT void K_log_text(K_log_t* log, uint32_t tag, uint64_t id, int id_kind,
                         const char* text) noexcept {
  if (!log) return;
  try {
    // The text takes the format's place, and null stands where K_log_idv passes its argument list,
    // as there are no arguments to fetch.
    log->write(tag, id, id_kind, text, nullptr);
  } catch (const std::bad_alloc&) {
  }
}

K_EXPORT void K_log_parts(K_log_t* log, uint32_t tag, uint64_t id, int id_kind,
                          const K_log_part_t* parts, size_t count) noexcept {
  // Null parts are accepted only with a count of 0, which still goes on to write_parts; null with
  // a count of 3 is ignored.
  if (!log || (!parts && count)) return;
  try {
    log->write_parts(tag, id, id_kind, parts, count);
  } catch (const std::bad_alloc&) {
  }
}

K_EXPORT void K_log_emergency(K_log_t* log, const char* text) noexcept {
  // Only null checks come before the call, so this layer adds no lock and no allocation to the
  // emergency path.
  if (log && text) log->emergency(text);
}

K_EXPORT bool K_log_flush(K_log_t* log, int64_t timeout_ms) noexcept {
  // Without a logger nothing can be waiting, so the flush counts as complete.
  if (!log) return true;
  try {
    return log->flush(k::log::deadline_after(timeout_ms));
  } catch (const std::bad_alloc&) {
    // A flush may allocate, as LaneOutput does for its list of pending lanes. When that fails
    // nothing is known to be written, so the answer is the same as for a missed deadline.
    return false;
  }
}

K_EXPORT K_log_output_t* K_log_add_file(K_log_t* log, const K_log_output_opts_t* opts,
                                        const K_log_file_opts_t* file, char* errbuf,
                                        size_t errlen) noexcept {
  if (!log || !file) return refuse("no logger or file options", errbuf, errlen);
  try {
    std::shared_ptr<k::log::FileOutput> out;
    // The logger's own clock is passed because the file's age is later measured by subtracting
    // this start from the times of its lines.
    k::Status s = k::log::FileOutput::open(opts_or_default(opts), *file, log->now_ms(), &out);
    return attach(log, std::move(s), std::move(out), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory", errbuf, errlen);
  }
}

K_EXPORT void K_log_file_reopen(K_log_output_t* out) noexcept {
  // The cast gives null for a null handle or another kind of output, and the call then does
  // nothing. Otherwise it only sets a flag: the old file stays open after the return, until the
  // writer handles another line.
  if (auto* f = dynamic_cast<k::log::FileOutput*>(out)) f->request_reopen();
}

K_EXPORT K_log_output_t* K_log_add_console(K_log_t* log, const K_log_output_opts_t* opts, int fd,
                                           char* errbuf, size_t errlen) noexcept {
  if (!log) return refuse("no logger", errbuf, errlen);
  // F_GETFD changes nothing and fails on a number that is not open, so a closed descriptor is
  // refused here and not at the first write. It does not tell whether the descriptor is writable.
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) return refuse("bad console descriptor", errbuf, errlen);
  try {
    auto out = std::make_shared<k::log::ConsoleOutput>(opts_or_default(opts), fd);
    // This output has no separate opening step that could fail, so attach gets an OK status and
    // goes straight to starting it.
    return attach(log, k::Status::OK(), std::move(out), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory", errbuf, errlen);
  }
}

K_EXPORT K_log_output_t* K_log_add_syslog(K_log_t* log, const K_log_output_opts_t* opts,
                                          const char* ident, int facility, char* errbuf,
                                          size_t errlen) noexcept {
  if (!log) return refuse("no logger", errbuf, errlen);
  try {
    std::shared_ptr<k::log::SyslogOutput> out;
    k::Status s = k::log::SyslogOutput::open(opts_or_default(opts), ident, facility, &out);
    return attach(log, std::move(s), std::move(out), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory", errbuf, errlen);
  }
}

K_EXPORT K_log_output_t* K_log_add_tcp_syslog(K_log_t* log, const K_log_output_opts_t* opts,
                                              const K_log_tcp_syslog_opts_t* tcp, char* errbuf,
                                              size_t errlen) noexcept {
  if (!log || !tcp) return refuse("no logger or syslog options", errbuf, errlen);
  try {
    std::shared_ptr<k::log::TcpSyslogOutput> out;
    k::Status s = k::log::TcpSyslogOutput::open(opts_or_default(opts), *tcp, &out);
    return attach(log, std::move(s), std::move(out), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory", errbuf, errlen);
  }
}

K_EXPORT bool K_log_tcp_syslog_connected(const K_log_output_t* out) noexcept {
  auto* t = dynamic_cast<const k::log::TcpSyslogOutput*>(out);
  // False covers a null handle and an output of another kind as well as a lost connection.
  return t && t->connected();
}

K_EXPORT K_log_output_t* K_log_add_buffer(K_log_t* log, const K_log_output_opts_t* opts,
                                          size_t max_bytes, size_t max_lines, char* errbuf,
                                          size_t errlen) noexcept {
  if (!log) return refuse("no logger", errbuf, errlen);
  // One limit may be 0 as long as the other is set: 0 bytes with 100 lines is accepted, 0 with 0
  // is not.
  if (!max_bytes && !max_lines) return refuse("a log buffer needs a limit", errbuf, errlen);
  try {
    auto out = std::make_shared<k::log::BufferOutput>(opts_or_default(opts), max_bytes, max_lines);
    return attach(log, k::Status::OK(), std::move(out), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return refuse("out of memory", errbuf, errlen);
  }
}

K_EXPORT char* K_log_buffer_get(K_log_output_t* out, bool clear) noexcept {
  auto* b = dynamic_cast<k::log::BufferOutput*>(out);
  // Null is returned for a handle that is not a buffer output.
  return b ? b->get(clear) : nullptr;
}

K_EXPORT void K_log_buffer_clear(K_log_output_t* out) noexcept {
  if (auto* b = dynamic_cast<k::log::BufferOutput*>(out)) b->clear();
}

K_EXPORT uint64_t K_log_output_dropped(const K_log_output_t* out) noexcept {
  // For a LaneOutput the count covers lines refused at the queue limit or while stopping, lines
  // whose write failed, and lines left over when it stopped.
  return out ? out->dropped() : 0;
}

K_EXPORT void K_log_output_remove(K_log_t* log, K_log_output_t* out, int64_t timeout_ms) noexcept {
  if (!log || !out) return;
  try {
    // The timeout reads as in K_log_destroy: negative waits without limit. The caller should treat
    // the handle as gone after this call.
    log->remove_output(out, k::log::deadline_after(timeout_ms));
  } catch (const std::bad_alloc&) {
  }
}

}  // extern "C"
