// The reader's side of the encodings: the next request told apart in a connection's bytes (an
// STX frame, or an HTTP request whose body is XML or JSON, a REST request or a CORS pre-flight)
// and parsed in its own encoding.

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "core/encode/encode.h"
#include "core/rest/rest.h"
#include "core/vocab/vocab_keys.h"
#include "kbase/ascii.hpp"
#include "kbase/handles.hpp"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/status.h"
#include "kbase/stx.h"
#include "kbase/xml.h"

namespace {

constexpr size_t kMinRequestBytes = 7;  // the shortest request that can be told apart

constexpr const char* kHttpMethods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                        "DELETE",  "TRACE", "CONNECT", "PATCH"};

// The length of the method name `p` begins with (any case); 0 when none. `*may_grow`: the bytes
// are a proper beginning of a name, so more of them may still make one.
size_t method_at(const uint8_t* p, size_t n, bool* may_grow) {
  *may_grow = false;
  for (const char* m : kHttpMethods) {
    const size_t len = std::strlen(m);
    const size_t have = std::min(n, len);
    if (strncasecmp(reinterpret_cast<const char*>(p), m, have) != 0) continue;
    if (have == len) return len;
    *may_grow = true;
  }
  return 0;
}

bool begins_with_method(const uint8_t* p, size_t n) {
  bool may_grow = false;
  return method_at(p, n, &may_grow) > 0;
}

bool is_blank_line_byte(uint8_t b) { return b == '\r' || b == '\n'; }

