/*
 * Builds HTTP/1.x messages from bytes that arrive in pieces of any size. feed() drives a state
 * machine: the header section gathers in head_ up to its blank line, after_head() parses it and
 * picks the body framing, and the later states append to msg_->body, with size and trailer lines
 * gathered in line_. A complete message stays until take() or reset(), and a failure lasts until
 * reset(). A body that runs to the end of the connection needs finish() to complete it.
 */
#include <string>

#include "formats/http_message.h"
#include "formats/text_util.h"

namespace k::http {
namespace {

using formats::iequals;

// A chunk size line is hex digits and perhaps an extension; nothing legitimate comes near this.
constexpr size_t kMaxChunkLine = 1024;

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
  return s;
}

// Decimal digits only, without overflow.
bool parse_length(std::string_view s, uint64_t* out) {
  // Nineteen digits are the most that always fit in 64 bits; a twentieth could overflow. Signs,
  // spaces and lists such as "5, 5" fail the digit test below.
  if (s.empty() || s.size() > 19) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  *out = v;
  return true;
}

// Reads the hex number before any ';' and ignores the extension: "1A;x=1" gives 1 * 16 + 10 = 26.
// The cap of fifteen digits keeps the value under 60 bits.
bool parse_chunk_size(std::string_view line, uint64_t* out) {
  std::string_view digits = line.substr(0, line.find(';'));
  digits = trim_ows(digits);
  if (digits.empty() || digits.size() > 15) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  *out = v;
  return true;
}

}  // namespace

Reader::Reader(int kind, const K_http_limits_t& limits) : kind_(kind), limits_(limits) {
  if (!limits_.max_header_bytes) limits_.max_header_bytes = K_HTTP_DEFAULT_MAX_HEADER_BYTES;
  if (!limits_.max_body_bytes) limits_.max_body_bytes = K_HTTP_DEFAULT_MAX_BODY_BYTES;
  reset();
}

// Drops everything read so far, a failure included, but keeps kind_ and limits_. The new Message
// is needed because take() leaves msg_ null.
void Reader::reset() {
  state_ = State::kStart;
  msg_ = std::make_unique<Message>();
  msg_->kind = kind_;
  head_.clear();
  line_.clear();
  trailer_bytes_ = 0;
  skipped_ = 0;
  left_ = 0;
  error_.clear();
  error_status_ = 0;
}

// The failed state is sticky: later feed() and finish() calls return K_HTTP_ERROR without reading
// on, so error_ keeps the first reason.
int Reader::fail(std::string why, int status) {
  state_ = State::kFailed;
  error_ = std::move(why);
  error_status_ = status;
  return K_HTTP_ERROR;
}

// Adds to line_, which may hold the start of the line from an earlier feed(), and moves *pos past
// the LF. A bare LF ends a line just as CRLF does. Callers must clear line_ after using a whole
// line, or the next one is appended to it.
bool Reader::take_line(std::string_view bytes, size_t* pos, size_t limit, bool* too_long) {
  *too_long = false;
  size_t nl = bytes.find('\n', *pos);
  size_t end = nl == bytes.npos ? bytes.size() : nl;
  line_.append(bytes.substr(*pos, end - *pos));
  *pos = nl == bytes.npos ? bytes.size() : nl + 1;
  // The CR goes only once its LF is seen: after "5\r" line_ keeps the CR, and an LF opening the
  // next feed() removes it.
  if (!line_.empty() && line_.back() == '\r' && nl != bytes.npos) line_.pop_back();
  // A line that will hold its CR only once the LF comes may be one byte over.
  if (line_.size() > limit + (nl == bytes.npos ? 1 : 0)) *too_long = true;
  return nl != bytes.npos;
}

