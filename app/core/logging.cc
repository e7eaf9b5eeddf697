// The logger: tags, outputs from the settings, the line prefix and the log id prefix.

#include "core/logging.h"

#include <stdarg.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "core/logging_kvs.h"
#include "core/settings.h"
#include "kbase/fs.h"
#include "kbase/handles.hpp"
#include "kbase/status.h"
#include "kbase/time.h"

namespace {

// Builds the process-wide logger from the settings and carries log lines to it. h_logging_init
// creates a K_log_t, registers the tags and the prefix callback, adds the chosen outputs, and only
// then publishes the pointer in the shared State. The log calls go through writer_for, which tests
// the level mask and picks one tag; h_logging_log_emergency goes straight to the pointer. Startup
// data and the clock are read during h_logging_init, so they have to be set before it.
// h_logging_deinit takes the pointer back and destroys the logger.
constexpr const char* kProduct = "Halvani";
// Tags that exist but are never written: FLOW, SQL, TRAN_IO, KEL_IO, DEBUG, SM_RUNNER, TRAN_LIFE.
constexpr uint32_t kNeverWritten = 0x3f80;
// CRIT through KEL_DETAIL.
constexpr uint32_t kDefaultLevel = 127;
// Bytes for each output, except TCP syslog, which takes its limit from its own setting.
constexpr size_t kQueueLimit = 1048576;
constexpr int64_t kStopWaitMs = 5000;

// One log tag. `name` serves both as the word looked for in the level setting and as the name
// registered with the logger.
struct Tag {
  uint32_t bit;
  const char* name;
  // A smaller number is more urgent: 3 is an error, 4 a warning, 6 informational, 7 debug.
  int severity;  // syslog
};
constexpr Tag kTags[] = {
    {H_LOG_CRIT, "CRIT", 3},
    {H_LOG_ERROR, "ERROR", 3},
    {H_LOG_WARN, "WARN", 4},
    {H_LOG_INFO, "INFO", 6},
    {H_LOG_CONN, "CONN", 6},
    {H_LOG_TRAN_DETAIL, "TRAN_DETAIL", 6},
    {H_LOG_KEL_DETAIL, "KEL_DETAIL", 6},
    {H_LOG_FLOW, "FLOW", 7},
    {H_LOG_SQL, "SQL", 7},
    {H_LOG_TRAN_IO, "TRAN_IO", 7},
    {H_LOG_KEL_IO, "KEL_IO", 7},
    {H_LOG_DEBUG, "DEBUG", 7},
    {H_LOG_SM_RUNNER, "SM_RUNNER", 7},
    {H_LOG_TRAN_LIFE, "TRAN_LIFE", 7},
    {H_LOG_EXTERNAL, "EXTERNAL", 6},
};

// Indexed by the id kind passed to the log calls, so the order is part of the meaning: kind 3
// prints as CONN.
constexpr const char* kIdKinds[] = {"NONE",   "SYS",     "DB_CONN", "CONN",
                                    "K_CONN", "DS_CONN", "D_CONN",  "TRAN"};

// Own copies of the caller's start-up texts, so the pointers given to h_logging_set_startup need
// not stay valid.
struct Startup {
  std::string version;
  int64_t start_ts = 0;
  std::string loop_type;
  std::string ini_path;
  std::string ini_directory;
};

// The atomics are what log calls read from other threads. The startup data and the clock are plain
// fields, to be set before h_logging_init reads them.
struct State {
  std::atomic<K_log_t*> log{nullptr};
  std::atomic<uint32_t> level{0};
  std::atomic<uint64_t> logid_prefix{0};
  Startup startup;
  K_log_clock_fn clock_fn = nullptr;
  void* clock_arg = nullptr;
};

// Built on first use, so it does not depend on the order in which static objects are constructed.
State& state() {
  static State s;
  return s;
}

// Lets an early return from h_logging_init destroy a half-built logger, with the same wait as
// h_logging_deinit.
struct LogDeleter {
  void operator()(K_log_t* log) const { K_log_destroy(log, kStopWaitMs); }
};
using LogPtr = std::unique_ptr<K_log_t, LogDeleter>;

using CText = k::TextPtr;

bool fail(std::string_view text, char* errbuf, size_t errlen) {
  k::copy_text(text, errbuf, errlen);
  return false;
}

// Strips spaces and tabs only; a line break stays part of the word.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The sizes are compared first because a string_view need not end in a NUL, and because
// strncasecmp over a.size() characters alone would accept "WARN" for "WARNING".
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Calls `fn` with each '|'-separated word of `text`, trimmed.
template <typename Fn>
void for_each_word(const char* text, Fn fn) {
  // An unset setting becomes empty text, so `fn` is not called at all.
  std::string_view rest = text ? text : "";
  while (!rest.empty()) {
    // "CRIT| WARN|" yields "CRIT" and "WARN" with no empty word at the end, but "CRIT||WARN"
    // yields an empty one in the middle. The callbacks here match that against no name.
    size_t bar = rest.find('|');
    fn(trim(rest.substr(0, bar)));
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
}

// An unset or empty setting gives the default, while text without a known tag gives 0, which
// silences everything but emergency lines. Case does not matter and unknown words are skipped:
// "warn|sql" ends as WARN alone, because SQL is masked out at the end.
uint32_t level_from_settings() {
  const char* text = h_settings_get_value(H_SETTINGS_LOGGING_LEVEL);
  uint32_t level = 0;
  if (!text || !*text) {
    level = kDefaultLevel;
  } else {
    for_each_word(text, [&](std::string_view w) {
      for (const Tag& t : kTags) {
        if (iequals(w, t.name)) level |= t.bit;
      }
    });
  }
  return level & ~kNeverWritten;
}

// Single bits, so that one setting can switch on several outputs together.
enum : unsigned { kSyslog = 1, kTcpSyslog = 2, kFile = 4, kConsole = 8 };

unsigned systems_from_settings() {
  unsigned systems = 0;
  for_each_word(h_settings_get_value(H_SETTINGS_LOGGING_SYSTEM), [&](std::string_view w) {
    if (iequals(w, "syslog")) systems |= kSyslog;
    if (iequals(w, "tcpsyslog")) systems |= kTcpSyslog;
    if (iequals(w, "file")) systems |= kFile;
    if (iequals(w, "console")) systems |= kConsole;
  });
  // With no known word there would be no output at all, so the file is the fallback.
  return systems ? systems : kFile;
}

// The values are syslog facility codes already multiplied by 8, ready to be combined with a
// severity: local0 is 16 * 8 = 128 and local7 is 128 + 56 = 184. An unset or unknown name gives 0.
int facility_from_settings() {
  const char* v = h_settings_get_value(H_SETTINGS_LOGGING_SYSLOG_FACILITY);
  if (!v) return 0;
  std::string_view w = trim(v);
  if (iequals(w, "user")) return 8;
  if (iequals(w, "daemon")) return 24;
  for (int i = 0; i < 8; ++i) {
    std::string name = "local" + std::to_string(i);
    if (iequals(w, name)) return 128 + 8 * i;
  }
  return 0;
}

// " [<kind>ID 0x<id in lower-case hex>]: ", or " [<kind>]: " without an id. Put together by
// hand: it is on every line.
size_t add_prefix(char* buf, size_t len, const K_log_line_t* line, void*) {
  char text[64];  // room for the longest: 2 + 32 + 5 + 16 + 3
  char* p = text;
  *p++ = ' ';
  *p++ = '[';
  // Never NULL: a kind outside the table comes back as "-".
  const char* kind = h_logging_logid_type_to_str(line->id_kind);
  // The cap of 32 characters keeps the fixed buffer large enough even if a longer kind name is
  // added.
  for (const char* end = p + 32; *kind && p < end;) *p++ = *kind++;
  if (line->id) {
    memcpy(p, "ID 0x", 5);
    p += 5;
    // Digits are filled in from the end, lowest first, so no leading zeros appear: id 31 leaves
    // "1f" in the last two places. Sixteen places hold any 64-bit id.
    char hex[16];
    size_t h = sizeof hex;
    for (uint64_t v = line->id; v; v >>= 4) hex[--h] = "0123456789abcdef"[v & 0xf];
    memcpy(p, hex + h, sizeof hex - h);
    p += sizeof hex - h;
  }
  memcpy(p, "]: ", 3);
  p += 3;
  const size_t n = size_t(p - text);
  // Returns before `len - 1` could wrap around to a huge size.
  if (len == 0) return n;
  const size_t k = n < len - 1 ? n : len - 1;
  memcpy(buf, text, k);
  buf[k] = '\0';
  // The full length is returned even when the text was cut. " [CONNID 0x1f]: " is 16 characters;
  // with a buffer of 8, seven are copied plus the NUL, and 16 still comes back.
  return n;
}

// The directory of the loaded configuration file, when start-up did not say.
std::string ini_directory(const Startup& st) {
  // The start-up directory wins, then the directory of the settings' ini file, then the current
  // directory.
  if (!st.ini_directory.empty()) return st.ini_directory;
  const char* ini = h_settings_ini_filename();
  if (!ini) return ".";
  CText dir(K_fs_path_dirname(ini));
  return dir ? dir.get() : ".";
}

// Resolves and creates the log directory, then hands path and rotation rules to the logger. A
// failure at any step leaves its reason in `errbuf`.
bool add_file(K_log_t* log, const K_log_output_opts_t& opts, const Startup& st, char* errbuf,
              size_t errlen) {
  std::string dir;
  const char* setting = h_settings_get_value(H_SETTINGS_LOGGING_FILE_DIRECTORY);
  if (setting && *setting) {
    dir = setting;
  } else {
    CText joined(K_fs_path_join(ini_directory(st).c_str(), "logs"));
    if (joined) dir = joined.get();
  }
  CText norm(K_fs_path_norm(dir.c_str()));
  if (!norm) return fail("Failed to normalize path: " + dir, errbuf, errlen);
  // Mode 0750 lets the owner write and the group read, and keeps others out.
  if (K_fs_mkdirs(norm.get(), 0750) != K_FS_OK) {
    char msg[512];
    snprintf(msg, sizeof msg, "Failed to create data directory for %s log files (%s)", kProduct,
             norm.get());
    return fail(msg, errbuf, errlen);
  }
  CText path(K_fs_path_join(norm.get(), "halvani.log"));
  if (!path) return fail("Failed to create file logging system: out of memory", errbuf, errlen);

  int64_t keep = h_settings_get_int(H_SETTINGS_LOGGING_FILE_KEEP, 10);
  int64_t size_kib = h_settings_get_int(H_SETTINGS_LOGGING_FILE_ROTATE_SIZE, 25600);
  K_log_file_opts_t f{};
  f.path = path.get();
  // Clamped rather than cast directly: 4294967296 would otherwise turn into 0.
  f.keep = keep < 0 ? 0u : keep > UINT32_MAX ? UINT32_MAX : unsigned(keep);
  // The setting is in KiB and the option in bytes: the default 25600 becomes 26214400. Zero and
  // negative sizes become 0, and a product too large for 64 bits becomes the maximum.
  f.rotate_size = size_kib <= 0                            ? 0
                  : uint64_t(size_kib) > UINT64_MAX / 1024 ? UINT64_MAX
                                                           : uint64_t(size_kib) * 1024;
  // Asking whether a value exists keeps an explicit 0 apart from an unset one, which means 864000
  // seconds, or ten days.
  if (h_settings_has_value(H_SETTINGS_LOGGING_FILE_ROTATE_DAYS)) {
    int64_t days = h_settings_get_int(H_SETTINGS_LOGGING_FILE_ROTATE_DAYS, 0);
    // Days past the range of seconds are passed on as out of range, never wrapped.
    f.rotate_age_sec =
        days > INT64_MAX / 86400 || days < INT64_MIN / 86400 ? INT64_MAX : days * 86400;
  } else {
    f.rotate_age_sec = 864000;
  }
  f.archive_cmd = h_settings_get_str(H_SETTINGS_LOGGING_FILE_ARCHIVE, nullptr);
  f.archive_ext = h_settings_get_str(H_SETTINGS_LOGGING_FILE_ARCHIVE_EXT, nullptr);
  f.rotate_at_start = h_settings_get_bool(H_SETTINGS_LOGGING_FILE_ROTATE_AUTOSTART, false);
  char err[256] = "";
  if (!K_log_add_file(log, &opts, &f, err, sizeof err)) {
    return fail(std::string("Failed to create file logging system: ") + err, errbuf, errlen);
  }
  return true;
}

// `opts` is taken by value, so the queue limit set here does not leak into the file and console
// outputs added later.
bool add_tcp_syslog(K_log_t* log, K_log_output_opts_t opts, int facility, char* errbuf,
                    size_t errlen) {
  constexpr std::string_view kFail = "Failed to create tcp syslog logging system: ";
  int64_t bufsize = h_settings_get_int(H_SETTINGS_LOGGING_TCPSYSLOG_BUFSIZE, 512);
  // KiB to bytes with the same clamping as the file size: the default 512 gives 524288.
  opts.queue_limit = bufsize <= 0                         ? 0
                     : bufsize > int64_t(SIZE_MAX / 1024) ? SIZE_MAX
                                                          : size_t(bufsize) * 1024;
  // The text form is kept only for the message, so the user sees what was typed. An unset port
  // reads as 0 and is refused by the range check.
  const char* port_text = h_settings_get_str(H_SETTINGS_LOGGING_TCPSYSLOG_PORT, "");
  int64_t port = h_settings_get_int(H_SETTINGS_LOGGING_TCPSYSLOG_PORT, 0);
  if (port < 1 || port > 65535) {
    return fail(std::string(kFail) + "invalid port '" + port_text + "'", errbuf, errlen);
  }
  K_log_tcp_syslog_opts_t tcp{};
  tcp.ident = kProduct;
  tcp.facility = facility;
  tcp.host = h_settings_get_value(H_SETTINGS_LOGGING_TCPSYSLOG_HOST);
  tcp.port = uint16_t(port);
  tcp.format = K_LOG_SYSLOG_RFC5424;
  char err[256] = "";
  if (!K_log_add_tcp_syslog(log, &opts, &tcp, err, sizeof err)) {
    return fail(std::string(kFail) + err, errbuf, errlen);
  }
  return true;
}

// Adds the outputs in a fixed order and stops at the first failure. Those already added are not
// undone here; they go with the logger when h_logging_init drops it.
bool add_outputs(K_log_t* log, uint32_t level, const Startup& st, char* errbuf, size_t errlen) {
  K_log_output_opts_t opts{};
  opts.tags = level;
  opts.queue_limit = kQueueLimit;
  unsigned systems = systems_from_settings();
  int facility = facility_from_settings();
  char err[256] = "";
  if ((systems & kSyslog) && !K_log_add_syslog(log, &opts, kProduct, facility, err, sizeof err)) {
    return fail(std::string("Failed to create syslog logging system: ") + err, errbuf, errlen);
  }
  if ((systems & kTcpSyslog) && !add_tcp_syslog(log, opts, facility, errbuf, errlen)) {
    return false;
  }
  if ((systems & kFile) && !add_file(log, opts, st, errbuf, errlen)) return false;
  if ((systems & kConsole) && !K_log_add_console(log, &opts, 1, err, sizeof err)) {
    return fail(std::string("Failed to create console logging system: ") + err, errbuf, errlen);
  }
  return true;
}

// Node id, year digit, day of the year and second of the day, in UTC, in the high bits of every
// transaction id: ids of different nodes and starts do not meet.
uint64_t compute_logid_prefix(int64_t now_ms) {
  time_t t = time_t(now_ms / 1000);
  struct tm tm {};
  // A time that cannot be broken down gives prefix 0.
  if (!gmtime_r(&t, &tm)) return 0;
  // Only four bits fit above bit 59, so node numbers count modulo 16: node 17 gets the same bits
  // as node 1.
  uint64_t node = uint64_t(h_settings_get_int(H_SETTINGS_HALVANI_NODEID, 0)) & 0xf;
  // 0 to 9, so it fits the four bits from 56 to 59; 2031 gives 1.
  uint64_t year_digit = uint64_t((tm.tm_year + 1900) % 10);
  uint64_t yday = uint64_t(tm.tm_yday) & 0xf;
  // At most 86399, which is below 2^17, so after the shift it fills bits 30 to 46. The lowest 30
  // bits of the prefix stay zero.
  uint64_t second = uint64_t(tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
  return node << 60 | year_digit << 56 | yday << 47 | second << 30;
}

}  // namespace

void h_logging_set_startup(const h_logging_startup_t* info) {
  Startup& st = state().startup;
  // Starts from empty values, so a NULL `info` clears what an earlier call left.
  st = Startup{};
  if (!info) return;
  st.version = info->version ? info->version : "";
  st.start_ts = info->start_ts;
  st.loop_type = info->loop_type ? info->loop_type : "";
  st.ini_path = info->ini_path ? info->ini_path : "";
  st.ini_directory = info->ini_directory ? info->ini_directory : "";
}

// Only stored here; a running logger keeps its clock until the next h_logging_init. A NULL `fn`
// goes back to the system time.
void h_logging_set_clock(K_log_clock_fn fn, void* arg) {
  state().clock_fn = fn;
  state().clock_arg = arg;
}

bool h_logging_init(K_event_loop_t* el, char* errbuf, size_t errlen) {
  // The TCP syslog output resolves its host on its own writer thread, so the loop is not needed.
  (void)el;
  // An earlier logger is removed first, so if this call fails, logging stays off rather than going
  // on with the old settings.
  h_logging_deinit();
  State& s = state();
  LogPtr log(K_log_create());
  if (!log) return fail("Failed to initialize logging sub system", errbuf, errlen);
  if (s.clock_fn) K_log_set_clock(log.get(), s.clock_fn, s.clock_arg);
  const char* time_fmt = h_settings_get_value(H_SETTINGS_LOGGING_TIME_PREFIX);
  // Only remembered at this point: the warning needs a published logger and is written further
  // down.
  bool time_fmt_refused = time_fmt && K_log_set_time_format(log.get(), time_fmt) != 0;
  for (const Tag& t : kTags) K_log_add_tag(log.get(), t.bit, t.name, t.severity);
  K_log_set_prefix(log.get(), &add_prefix, nullptr);

  uint32_t level = level_from_settings();
  // Returning here destroys the logger through LogPtr; nothing has been published yet.
  if (!add_outputs(log.get(), level, s.startup, errbuf, errlen)) return false;

  // The same clock as the log lines, so a test clock also fixes the id prefix.
  int64_t now_ms = s.clock_fn ? s.clock_fn(s.clock_arg) : K_time_ms();
  s.logid_prefix.store(compute_logid_prefix(now_ms), std::memory_order_relaxed);
  s.level.store(level, std::memory_order_relaxed);
  // Published last and with release order: a thread that loads this pointer sees the logger fully
  // set up. One that sees the new level but still a null pointer just writes nothing.
  s.log.store(log.release(), std::memory_order_release);

  if (time_fmt_refused) {
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "INIT: logging/time_prefix is longer than 127 characters: "
                  "using the default");
  }
  const Startup& st = s.startup;
  const char* ini = !st.ini_path.empty() ? st.ini_path.c_str() : h_settings_ini_filename();
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: %s version %s", kProduct, st.version.c_str());
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Startup time %lld",
                static_cast<long long>(st.start_ts));
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Using ini: '%s'", ini ? ini : "");
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Startup PID %d", int(getpid()));
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Using payment server: '%s:%s'",
                h_settings_get_str(H_SETTINGS_PAYMENT_SERVER_HOST, ""),
                h_settings_get_str(H_SETTINGS_PAYMENT_SERVER_PORT, ""));
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Node ID: '%u'",
                unsigned(h_settings_get_int(H_SETTINGS_HALVANI_NODEID, 0)));
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Event loop: '%s'", st.loop_type.c_str());
  return true;
}