// Whether a token list (a Connection header's value) holds `token`, without regard to case.
bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (k::iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// The client closes after this request: "Connection: close", or HTTP/1.0 without
// "Connection: keep-alive".
bool wants_close(const K_http_msg_t* msg) {
  bool close = false, keep_alive = false;
  const char* name = nullptr;
  const char* value = nullptr;
  for (size_t i = 0; K_http_msg_header_at(msg, i, &name, &value); ++i) {
    if (!k::iequals(name, "Connection")) continue;
    close = close || has_token(value, "close");
    keep_alive = keep_alive || has_token(value, "keep-alive");
  }
  return close || (K_http_msg_version(msg) == 10 && !keep_alive);
}

using MsgPtr = k::HttpMsgPtr;

// One request being read: its state, its dictionary, and the error when it failed.
struct Request {
  comm_state_t* comm;
  K_hash_dict_t** dict;
  int fault = COMM_FAULT_NONE;
  std::string error;

  void fail(std::string text, int why = COMM_FAULT_CONTENT) {
    fault = why;
    error = std::move(text);
  }
};

// The body of a POST outside the REST prefix: an XML or a JSON document.
void parse_post_body(const K_http_msg_t* msg, Request* r) {
  size_t len = 0;
  const uint8_t* body = K_http_msg_body(msg, &len);
  if (!body || len == 0) return r->fail("No content returned", COMM_FAULT_HTTP_UNANSWERED);
  size_t skip = 0;
  while (skip < len && std::isspace(body[skip])) ++skip;
  if (skip == len)
    return r->fail("Could not parse request all white space", COMM_FAULT_HTTP_UNANSWERED);
  const char* text = reinterpret_cast<const char*>(body) + skip;
  size_t n = len - skip;
  const char first = text[0];
  char err[512] = "";
  if (first != '[' && first != '{') {
    if (K_xml_doc_t* doc = K_xml_parse(text, n, nullptr, 0)) {
      if (comm_parse_xml(doc, *r->dict, r->comm, err, sizeof err) != COMM_PARSE_COMPLETE)
        r->fail(err);
      K_xml_doc_destroy(doc);
      return;
    }
    if (first == '<') {
      r->comm->kind = COMM_TYPE_XML;
      return r->fail("Could not parse XML data");
    }
  }
  K_json_node_t* doc = K_json_parse(text, n, nullptr, 0, nullptr, nullptr);
  if (!doc) {
    r->comm->kind = COMM_TYPE_JSON;
    return r->fail(first == '[' || first == '{' ? "Could not parse JSON data"
                                                : "Could not parse request data");
  }
  if (comm_parse_json(doc, *r->dict, r->comm, err, sizeof err) != COMM_PARSE_COMPLETE) r->fail(err);
  K_json_node_destroy(doc);
}

void parse_http(const K_http_msg_t* msg, Request* r) {
  r->comm->http_close = wants_close(msg);
  const int method = K_http_msg_method(msg);
  if (method == K_HTTP_OPTIONS) {
    r->comm->kind = COMM_TYPE_REST;
    r->comm->http_code = 204;
    K_hash_dict_insert(*r->dict, h::key::kAction, "staticresponse");
    return;
  }
  if (rg_rest_request_is_rest(msg) == 0) {
    r->comm->kind = COMM_TYPE_REST;
    char err[512] = "";
    if (comm_parse_rest_into(msg, r->dict, r->comm, err, sizeof err) != COMM_PARSE_COMPLETE)
      r->fail(err);
    return;
  }
  if (method != K_HTTP_POST) return r->fail("Not a direct POST", COMM_FAULT_HTTP_UNANSWERED);
  parse_post_body(msg, r);
}

enum class Step { kRequest, kWait };

// The bytes a reader holds of one connection.
struct Bytes {
  K_buf_t* parser;
  K_http_reader_t*& http;
  size_t& http_bytes;
};

// Takes the next request out of the connection's bytes: kWait when they hold no whole one yet.
Step take_request(Bytes* e, Request* r) {
  if (!e->http) {
    // Empty lines before a request are dropped unanswered, as HTTP asks of a server (a client
    // may end a body with an extra line end).
    size_t blank = 0;
    const uint8_t* data = K_buf_data(e->parser);
    while (blank < K_buf_len(e->parser) && is_blank_line_byte(data[blank])) ++blank;
    K_buf_drop(e->parser, blank);
    if (K_buf_len(e->parser) < kMinRequestBytes) return Step::kWait;
    r->comm->kind = COMM_TYPE_STD;
    data = K_buf_data(e->parser);
    if (!begins_with_method(data, K_buf_len(e->parser))) {
      const bool stray = data[0] != K_STX_STX;
      char err[256] = "";
      int rc = comm_parse_std(e->parser, *r->dict, r->comm, err, sizeof err);
      if (rc == COMM_PARSE_INCOMPLETE) return Step::kWait;
      if (rc != COMM_PARSE_COMPLETE) r->fail(err, stray ? COMM_FAULT_STRAY : COMM_FAULT_FRAME);
      return Step::kRequest;
    }
    // The size limit of the connection bounds the body; the reader's own limit must not.
    K_http_limits_t limits{0, std::numeric_limits<size_t>::max()};
    e->http = K_http_reader_create(K_HTTP_REQUEST, &limits);
    e->http_bytes = 0;
    if (!e->http) {
      r->comm->kind = COMM_TYPE_UNKNOWN;
      r->comm->http_code = 400;
      K_buf_clear(e->parser);
      r->fail("HTTP Parse error: out of memory", COMM_FAULT_HTTP_FRAMING);
      return Step::kRequest;
    }
  }
  r->comm->kind = COMM_TYPE_UNKNOWN;
  size_t used = 0;
  char err[512] = "";
  int rc = K_http_reader_feed(e->http, K_buf_data(e->parser), K_buf_len(e->parser), &used, err,
                              sizeof err);
  K_buf_drop(e->parser, used);
  e->http_bytes += used;
  if (rc == K_HTTP_NEED_MORE) return Step::kWait;
  if (rc != K_HTTP_COMPLETE) r->comm->http_code = K_http_reader_error_status(e->http);
  MsgPtr msg(rc == K_HTTP_COMPLETE ? K_http_reader_take(e->http) : nullptr);
  K_http_reader_destroy(e->http);
  e->http = nullptr;
  e->http_bytes = 0;
  if (!msg) {
    if (r->comm->http_code == 0) r->comm->http_code = 400;
    r->fail(std::string("HTTP Parse error: ") + err, COMM_FAULT_HTTP_FRAMING);
    return Step::kRequest;
  }
  parse_http(msg.get(), r);
  return Step::kRequest;
}

}  // namespace

size_t comm_stray_bytes(const uint8_t* bytes, size_t n) {
  if (!bytes) return 0;
  for (size_t i = 0; i < n; ++i) {
    if (bytes[i] == K_STX_STX) return i;
    bool may_grow = false;
    if (method_at(bytes + i, n - i, &may_grow) > 0 || may_grow) return i;
  }
  return n;
}

bool comm_request_begins(const uint8_t* bytes, size_t n) {
  return bytes && n > 0 && (bytes[0] == K_STX_STX || begins_with_method(bytes, n));
}

int comm_read_request(K_buf_t* parser, K_http_reader_t** http, size_t* http_bytes,
                      K_hash_dict_t** request, comm_state_t* comm, int* fault, char* errbuf,
                      size_t errlen) {
  Bytes bytes{parser, *http, *http_bytes};
  Request r{comm, request, COMM_FAULT_NONE, {}};
  if (fault) *fault = COMM_FAULT_NONE;
  if (take_request(&bytes, &r) == Step::kWait) return COMM_PARSE_INCOMPLETE;
  if (r.fault == COMM_FAULT_NONE && K_hash_dict_count(*request) == 0) r.fail("");
  if (r.fault == COMM_FAULT_NONE) return COMM_PARSE_COMPLETE;
  if (fault) *fault = r.fault;
  k::copy_text(r.error, errbuf, errlen);
  return COMM_PARSE_ERROR;
}
