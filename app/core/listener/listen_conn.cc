// Admitting client connections, their events, and their idle and request-receive timers.

#include <algorithm>
#include <cstdint>
#include <ctime>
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

ConnData::~ConnData() {
  K_event_timer_remove(idle_timer);
  K_event_timer_remove(req_receive_timer);
}

namespace {

constexpr int64_t kDefaultIdleTimeoutMs = 30000;
constexpr int64_t kDefaultReqReceiveTimeoutMs = 12000;
constexpr int64_t kDefaultMaxConns = 1000;

std::string errormsg(const K_io_t* io) {
  char buf[512] = "";
  K_io_errormsg(io, buf, sizeof buf);
  return buf;
}

std::string gen_addr(const K_io_t* io) {
  char buf[320] = "";
  return h_logging_gen_addr(io, buf, sizeof buf);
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

void start_timer(K_event_timer_t* t, int64_t ms) {
  if (t && ms > 0) K_event_timer_start(t, ms);
}

uint64_t id_of(void* arg) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(arg)); }

// Runs `fn(data)` under listen_mutex when the connection is still held.
template <class F>
void with_data(uint64_t id, F fn) {
  State& s = state();
  std::lock_guard lk(s.listen_mutex);
  auto it = s.io_data_map.find(id);
  if (it != s.io_data_map.end()) fn(*it->second);
}

void on_idle_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  with_data(id_of(arg), [](ConnData& d) {
    h_logging_log(H_LOG_CONN, d.id, H_LOGID_CONN, "(IDLE DISCONNECT) %s", gen_addr(d.io).c_str());
    K_event_timer_stop(d.idle_timer);
    K_event_timer_stop(d.req_receive_timer);
    K_io_disconnect(d.io);
  });
}

void on_req_receive_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  with_data(id_of(arg), [](ConnData& d) {
    h_logging_log(H_LOG_CONN, d.id, H_LOGID_CONN, "(REQUEST TIMEOUT DISCONNECT) %s",
                  gen_addr(d.io).c_str());
    K_event_timer_stop(d.idle_timer);
    K_event_timer_stop(d.req_receive_timer);
    h::peer::record_event(d.io, COMM_PEER_EVENT_FAILURE_CONNECTION, 0, false);
    K_io_disconnect(d.io);
  });
}

void remove_data(K_io_t* io) {
  comm_forget_idle_timer(io);
  std::unique_ptr<ConnData> data;
  State& s = state();
  std::lock_guard lk(s.listen_mutex);
  auto it = s.io_data_map.find(K_io_id(io));
  if (it == s.io_data_map.end()) return;
  data = std::move(it->second);
  s.io_data_map.erase(it);
}

// Admits one accepted connection or closes it.
void admit(K_event_loop_t* el, K_io_t* c) {
  if (h::peer::is_banned(c) || h::peer::record_event(c, COMM_PEER_EVENT_CONNECT, 0, false)) {
    K_io_destroy(c);
    return;
  }
  State& s = state();
  auto data = std::make_unique<ConnData>();
  data->io = c;
  data->id = K_io_id(c);
  data->accept_ts = static_cast<int64_t>(std::time(nullptr));
  data->accept_ms = K_event_loop_now_ms(el);
  data->idle_timeout_ms = timeout_ms(H_SETTINGS_HALVANI_IDLE_CONN_TIMEOUT, kDefaultIdleTimeoutMs);
  data->req_receive_timeout_ms =
      timeout_ms(H_SETTINGS_HALVANI_REQ_RECEIVE_TIMEOUT, kDefaultReqReceiveTimeoutMs);
  void* key = reinterpret_cast<void*>(static_cast<uintptr_t>(data->id));
  ConnData* raw = data.get();
  // The timers go on the connection's lane, which K_io_add_to_loop picks: the requests of the
  // connection start and stop them on every read. They are made under listen_mutex, which the
  // connection's events take before they touch them.
  std::unique_lock lk(s.listen_mutex);
  int64_t limit = max_conns();
  if (limit > 0 && static_cast<int64_t>(s.io_data_map.size()) >= limit) {
    h_logging_log(H_LOG_ERROR, raw->id, H_LOGID_CONN,
                  "(ABORT) %s Exceeds maximum allowed connections", comm_build_addr_str(c).c_str());
    lk.unlock();
    data.reset();
    K_io_destroy(c);
    return;
  }
  if (K_io_add_to_loop(c, el, comm_listen_connection_callback, raw) != K_IO_OK) {
    lk.unlock();
    K_io_destroy(c);
    return;
  }
  raw->idle_timer = K_io_timer_add(c, on_idle_timer, key);
  raw->req_receive_timer = K_io_timer_add(c, on_req_receive_timer, key);
  s.io_data_map.emplace(raw->id, std::move(data));
  if (!raw->idle_timer || !raw->req_receive_timer) {
    // On its loop already: the connection ends through its own close event.
    K_io_disconnect(c);
    return;
  }
  K_event_timer_set_firecount(raw->idle_timer, 1);
  K_event_timer_set_firecount(raw->req_receive_timer, 1);
  start_timer(raw->idle_timer, raw->idle_timeout_ms);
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

void on_connected(K_io_t* io) {
  if (K_io_proxy_relayed(io) && h::peer::is_banned(io)) {
    remove_data(io);
    comm_disconnected(io);
    K_io_destroy(io);
    return;
  }
  h_logging_log(H_LOG_CONN, K_io_id(io), H_LOGID_CONN,
                "[EL 0x%llX] (OPEN) %s (%llums) - (%s: %s - session%sreused)%s",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(K_io_loop(io))),
                comm_build_addr_str(io).c_str(),
                static_cast<unsigned long long>(std::max<int64_t>(K_io_tls_handshake_ms(io), 0)),
                K_io_tls_protocol(io), K_io_tls_cipher(io),
                K_io_tls_session_reused(io) ? " " : " not ", "");
}