void h_logging_deinit() {
  State& s = state();
  // Cleared first, so that new log calls already stop at the level test.
  s.level.store(0, std::memory_order_relaxed);
  // The exchange gives the pointer to one caller only, so a repeated call finds nullptr and
  // destroys nothing.
  LogPtr log(s.log.exchange(nullptr, std::memory_order_acq_rel));
}

namespace {

// Trivially destructible, so it can still be read after the thread's buffer is gone.
thread_local bool t_kvs_gone = false;
// Its destructor raises the flag that sends later log calls of the ending thread to a local
// buffer.
struct KvsText {
  std::string text;
  ~KvsText() { t_kvs_gone = true; }
};
thread_local KvsText t_kvs;

// The logger and the one tag a line of `level` goes out with, or nullptr when it is not written.
K_log_t* writer_for(uint32_t level, uint32_t* tag) {
  State& s = state();
  // `level` may name several tags; the lowest enabled bit wins. Level 6 with mask 127 leaves 6,
  // and the tag becomes 2.
  uint32_t on = level & s.level.load(std::memory_order_relaxed);
  if (!on) return nullptr;
  *tag = on & (~on + 1);
  // Pairs with the release store in h_logging_init; still nullptr before start-up and after
  // h_logging_deinit.
  return s.log.load(std::memory_order_acquire);
}

}  // namespace

