// Device logging: the library log, the console map and the per-device records.

#include "core/log/device_log.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>

#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "ktlv/tlv.h"

// The state of one device's logging. The outputs are created in the library log and are only
// pointed to from here, so they have to be removed through that log. Changes happen under `mu`,
// while the writing calls look at nothing but `any`.
struct KD_log_s {
  std::mutex mu;  // guards the outputs and the console flag
  K_log_output_t* file = nullptr;
  K_log_output_t* buffer = nullptr;
  bool console = false;
  uint64_t console_id = 0;  // the device put into the console map
  // Any output at all: read without the mutex on every log call.
  std::atomic<bool> any{false};

  // Call with `mu` held after every change of an output or the console flag. If it is forgotten,
  // the writing calls go on using the old answer: lines are dropped although an output exists, or
  // are formatted for nobody.
  void update_any() { any.store(file != nullptr || buffer != nullptr || console); }
};

namespace kd::devlog {
namespace {

// The state shared by the whole process. `log` is atomic so that writers can read it without `mu`,
// and the console map has its own mutex because console_filter needs it for device lines.
struct Library {
  std::mutex mu;  // init and deinit
  std::atomic<K_log_t*> log{nullptr};
  K_log_output_t* console = nullptr;
  std::mutex console_mu;
  std::unordered_map<uint64_t, uint32_t> console_map;  // device -> tags, under console_mu
};

Library& lib() {
  static Library* l = new Library();  // never destroyed: devices may log during exit
  return *l;
}

// The handle's address serves as the device id in log lines, so the filters can compare it without
// touching the device.
uint64_t id_of(const void* dev) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(dev)); }

// Tag names padded to equal width, in the order of the tag bits.
constexpr struct {
  uint32_t tag;
  const char* name;
  int severity;  // syslog's
} kTags[] = {
    {KD_LOGLEVEL_ERROR, "ERROR ", 3},  {KD_LOGLEVEL_WARN, "WARN  ", 4},
    {KD_LOGLEVEL_INFO, "INFO  ", 6},   {KD_LOGLEVEL_PARAMS, "PARAMS", 7},
    {KD_LOGLEVEL_DETAIL, "DETAIL", 7}, {KD_LOGLEVEL_TRACE, "TRACE ", 7},
    {KD_LOGLEVEL_IO, "IO    ", 7},     {KD_LOGLEVEL_DEBUG, "DEBUG ", 7},
};

// Device lines show their id in hex; other lines get just the colon. The return value is
// snprintf's, the length of the full text even if it was cut to fit `len`.
size_t prefix(char* buf, size_t len, const K_log_line_t* line, void*) {
  if (line->id_kind == kDeviceIdKind) {
    return static_cast<size_t>(std::snprintf(buf, len, " [Dev 0x%" PRIx64 "]: ", line->id));
  }
  return static_cast<size_t>(std::snprintf(buf, len, ": "));
}

// `arg` is the handle passed as filter_arg when the output was added. The kind is compared too, so
// an id of another kind with the same number doesn't match.
bool device_filter(const K_log_line_t* line, void* arg) {
  return line->id_kind == kDeviceIdKind && line->id == id_of(arg);
}

// All devices share one console output, so the choice is made per line: the device must be in the
// map and its mask must contain the line's tag. Lines that don't belong to a device are dropped.
bool console_filter(const K_log_line_t* line, void*) {
  if (line->id_kind != kDeviceIdKind) return false;
  Library& l = lib();
  std::lock_guard<std::mutex> g(l.console_mu);
  auto it = l.console_map.find(line->id);
  return it != l.console_map.end() && (it->second & line->tag) != 0;
}

// Waits for the output's queue, so a file is complete once its output is cancelled.
void remove_output(K_log_output_t** out) {
  if (*out == nullptr) return;
  // After KD_deinit_logging the outputs went with the library log.
  if (K_log_t* log = library_log()) K_log_output_remove(log, *out, -1);
  *out = nullptr;
}

// The common gate of the writing calls. It takes no mutex, so a log call on a device without
// outputs costs little more than two atomic loads.
bool usable(const KD_log_t* rec, const void* dev) {
  return rec != nullptr && dev != nullptr && rec->any.load() && library_log() != nullptr;
}

}  // namespace

K_log_t* library_log() noexcept { return lib().log.load(); }

bool flush(int64_t timeout_ms) noexcept {
  K_log_t* log = library_log();
  // Without a library log nothing can be queued, which counts as flushed.
  return log == nullptr || K_log_flush(log, timeout_ms);
}

bool active(const KD_log_t* rec) noexcept { return rec != nullptr && rec->any.load(); }

