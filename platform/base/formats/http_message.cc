/*
 * Holds the message type's header operations, the character checks for its parts, the decoding of
 * targets and form data, and the writer that turns a message into HTTP/1.x bytes. Headers stay in
 * a list in the order added, with the media type of the first Content-Type cached beside it, so
 * changes should go through the add and remove methods. The writer copies names, values and the
 * target as they stand and relies on the checks having been made earlier. It works out the body
 * length itself.
 */
#include "formats/http_message.h"

#include <algorithm>

#include "formats/text_util.h"

using k::formats::iequals;

namespace {

std::string media_type(std::string_view value) {
  // Without a semicolon find gives npos and substr keeps the whole value.
  std::string out(k::formats::trim_blanks(value.substr(0, value.find(';'))));
  for (char& c : out) c = k::formats::ascii_lower(c);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool decode_part(std::string_view in, std::string* out) {
  out->clear();
  for (size_t n = 0; n < in.size(); ++n) {
    char c = in[n];
    if (c == '+') {
      out->push_back(' ');
    } else if (c == '%') {
      // Both digits must be inside the input: "a%4" has size 3 and its % at 1, so 1 + 2 reaches
      // the end and fails. "%41" passes and gives 4 * 16 + 1 = 65, the letter A.
      if (n + 2 >= in.size()) return false;
      int hi = hex_digit(in[n + 1]), lo = hex_digit(in[n + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      n += 2;
    } else {
      out->push_back(c);
    }
  }
  return true;
}

}  // namespace

const std::string* K_http_msg_s::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.first, name)) return &h.second;
  return nullptr;
}

void K_http_msg_s::add_header(std::string name, std::string value) {
  // Must run before the append, which would make header() find the new entry and moves value away.
  // A later Content-Type leaves the cached type as it is.
  if (iequals(name, "Content-Type") && !header("Content-Type")) content_type = media_type(value);
  headers.emplace_back(std::move(name), std::move(value));
}

void K_http_msg_s::remove_headers(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return iequals(h.first, name); }),
                headers.end());
  // All headers of that name are gone, so the cached type must go as well; the next one added sets
  // it again.
  if (iequals(name, "Content-Type")) content_type.clear();
}

namespace k::http {

// These are the characters HTTP allows in a header name. Colons, blanks and the empty string fail.
bool is_token(std::string_view s) {
  static constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  if (s.empty()) return false;
  for (char c : s) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kMarks.find(c) == std::string_view::npos) return false;
  }
  return true;
}

bool valid_value(std::string_view v) {
  // The unsigned type matters: as signed char, bytes from 0x80 up would be negative and be refused
  // as control characters.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (unsigned char c : t)
    if (c <= 0x20 || c == 0x7f) return false;
  return true;
}

void split_target(std::string_view target, std::string* path, std::string* query) {
  std::string_view t = target;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (t.size() >= scheme.size() && iequals(t.substr(0, scheme.size()), scheme)) {
      t.remove_prefix(scheme.size());
      size_t slash = t.find_first_of("/?#");
      t = slash == t.npos ? std::string_view() : t.substr(slash);
      break;
    }
  }
  // The fragment is cut before looking for the question mark, so "/a#b?c" has the path "/a" and an
  // empty query.
  size_t hash = t.find('#');
  if (hash != t.npos) t = t.substr(0, hash);
  size_t q = t.find('?');
  std::string_view p = t.substr(0, q);
  *path = p.empty() ? "/" : std::string(p);
  *query = q == t.npos ? std::string() : std::string(t.substr(q + 1));
}

Status form_decode(std::string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view part = text.substr(0, amp);
    text = amp == text.npos ? std::string_view() : text.substr(amp + 1);
    if (part.empty()) continue;
    // Splits at the first equals sign: "a=b=c" gives a the value "b=c". A part without one gets an
    // empty value, and a part with an empty name is dropped after its escapes are checked.
    size_t eq = part.find('=');
    std::string name, value;
    if (!decode_part(part.substr(0, eq), &name) ||
        (eq != part.npos && !decode_part(part.substr(eq + 1), &value)))
      return Status::Error("bad %-escape in form data");
    if (!name.empty()) out->emplace_back(std::move(name), std::move(value));
  }
  return Status::OK();
}

std::string write(const Message& m) {
  std::string out;
  const char* version = m.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  bool body_allowed = true, length = true;
  if (m.kind == K_HTTP_REQUEST) {
    out.append(K_http_method_name(m.method)).append(" ").append(m.target).append(" ");
    out.append(version).append("\r\n");
    // A GET without a body gets no length line, while an empty POST, PUT or PATCH states a length
    // of 0.
    length = !m.body.empty() || m.method == K_HTTP_POST || m.method == K_HTTP_PUT ||
             m.method == K_HTTP_PATCH;
  } else {
    out.append(version).append(" ").append(std::to_string(m.status)).append(" ");
    out.append(m.reason).append("\r\n");
    // HTTP gives 1xx, 204 and 304 responses no body, so a stored one is left out together with its
    // length.
    body_allowed = m.status >= 200 && m.status != 204 && m.status != 304;
    length = body_allowed;
  }
  for (const auto& h : m.headers) {
    // Stored framing headers are skipped because the body is written whole and unchunked; an old
    // length or a chunked marker would contradict the line added below.
    if (iequals(h.first, "Content-Length") || iequals(h.first, "Transfer-Encoding")) continue;
    out.append(h.first).append(": ").append(h.second).append("\r\n");
  }
  if (length) out.append("Content-Length: ").append(std::to_string(m.body.size())).append("\r\n");
  out.append("\r\n");
  if (body_allowed) out.append(m.body);
  return out;
}

}  // namespace k::http