void on_closed(K_io_t* io, ConnData* data, int event) {
  const char* how = event == K_EVENT_ERROR ? "UNCLEAN" : "CLEAN";
  std::string text = errormsg(io);
  std::string addr = comm_build_addr_str(io);
  const int layers = K_io_num_layers(io);
  if (K_io_state(io) > K_IO_STATE_CONNECTED || layers < 2) {
    int64_t secs = (K_event_loop_now_ms(K_io_loop(io)) - data->accept_ms) / 1000;
    h_logging_log(H_LOG_CONN, data->id, H_LOGID_CONN, "(CLOSE) %s %s (%llds) - %s", addr.c_str(),
                  how, static_cast<long long>(secs), text.c_str());
  } else {
    for (int i = 1; i < layers; ++i) {
      if (K_io_layer_state(io, i) != K_IO_STATE_ERROR) continue;
      std::string peer = peer_addr(io);
      if (!h::peer::is_health_checker(peer.c_str())) {
        h_logging_log(H_LOG_ERROR, data->id, H_LOGID_CONN, "(ABORT) %s %s", addr.c_str(),
                      text.c_str());
        h::peer::add_conn_fail(peer.c_str(), static_cast<uint32_t>(K_io_local_port(io)),
                               text.c_str());
      }
      h::peer::record_event(io, COMM_PEER_EVENT_FAILURE_CONNECTION, 0, false);
      break;
    }
  }
  remove_data(io);
  comm_disconnected(io);
  K_io_destroy(io);
}

}  // namespace
}  // namespace h::listen

using h::listen::ConnData;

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

void comm_listen_connection_callback(K_event_loop_t*, int event, K_io_t* io, void* conn_data) {
  auto* data = static_cast<ConnData*>(conn_data);
  switch (event) {
    case K_EVENT_CONNECTED:
      h::listen::on_connected(io);
      break;
    case K_EVENT_READ:
      // The request receive timer is comm_read's: it starts it when a request stays unfinished.
      // The data is freed only on this lane (or once the loop has ended), and timer calls are
      // thread-safe: no lock is needed.
      K_event_timer_stop(data->idle_timer);
      comm_read_cached(io, &data->entry);
      break;
    case K_EVENT_WRITE_READY:
      comm_write(io);
      break;
    default:
      h::listen::on_closed(io, data, event);
      break;
  }
}

void comm_start_idle_timer(K_io_t* io) {
  if (!io) return;
  h::listen::with_data(
      K_io_id(io), [](ConnData& d) { h::listen::start_timer(d.idle_timer, d.idle_timeout_ms); });
}

void comm_stop_idle_timer(K_io_t* io) {
  if (!io) return;
  h::listen::with_data(K_io_id(io), [](ConnData& d) { K_event_timer_stop(d.idle_timer); });
}

K_event_timer_t* comm_listen_idle_timer(K_io_t* io, int64_t* ms) {
  K_event_timer_t* t = nullptr;
  *ms = 0;
  if (!io) return t;
  h::listen::with_data(K_io_id(io), [&](ConnData& d) {
    t = d.idle_timer;
    *ms = d.idle_timeout_ms;
  });
  return t;
}

void comm_start_req_receive_timer(K_io_t* io) {
  if (!io) return;
  h::listen::with_data(K_io_id(io), [](ConnData& d) {
    h::listen::start_timer(d.req_receive_timer, d.req_receive_timeout_ms);
  });
}

void comm_stop_req_receive_timer(K_io_t* io) {
  if (!io) return;
  h::listen::with_data(K_io_id(io), [](ConnData& d) { K_event_timer_stop(d.req_receive_timer); });
}

std::string comm_build_addr_str(const K_io_t* io) {
  if (!io) return "";
  char addr[128] = "";
  auto bracket = [](const char* a, int family) {
    if (family != K_IO_NET_IPV6) return std::string(a);
    std::string out(1, '[');
    out += a;
    out += ']';
    return out;
  };
  if (K_io_proxy_relayed(io)) {
    K_io_proxy_peer_addr(io, addr, sizeof addr);
    std::string out =
        bracket(addr, K_io_proxy_peer_family(io)) + ":" + std::to_string(K_io_proxy_peer_port(io));
    K_io_peer_addr(io, addr, sizeof addr);
    return out + " PROXIED through " + bracket(addr, K_io_peer_family(io));
  }
  K_io_peer_addr(io, addr, sizeof addr);
  return bracket(addr, K_io_peer_family(io)) + ":" + std::to_string(K_io_peer_port(io));
}