void h_logging_log(uint32_t level, uint64_t id, int id_kind, const char* fmt, ...) {
  uint32_t tag = 0;
  K_log_t* log = writer_for(level, &tag);
  if (!log || !fmt || !*fmt) return;
  va_list ap;
  va_start(ap, fmt);
  K_log_idv(log, tag, id, id_kind, fmt, ap);
  va_end(ap);
}

void h_logging_log_parts(uint32_t level, uint64_t id, int id_kind, const K_log_part_t* parts,
                         size_t count) {
  uint32_t tag = 0;
  K_log_t* log = writer_for(level, &tag);
  if (!log || (!parts && count)) return;
  size_t len = 0;
  // Summed up front so that a line whose parts are all empty is not written.
  for (size_t i = 0; i < count; ++i) len += parts[i].len;
  if (len) K_log_parts(log, tag, id, id_kind, parts, count);
}

// Skips the level test, so the text goes out even when every tag is switched off, provided a
// logger exists.
void h_logging_log_emergency(const char* text) {
  K_log_t* log = state().log.load(std::memory_order_acquire);
  if (log && text) K_log_emergency(log, text);
}

void h_logging_log_kvs(uint32_t level, uint64_t id, int id_kind, const K_hash_dict_t* kvs,
                       int direction) {
  uint32_t tag = 0;
  K_log_t* log = writer_for(level, &tag);
  if (!log) return;
  // Put together in the thread's own buffer: two such lines go out with every request. A
  // thread-local destructor logging after that buffer is gone gets one of its own.
  std::string ending;
  std::string& text = t_kvs_gone ? ending : t_kvs.text;
  // Clearing keeps the capacity, which is what makes reusing the buffer worthwhile.
  text.clear();
  h::append_log_kvs_text(text, kvs, direction);
  const K_log_part_t part{text.data(), text.size()};
  if (!text.empty()) K_log_parts(log, tag, id, id_kind, &part, 1);
  // One very large dictionary should not keep its memory for the life of the thread; above 64 KiB
  // the buffer is given back.
  if (text.capacity() > 65536) std::string().swap(text);
}

const char* h_logging_logid_type_to_str(int kind) {
  // Negative kinds are tested before the cast, which would make them huge.
  if (kind < 0 || size_t(kind) >= std::size(kIdKinds)) return "-";
  return kIdKinds[kind];
}

// 0 until the first h_logging_init that succeeds; h_logging_deinit leaves the value in place.
uint64_t h_logging_logid_prefix() { return state().logid_prefix.load(std::memory_order_relaxed); }

// Without a logger there is nothing to wait for, which counts as success.
bool h_logging_flush(int64_t timeout_ms) {
  K_log_t* log = state().log.load(std::memory_order_acquire);
  return !log || K_log_flush(log, timeout_ms);
}
