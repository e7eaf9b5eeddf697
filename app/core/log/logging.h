#pragma once
// Halvani's log: one logger with fixed level tags, written to syslog, TCP syslog, a rotated file
// and the console as the settings say; every line carries the kind and number of what it is about.
// Request and reply dictionaries are logged with card data and secrets hidden.
//
// Any thread may log. Start and stop run while no other thread logs (start-up, and the logging
// restart of modifyconfig); lines logged while logging is stopped are dropped.

#include <stddef.h>
#include <stdint.h>

#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/log.h"

// Level tags (bits).
typedef enum h_logging_level_e : uint32_t {
  H_LOG_CRIT = 0x1,
  H_LOG_ERROR = 0x2,
  H_LOG_WARN = 0x4,
  H_LOG_INFO = 0x8,
  H_LOG_CONN = 0x10,
  H_LOG_TRAN_DETAIL = 0x20,
  H_LOG_KEL_DETAIL = 0x40,
  H_LOG_FLOW = 0x80,
  H_LOG_SQL = 0x100,
  H_LOG_TRAN_IO = 0x200,
  H_LOG_KEL_IO = 0x400,
  H_LOG_DEBUG = 0x800,
  H_LOG_SM_RUNNER = 0x1000,
  H_LOG_TRAN_LIFE = 0x2000,
  H_LOG_EXTERNAL = 0x4000,
} h_logging_level_t;

// The kind of id shown in a line's prefix.
typedef enum h_logging_logid_type_e {
  H_LOGID_NONE = 0,
  H_LOGID_SYS = 1,
  H_LOGID_DB_CONN = 2,
  H_LOGID_CONN = 3,     // client connection
  H_LOGID_K_CONN = 4,   // payment server connection
  H_LOGID_DS_CONN = 5,  // device server listener
  H_LOGID_D_CONN = 6,   // device connection
  H_LOGID_TRAN = 7,     // transaction
} h_logging_logid_type_t;

// Direction of a logged dictionary.
enum { H_LOGGING_KVS_REQUEST = 1, H_LOGGING_KVS_REPLY = 2 };
// Kinds of I/O trace.
enum { H_LOGGING_TRACE_READ = 1, H_LOGGING_TRACE_WRITE = 2, H_LOGGING_TRACE_SKIP = 3 };

// What start-up knows about the process, for the lines logged at the start of logging and for the
// default log directory. Texts are copied; NULL ini texts fall back to the loaded settings.
struct h_logging_startup_t {
  const char* version;        // the version text
  int64_t start_ts;           // start time, Unix seconds
  const char* loop_type;      // "single" or "pool"
  const char* ini_path;       // the configuration file's absolute path
  const char* ini_directory;  // its directory
};
void h_logging_set_startup(const h_logging_startup_t* info);

// Starts logging from the settings. False with the reason in `errbuf`; nothing is logged then.
bool h_logging_init(K_event_loop_t* el, char* errbuf, size_t errlen);
// Stops logging, waiting up to 5 s for queued lines. Safe when logging never started.
void h_logging_deinit();

// One printf-style line, written when `level` is enabled and `fmt` is not empty.
void h_logging_log(uint32_t level, uint64_t id, int id_kind, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// One line of ready text in `count` parts joined as they are; written when `level` is enabled
// and the text is not empty.
void h_logging_log_parts(uint32_t level, uint64_t id, int id_kind, const K_log_part_t* parts,
                         size_t count);
// Writes `text` at once to the file and console outputs; async-signal-safe.
void h_logging_log_emergency(const char* text);
// A dictionary as "REQ: " or "RESP: " lines (direction H_LOGGING_KVS_*): request values are hidden
// unless their key is harmless; reply values are shown except card data and secrets.
void h_logging_log_kvs(uint32_t level, uint64_t id, int id_kind, const K_hash_dict_t* kvs,
                       int direction);

// I/O traces of client connections (TRAN_IO) and payment server connections (KEL_IO).
void h_logging_io_trace_tran(K_io_t* io, int trace_kind, const void* data, size_t len);
void h_logging_io_trace_kelvara(K_io_t* io, int trace_kind, const void* data, size_t len);

// The peer's address and port ("1.2.3.4:5", "[::1]:5", " (PROXIED)" for a relayed client) into
// `buf`; returns `buf`.
const char* h_logging_gen_addr(const K_io_t* io, char* buf, size_t size);

// The deny list's lines about a connection.
void h_logging_log_whitelisted(const K_io_t* io, int id_kind, const char* text);
// The same line with its text (the reason) given as `count` parts joined as they are.
void h_logging_log_whitelisted_parts(const K_io_t* io, int id_kind, const K_log_part_t* text,
                                     size_t count);
void h_logging_log_blacklist_banned(const K_io_t* io, int id_kind, int64_t expires);
void h_logging_log_blacklist_disconnect(const K_io_t* io, int id_kind, const char* text,
                                        int64_t expires);
// The same three lines for a connection given by its id and its h_logging_gen_addr text.
void h_logging_log_whitelisted_parts_at(uint64_t id, const char* addr, int id_kind,
                                        const K_log_part_t* text, size_t count);
void h_logging_log_blacklist_banned_at(uint64_t id, const char* addr, int id_kind,
                                       int64_t expires);
void h_logging_log_blacklist_disconnect_at(uint64_t id, const char* addr, int id_kind,
                                           const char* text, int64_t expires);

// The name of an id kind; "-" for unknown kinds. Static text.
const char* h_logging_logid_type_to_str(int kind);
// The high bits of every transaction log id, computed when logging starts.
uint64_t h_logging_logid_prefix();

// Test hooks: the logger's clock (line times, file age, the log id prefix), set before
// h_logging_init; and a wait until queued lines are written.
void h_logging_set_clock(K_log_clock_fn fn, void* arg);
bool h_logging_flush(int64_t timeout_ms);
