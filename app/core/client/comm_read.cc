// Reading client requests: the bytes of a connection read on its lane and cut into requests
// (core/encode/encode.h tells each apart and parses it), each handed to the dispatcher.

#include <cstdint>
#include <memory>
#include <string>

#include "core/client/comm_internal.h"
#include "core/client/peer.h"
#include "core/config/settings.h"
#include "core/encode/encode.h"
#include "core/log/logging.h"
#include "core/vocab/vocab.h"
#include "kbase/handles.hpp"

namespace h::comm {
namespace {

constexpr int64_t kDefaultReqMaxSize = 104857600;

// 0: no limit.
uint64_t req_max_size() {
  if (!h_settings_has_value(H_SETTINGS_HALVANI_REQ_MAX_SIZE)) return kDefaultReqMaxSize;
  int64_t n = h_settings_get_int(H_SETTINGS_HALVANI_REQ_MAX_SIZE, 0);
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// Malformed STX runs and frames on one connection: a client that sends more than a few is not
// speaking this protocol, and one refusal each would still give it a reply and log lines for
// every few bytes it sends. The count is the deny list's default failure limit, so a peer on
// the allow list (never banned) gets no more on a connection than another peer gets before its
// ban; the bytes they held are bounded too, so that one endless stray run ends as well.
constexpr int kMaxMalformed = 5;
constexpr uint64_t kMaxStrayBytes = 16384;

using DictPtr = k::DictPtr;
struct CommFree {
  void operator()(comm_state_t* c) const { comm_state_destroy(c); }
};
using CommPtr = std::unique_ptr<comm_state_t, CommFree>;

// One request being read: its state, its dictionary, and the error when it failed.
struct Request {
  CommPtr comm;
  DictPtr dict;
  int fault = COMM_FAULT_NONE;
  char error[1024];  // set on a fault
};

std::string kind_text(const comm_state_t* comm) {
  std::string s = comm_type_to_str(comm->kind);
  if (comm->text[0]) s += std::string(" - ") + comm->text;
  return s;
}

bool closes_connection(int fault) {
  return fault == COMM_FAULT_HTTP_FRAMING || fault == COMM_FAULT_HTTP_UNANSWERED;
}

void refuse(Connection* c, const Request& r) {
  comm_state_t* comm = r.comm.get();
  if (r.fault == COMM_FAULT_HTTP_FRAMING) {
    write_http_refusal(comm);
  } else if (comm->kind != COMM_TYPE_UNKNOWN) {
    comm_write_io_errcode(comm, H_ERRCODE_INVALID_USE, "%s", r.error);
  }
  h_logging_log(H_LOG_WARN, c->id, H_LOGID_CONN, "Failed to parse TRANSACTION (%s) request data",
                kind_text(comm).c_str());
  if (comm->kind != COMM_TYPE_REST || comm->http_code != 401) {
    h::peer::record_event(*c, COMM_PEER_EVENT_FAILURE, 0, true);
  }
}

// Nothing more is read from the connection; what it holds unread is dropped.
void shut_reading(Connection* c) {
  c->read_shut = true;
  c->stray = false;
  K_buf_clear(c->parser);
  K_http_reader_destroy(c->http);
  c->http = nullptr;
  c->http_bytes = 0;
  K_event_timer_stop(c->receive_timer);  // no request is unfinished any more
}

// Past the bounds of malformed input the connection closes: true then.
bool malformed_over_bounds(Connection* c) {
  if (c->malformed < kMaxMalformed && c->stray_bytes <= kMaxStrayBytes) return false;
  h_logging_log(H_LOG_WARN, c->id, H_LOGID_CONN, "(ABORT) %s Too many malformed requests",
                c->log_addr().c_str());
  shut_reading(c);
  c->disconnect();
  return true;
}

// Drops the bytes that go on a stray run already answered; false while the run may go on (the
// bytes left, if any, may still grow into a request).
bool skip_stray(Connection* c) {
  if (!c->stray) return true;
  const uint8_t* data = K_buf_data(c->parser);
  const size_t len = K_buf_len(c->parser);
  const size_t n = comm_stray_bytes(data, len);
  K_buf_drop(c->parser, n);
  c->stray_bytes += n;
  c->stray = !comm_request_begins(K_buf_data(c->parser), K_buf_len(c->parser));
  return !c->stray;
}

// Every request the connection holds, in order, until one is incomplete, the client is
// dropped, or a request ends the reading.
void read_requests(Connection* c) {
  K_io_t* io = c->io;
  while (!c->read_shut) {
    if (!skip_stray(c)) {
      malformed_over_bounds(c);
      return;
    }
    Request r;
    r.comm.reset(comm_state_create());
    r.dict.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
    if (!r.comm || !r.dict) return;
    r.comm->conn = c->shared_from_this();
    K_hash_dict_t* dict = r.dict.release();
    const size_t before = K_buf_len(c->parser);
    const int rc = comm_read_request(c->parser, &c->http, &c->http_bytes, &dict, r.comm.get(),
                                     &r.fault, r.error, sizeof r.error);
    r.dict.reset(dict);
    if (rc == COMM_PARSE_INCOMPLETE) return;
    const bool http = r.comm->kind != COMM_TYPE_STD;
    if (http) {
      // HTTP has nothing but order to pair a reply with its request.
      const bool close_after = r.comm->http_close || closes_connection(r.fault);
      r.comm->turn = std::make_shared<Turn>(c->shared_from_this(), ++c->http_turns, close_after);
      if (close_after) shut_reading(c);
    }
    if (r.fault != COMM_FAULT_NONE) {
      refuse(c, r);
      if (r.fault == COMM_FAULT_STRAY || r.fault == COMM_FAULT_FRAME) {
        ++c->malformed;
        c->stray_bytes += before - K_buf_len(c->parser);
        c->stray = r.fault == COMM_FAULT_STRAY;
        if (malformed_over_bounds(c)) return;
      }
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
    if (!dispatch(K_io_loop(io), r.dict.release(), r.comm.release())) {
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
  if (c->read_shut) {
    // The connection is closing: what still comes is read only to be dropped.
    K_buf_t* gone = K_buf_create(0);
    K_io_read(io, gone);
    K_buf_destroy(gone);
    return;
  }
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
