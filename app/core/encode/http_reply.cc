// HTTP framing of the XML, JSON and REST replies.

#include "core/encode/http_reply.h"

#include <charconv>
#include <cstring>
#include <string>

#include "kbase/http.h"

namespace h::encode {

namespace {

void append_number(std::string* out, size_t n) {
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, n);
  out->append(digits, static_cast<size_t>(r.ptr - digits));
}

void append_field(std::string* out, const char* name, const char* value) {
  out->append(name).append(": ").append(value).append("\r\n");
}

}  // namespace

// Written here in one piece, the way the HTTP writer of the base library frames a response: the
// status line, the fields in order with Content-Type last, Content-Length, the blank line and
// the body, with neither length nor body for 1xx, 204 and 304.
bool append_http_reply(K_buf_t* out, int status, const char* content_type, std::string_view body,
                       const Headers& headers, bool close) {
  if (!out || status < 100 || status > 999) return false;
  const bool body_allowed = status >= 200 && status != 204 && status != 304;
  std::string text;
  text.reserve(160 + body.size());
  text.append("HTTP/1.1 ");
  append_number(&text, static_cast<size_t>(status));
  text.append(" ").append(K_http_status_text(status)).append("\r\n");
  for (const auto& [name, value] : headers) append_field(&text, name, value);
  if (close) append_field(&text, "Connection", "close");
  if (content_type) append_field(&text, "Content-Type", content_type);
  if (body_allowed) {
    text.append("Content-Length: ");
    append_number(&text, body.size());
    text.append("\r\n");
  }
  text.append("\r\n");
  if (body_allowed) text.append(body);
  K_buf_add(out, text.data(), text.size());
  return true;
}

}  // namespace h::encode