// Runs states until the message completes, fails or the bytes run out. *used may be less than
// bytes.size(): bytes after a complete message are left unread, to be passed in again after
// take().
int Reader::feed(std::string_view bytes, size_t* used) {
  size_t pos = 0;
  int result = K_HTTP_NEED_MORE;
  bool too_long = false;
  while (result == K_HTTP_NEED_MORE) {
    if (state_ == State::kDone) {
      result = K_HTTP_COMPLETE;
      break;
    }
    if (state_ == State::kFailed) {
      result = K_HTTP_ERROR;
      break;
    }
    if (pos >= bytes.size()) break;
    switch (state_) {
      case State::kStart:
        // Empty lines before a message are allowed (a client may end a body with an extra CRLF).
        while (pos < bytes.size() && (bytes[pos] == '\r' || bytes[pos] == '\n')) {
          ++pos;
          if (++skipped_ > limits_.max_header_bytes) {
            result = fail("too many empty lines before the message");
            break;
          }
        }
        // The break above leaves only the inner loop, so result is tested to keep kFailed from
        // being overwritten with kHead.
        if (pos < bytes.size() && result == K_HTTP_NEED_MORE) state_ = State::kHead;
        break;

      case State::kHead: {
        size_t nl = bytes.find('\n', pos);
        size_t end = nl == bytes.npos ? bytes.size() : nl + 1;
        // Looked up before the append, because the current line may have begun in an earlier call:
        // with "A: 1\r\n\r" held and "\n" arriving, line_start is 6 and the last line is "\r\n".
        size_t line_start = head_.rfind('\n');
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        head_.append(bytes.substr(pos, end - pos));
        pos = end;
        if (head_.size() > limits_.max_header_bytes) {
          result = fail(
              "header section over " + std::to_string(limits_.max_header_bytes) + " bytes", 431);
          break;
        }
        if (nl == bytes.npos) break;
        std::string_view last = std::string_view(head_).substr(line_start);
        if (last == "\n" || last == "\r\n") result = after_head();
        break;
      }

      case State::kBody:
      case State::kChunkData: {
        // Takes no more than the body or chunk still lacks, so whatever follows it stays unread
        // here.
        size_t n = static_cast<size_t>(std::min<uint64_t>(left_, bytes.size() - pos));
        msg_->body.append(bytes.substr(pos, n));
        pos += n;
        left_ -= n;
        if (left_ == 0) state_ = state_ == State::kBody ? State::kDone : State::kChunkEnd;
        break;
      }

      case State::kChunkSize: {
        bool whole = take_line(bytes, &pos, kMaxChunkLine, &too_long);
        if (too_long) {
          result = fail("chunk size line too long");
          break;
        }
        if (!whole) break;
        uint64_t size = 0;
        if (!parse_chunk_size(line_, &size)) {
          result = fail("invalid chunk size");
          break;
        }
        line_.clear();
        // The body never passes its limit, so the subtraction can't wrap. A chunk is judged before
        // its data arrives: with a limit of 100 and 90 bytes held, a size of 11 fails at once.
        if (size > limits_.max_body_bytes - msg_->body.size()) {
          result = fail("body over " + std::to_string(limits_.max_body_bytes) + " bytes");
          break;
        }
        left_ = size;
        state_ = size ? State::kChunkData : State::kTrailers;
        break;
      }

      case State::kChunkEnd: {
        // With a limit of 0 only a line end fits. A lone CR passes as the one byte allowed over
        // until its LF comes; other text fails, at the latest on the LF.
        bool whole = take_line(bytes, &pos, 0, &too_long);
        if (too_long || (whole && !line_.empty())) {
          result = fail("chunk data not followed by a line end");
          break;
        }
        if (whole) state_ = State::kChunkSize;
        break;
      }

      case State::kTrailers: {
        // Trailers get an allowance of their own, the same size as the header section's. Counting
        // two bytes per line end can push trailer_bytes_ past the limit, hence the test before
        // subtracting.
        size_t room = limits_.max_header_bytes > trailer_bytes_
                          ? limits_.max_header_bytes - trailer_bytes_
                          : 0;
        bool whole = take_line(bytes, &pos, room, &too_long);
        if (too_long) {
          result = fail(
              "trailer section over " + std::to_string(limits_.max_header_bytes) + " bytes", 431);
          break;
        }
        if (!whole) break;
        if (line_.empty()) {
          state_ = State::kDone;
          break;
        }
        // Trailer fields are checked, then dropped: nothing here reads them.
        trailer_bytes_ += line_.size() + 2;
        if (Status s = parse_field(line_, true); !s.ok()) {
          result = fail(s.message());
          break;
        }
        line_.clear();
        break;
      }

      case State::kToClose: {
        size_t n = bytes.size() - pos;
        if (n > limits_.max_body_bytes - msg_->body.size()) {
          result = fail("body over " + std::to_string(limits_.max_body_bytes) + " bytes");
          break;
        }
        msg_->body.append(bytes.substr(pos));
        pos = bytes.size();
        break;
      }

      case State::kDone:
      case State::kFailed:
        break;
    }
  }
  if (state_ == State::kDone) result = K_HTTP_COMPLETE;
  if (used) *used = pos;
  return result;
}

