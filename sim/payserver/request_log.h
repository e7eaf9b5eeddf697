#pragma once
// The request log: one JSON line per request received (card data masked, secrets hidden) with
// what the simulator did about it, appended to a file. Thread-safe.

#include <cstdio>
#include <mutex>
#include <string>

#include "answers.h"
#include "payserver.h"

namespace paysim {

class RequestLog {
 public:
  RequestLog() = default;
  ~RequestLog();
  RequestLog(const RequestLog&) = delete;
  RequestLog& operator=(const RequestLog&) = delete;

  bool open(const std::string& path, std::string* err);
  void request(const Request& req, const Reply& reply);
  // A frame that was not a request (its reason).
  void malformed(uint64_t conn_id, const std::string& reason);
  void connection(uint64_t conn_id, const std::string& peer, const std::string& event);

 private:
  void write(const std::string& line);
  std::mutex mu_;
  FILE* f_ = nullptr;
};

// The JSON line of a request (without the time), as the log writes it.
std::string request_json(const Request& req, const Reply& reply);

}  // namespace paysim
