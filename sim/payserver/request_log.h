#pragma once
// The request log: one JSON line per request received (card data masked, secrets hidden) with
// what the simulator did about it, appended to a file.
//
// Thread-safe without a lock of its own: the file is opened for appending and every batch of
// lines goes out in one write, which the system appends whole, so lines of different lanes
// never interleave. The server's lanes gather lines in batches of their own (see payserver.h
// for when they are written).

#include <cstdint>
#include <string>
#include <string_view>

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
  // Appends whole lines (each ended by LF), in one write.
  void write(std::string_view lines);
  // A frame that was not a request (its reason), and a connection event: written at once.
  void malformed(uint64_t conn_id, const std::string& reason);
  void connection(uint64_t conn_id, const std::string& peer, const std::string& event);

 private:
  int fd_ = -1;
};

// What the line of a request tells of its reply, kept apart from the reply so that the line can
// be made after the reply has gone.
struct ReplyNote {
  Reply::Kind kind = Reply::Kind::kNone;
  bool has_code = false;  // a key/value reply with a code
  std::string code;
  size_t text_bytes = 0;  // a text reply's size
  int64_t delay_ms = 0;
};
void note_reply(const Reply& reply, ReplyNote* note);

// The JSON line of a request without the time (as the KADMIN log buffers keep it).
std::string request_json(const Request& req, const Reply& reply);
// Appends to `batch` the log line of a request: the time, then what request_json holds.
void add_request_line(std::string* batch, const Request& req, const ReplyNote& reply);
// Appends to `batch` the log line of a frame that was not a request.
void add_malformed_line(std::string* batch, uint64_t conn_id, const std::string& reason);

}  // namespace paysim
