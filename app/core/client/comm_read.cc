// Reading client requests: the bytes of a connection read on its lane and cut into requests
// (core/encode/encode.h tells each apart and parses it), each handed to the dispatcher.

#include <cstdint>
#include <memory>
#include <string>

#include "core/client/comm_internal.h"
#include "core/client/peer.h"
#include "core/encode/encode.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/vocab.h"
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

using DictPtr = k::DictPtr;
struct CommFree {
  void operator()(comm_state_t* c) const { comm_state_destroy(c); }
};
using CommPtr = std::unique_ptr<comm_state_t, CommFree>;

// One request being read: its state, its dictionary, and the error when it failed.
struct Request {
  CommPtr comm;
  DictPtr dict;
  bool failed = false;
  char error[1024];  // set when failed
};

std::string kind_text(const comm_state_t* comm) {
  std::string s = comm_type_to_str(comm->kind);
  if (comm->text[0]) s += std::string(" - ") + comm->text;
  return s;
}

void refuse(Connection* c, const Request& r) {
  comm_state_t* comm = r.comm.get();
  if (comm->kind != COMM_TYPE_UNKNOWN) {
    comm_write_io_errcode(comm, H_ERRCODE_INVALID_USE, "%s", r.error);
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
    K_hash_dict_t* dict = r.dict.release();
    const int rc = comm_read_request(c->parser, &c->http, &c->http_bytes, &dict, r.comm.get(),
                                     r.error, sizeof r.error);
    r.dict.reset(dict);
    if (rc == COMM_PARSE_INCOMPLETE) return;
    r.failed = rc != COMM_PARSE_COMPLETE;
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
