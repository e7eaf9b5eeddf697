// The exported HTTP calls: argument checks and the C surface over the message and reader.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "formats/http_message.h"
#include "formats/text_util.h"
#include "kbase/hash_dict.h"
#include "kbase/http.h"

// The C handle holds the C++ reader by value, so deleting the handle also ends the reader and what
// it owns.
struct K_http_reader_s {
  k::http::Reader rep;
};

namespace {

using k::http::Message;

struct MethodName {
  int id;
  const char* name;
};
// Both directions of the method lookup use this table, and K_http_request_create accepts just the
// methods listed here. A new method needs a row before it can be created or written.
constexpr MethodName kMethods[] = {
    {K_HTTP_OPTIONS, "OPTIONS"}, {K_HTTP_GET, "GET"},         {K_HTTP_HEAD, "HEAD"},
    {K_HTTP_POST, "POST"},       {K_HTTP_PUT, "PUT"},         {K_HTTP_DELETE, "DELETE"},
    {K_HTTP_TRACE, "TRACE"},     {K_HTTP_CONNECT, "CONNECT"}, {K_HTTP_PATCH, "PATCH"},
};

struct StatusText {
  int code;
  const char* text;
};
// Default reason phrases, also used by K_http_response_create when it is given no reason. A code
// that is not listed can still be sent, with an empty phrase.
constexpr StatusText kStatusTexts[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {411, "Length Required"},
    {413, "Content Too Large"},
    {415, "Unsupported Media Type"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// Null limits become a struct of zeros, so the reader is built the same way whether or not the
// caller passed any.
K_http_limits_t limits_of(const K_http_limits_t* given) {
  return given ? *given : K_http_limits_t{0, 0};
}

// Lengths are passed along because a decoded name or value may hold a NUL byte, for example from
// %00.
bool add_pairs(const std::vector<std::pair<std::string, std::string>>& pairs, K_hash_dict_t* into) {
  for (const auto& [name, value] : pairs)
    K_hash_dict_add_len(into, name.data(), name.size(), value.data(), value.size());
  return true;
}

// Decoding goes to a local list first, so a bad escape leaves the dictionary untouched:
// "a=1&b=%zz" adds neither pair.
bool decode_into(std::string_view text, K_hash_dict_t* into) {
  std::vector<std::pair<std::string, std::string>> pairs;
  if (!k::http::form_decode(text, &pairs).ok()) return false;
  return add_pairs(pairs, into);
}

}  // namespace

extern "C" {

K_EXPORT const char* K_http_method_name(int method) noexcept {
  for (const MethodName& m : kMethods)
    if (m.id == method) return m.name;
  return nullptr;
}

// Returns 0 for a null or unknown name, so 0 serves as "no method" for callers.
K_EXPORT int K_http_method_from_name(const char* name) noexcept {
  if (!name) return 0;
  for (const MethodName& m : kMethods)
    if (k::formats::iequals(name, m.name)) return m.id;
  return 0;
}

K_EXPORT const char* K_http_status_text(int status) noexcept {
  for (const StatusText& s : kStatusTexts)
    if (s.code == status) return s.text;
  // An empty string rather than null, so that K_http_response_create can check and store the
  // result without a special case.
  return "";
}

K_EXPORT K_http_reader_t* K_http_reader_create(int kind, const K_http_limits_t* limits) noexcept {
  if (kind != K_HTTP_REQUEST && kind != K_HTTP_RESPONSE) return nullptr;
  try {
    return new K_http_reader_s{k::http::Reader(kind, limits_of(limits))};
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT void K_http_reader_destroy(K_http_reader_t* r) noexcept { delete r; }

K_EXPORT int K_http_reader_feed(K_http_reader_t* r, const void* bytes, size_t len, size_t* used,
                                char* errbuf, size_t errlen) noexcept {
  // Set before the argument check, so that the caller never reads an unset count after a refused
  // call.
  if (used) *used = 0;
  if (!r || (!bytes && len)) {
    k::copy_text("Invalid use", errbuf, errlen);
    return K_HTTP_ERROR;
  }
  try {
    int res = r->rep.feed(std::string_view(static_cast<const char*>(bytes), len), used);
    if (res == K_HTTP_ERROR) k::copy_text(r->rep.error(), errbuf, errlen);
    return res;
  } catch (...) {
    r->rep.reset();
    k::copy_text("out of memory reading HTTP", errbuf, errlen);
    return K_HTTP_ERROR;
  }
}

// Tells the reader that no more bytes will come. HTTP lets a response body run until the
// connection closes, and only the caller can see that happen.
K_EXPORT int K_http_reader_finish(K_http_reader_t* r, char* errbuf, size_t errlen) noexcept {
  if (!r) {
    k::copy_text("Invalid use", errbuf, errlen);
    return K_HTTP_ERROR;
  }
  try {
    int res = r->rep.finish();
    if (res == K_HTTP_ERROR) k::copy_text(r->rep.error(), errbuf, errlen);
    return res;
  } catch (...) {
    k::copy_text("out of memory reading HTTP", errbuf, errlen);
    return K_HTTP_ERROR;
  }
}

K_EXPORT int K_http_reader_error_status(const K_http_reader_t* r) noexcept {
  return r ? r->rep.error_status() : 0;
}

// The message passes to the caller, who frees it with K_http_msg_destroy; destroying the reader
// afterwards does not affect it.
K_EXPORT K_http_msg_t* K_http_reader_take(K_http_reader_t* r) noexcept {
  if (!r) return nullptr;
  try {
    return r->rep.take().release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT void K_http_reader_reset(K_http_reader_t* r) noexcept {
  if (!r) return;
  // The function is noexcept, so an exception leaving it would end the process.
  try {
    r->rep.reset();
  } catch (...) {
  }
}

// Runs a whole parse on a reader that lives only for this call. No state is kept between calls:
// after K_HTTP_NEED_MORE the caller passes the message again from its first byte, with more data
// behind it.
K_EXPORT int K_http_parse(int kind, const void* bytes, size_t len, const K_http_limits_t* limits,
                          unsigned flags, K_http_msg_t** out, size_t* used, char* errbuf,
                          size_t errlen) noexcept {
  if (out) *out = nullptr;
  if (used) *used = 0;
  if ((kind != K_HTTP_REQUEST && kind != K_HTTP_RESPONSE) || (!bytes && len)) {
    k::copy_text("Invalid use", errbuf, errlen);
    return K_HTTP_ERROR;
  }
  try {
    k::http::Reader r(kind, limits_of(limits));
    size_t n = 0;
    int res = r.feed(std::string_view(static_cast<const char*>(bytes), len), &n);
    // With the flag set, the given bytes are all there will be, so an unfinished message is either
    // completed by the end of input or becomes an error.
    if (res == K_HTTP_NEED_MORE && (flags & K_HTTP_PARSE_AT_EOF)) res = r.finish();
    if (res == K_HTTP_ERROR) {
      k::copy_text(r.error(), errbuf, errlen);
      // On an error the count tells how far the reader got. When more input is needed it stays 0,
      // because the progress is lost with the local reader.
      if (used) *used = n;
    } else if (res == K_HTTP_COMPLETE) {
      // Bytes after the message are left to the caller: if 80 of 100 bytes were used, the next
      // message starts at offset 80.
      if (used) *used = n;
      // When out is null the message is not taken and goes away with the reader, so a caller can
      // test input without having to free anything.
      if (out) *out = r.take().release();
    }
    return res;
  } catch (...) {
    k::copy_text("out of memory reading HTTP", errbuf, errlen);
    return K_HTTP_ERROR;
  }
}

K_EXPORT void K_http_msg_destroy(K_http_msg_t* msg) noexcept { delete msg; }

K_EXPORT int K_http_msg_kind(const K_http_msg_t* msg) noexcept { return msg ? msg->kind : 0; }

K_EXPORT int K_http_msg_method(const K_http_msg_t* msg) noexcept { return msg ? msg->method : 0; }

// The string belongs to the message and must not be freed or used after K_http_msg_destroy. The
// same holds for the other string getters below.
K_EXPORT const char* K_http_msg_target(const K_http_msg_t* msg) noexcept {
  return msg ? msg->target.c_str() : nullptr;
}

K_EXPORT const char* K_http_msg_path(const K_http_msg_t* msg) noexcept {
  return msg ? msg->path.c_str() : nullptr;
}

K_EXPORT const char* K_http_msg_query(const K_http_msg_t* msg) noexcept {
  return msg ? msg->query.c_str() : nullptr;
}

K_EXPORT int K_http_msg_status(const K_http_msg_t* msg) noexcept { return msg ? msg->status : 0; }

K_EXPORT const char* K_http_msg_reason(const K_http_msg_t* msg) noexcept {
  return msg ? msg->reason.c_str() : nullptr;
}

K_EXPORT int K_http_msg_version(const K_http_msg_t* msg) noexcept { return msg ? msg->version : 0; }

K_EXPORT size_t K_http_msg_header_count(const K_http_msg_t* msg) noexcept {
  return msg ? msg->headers.size() : 0;
}

// Walks the headers in stored order, repeated names included. Adding or removing headers may move
// the storage, so pointers from earlier calls must not be kept across such a change.
K_EXPORT bool K_http_msg_header_at(const K_http_msg_t* msg, size_t index, const char** name,
                                   const char** value) noexcept {
  if (!msg || index >= msg->headers.size()) return false;
  if (name) *name = msg->headers[index].first.c_str();
  if (value) *value = msg->headers[index].second.c_str();
  return true;
}

K_EXPORT const char* K_http_msg_header(const K_http_msg_t* msg, const char* name) noexcept {
  if (!msg || !name) return nullptr;
  // Finds the first header of that name; use K_http_msg_header_at to see repeated ones.
  const std::string* v = msg->header(name);
  return v ? v->c_str() : nullptr;
}

K_EXPORT void K_http_msg_headers(const K_http_msg_t* msg, K_hash_dict_t* into) noexcept {
  if (!msg || !into) return;
  for (const auto& [name, value] : msg->headers)
    K_hash_dict_add_len(into, name.data(), name.size(), value.data(), value.size());
}

// Gives the bare media type in lower case, taken from the first Content-Type header: "Text/HTML;
// charset=utf-8" gives "text/html". It is empty when there is no such header; K_http_msg_header
// returns the full value.
K_EXPORT const char* K_http_msg_content_type(const K_http_msg_t* msg) noexcept {
  return msg ? msg->content_type.c_str() : nullptr;
}

// The body may contain NUL bytes, so its size has to come from len. An empty body gives a non-null
// pointer and length 0; only a null message gives null.
K_EXPORT const uint8_t* K_http_msg_body(const K_http_msg_t* msg, size_t* len) noexcept {
  if (len) *len = msg ? msg->body.size() : 0;
  return msg ? reinterpret_cast<const uint8_t*>(msg->body.c_str()) : nullptr;
}

K_EXPORT bool K_http_form_decode(const char* text, size_t len, K_hash_dict_t* into) noexcept {
  if ((!text && len) || !into) return false;
  try {
    return decode_into(std::string_view(text ? text : "", len), into);
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_http_msg_query_args(const K_http_msg_t* msg, K_hash_dict_t* into) noexcept {
  if (!msg || !into) return false;
  try {
    // The stored query is still percent-encoded; it is decoded here, after splitting at & and =,
    // so an encoded %26 stays part of its value.
    return decode_into(msg->query, into);
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_http_msg_form_args(const K_http_msg_t* msg, K_hash_dict_t* into) noexcept {
  if (!msg || !into) return false;
  try {
    // The body is decoded as form data whatever its content type, so a caller that handles several
    // types checks K_http_msg_content_type first.
    return decode_into(msg->body, into);
  } catch (...) {
    return false;
  }
}

K_EXPORT K_http_msg_t* K_http_request_create(int method, const char* target) noexcept {
  // The method must have a name because writing the message appends that name unchecked. A blank
  // or line break in the target would break up the request line.
  if (!K_http_method_name(method) || !target || !k::http::valid_target(target)) return nullptr;
  try {
    auto m = std::make_unique<Message>();
    m->kind = K_HTTP_REQUEST;
    m->method = method;
    m->target = target;
    // Path and query are derived from the target once, here; code that changes the target later
    // has to split it again.
    k::http::split_target(m->target, &m->path, &m->query);
    return m.release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT K_http_msg_t* K_http_response_create(int status, const char* reason) noexcept {
  // A status line carries three digits, hence the range.
  if (status < 100 || status > 999) return nullptr;
  if (!reason) reason = K_http_status_text(status);
  // Refuses control characters, so a CR or LF in the reason cannot end the status line early.
  if (!k::http::valid_value(reason)) return nullptr;
  try {
    auto m = std::make_unique<Message>();
    m->kind = K_HTTP_RESPONSE;
    m->status = status;
    m->reason = reason;
    return m.release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT bool K_http_msg_add_header(K_http_msg_t* msg, const char* name,
                                    const char* value) noexcept {
  // The name must be a token and the value free of CR and LF, since both are written out as they
  // are and a line break would start another header.
  if (!msg || !name || !value || !k::http::is_token(name) || !k::http::valid_value(value))
    return false;
  try {
    msg->add_header(name, std::string(k::formats::trim_blanks(value)));
    return true;
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_http_msg_set_header(K_http_msg_t* msg, const char* name,
                                    const char* value) noexcept {
  if (!msg || !name || !value || !k::http::is_token(name) || !k::http::valid_value(value))
    return false;
  try {
    // The trimmed copy is made before the removal because value may point into the very header
    // being replaced, as when it came from K_http_msg_header.
    std::string v(k::formats::trim_blanks(value));
    msg->remove_headers(name);
    msg->add_header(name, std::move(v));
    return true;
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_http_msg_add_headers(K_http_msg_t* msg, const K_hash_dict_t* headers) noexcept {
  if (!msg || !headers) return false;
  size_t pos = 0;
  const char *name, *value;
  // The first pass only checks, so one bad name or value means that none of the headers is added.
  // The position is then set back to 0 for the pass that adds them.
  while (K_hash_dict_next(headers, &pos, &name, &value))
    if (!k::http::is_token(name) || !k::http::valid_value(value)) return false;
  pos = 0;
  while (K_hash_dict_next(headers, &pos, &name, &value))
    if (!K_http_msg_add_header(msg, name, value)) return false;
  return true;
}

K_EXPORT bool K_http_msg_set_body(K_http_msg_t* msg, const void* bytes, size_t len,
                                  const char* content_type) noexcept {
  if (!msg || (!bytes && len)) return false;
  if (content_type && !k::http::valid_value(content_type)) return false;
  try {
    // Copied before the header is touched, so running out of memory here changes nothing, and
    // bytes may point into the message's current body. The final move puts it in place. A null
    // content_type leaves the existing header alone.
    std::string body = len ? std::string(static_cast<const char*>(bytes), len) : std::string();
    if (content_type && !K_http_msg_set_header(msg, "Content-Type", content_type)) return false;
    msg->body = std::move(body);
    return true;
  } catch (...) {
    return false;
  }
}

K_EXPORT char* K_http_msg_write(const K_http_msg_t* msg, size_t* len) noexcept {
  if (len) *len = 0;
  if (!msg) return nullptr;
  try {
    // The length header is worked out from the body while writing, so callers need not add one.
    return k::formats::malloc_copy(k::http::write(*msg), len);
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