// The record is only the gate here: the line goes to the library log, stamped with the device id
// and kind, and the filters of the outputs decide who receives it.
void log_v(KD_log_t* rec, const void* dev, KD_loglevel_t tag, const char* fmt,
           va_list ap) noexcept {
  if (!usable(rec, dev) || fmt == nullptr) return;
  K_log_idv(library_log(), tag, id_of(dev), kDeviceIdKind, fmt, ap);
}

void log(KD_log_t* rec, const void* dev, KD_loglevel_t tag, const char* fmt, ...) noexcept {
  va_list ap;
  va_start(ap, fmt);
  log_v(rec, dev, tag, fmt, ap);
  va_end(ap);
}

// The text is handed on without a format string, so percent signs in dumps or TLV data are not
// taken for conversions.
void log_text(KD_log_t* rec, const void* dev, KD_loglevel_t tag, const char* text) noexcept {
  if (!usable(rec, dev) || text == nullptr) return;
  K_log_text(library_log(), tag, id_of(dev), kDeviceIdKind, text);
}

void append_hexdump(K_buf_t* out, const void* data, size_t len) noexcept {
  if (data == nullptr || len == 0) {
    K_buf_add_str(out, "\t<No Data>\n");
    return;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t off = 0; off < len; off += 16) {
    // The last row may be short: with 20 bytes, the row at offset 0010 has n = 4.
    const size_t n = len - off < 16 ? len - off : 16;
    K_buf_printf(out, "\t%04zx ", off);
    for (size_t i = 0; i < 16; ++i) {
      if (i < n) {
        K_buf_printf(out, " %02x", p[off + i]);
      } else {
        // Blanks as wide as one " %02x" item keep the ASCII column aligned in a short row.
        K_buf_add_str(out, "   ");
      }
    }
    K_buf_add_str(out, "  ");
    for (size_t i = 0; i < n; ++i) {
      const uint8_t c = p[off + i];
      // Only printable ASCII, 0x20 to 0x7e, is shown as it is. A newline or tab in the data would
      // otherwise break the row.
      K_buf_add_byte(out, c >= 0x20 && c < 0x7f ? c : '.');
    }
    K_buf_add_byte(out, '\n');
  }
}

void log_hexdump(KD_log_t* rec, const void* dev, KD_loglevel_t tag, const void* data,
                 size_t len) noexcept {
  if (!usable(rec, dev)) return;
  // The dump is built completely and logged as one text, so rows of concurrent dumps cannot mix.
  K_buf_t* text = K_buf_create(len * 4 + 16);
  append_hexdump(text, data, len);
  log_text(rec, dev, tag, K_buf_cstr(text));
  K_buf_destroy(text);
}

void log_tlv(KD_log_t* rec, const void* dev, KD_loglevel_t tag,
             const K_hash_dict_t* tlv) noexcept {
  if (!usable(rec, dev) || tlv == nullptr) return;
  K_buf_t* text = K_buf_create(256);
  // If the set cannot be described, nothing is logged.
  if (K_tlv_describe(tlv, text)) log_text(rec, dev, tag, K_buf_cstr(text));
  K_buf_destroy(text);
}

void log_tlv_str(KD_log_t* rec, const void* dev, KD_loglevel_t tag, const char* hex) noexcept {
  if (!usable(rec, dev) || hex == nullptr) return;
  char err[128];
  K_hash_dict_t* set = K_tlv_parse_tlv(hex, err, sizeof err);
  if (set == nullptr) {
    // Input that doesn't parse still leaves a trace: the parser's message takes the place of the
    // TLV text.
    log(rec, dev, tag, "TLV not parsed: %s", err);
    return;
  }
  log_tlv(rec, dev, tag, set);
  K_hash_dict_destroy(set);
}

// Writes up to two lines: the name at INFO and the parameters at PARAMS. A NULL name or an empty
// format drops just its own line.
void log_op_start_v(KD_log_t* rec, const void* dev, size_t depth, const char* name,
                    const char* fmt, va_list ap) noexcept {
  if (!usable(rec, dev)) return;
  if (name != nullptr) log(rec, dev, KD_LOGLEVEL_INFO, "OP START (%zu): %s", depth + 1, name);
  if (fmt != nullptr && fmt[0] != '\0') log_v(rec, dev, KD_LOGLEVEL_PARAMS, fmt, ap);
}

void log_op_start_result(KD_log_t* rec, const void* dev, size_t depth, KD_result_t result,
                         bool stacked) noexcept {
  // `stacked` says that the operation is already counted in `depth`. An operation started at depth
  // 0 is logged as 1; its result is again 1, either from depth 0 unstacked (0 + 1) or from depth 1
  // stacked (1 + 0).
  log(rec, dev, KD_LOGLEVEL_INFO, "OP START RESULT (%zu): %s", depth + (stacked ? 0 : 1),
      KD_result_to_str(result));
}

