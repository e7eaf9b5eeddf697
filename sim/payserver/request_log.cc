#include "request_log.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>

#include "cards.h"
#include "scenario.h"

namespace paysim {
namespace {

using Json = nlohmann::ordered_json;

std::string now_text() {
  auto now = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms % 1000));
  return buf;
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

}  // namespace

RequestLog::~RequestLog() {
  if (f_) fclose(f_);
}

bool RequestLog::open(const std::string& path, std::string* err) {
  std::scoped_lock lock(mu_);
  f_ = fopen(path.c_str(), "a");
  if (!f_) {
    *err = "cannot open request log " + path;
    return false;
  }
  return true;
}

std::string request_json(const Request& req, const Reply& reply) {
  Json j;
  j["conn"] = req.conn_id;
  j["id"] = req.identifier;
  Json pairs = Json::object();
  for (const auto& [k, v] : req.pairs) pairs[k] = log_value(k, v);
  j["request"] = std::move(pairs);
  if (!req.decrypted.empty()) {
    Json dec = Json::object();
    // Decrypted values are logged under their clear names and by the same rules.
    for (const auto& [k, v] : req.decrypted) dec[k] = log_value(k.substr(2), v);
    j["decrypted"] = std::move(dec);
  }
  if (!req.error.empty()) j["decrypt_error"] = req.error;
  j["reply"] = kind_name(reply.kind);
  if (reply.kind == Reply::Kind::kKv) {
    const std::string* code = find_pair(reply.kv, "code");
    if (code) j["code"] = *code;
  } else if (reply.kind == Reply::Kind::kText) {
    j["bytes"] = reply.text.size();
  }
  if (reply.delay_ms > 0) j["delay_ms"] = reply.delay_ms;
  return dump(j);
}

void RequestLog::request(const Request& req, const Reply& reply) {
  std::string body = request_json(req, reply);
  write("{\"time\":\"" + now_text() + "\"," + body.substr(1));
}

void RequestLog::malformed(uint64_t conn_id, const std::string& reason) {
  Json j;
  j["time"] = now_text();
  j["conn"] = conn_id;
  j["error"] = reason;
  write(dump(j));
}

void RequestLog::connection(uint64_t conn_id, const std::string& peer, const std::string& event) {
  Json j;
  j["time"] = now_text();
  j["conn"] = conn_id;
  j["peer"] = peer;
  j["event"] = event;
  write(dump(j));
}

void RequestLog::write(const std::string& line) {
  std::scoped_lock lock(mu_);
  if (!f_) return;
  fputs(line.c_str(), f_);
  fputc('\n', f_);
  fflush(f_);
}

}  // namespace paysim
