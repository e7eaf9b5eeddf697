// Admitting client connections, their events, and their idle and request-receive timers.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "core/client/comm.h"
#include "core/client/peer.h"
#include "core/listener/listen_state.h"
#include "core/listener/listener.h"
#include "core/logging.h"
#include "core/settings.h"
#include "kbase/tls.h"

namespace h::listen {
namespace {

using h::comm::Connection;

constexpr int64_t kDefaultIdleTimeoutMs = 30000;
constexpr int64_t kDefaultReqReceiveTimeoutMs = 12000;
constexpr int64_t kDefaultMaxConns = 1000;

std::string errormsg(const K_io_t* io) {
  char buf[512] = "";
  K_io_errormsg(io, buf, sizeof buf);
  return buf;
}

std::string peer_addr(const K_io_t* io) {
  char buf[128] = "";
  K_io_peer_addr(io, buf, sizeof buf);
  return buf;
}

// A timeout setting in seconds as milliseconds; 0 (never) for 0 or less.
int64_t timeout_ms(h_settings_key_t id, int64_t dflt_ms) {
  if (!h_settings_has_value(id)) return dflt_ms;
  int64_t s = h_settings_get_int(id, 0);
  if (s <= 0) return 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000;
  return s > kMax ? kMax * 1000 : s * 1000;
}

// 0: no limit.
int64_t max_conns() {
  if (!h_settings_has_value(H_SETTINGS_HALVANI_MAX_CONNS)) return kDefaultMaxConns;
  int64_t n = h_settings_get_int(H_SETTINGS_HALVANI_MAX_CONNS, 0);
  return n > 0 ? n : 0;
}

// The timers run on the connection's lane, where the listener also removes them (at the close
// event, before it lets go of the record): their argument is the record.
void on_idle_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  c->read_peer();
  h_logging_log(H_LOG_CONN, c->id, H_LOGID_CONN, "(IDLE DISCONNECT) %s", c->log_addr().c_str());
  K_event_timer_stop(c->idle_timer);
  K_event_timer_stop(c->receive_timer);
  K_io_disconnect(c->io);
}

void on_req_receive_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* c = static_cast<Connection*>(arg);
  c->read_peer();
  h_logging_log(H_LOG_CONN, c->id, H_LOGID_CONN, "(REQUEST TIMEOUT DISCONNECT) %s",
                c->log_addr().c_str());
  K_event_timer_stop(c->idle_timer);
  K_event_timer_stop(c->receive_timer);
  h::peer::record_event(*c, COMM_PEER_EVENT_FAILURE_CONNECTION, 0, false);
  K_io_disconnect(c->io);
}

// The end of a connection the listener holds: its client goes, its timers and its io go, and
// the listener lets go of its record.
void close_connection(Connection* c) {
  comm_disconnected(c);
  c->remove_timers();
  K_io_t* io = c->io;
  std::shared_ptr<Connection> held;
  {
    State& s = state();
    std::lock_guard lk(s.listen_mutex);
    auto it = s.conns.find(c->id);
    if (it != s.conns.end()) {
      held = std::move(it->second);
      s.conns.erase(it);
    }
  }
  K_io_destroy(io);
}

// Admits one accepted connection or closes it.
void admit(K_event_loop_t* el, K_io_t* io) {
  State& s = state();
  // Without a PROXY layer the peer's texts are final now.
  std::shared_ptr<Connection> conn = Connection::create(
      io, K_event_loop_now_ms(el), s.proxy_ports.count(K_io_local_port(io)) == 0);
  Connection* c = conn.get();
  if (h::peer::is_banned(*c) || h::peer::record_event(*c, COMM_PEER_EVENT_CONNECT, 0, false)) {
    K_io_destroy(io);
    return;
  }
  c->idle_ms = timeout_ms(H_SETTINGS_HALVANI_IDLE_CONN_TIMEOUT, kDefaultIdleTimeoutMs);
  c->receive_ms = timeout_ms(H_SETTINGS_HALVANI_REQ_RECEIVE_TIMEOUT, kDefaultReqReceiveTimeoutMs);
  // A peer that never completes the handshake is held no longer than one that never finishes a
  // request: it fails as a TLS handshake does (the ABORT line and a connection failure).
  if (c->receive_ms > 0) (void)K_io_tls_handshake_timeout(io, c->receive_ms);
  // The timers go on the connection's lane, which K_io_add_to_loop picks: the requests of the
  // connection start and stop them on every read. They are made under listen_mutex, before the
  // connection's events can touch them.
  std::unique_lock lk(s.listen_mutex);
  int64_t limit = max_conns();
  if (limit > 0 && static_cast<int64_t>(s.conns.size()) >= limit) {
    lk.unlock();
    h_logging_log(H_LOG_ERROR, c->id, H_LOGID_CONN,
                  "(ABORT) %s Exceeds maximum allowed connections", c->addr_str().c_str());
    K_io_destroy(io);
    return;
  }
  if (K_io_add_to_loop(io, el, comm_listen_connection_callback, c) != K_IO_OK) {
    lk.unlock();
    K_io_destroy(io);
    return;
  }
  c->idle_timer = K_io_timer_add(io, on_idle_timer, c);
  c->receive_timer = K_io_timer_add(io, on_req_receive_timer, c);
  s.conns.emplace(c->id, std::move(conn));
  if (!c->idle_timer || !c->receive_timer) {
    // On its loop already: the connection ends through its own close event.
    K_io_disconnect(io);
    return;
  }
  K_event_timer_set_firecount(c->idle_timer, 1);
  K_event_timer_set_firecount(c->receive_timer, 1);
  c->start_idle();
}