void log_op_done(KD_log_t* rec, const void* dev, size_t depth, KD_result_t result,
                 bool stacked) noexcept {
  log(rec, dev, KD_LOGLEVEL_INFO, "OP DONE RESULT (%zu): %s", depth + (stacked ? 0 : 1),
      KD_result_to_str(result));
}

void log_io(KD_log_t* rec, const void* dev, int kind, const void* data, size_t len) noexcept {
  // Kind 2 is never logged; kinds other than 0, 1 and 2 are logged as UNKNOWN.
  if (!usable(rec, dev) || kind == 2) return;
  const char* what = kind == 0 ? "READ:" : kind == 1 ? "WRITE:" : "UNKNOWN";
  log_text(rec, dev, KD_LOGLEVEL_IO, what);
  if (data == nullptr || len == 0) {
    log_hexdump(rec, dev, KD_LOGLEVEL_IO, nullptr, 0);
    return;
  }
  auto* masked = static_cast<uint8_t*>(std::malloc(len));
  // Without memory for the masked copy the dump is left out; the data is never written unmasked
  // instead.
  if (masked == nullptr) return;
  mask_card_data(static_cast<const uint8_t*>(data), len, masked);
  log_hexdump(rec, dev, KD_LOGLEVEL_IO, masked, len);
  std::free(masked);
}

// Walks the data in runs: bytes that aren't digits are copied, and a digit run is measured to its
// end before any of it is written, because its length decides on the masking. `out` needs room for
// `len` bytes, and the output has the same length as the input.
void mask_card_data(const uint8_t* data, size_t len, uint8_t* out) noexcept {
  auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  size_t i = 0;
  while (i < len) {
    if (!digit(data[i])) {
      out[i] = data[i];
      ++i;
      continue;
    }
    size_t j = i;
    while (j < len && digit(data[j])) ++j;
    const size_t run = j - i;
    for (size_t k = i; k < j; ++k) {
      // For a run of 16 digits this masks offsets 6 to 11; for 13 digits, offsets 6 to 8. Runs of
      // 12 or 20 digits are copied unchanged.
      const bool masked = run >= 13 && run <= 19 && k >= i + 6 && k + 4 < j;
      out[k] = masked ? '*' : data[k];
    }
    if (run >= 13 && run <= 19 && j < len && (data[j] == '=' || data[j] == '^')) {
      // Track data after the account: expiry, name, service code and discretionary data.
      out[j] = data[j];
      ++j;
      // Separators stay readable while everything between them becomes '*'. A '?' or a control
      // character ends the track, and the outer loop goes on from there.
      while (j < len && data[j] != '?' && data[j] >= 0x20) {
        out[j] = data[j] == '=' || data[j] == '^' ? data[j] : '*';
        ++j;
      }
    }
    // j lies past the whole run, so digits already handled are never measured again as a shorter
    // run.
    i = j;
  }
}

// Replaces the device's file output. False means that an argument was unusable, that there is no
// library log or that the output could not be added; in the last case the earlier file output is
// gone too.
bool enable_file(KD_log_t* rec, const void* dev, const char* path, uint32_t tags) noexcept {
  K_log_t* log = library_log();
  if (rec == nullptr || dev == nullptr || path == nullptr || tags == 0 || log == nullptr) {
    return false;
  }
  std::lock_guard<std::mutex> g(rec->mu);
  // The old output goes first, and its queue is waited for, so enabling the same path again
  // doesn't have two outputs writing to one file.
  remove_output(&rec->file);
  K_log_output_opts_t opts{};
  opts.tags = tags;
  opts.queue_limit = kQueueBytes;
  opts.filter = device_filter;
  opts.filter_arg = const_cast<void*>(dev);
  K_log_file_opts_t file{};
  file.path = path;
  rec->file = K_log_add_file(log, &opts, &file, nullptr, 0);
  rec->update_any();
  return rec->file != nullptr;
}

void enable_buffer(KD_log_t* rec, const void* dev, uint32_t tags, size_t max_bytes,
                   size_t max_lines) noexcept {
  K_log_t* log = library_log();
  if (rec == nullptr || dev == nullptr || tags == 0 || log == nullptr) return;
  std::lock_guard<std::mutex> g(rec->mu);
  remove_output(&rec->buffer);
  K_log_output_opts_t opts{};
  opts.tags = tags;
  opts.filter = device_filter;
  opts.filter_arg = const_cast<void*>(dev);
  // There is no result to report a failure with: the buffer then stays null and take_buffer
  // returns NULL.
  rec->buffer = K_log_add_buffer(log, &opts, max_bytes, max_lines, nullptr, 0);
  rec->update_any();
}

// Returns the collected text and ends the buffering, so a second call gives NULL until
// enable_buffer is called again.
char* take_buffer(KD_log_t* rec) noexcept {
  if (rec == nullptr) return nullptr;
  std::lock_guard<std::mutex> g(rec->mu);
  if (rec->buffer == nullptr) return nullptr;
  // The text must be fetched before the removal, which gives up the output.
  char* text = K_log_buffer_get(rec->buffer, true);
  remove_output(&rec->buffer);
  rec->update_any();
  return text;
}