// Framing comes second because it reads the status and headers that parse_head() stores. head_ is
// cleared last, since the parsers work on views into it.
int Reader::after_head() {
  if (Status s = parse_head(); !s.ok()) return fail(s.message());
  if (Status s = choose_framing(); !s.ok()) return fail(s.message());
  head_.clear();
  return state_ == State::kDone ? K_HTTP_COMPLETE : K_HTTP_NEED_MORE;
}

Status Reader::parse_head() {
  std::string_view head = head_;
  bool first = true;
  while (!head.empty()) {
    size_t nl = head.find('\n');
    std::string_view line = head.substr(0, nl);
    head.remove_prefix(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find('\r') != line.npos) return Status::Error("bare CR in the header section");
    if (line.empty()) break;  // the blank line that ends the section
    Status s = first ? parse_start_line(line) : parse_field(line, false);
    if (!s.ok()) return s;
    first = false;
  }
  return Status::OK();
}

Status Reader::parse_start_line(std::string_view line) {
  auto version_of = [](std::string_view v, int* out) {
    if (v == "HTTP/1.1")
      *out = 11;
    else if (v == "HTTP/1.0")
      *out = 10;
    else
      return false;
    return true;
  };
  if (kind_ == K_HTTP_REQUEST) {
    size_t sp1 = line.find(' ');
    // Only the first two spaces split the line, so "GET /a b HTTP/1.1" yields the version "b
    // HTTP/1.1" and is refused.
    size_t sp2 = sp1 == line.npos ? line.npos : line.find(' ', sp1 + 1);
    if (sp2 == line.npos) return Status::Error("invalid request line");
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!is_token(method)) return Status::Error("invalid request line");
    msg_->method = K_http_method_from_name(std::string(method).c_str());
    if (!msg_->method)
      return Status::Error("unsupported method '" + std::string(method.substr(0, 16)) + "'");
    if (!valid_target(target)) return Status::Error("invalid request target");
    if (!version_of(version, &msg_->version))
      return Status::Error(version.substr(0, 5) == "HTTP/" ? "unsupported HTTP version"
                                                           : "invalid request line");
    msg_->target = target;
    split_target(target, &msg_->path, &msg_->query);
    return Status::OK();
  }
  // Columns are fixed: in "HTTP/1.1 200 OK" the version fills 0 to 7, the code 9 to 11, and the
  // reason starts at 12 with its space. Twelve characters are enough, as the reason may be absent.
  if (line.size() < 12 || line[8] != ' ') return Status::Error("invalid status line");
  if (!version_of(line.substr(0, 8), &msg_->version))
    return Status::Error(line.substr(0, 5) == "HTTP/" ? "unsupported HTTP version"
                                                      : "invalid status line");
  int status = 0;
  for (size_t n = 9; n < 12; ++n) {
    if (line[n] < '0' || line[n] > '9') return Status::Error("invalid status code");
    status = status * 10 + (line[n] - '0');
  }
  if (status < 100) return Status::Error("invalid status code");
  std::string_view reason = line.substr(12);
  if (!reason.empty()) {
    if (reason.front() != ' ') return Status::Error("invalid status line");
    reason.remove_prefix(1);
  }
  if (!valid_value(reason)) return Status::Error("invalid reason phrase");
  msg_->status = status;
  msg_->reason = reason;
  return Status::OK();
}

