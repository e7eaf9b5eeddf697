#pragma once
// A simple HTTP/1.x reader and writer.
//
// Reading: a request or response is read from bytes that may arrive in pieces: the start line,
// the header fields (names without regard to case) and a body framed by Content-Length or by
// chunked transfer coding (a response with neither runs to the end of the connection). Sizes are
// bounded: a header section or body over its limit, like any malformed message, is an error with
// a clear text, never a wait for more bytes. Writing: a request or response with header fields
// and a body, its Content-Length computed. Not thread-safe.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_http_msg_s K_http_msg_t;
typedef struct K_http_reader_s K_http_reader_t;
typedef struct K_hash_dict_s K_hash_dict_t;

typedef enum {
  K_HTTP_OPTIONS = 1,
  K_HTTP_GET = 2,
  K_HTTP_HEAD = 3,
  K_HTTP_POST = 4,
  K_HTTP_PUT = 5,
  K_HTTP_DELETE = 6,
  K_HTTP_TRACE = 7,
  K_HTTP_CONNECT = 8,
  K_HTTP_PATCH = 9,
} K_http_method_t;

typedef enum { K_HTTP_REQUEST = 1, K_HTTP_RESPONSE = 2 } K_http_kind_t;

// Results of reading.
typedef enum {
  K_HTTP_COMPLETE = 0,   // a whole message has been read
  K_HTTP_NEED_MORE = 1,  // every byte given was taken; the message goes on
  K_HTTP_ERROR = 2,      // malformed or over a limit; the text says why
} K_http_result_t;

// Limits of reading; 0 picks the default.
typedef struct {
  size_t max_header_bytes;  // start line and header fields together (and chunk trailers)
  size_t max_body_bytes;
} K_http_limits_t;
#define K_HTTP_DEFAULT_MAX_HEADER_BYTES (64u * 1024u)
#define K_HTTP_DEFAULT_MAX_BODY_BYTES (100u * 1024u * 1024u)

// "GET" and so on; NULL for an unknown id.
K_EXPORT const char* K_http_method_name(int method) K_NOEXCEPT;
// The id of a method name (compared without regard to case); 0 when unknown.
K_EXPORT int K_http_method_from_name(const char* name) K_NOEXCEPT;
// The usual reason phrase of a status code ("OK", "Not Found", ...); "" when unknown.
K_EXPORT const char* K_http_status_text(int status) K_NOEXCEPT;

// --- reading ----------------------------------------------------------------------------------

// A reader of requests or responses (K_http_kind_t), one message after the other. NULL limits:
// the defaults.
K_EXPORT K_http_reader_t* K_http_reader_create(int kind, const K_http_limits_t* limits) K_NOEXCEPT;
K_EXPORT void K_http_reader_destroy(K_http_reader_t* r) K_NOEXCEPT;  // NULL does nothing
// Reads from `len` more bytes; `*used` says how many were taken. K_HTTP_COMPLETE: the bytes after
// the message were not taken; K_http_reader_take gives the message. K_HTTP_NEED_MORE: all were
// taken. K_HTTP_ERROR: the reason into `errbuf`; the reader stays failed until reset.
K_EXPORT int K_http_reader_feed(K_http_reader_t* r, const void* bytes, size_t len, size_t* used,
                                char* errbuf, size_t errlen) K_NOEXCEPT;
// The peer closed the connection: a response read to the end of the connection is complete
// now; any other unfinished message is an error ("incomplete message").
K_EXPORT int K_http_reader_finish(K_http_reader_t* r, char* errbuf, size_t errlen) K_NOEXCEPT;
// After K_HTTP_ERROR: the status a server answers the request with, 431 (Request Header Fields
// Too Large) when the header section or the trailers went over the limit, else 400; 0 while
// the reader has not failed.
K_EXPORT int K_http_reader_error_status(const K_http_reader_t* r) K_NOEXCEPT;
// Hands the completed message to the caller and starts on the next one; NULL when none is
// complete.
K_EXPORT K_http_msg_t* K_http_reader_take(K_http_reader_t* r) K_NOEXCEPT;
K_EXPORT void K_http_reader_reset(K_http_reader_t* r) K_NOEXCEPT;

// Reads one message from the start of a buffer. K_HTTP_COMPLETE: `*out` is the message (the
// caller's) and `*used` its length in bytes. K_HTTP_NEED_MORE: the buffer holds only the start of
// a message (`*used` is 0). K_HTTP_ERROR: reason into `errbuf`, `*used` the bytes read up to the
// fault. With K_HTTP_PARSE_AT_EOF the buffer is all there is: a response without length ends at
// its end, and a partial message is an error. `out` and `used` may be NULL.
enum { K_HTTP_PARSE_AT_EOF = 0x1 };
K_EXPORT int K_http_parse(int kind, const void* bytes, size_t len, const K_http_limits_t* limits,
                          unsigned flags, K_http_msg_t** out, size_t* used, char* errbuf,
                          size_t errlen) K_NOEXCEPT;