// Enters the device into the map that console_filter consults; no output is created. Locks are
// taken in the order record mutex, then console_mu, as in cancel_console_locked; the reverse order
// elsewhere could deadlock.
void enable_console(KD_log_t* rec, const void* dev, uint32_t tags) noexcept {
  if (rec == nullptr || dev == nullptr || tags == 0 || library_log() == nullptr) return;
  std::lock_guard<std::mutex> g(rec->mu);
  Library& l = lib();
  {
    std::lock_guard<std::mutex> cg(l.console_mu);
    // A record holds one console entry at most: when it is used with another handle, the entry of
    // the earlier one is removed.
    if (rec->console && rec->console_id != id_of(dev)) l.console_map.erase(rec->console_id);
    // The new mask replaces the earlier one; tags are not added up.
    l.console_map[id_of(dev)] = tags;
  }
  rec->console = true;
  rec->console_id = id_of(dev);
  rec->update_any();
}

namespace {
// The caller holds the record's mutex. std::mutex is not recursive, so cancel_all has to use this
// instead of cancel_console.
void cancel_console_locked(KD_log_t* rec) {
  if (!rec->console) return;
  Library& l = lib();
  {
    std::lock_guard<std::mutex> cg(l.console_mu);
    l.console_map.erase(rec->console_id);
  }
  rec->console = false;
  rec->console_id = 0;
}
}  // namespace

void cancel_file(KD_log_t* rec) noexcept {
  if (rec == nullptr) return;
  std::lock_guard<std::mutex> g(rec->mu);
  remove_output(&rec->file);
  rec->update_any();
}

void cancel_buffer(KD_log_t* rec) noexcept {
  if (rec == nullptr) return;
  std::lock_guard<std::mutex> g(rec->mu);
  remove_output(&rec->buffer);
  rec->update_any();
}

void cancel_console(KD_log_t* rec) noexcept {
  if (rec == nullptr) return;
  std::lock_guard<std::mutex> g(rec->mu);
  cancel_console_locked(rec);
  rec->update_any();
}

// All three outputs end under one hold of the mutex, so no enable call can slip in between.
void cancel_all(KD_log_t* rec) noexcept {
  if (rec == nullptr) return;
  std::lock_guard<std::mutex> g(rec->mu);
  remove_output(&rec->file);
  remove_output(&rec->buffer);
  cancel_console_locked(rec);
  rec->update_any();
}

}  // namespace kd::devlog

extern "C" {

KD_EXPORT void KD_init_logging(void) noexcept {
  using namespace kd::devlog;
  Library& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  // A repeated call keeps the existing log and its outputs.
  if (l.log.load() != nullptr) return;
  K_log_t* log = K_log_create();
  if (log == nullptr) return;
  for (const auto& t : kTags) K_log_add_tag(log, t.tag, t.name, t.severity);
  K_log_set_prefix(log, prefix, nullptr);
  K_log_output_opts_t opts{};
  opts.tags = kAllTags;
  opts.queue_limit = kQueueBytes;
  opts.filter = console_filter;
  // One console output is added for all devices; it shows nothing until enable_console puts a
  // device into the map.
  l.console = K_log_add_console(log, &opts, 1, nullptr, 0);
  // Published last: a thread that sees the log finds the tags, prefix and console already set up.
  l.log.store(log);
}

KD_EXPORT void KD_deinit_logging(void) noexcept {
  using namespace kd::devlog;
  Library& l = lib();
  std::lock_guard<std::mutex> g(l.mu);
  // The pointer is cleared before the log is destroyed, so calls that start from now on find no
  // log and return.
  K_log_t* log = l.log.exchange(nullptr);
  if (log == nullptr) return;
  K_log_destroy(log, -1);
  l.console = nullptr;
  // Locked only after the log is destroyed: console_filter takes the same mutex, and holding it
  // earlier could block lines still being filtered.
  std::lock_guard<std::mutex> cg(l.console_mu);
  l.console_map.clear();
}

// Needs KD_init_logging first; before it the result is NULL, which the logging calls accept as a
// record that logs nothing.
KD_EXPORT KD_log_t* KD_log_create(void) noexcept {
  if (kd::devlog::library_log() == nullptr) return nullptr;
  return new (std::nothrow) KD_log_s();
}

KD_EXPORT void KD_log_destroy(KD_log_t* rec) noexcept {
  if (rec == nullptr) return;
  // Removes the outputs and the console entry, which the record's destructor would leave behind in
  // the library log and the map. No other thread may use the record any more.
  kd::devlog::cancel_all(rec);
  delete rec;
}

}  // extern "C"
