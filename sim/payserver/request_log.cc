#include "request_log.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "cards.h"
#include "scenario.h"
#include "word_scan.h"

namespace paysim {
namespace {

using Json = nlohmann::ordered_json;

// Appends the time as "YYYY-MM-DDTHH:MM:SS.mmmZ". The part up to the seconds is kept per
// thread and made again only when the second changes.
void append_now(std::string* out) {
  thread_local time_t cached_secs = -1;
  thread_local char cached[32] = "";
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  if (secs != cached_secs) {
    struct tm tm;
    gmtime_r(&secs, &tm);
    if (strftime(cached, sizeof cached, "%Y-%m-%dT%H:%M:%S", &tm) == 0) cached[0] = '\0';
    cached_secs = secs;
  }
  int milli = static_cast<int>(ms % 1000);
  char tail[] = ".000Z";
  tail[1] = static_cast<char>('0' + milli / 100);
  tail[2] = static_cast<char>('0' + milli / 10 % 10);
  tail[3] = static_cast<char>('0' + milli % 10);
  out->append(cached);
  out->append(tail);
}

std::string now_text() {
  std::string t;
  append_now(&t);
  return t;
}

std::string dump(const Json& j) {
  // Replace bytes that are not UTF-8 rather than throw: requests may carry any bytes.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

const char* kind_name(Reply::Kind k) {
  switch (k) {
    case Reply::Kind::kKv:
      return "pairs";
    case Reply::Kind::kText:
      return "text";
    case Reply::Kind::kNone:
      return "none";
    case Reply::Kind::kDrop:
      return "drop";
  }
  return "none";
}

// A JSON string as nlohmann writes it: printable ASCII is copied between quotes here, anything
// else (escapes, UTF-8, bytes that are not UTF-8) goes through the library.
void append_string(std::string* out, std::string_view s) {
  auto word_test = [](auto w) {
    return word::has_less(w, 0x20) || word::has_high(w) || word::has_byte(w, 0x7f) ||
           word::has_byte(w, '"') || word::has_byte(w, '\\');
  };
  auto byte_test = [](uint8_t c) { return c < 0x20 || c >= 0x7f || c == '"' || c == '\\'; };
  if (!word::none(s, word_test, byte_test)) {
    out->append(dump(Json(std::string(s))));
    return;
  }
  out->push_back('"');
  out->append(s);
  out->push_back('"');
}

template <class Int>
void append_int(std::string* out, Int n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, r.ptr);
}

// A request value as log_value has it, written without a copy where it is shown or hidden.
void append_value(std::string* out, std::string_view key, std::string_view value) {
  switch (log_shown(key, value)) {
    case LogShown::kClear:
      append_string(out, value);
      return;
    case LogShown::kMasked:
      append_string(out, mask_account(value));
      return;
    case LogShown::kHidden:
      out->append("\"<hidden ");
      append_int(out, value.size());
      out->append(">\"");
      return;
  }
}

// The fields of a request's line after its opening brace, through the closing one. Written
// straight into the line: this runs for every request.
void append_fields(std::string* out, const Request& req, const ReplyNote& reply) {
  out->append("\"conn\":");
  append_int(out, req.conn_id);
  out->append(",\"id\":");
  append_string(out, req.identifier);
  out->append(",\"request\":{");
  bool first = true;
  for (const auto& [k, v] : req.pairs) {
    if (!first) out->push_back(',');
    first = false;
    append_string(out, k);
    out->push_back(':');
    append_value(out, k, v);
  }
  out->push_back('}');
  if (!req.decrypted.empty()) {
    // Decrypted values are logged under their clear names and by the same rules.
    out->append(",\"decrypted\":{");
    first = true;
    for (const auto& [k, v] : req.decrypted) {
      if (!first) out->push_back(',');
      first = false;
      append_string(out, k);
      out->push_back(':');
      append_value(out, std::string_view(k).substr(2), v);
    }
    out->push_back('}');
  }
  if (!req.error.empty()) {
    out->append(",\"decrypt_error\":");
    append_string(out, req.error);
  }
  out->append(",\"reply\":\"");
  out->append(kind_name(reply.kind));
  out->push_back('"');
  if (reply.has_code) {
    out->append(",\"code\":");
    append_string(out, reply.code);
  } else if (reply.kind == Reply::Kind::kText) {
    out->append(",\"bytes\":");
    append_int(out, reply.text_bytes);
  }
  if (reply.delay_ms > 0) {
    out->append(",\"delay_ms\":");
    append_int(out, reply.delay_ms);
  }
  out->push_back('}');
}

}  // namespace

RequestLog::~RequestLog() {
  if (fd_ >= 0) close(fd_);
}

bool RequestLog::open(const std::string& path, std::string* err) {
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) {
    *err = "cannot open request log " + path;
    return false;
  }
  return true;
}

void RequestLog::write(std::string_view lines) {
  while (fd_ >= 0 && !lines.empty()) {
    ssize_t n = ::write(fd_, lines.data(), lines.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a full disk loses lines, never the simulator
    lines.remove_prefix(static_cast<size_t>(n));
  }
}

void note_reply(const Reply& reply, ReplyNote* note) {
  note->kind = reply.kind;
  const std::string* code = reply.kind == Reply::Kind::kKv ? find_pair(reply.kv, "code") : nullptr;
  note->has_code = code != nullptr;
  if (code)
    note->code = *code;
  else
    note->code.clear();
  note->text_bytes = reply.kind == Reply::Kind::kText ? reply.text.size() : 0;
  note->delay_ms = reply.delay_ms;
}

std::string request_json(const Request& req, const Reply& reply) {
  ReplyNote note;
  note_reply(reply, &note);
  std::string out = "{";
  append_fields(&out, req, note);
  return out;
}

void add_request_line(std::string* batch, const Request& req, const ReplyNote& reply) {
  batch->append("{\"time\":\"");
  append_now(batch);
  batch->append("\",");
  append_fields(batch, req, reply);
  batch->push_back('\n');
}

void add_malformed_line(std::string* batch, uint64_t conn_id, const std::string& reason) {
  Json j;
  j["time"] = now_text();
  j["conn"] = conn_id;
  j["error"] = reason;
  batch->append(dump(j));
  batch->push_back('\n');
}

void RequestLog::malformed(uint64_t conn_id, const std::string& reason) {
  std::string line;
  add_malformed_line(&line, conn_id, reason);
  write(line);
}

void RequestLog::connection(uint64_t conn_id, const std::string& peer, const std::string& event) {
  Json j;
  j["time"] = now_text();
  j["conn"] = conn_id;
  j["peer"] = peer;
  j["event"] = event;
  std::string line = dump(j);
  line.push_back('\n');
  write(line);
}

}  // namespace paysim
