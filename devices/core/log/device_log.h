#pragma once
// Device logging, inside the library: the per-device record (KD_log_t) and the writing calls
// behind the KD_dev_log* functions, taking the record and the device handle as parameters so
// that they need nothing else of the device record.
//
// The exported KD_dev_* calls read `dev->log` (a KD_log_t*) and use `dev` itself as the handle
// that lines are prefixed with and filtered by; the OP START family also needs the callback
// stack depth, which the caller passes.

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kbase/buf.h"
#include "kbase/log.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_log.h"

#ifndef KD_INTERNAL
// Internal names that the framework's tests reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

typedef struct K_hash_dict_s K_hash_dict_t;

namespace kd::devlog {

// The id kind of device lines in the library log (K_log_line_t.id_kind).
constexpr int kDeviceIdKind = 1;
// Every device tag, for the console output.
constexpr uint32_t kAllTags = 0xFF;
// The queue argument of the console output and the size argument of device files.
constexpr size_t kQueueBytes = 1048576;

// The library log, or null before KD_init_logging.
KD_INTERNAL K_log_t* library_log() noexcept;
// Waits until every queued line has been written (tests read files after it).
KD_INTERNAL bool flush(int64_t timeout_ms) noexcept;

// True when `rec` has any output: worth formatting a line for.
KD_INTERNAL bool active(const KD_log_t* rec) noexcept;

// Writing; `dev` is the handle the line belongs to. All do nothing for a null record, a null
// device, an inactive record or before KD_init_logging.
KD_INTERNAL void log_v(KD_log_t* rec, const void* dev, KD_loglevel_t tag, const char* fmt,
                       va_list ap) noexcept __attribute__((format(printf, 4, 0)));
KD_INTERNAL void log(KD_log_t* rec, const void* dev, KD_loglevel_t tag, const char* fmt,
                     ...) noexcept __attribute__((format(printf, 4, 5)));
KD_INTERNAL void log_text(KD_log_t* rec, const void* dev, KD_loglevel_t tag,
                          const char* text) noexcept;
KD_INTERNAL void log_hexdump(KD_log_t* rec, const void* dev, KD_loglevel_t tag,
                             const void* data, size_t len) noexcept;
KD_INTERNAL void log_tlv(KD_log_t* rec, const void* dev, KD_loglevel_t tag,
                         const K_hash_dict_t* tlv) noexcept;
KD_INTERNAL void log_tlv_str(KD_log_t* rec, const void* dev, KD_loglevel_t tag,
                             const char* hex) noexcept;
// `depth` is the callback stack depth (the counts of the OP lines derive from it).
KD_INTERNAL void log_op_start_v(KD_log_t* rec, const void* dev, size_t depth, const char* name,
                                const char* fmt, va_list ap) noexcept
    __attribute__((format(printf, 5, 0)));
KD_INTERNAL void log_op_start_result(KD_log_t* rec, const void* dev, size_t depth,
                                     KD_result_t result, bool stacked) noexcept;
KD_INTERNAL void log_op_done(KD_log_t* rec, const void* dev, size_t depth, KD_result_t result,
                             bool stacked) noexcept;
// The connection trace's line and hex dump, card data masked.
KD_INTERNAL void log_io(KD_log_t* rec, const void* dev, int kind, const void* data,
                        size_t len) noexcept;

// Outputs of one record, filtered to the device `dev`.
KD_INTERNAL bool enable_file(KD_log_t* rec, const void* dev, const char* path,
                             uint32_t tags) noexcept;
KD_INTERNAL void enable_buffer(KD_log_t* rec, const void* dev, uint32_t tags, size_t max_bytes,
                               size_t max_lines) noexcept;
KD_INTERNAL char* take_buffer(KD_log_t* rec) noexcept;
KD_INTERNAL void enable_console(KD_log_t* rec, const void* dev, uint32_t tags) noexcept;
KD_INTERNAL void cancel_file(KD_log_t* rec) noexcept;
KD_INTERNAL void cancel_buffer(KD_log_t* rec) noexcept;
KD_INTERNAL void cancel_console(KD_log_t* rec) noexcept;
// Ends every output; the record stays usable.
KD_INTERNAL void cancel_all(KD_log_t* rec) noexcept;

// The hex dump text of KD_dev_log_hexdump: lines of up to 16 bytes, "\t<offset>  <hex>  <ascii>",
// each ending in a newline; "\t<No Data>\n" for no data.
KD_INTERNAL void append_hexdump(K_buf_t* out, const void* data, size_t len) noexcept;
// Copies `len` bytes into `out` with card data replaced by '*': runs of 13 to 19 ASCII digits
// keep their first six and last four, and what follows such a run as track data (after '=' or
// '^') is masked up to the end sentinel '?'.
KD_INTERNAL void mask_card_data(const uint8_t* data, size_t len, uint8_t* out) noexcept;

}  // namespace kd::devlog