// --- messages ---------------------------------------------------------------------------------

K_EXPORT void K_http_msg_destroy(K_http_msg_t* msg) K_NOEXCEPT;    // NULL does nothing
K_EXPORT int K_http_msg_kind(const K_http_msg_t* msg) K_NOEXCEPT;  // K_http_kind_t
// Requests: the method id, the target as sent, its path (before any '?'; for a target with
// scheme and host, the path after them) and its query (after '?', "" when none).
K_EXPORT int K_http_msg_method(const K_http_msg_t* msg) K_NOEXCEPT;
K_EXPORT const char* K_http_msg_target(const K_http_msg_t* msg) K_NOEXCEPT;
K_EXPORT const char* K_http_msg_path(const K_http_msg_t* msg) K_NOEXCEPT;
K_EXPORT const char* K_http_msg_query(const K_http_msg_t* msg) K_NOEXCEPT;
// Responses: the status code and the reason phrase.
K_EXPORT int K_http_msg_status(const K_http_msg_t* msg) K_NOEXCEPT;
K_EXPORT const char* K_http_msg_reason(const K_http_msg_t* msg) K_NOEXCEPT;
// 10 for HTTP/1.0, 11 for HTTP/1.1.
K_EXPORT int K_http_msg_version(const K_http_msg_t* msg) K_NOEXCEPT;

// Header fields in the order they came. A name that came several times has several entries;
// K_http_msg_header gives the first one's value (names compared without regard to case), NULL
// when absent.
K_EXPORT size_t K_http_msg_header_count(const K_http_msg_t* msg) K_NOEXCEPT;
K_EXPORT bool K_http_msg_header_at(const K_http_msg_t* msg, size_t index, const char** name,
                                   const char** value) K_NOEXCEPT;
K_EXPORT const char* K_http_msg_header(const K_http_msg_t* msg, const char* name) K_NOEXCEPT;
// Adds every header field to `into` (K_hash_dict_add, so a multi-valued dictionary keeps them
// all).
K_EXPORT void K_http_msg_headers(const K_http_msg_t* msg, K_hash_dict_t* into) K_NOEXCEPT;
// The media type of Content-Type in lower case, without parameters ("application/json"); ""
// when there is none.
K_EXPORT const char* K_http_msg_content_type(const K_http_msg_t* msg) K_NOEXCEPT;
// The body (a NUL follows its last byte) and its length.
K_EXPORT const uint8_t* K_http_msg_body(const K_http_msg_t* msg, size_t* len) K_NOEXCEPT;

// Decodes application/x-www-form-urlencoded text ('&'-separated name=value pairs, '+' for a
// blank, %XX for a byte) into `into`; false, with nothing added, for a bad %-escape.
K_EXPORT bool K_http_form_decode(const char* text, size_t len, K_hash_dict_t* into) K_NOEXCEPT;
// The query of a request, or the body, decoded that way.
K_EXPORT bool K_http_msg_query_args(const K_http_msg_t* msg, K_hash_dict_t* into) K_NOEXCEPT;
K_EXPORT bool K_http_msg_form_args(const K_http_msg_t* msg, K_hash_dict_t* into) K_NOEXCEPT;

// --- writing ----------------------------------------------------------------------------------

// A new request (method id, target such as "/cgi-bin/x?a=1") or response (status 100-999;
// NULL reason: K_http_status_text). NULL for an invalid method, target, status or reason.
K_EXPORT K_http_msg_t* K_http_request_create(int method, const char* target) K_NOEXCEPT;
K_EXPORT K_http_msg_t* K_http_response_create(int status, const char* reason) K_NOEXCEPT;
// Adds a header field, or replaces every field of that name; false for a name that is not a
// token or a value with CR, LF or other control characters.
K_EXPORT bool K_http_msg_add_header(K_http_msg_t* msg, const char* name,
                                    const char* value) K_NOEXCEPT;
K_EXPORT bool K_http_msg_set_header(K_http_msg_t* msg, const char* name,
                                    const char* value) K_NOEXCEPT;
// Adds every entry of a dictionary as a header field; false (nothing added) when one is invalid.
K_EXPORT bool K_http_msg_add_headers(K_http_msg_t* msg, const K_hash_dict_t* headers) K_NOEXCEPT;
// Sets the body; a non-NULL `content_type` also sets Content-Type.
K_EXPORT bool K_http_msg_set_body(K_http_msg_t* msg, const void* bytes, size_t len,
                                  const char* content_type) K_NOEXCEPT;
// The message as bytes: start line, header fields, Content-Length, blank line, body. Content-
// Length and Transfer-Encoding fields of the message are replaced by the real length; requests
// without a body get none unless POST, PUT or PATCH; responses 1xx, 204 and 304 have neither a
// length nor a body. Caller frees.
K_EXPORT char* K_http_msg_write(const K_http_msg_t* msg, size_t* len) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