void accept_all(K_event_loop_t* el, K_io_t* listener) {
  while (true) {
    K_io_t* c = nullptr;
    int rc = K_io_accept(listener, &c);
    if (rc == K_IO_OK) {
      admit(el, c);
      continue;
    }
    if (rc == K_IO_WOULDBLOCK) return;
    std::string text = errormsg(listener);
    h_logging_log(H_LOG_ERROR, K_io_id(listener), H_LOGID_CONN,
                  "(ABORT) Client connection FAILURE: %s", text.c_str());
    h::peer::add_conn_fail(peer_addr(listener).c_str(),
                           static_cast<uint32_t>(K_io_local_port(listener)), text.c_str());
    return;
  }
}

void on_connected(Connection* c) {
  K_io_t* io = c->io;
  // Any PROXY header has been read: the peer's texts are final from here on.
  c->settle();
  if (K_io_proxy_relayed(io) && h::peer::is_banned(*c)) {
    close_connection(c);
    return;
  }
  h_logging_log(H_LOG_CONN, c->id, H_LOGID_CONN,
                "[EL 0x%llX] (OPEN) %s (%llums) - (%s: %s - session%sreused)%s",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(K_io_loop(io))),
                c->addr_str().c_str(),
                static_cast<unsigned long long>(std::max<int64_t>(K_io_tls_handshake_ms(io), 0)),
                K_io_tls_protocol(io), K_io_tls_cipher(io),
                K_io_tls_session_reused(io) ? " " : " not ", "");
}

void on_closed(Connection* c, int event) {
  K_io_t* io = c->io;
  c->read_peer();
  const char* how = event == K_EVENT_ERROR ? "UNCLEAN" : "CLEAN";
  std::string text = errormsg(io);
  const std::string& addr = c->addr_str();
  const int layers = K_io_num_layers(io);
  if (K_io_state(io) > K_IO_STATE_CONNECTED || layers < 2) {
    int64_t secs = (K_event_loop_now_ms(K_io_loop(io)) - c->accept_ms) / 1000;
    h_logging_log(H_LOG_CONN, c->id, H_LOGID_CONN, "(CLOSE) %s %s (%llds) - %s", addr.c_str(),
                  how, static_cast<long long>(secs), text.c_str());
  } else {
    for (int i = 1; i < layers; ++i) {
      if (K_io_layer_state(io, i) != K_IO_STATE_ERROR) continue;
      std::string peer = peer_addr(io);
      if (!h::peer::is_health_checker(peer.c_str())) {
        h_logging_log(H_LOG_ERROR, c->id, H_LOGID_CONN, "(ABORT) %s %s", addr.c_str(),
                      text.c_str());
        h::peer::add_conn_fail(peer.c_str(), static_cast<uint32_t>(K_io_local_port(io)),
                               text.c_str());
      }
      h::peer::record_event(*c, COMM_PEER_EVENT_FAILURE_CONNECTION, 0, false);
      break;
    }
  }
  close_connection(c);
}

}  // namespace
}  // namespace h::listen

void comm_listen_callback(K_event_loop_t* el, int event, K_io_t* io, void*) {
  if (event == K_EVENT_ACCEPTED) {
    h::listen::accept_all(el, io);
    return;
  }
  h::listen::State& s = h::listen::state();
  {
    std::lock_guard lk(s.listen_mutex);
    std::erase(s.listeners, io);
  }
  K_io_destroy(io);
}

void comm_listen_connection_callback(K_event_loop_t*, int event, K_io_t*, void* conn) {
  auto* c = static_cast<h::comm::Connection*>(conn);
  switch (event) {
    case K_EVENT_CONNECTED:
      h::listen::on_connected(c);
      break;
    case K_EVENT_READ:
      // The request receive timer is comm_read's: it starts it when a request stays unfinished.
      K_event_timer_stop(c->idle_timer);
      comm_read(c);
      break;
    case K_EVENT_WRITE_READY:
      comm_write(c);
      break;
    default:
      h::listen::on_closed(c, event);
      break;
  }
}
