// Reading client requests: the byte stream cut into requests, each recognised, parsed and handed
// to the dispatcher.

#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/client/comm_internal.h"
#include "core/client/peer.h"
#include "core/encode/encode.h"
#include "core/logging.h"
#include "core/rest/rest.h"
#include "core/settings.h"
#include "core/vocab.h"
#include "kbase/json.h"
#include "kbase/xml.h"

namespace h::comm {
namespace {

constexpr int64_t kDefaultReqMaxSize = 104857600;
constexpr size_t kMinRequestBytes = 7;  // the shortest request that can be told apart

constexpr const char* kHttpMethods[] = {"OPTIONS", "GET",   "HEAD",    "POST", "PUT",
                                        "DELETE",  "TRACE", "CONNECT", "PATCH"};

// 0: no limit.
uint64_t req_max_size() {
  if (!h_settings_has_value(H_SETTINGS_HALVANI_REQ_MAX_SIZE)) return kDefaultReqMaxSize;
  int64_t n = h_settings_get_int(H_SETTINGS_HALVANI_REQ_MAX_SIZE, 0);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

bool begins_with_method(const uint8_t* p, size_t n) {
  for (const char* m : kHttpMethods) {
    size_t len = std::strlen(m);
    if (n >= len && strncasecmp(reinterpret_cast<const char*>(p), m, len) == 0) return true;
  }
  return false;
}

struct DictFree {
  void operator()(K_hash_dict_t* d) const { K_hash_dict_destroy(d); }
};
using DictPtr = std::unique_ptr<K_hash_dict_t, DictFree>;
struct CommFree {
  void operator()(comm_state_t* c) const { comm_state_destroy(c); }
};
using CommPtr = std::unique_ptr<comm_state_t, CommFree>;
struct MsgFree {
  void operator()(K_http_msg_t* m) const { K_http_msg_destroy(m); }
};
using MsgPtr = std::unique_ptr<K_http_msg_t, MsgFree>;

// One request being read: its state, its dictionary, and the error when it failed.
struct Request {
  CommPtr comm;
  DictPtr dict;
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
      if (comm_parse_xml(doc, r->dict.get(), r->comm.get(), err, sizeof err) != COMM_PARSE_COMPLETE)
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
  if (comm_parse_json(doc, r->dict.get(), r->comm.get(), err, sizeof err) != COMM_PARSE_COMPLETE)
    r->fail(err);
  K_json_node_destroy(doc);
}

void parse_http(const K_http_msg_t* msg, Request* r) {
  const int method = K_http_msg_method(msg);
  if (method == K_HTTP_OPTIONS) {
    r->comm->kind = COMM_TYPE_REST;
    r->comm->http_code = 204;
    K_hash_dict_insert(r->dict.get(), h::key::kAction, "staticresponse");
    return;
  }
  if (rg_rest_request_is_rest(msg) == 0) {
    r->comm->kind = COMM_TYPE_REST;
    char err[512] = "";
    K_hash_dict_t* dict = r->dict.release();
    const int rc = comm_parse_rest_into(msg, &dict, r->comm.get(), err, sizeof err);
    r->dict.reset(dict);
    if (rc != COMM_PARSE_COMPLETE) r->fail(err);
    return;
  }
  if (method != K_HTTP_POST) return r->fail("Not a direct POST");
  parse_post_body(msg, r);
}

enum class Step { kRequest, kWait };

// Takes the next request out of the entry's bytes: kWait when they hold no whole one yet.
Step take_request(Connection* e, Request* r) {
  if (!e->http) {
    if (K_buf_len(e->parser) < kMinRequestBytes) return Step::kWait;
    r->comm->kind = COMM_TYPE_STD;
    if (!begins_with_method(K_buf_data(e->parser), K_buf_len(e->parser))) {
      char err[256] = "";
      int rc = comm_parse_std(e->parser, r->dict.get(), r->comm.get(), err, sizeof err);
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

std::string kind_text(const comm_state_t* comm) {
  std::string s = comm_type_to_str(comm->kind);
  if (comm->text[0]) s += std::string(" - ") + comm->text;
  return s;
}

void refuse(Connection* c, const Request& r) {
  comm_state_t* comm = r.comm.get();
  if (comm->kind != COMM_TYPE_UNKNOWN) {
    comm_write_io_errcode(comm, H_ERRCODE_INVALID_USE, "%s", r.error.c_str());
  }
  h_logging_log(H_LOG_WARN, c->id, H_LOGID_CONN,
                "Failed to parse TRANSACTION (%s) request data", kind_text(comm).c_str());
  if (comm->kind != COMM_TYPE_REST || comm->http_code != 401) {
    h::peer::record_event(*c, COMM_PEER_EVENT_FAILURE, 0, true);
  }
}

// Every request the connection holds, in order, until one is incomplete or the client is
// dropped.
void read_requests(Connection* c) {
  K_io_t* io = c->io;
  while (true) {
    Request r;
    r.comm.reset(comm_state_create());
    r.dict.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
    if (!r.comm || !r.dict) return;
    r.comm->conn = c->shared_from_this();
    if (take_request(c, &r) == Step::kWait) return;
    if (!r.failed && K_hash_dict_count(r.dict.get()) == 0) r.fail("");
    if (r.failed) {
      refuse(c, r);
      continue;  // bytes after a malformed request are read now, not on the next event
    }
    const char* action_word = K_hash_dict_get(r.dict.get(), h::key::kAction);
    const h_action_t action = h_action_from_str(action_word);
    const bool is_request =
        action != H_ACTION_STATUS && action != H_ACTION_PING && action != H_ACTION_STATICRESPONSE;
    if (is_request) {
      h_logging_log(H_LOG_INFO, c->id, H_LOGID_CONN, "[CONNID 0x%llX] TRANSACTION (%s) parsed",
                    static_cast<unsigned long long>(c->id), kind_text(r.comm.get()).c_str());
      h_logging_log_kvs(H_LOG_TRAN_DETAIL, c->id, H_LOGID_CONN, r.dict.get(),
                        H_LOGGING_KVS_REQUEST);
    }
    if (action != H_ACTION_STATICRESPONSE && h::peer::record_request(*c, action, is_request)) {
      return;  // banned: the deny list has disconnected the client
    }
    void* arg = nullptr;
    comm_dispatch_fn dispatch = dispatcher(&arg);
    if (!dispatch) continue;
    if (!dispatch(K_io_loop(io), r.dict.release(), r.comm.release(), arg)) {
      K_io_disconnect(io);
      return;
    }
  }
}

}  // namespace
}  // namespace h::comm

using h::comm::Connection;

void comm_read(Connection* c) {
  // Only this lane touches the connection's read side. The request receive timer runs while a
  // request is unfinished between reads: from the read that leaves one unfinished to the read
  // that completes it.
  K_io_t* io = c->io;
  const bool unfinished_before = (c->parser && K_buf_len(c->parser) > 0) || c->http;
  if (!c->parser) c->parser = K_buf_create(0);
  K_io_read(io, c->parser);
  const uint64_t limit = h::comm::req_max_size();
  if (limit && K_buf_len(c->parser) + c->http_bytes > limit) {
    h_logging_log(H_LOG_WARN, c->id, H_LOGID_CONN, "Request data exceeds allowed size");
    h::peer::record_event(*c, COMM_PEER_EVENT_FAILURE, 0, false);
    K_io_disconnect(io);
    return;
  }
  // A transaction linked during this read: from then on the unlinking of the last one starts
  // the idle timer.
  const uint64_t links_before = c->links.load(std::memory_order_relaxed);
  h::comm::read_requests(c);
  if (K_buf_len(c->parser) > 0 || c->http) {
    if (!unfinished_before) c->start_receive();
    return;
  }
  K_buf_destroy(c->parser);
  c->parser = nullptr;
  // Everything read has been parsed, refused requests included: the receive timer bounds only
  // a request still unfinished. The idle timer stopped at this read; it runs again while no
  // transaction holds the connection, so a client whose requests all failed still idles out.
  // After a link, the unlinking of the last transaction starts it.
  if (unfinished_before) K_event_timer_stop(c->receive_timer);
  if (c->links.load(std::memory_order_relaxed) != links_before) return;
  std::lock_guard tl(c->links_mu);
  if (!c->gone && c->trans.empty()) c->start_idle();
}
