#pragma once
// Device logging: one library-wide log through which every device writes its lines, each tagged
// (KD_loglevel_t) and prefixed with the device: " [Dev 0x<handle in hex>]: ".
//
// Nothing is written until the application gives a device an output: a file, a memory buffer
// it collects later, or the console. Each output takes only its own device's lines and only the
// tags it was enabled with. A device with no output costs no formatting work.
//
// Any thread may log and change outputs. The writing calls do nothing before KD_init_logging,
// for a NULL device, and for a device with no output enabled.

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/state_machine.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KD_dev_s KD_dev_t;
typedef struct K_hash_dict_s K_hash_dict_t;

// A device's log record: where its lines go. The device record owns one (its `log` field).
typedef struct KD_log_s KD_log_t;

// ---- Library-wide state ----

// Makes the library log and its console output; nothing when they exist already.
KD_EXPORT void KD_init_logging(void) KD_NOEXCEPT;
// Writes what is queued and removes the library log. Destroy every device before.
KD_EXPORT void KD_deinit_logging(void) KD_NOEXCEPT;

// A new record with no output; NULL when the library log does not exist.
KD_EXPORT KD_log_t* KD_log_create(void) KD_NOEXCEPT;
// Ends the record's outputs (console included) and frees it. NULL does nothing.
KD_EXPORT void KD_log_destroy(KD_log_t* rec) KD_NOEXCEPT;

// ---- Writing ----

KD_EXPORT void KD_dev_log(KD_dev_t* dev, KD_loglevel_t tag, const char* fmt, ...) KD_NOEXCEPT
    __attribute__((format(printf, 3, 4)));
KD_EXPORT void KD_dev_log_ap(KD_dev_t* dev, KD_loglevel_t tag, const char* fmt,
                             va_list ap) KD_NOEXCEPT __attribute__((format(printf, 3, 0)));
// One line: the bytes as a hex dump, each dump line indented by a tab ("\t<No Data>" for NULL
// data), ending in a newline.
KD_EXPORT void KD_dev_log_hexdump(KD_dev_t* dev, KD_loglevel_t tag, const void* data,
                                  size_t len) KD_NOEXCEPT;
// The same with card data in the bytes masked (the connection trace's mask).
KD_EXPORT void KD_dev_log_hexdump_masked(KD_dev_t* dev, KD_loglevel_t tag, const void* data,
                                         size_t len) KD_NOEXCEPT;
// One line: the tag dump of a tag set, card data shown as lengths only.
KD_EXPORT void KD_dev_log_tlv(KD_dev_t* dev, KD_loglevel_t tag,
                              const K_hash_dict_t* tlv) KD_NOEXCEPT;
// The same for BER-TLV hex text.
KD_EXPORT void KD_dev_log_tlv_str(KD_dev_t* dev, KD_loglevel_t tag, const char* hex) KD_NOEXCEPT;

// "OP START (<depth>): <name>" (INFO; none for a NULL name), depth = callback stack depth + 1,
// then the parameter line (PARAMS) when `fmt` is not empty. Parameter lines show card numbers,
// keys and MAC data as lengths only: the caller formats them so.
KD_EXPORT void KD_dev_log_op_start(KD_dev_t* dev, const char* name, const char* fmt,
                                   ...) KD_NOEXCEPT __attribute__((format(printf, 3, 4)));
KD_EXPORT void KD_dev_log_op_start_ap(KD_dev_t* dev, const char* name, const char* fmt,
                                      va_list ap) KD_NOEXCEPT
    __attribute__((format(printf, 3, 0)));
// "OP START RESULT (<depth>): <result>" (INFO), depth = stack depth, plus one when `stacked`
// is false. Answers `result`.
KD_EXPORT KD_result_t KD_dev_log_op_start_result(KD_dev_t* dev, KD_result_t result,
                                                 bool stacked) KD_NOEXCEPT;
// "OP DONE RESULT (<depth>): <result>" (INFO), counted the same way.
KD_EXPORT void KD_dev_log_op_done(KD_dev_t* dev, KD_result_t result, bool stacked) KD_NOEXCEPT;

// ---- Outputs ----

// Replaces the device's file output by one appending to `path`, taking `tags`. False for no
// tags or when the file cannot be opened.
KD_EXPORT bool KD_dev_logging_enable_file(KD_dev_t* dev, const char* path,
                                          uint32_t tags) KD_NOEXCEPT;
// Replaces the device's memory buffer output (the oldest lines go while it holds more than
// `max_bytes` of text or `max_lines` lines; 0: no limit of that kind). Nothing for no tags.
KD_EXPORT void KD_dev_logging_enable_buffer(KD_dev_t* dev, uint32_t tags, size_t max_bytes,
                                            size_t max_lines) KD_NOEXCEPT;
// The buffered text (the caller frees it with free()); the buffer output ends with it. NULL
// when the device has no buffer output.
KD_EXPORT char* KD_dev_logging_get_buffer(KD_dev_t* dev) KD_NOEXCEPT;
// Writes the device's lines with `tags` to standard output. Nothing for no tags.
KD_EXPORT void KD_dev_logging_enable_console(KD_dev_t* dev, uint32_t tags) KD_NOEXCEPT;
KD_EXPORT void KD_dev_logging_cancel_file(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT void KD_dev_logging_cancel_buffer(KD_dev_t* dev) KD_NOEXCEPT;
KD_EXPORT void KD_dev_logging_cancel_console(KD_dev_t* dev) KD_NOEXCEPT;
// Ends every output of the device.
KD_EXPORT void KD_dev_logging_cancel(KD_dev_t* dev) KD_NOEXCEPT;

// ---- Traces ----

// The framework's connection trace: "READ:" or "WRITE:" ("UNKNOWN" for other kinds, nothing
// for the third kind) and a hex dump, both at IO level; card data in the bytes is masked.
// Kinds: 0 read, 1 write, 2 other (KD_TRACE_* of the device record).
KD_EXPORT void KD_trace_io(KD_dev_t* dev, int kind, const void* data, size_t len) KD_NOEXCEPT;
// The state machine trace (K_state_machine_enable_trace with the device as argument):
// "State: <state>" when a state is entered, "State: <state>: WAIT" when one waits (TRACE).
KD_EXPORT void KD_trace_sm(void* arg, int event, const char* machine_descr,
                           const char* state_descr,
                           K_state_machine_status_t status) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
