#pragma once
// The HTTP message behind K_http_msg_t and the incremental reader behind K_http_reader_t.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kbase/http.h"
#include "kbase/status.h"

struct K_http_msg_s {
  int kind = K_HTTP_REQUEST;
  int version = 11;
  int method = 0;
  std::string target, path, query;
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string content_type;  // media type of Content-Type, lower case
  std::string body;

  const std::string* header(std::string_view name) const;
  void add_header(std::string name, std::string value);
  void remove_headers(std::string_view name);
};

namespace k::http {

using Message = K_http_msg_s;

bool is_token(std::string_view s);
// A header value we accept and write: no control characters but HTAB.
bool valid_value(std::string_view v);
bool valid_target(std::string_view t);

// Splits a request target into path and query.
void split_target(std::string_view target, std::string* path, std::string* query);

Status form_decode(std::string_view text, std::vector<std::pair<std::string, std::string>>* out);

std::string write(const Message& m);

class Reader {
 public:
  Reader(int kind, const K_http_limits_t& limits);

  // Takes bytes until the message is complete or they run out; see K_http_reader_feed.
  int feed(std::string_view bytes, size_t* used);
  int finish();
  std::unique_ptr<Message> take();
  void reset();
  const std::string& error() const { return error_; }
  // After an error: the HTTP status a server answers it with: 431 for a header section (or
  // trailers) over the limit, else 400; 0 before one.
  int error_status() const { return error_status_; }

 private:
  enum class State {
    kStart,
    kHead,
    kBody,
    kChunkSize,
    kChunkData,
    kChunkEnd,
    kTrailers,
    kToClose,
    kDone,
    kFailed
  };

  int fail(std::string why, int status = 400);
  // Collects a line of at most `limit` bytes into line_; true once it is whole.
  bool take_line(std::string_view bytes, size_t* pos, size_t limit, bool* too_long);
  Status parse_head();
  Status parse_start_line(std::string_view line);
  Status parse_field(std::string_view line, bool trailer);
  Status choose_framing();
  int after_head();

  int kind_;
  K_http_limits_t limits_;
  State state_ = State::kStart;
  std::unique_ptr<Message> msg_;
  std::string head_;    // the header section so far
  std::string line_;    // a chunk size or trailer line so far
  size_t skipped_ = 0;  // empty lines before the start line
  size_t trailer_bytes_ = 0;
  uint64_t left_ = 0;  // body or chunk bytes still to come
  std::string error_;
  int error_status_ = 0;
};

}  // namespace k::http