Status Reader::parse_field(std::string_view line, bool trailer) {
  if (is_ows(line.front())) return Status::Error("folded header field lines are not accepted");
  size_t colon = line.find(':');
  if (colon == line.npos) return Status::Error("header field without ':'");
  std::string_view name = line.substr(0, colon);
  if (!is_token(name)) return Status::Error("invalid header field name");
  std::string_view value = trim_ows(line.substr(colon + 1));
  if (!valid_value(value))
    return Status::Error("invalid character in header field '" + std::string(name.substr(0, 64)) +
                         "'");
  if (!trailer) msg_->add_header(std::string(name), std::string(value));
  return Status::OK();
}

// Sets the state that feed() goes on with: chunked, a known length, or neither. With neither, a
// request is complete at once, while a response takes bytes until finish().
Status Reader::choose_framing() {
  std::string te;
  bool has_te = false, has_cl = false;
  uint64_t length = 0;
  for (const auto& [name, value] : msg_->headers) {
    if (iequals(name, "Transfer-Encoding")) {
      if (has_te) te += ',';
      te += value;
      has_te = true;
    } else if (iequals(name, "Content-Length")) {
      uint64_t v = 0;
      // Repeated lengths must agree: 5 and 5 pass, 5 and 6 fail. This holds even for responses
      // without a body.
      if (!parse_length(value, &v) || (has_cl && v != length))
        return Status::Error("invalid Content-Length");
      length = v;
      has_cl = true;
    }
  }
  if (kind_ == K_HTTP_RESPONSE &&
      (msg_->status < 200 || msg_->status == 204 || msg_->status == 304)) {
    state_ = State::kDone;  // these never have a body
    return Status::OK();
  }
  if (has_te) {
    // Both framings at once is how requests are smuggled past a proxy.
    if (has_cl) return Status::Error("both Content-Length and Transfer-Encoding");
    if (!iequals(trim_ows(te), "chunked"))
      return Status::Error("unsupported Transfer-Encoding '" + te.substr(0, 64) + "'");
    state_ = State::kChunkSize;
    return Status::OK();
  }
  if (has_cl) {
    if (length > limits_.max_body_bytes)
      return Status::Error("body of " + std::to_string(length) + " bytes over the limit of " +
                           std::to_string(limits_.max_body_bytes));
    left_ = length;
    // A zero length has to complete here; in kBody the reader would wait for one more byte before
    // it noticed.
    state_ = length ? State::kBody : State::kDone;
    return Status::OK();
  }
  state_ = kind_ == K_HTTP_REQUEST ? State::kDone : State::kToClose;
  return Status::OK();
}

// To be called when the input has ended. Only a body read to the close can complete this way; any
// other unfinished state is an error, even before the first byte.
int Reader::finish() {
  if (state_ == State::kToClose) state_ = State::kDone;
  if (state_ == State::kDone) return K_HTTP_COMPLETE;
  if (state_ == State::kFailed) return K_HTTP_ERROR;
  return fail("incomplete message");
}

// Passes ownership to the caller and readies the reader for the next message. Before completion it
// returns null and changes nothing.
std::unique_ptr<Message> Reader::take() {
  if (state_ != State::kDone) return nullptr;
  std::unique_ptr<Message> out = std::move(msg_);
  reset();
  return out;
}

}  // namespace k::http
