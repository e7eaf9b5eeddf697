// The reader's side of the encodings: the next request told apart in a connection's bytes (an
// STX frame, or an HTTP request whose body is XML or JSON, a REST request or a CORS pre-flight)
// and parsed in its own encoding.

#include <strings.h>

#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/encode/encode.h"
#include "core/rest/rest.h"
#include "core/vocab_keys.h"
#include "kbase/handles.hpp"
#include "kbase/http.h"
#include "kbase/json.h"
#include "kbase/status.h"
#include "kbase/xml.h"

namespace {

constexpr size_t kMinRequestBytes = 7;  // the shortest request that can be told apart

constexpr const char* kHttpMethods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                        "DELETE",  "TRACE", "CONNECT", "PATCH"};

bool begins_with_method(const uint8_t* p, size_t n) {
  for (const char* m : kHttpMethods) {
    size_t len = std::strlen(m);
    if (n >= len && strncasecmp(reinterpret_cast<const char*>(p), m, len) == 0) return true;
  }
  return false;
}

using MsgPtr = k::HttpMsgPtr;

// One request being read: its state, its dictionary, and the error when it failed.
struct Request {
  comm_state_t* comm;
  K_hash_dict_t** dict;
  bool failed = false;
  std::string error;

  void fail(std::string text) {
    failed = true;
    error = std::move(text);
  }
};

// The body of a POST outside the REST prefix: an XML or a JSON document.
void parse_post_body(const K_http_msg_t* msg, Request* r) {
  size_t len = 0;
  const uint8_t* body = K_http_msg_body(msg, &len);
  if (!body || len == 0) return r->fail("No content returned");
  size_t skip = 0;
  while (skip < len && std::isspace(body[skip])) ++skip;
  if (skip == len) return r->fail("Could not parse request all white space");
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
  if (comm_parse_json(doc, *r->dict, r->comm, err, sizeof err) != COMM_PARSE_COMPLETE)
    r->fail(err);
  K_json_node_destroy(doc);
}

void parse_http(const K_http_msg_t* msg, Request* r) {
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
  if (method != K_HTTP_POST) return r->fail("Not a direct POST");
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
    if (K_buf_len(e->parser) < kMinRequestBytes) return Step::kWait;
    r->comm->kind = COMM_TYPE_STD;
    if (!begins_with_method(K_buf_data(e->parser), K_buf_len(e->parser))) {
      char err[256] = "";
      int rc = comm_parse_std(e->parser, *r->dict, r->comm, err, sizeof err);
      if (rc == COMM_PARSE_INCOMPLETE) return Step::kWait;
      if (rc != COMM_PARSE_COMPLETE) r->fail(err);
      return Step::kRequest;
    }
    // The size limit of the connection bounds the body; the reader's own limit must not.
    K_http_limits_t limits{0, std::numeric_limits<size_t>::max()};
    e->http = K_http_reader_create(K_HTTP_REQUEST, &limits);
    e->http_bytes = 0;
    if (!e->http) {
      r->comm->kind = COMM_TYPE_UNKNOWN;
      K_buf_clear(e->parser);
      r->fail("HTTP Parse error: out of memory");
      return Step::kRequest;
    }
  }
  r->comm->kind = COMM_TYPE_UNKNOWN;
  size_t used = 0;
  char err[512] = "";
  int rc = K_http_reader_feed(e->http, K_buf_data(e->parser), K_buf_len(e->parser), &used, err,
                              sizeof err);
  if (rc == K_HTTP_ERROR && used == 0 && e->http_bytes == 0) used = 1;  // always move on
  K_buf_drop(e->parser, used);
  e->http_bytes += used;
  if (rc == K_HTTP_NEED_MORE) return Step::kWait;
  MsgPtr msg(rc == K_HTTP_COMPLETE ? K_http_reader_take(e->http) : nullptr);
  K_http_reader_destroy(e->http);
  e->http = nullptr;
  e->http_bytes = 0;
  if (!msg) {
    r->fail(std::string("HTTP Parse error: ") + err);
    return Step::kRequest;
  }
  parse_http(msg.get(), r);
  return Step::kRequest;
}

}  // namespace

int comm_read_request(K_buf_t* parser, K_http_reader_t** http, size_t* http_bytes,
                      K_hash_dict_t** request, comm_state_t* comm, char* errbuf, size_t errlen) {
  Bytes bytes{parser, *http, *http_bytes};
  Request r{comm, request, false, {}};
  if (take_request(&bytes, &r) == Step::kWait) return COMM_PARSE_INCOMPLETE;
  if (!r.failed && K_hash_dict_count(*request) == 0) r.fail("");
  if (!r.failed) return COMM_PARSE_COMPLETE;
  k::copy_text(r.error, errbuf, errlen);
  return COMM_PARSE_ERROR;
}
