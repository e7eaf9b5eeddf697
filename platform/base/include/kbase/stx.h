#pragma once
// STX key=value messages: STX (0x02), identifier, FS (0x1C), body, ETX (0x03). The identifier is
// any bytes but FS (possibly none); the body is any bytes but STX and ETX: key=value lines
// separated by CR, LF or both, or whatever text a protocol carries there (plain or comma-delimited
// text). An STX before the ETX means the frame was cut short; the new STX starts the next one.
// Used by the client interface, the payment server client and the payment server simulator.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kbase/export.h"
#include "kbase/hash_dict.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { K_STX_STX = 0x02, K_STX_ETX = 0x03, K_STX_FS = 0x1C };

// Answers of the readers.
enum {
  K_STX_INCOMPLETE = 0,  // no message yet: more bytes are needed; nothing is consumed
  K_STX_COMPLETE = 1,    // one message: identifier and body
  K_STX_MALFORMED = 3,   // bytes that make no message were consumed; `reason` says why
};

// Reasons of K_STX_MALFORMED (static texts).
#define K_STX_MISSING_STX "Missing STX"      // first byte is not STX: that one byte is dropped
#define K_STX_MISSING_ETX "Missing ETX"      // STX before the ETX: bytes up to that STX dropped
#define K_STX_MISSING_FS "Missing FS"        // a frame without FS: the whole frame is dropped
#define K_STX_TOO_LARGE "Message too large"  // longer than the reader's maximum (see below)

typedef struct K_stx_msg_s {
  const uint8_t* id;  // complete: identifier bytes inside the input (NULL when none)
  size_t id_len;
  const uint8_t* body;  // complete: body bytes inside the input (NULL when empty)
  size_t body_len;
  size_t length;       // bytes to consume from the front of the input (0 when incomplete)
  const char* reason;  // malformed: one of the reasons above; otherwise NULL
} K_stx_msg_t;

// Reads the first message of `n` bytes without copying. `max_size` (0: no limit) bounds the
// frame from STX to ETX inclusive: a longer frame is K_STX_MALFORMED with K_STX_TOO_LARGE,
// consuming it through its ETX; so are more than `max_size` bytes holding neither an ETX nor a
// second STX, consuming all of them. `msg` is filled for every answer (NULL allowed); NULL
// `bytes` is incomplete.
K_EXPORT int K_stx_read(const void* bytes, size_t n, size_t max_size, K_stx_msg_t* msg) K_NOEXCEPT;

// A streaming reader: keeps the bytes fed to it and hands out one message or malformed report at
// a time, so every message of one read is taken out before the next read. After a frame that
// outgrew the maximum without an ETX, the rest of that frame (through its ETX, or up to an STX)
// is dropped without further reports. Not thread-safe.
typedef struct K_stx_reader_s K_stx_reader_t;

// `max_size` as for K_stx_read (0: no limit). The caller owns the reader.
K_EXPORT K_stx_reader_t* K_stx_reader_create(size_t max_size) K_NOEXCEPT;
K_EXPORT void K_stx_reader_destroy(K_stx_reader_t* r) K_NOEXCEPT;  // NULL does nothing
// Adds bytes; returns how many were taken (all of them; 0 for NULL arguments).
K_EXPORT size_t K_stx_reader_feed(K_stx_reader_t* r, const void* bytes, size_t n) K_NOEXCEPT;
// The next answer over the bytes fed so far, as K_stx_read; `msg->id` and `msg->body` point into
// the reader and stay valid until the next call on it. After K_STX_MALFORMED call again: the
// reader has resynchronised and later messages are still read.
K_EXPORT int K_stx_reader_next(K_stx_reader_t* r, K_stx_msg_t* msg) K_NOEXCEPT;
// Bytes fed and not yet consumed.
K_EXPORT size_t K_stx_reader_pending(const K_stx_reader_t* r) K_NOEXCEPT;
K_EXPORT void K_stx_reader_clear(K_stx_reader_t* r) K_NOEXCEPT;

// Parses a body of key=value lines into `into` (insert: a later key replaces an earlier one as
// the dictionary's flags say). Lines end at CR or LF; blanks (0x20, not tabs) around key and value
// are stripped; lines without '=' or without a key are ignored. A value whose first non-blank,
// non-tab byte after '=' is a double quote is quoted: it may span lines, "" stands for one double
// quote, and it ends at a double quote followed by CR, LF, the end of the body or any other byte
// (the rest of that line is then ignored). Returns the number of pairs inserted; 0 for NULL.
K_EXPORT size_t K_stx_parse_kv(const void* body, size_t n, K_hash_dict_t* into) K_NOEXCEPT;

// Appends one key=value line for every pair of `dict` in its order: key, '=', value, CR LF. A
// value that holds CR, LF, a double quote, STX, ETX or FS is written quoted (a double quote, the
// value with every double quote doubled, a double quote). Keys are never quoted. STX and ETX bytes,
// which no quoting can carry (a reader cuts the frame at either), are left out of keys and values.
K_EXPORT void K_stx_write_kv(K_buf_t* out, const K_hash_dict_t* dict) K_NOEXCEPT;
// Appends STX, the identifier (`id_len` bytes; none when 0), FS, the lines of `dict` as
// K_stx_write_kv (none for NULL) and ETX. STX, ETX and FS bytes are left out of the identifier.
// False (nothing written) for NULL `out`, or NULL `id` with `id_len` > 0.
K_EXPORT bool K_stx_write(K_buf_t* out, const void* id, size_t id_len,
                          const K_hash_dict_t* dict) K_NOEXCEPT;
// The same with a body written unchanged except that its STX and ETX bytes are left out.
K_EXPORT bool K_stx_write_raw(K_buf_t* out, const void* id, size_t id_len, const void* body,
                              size_t body_len) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
