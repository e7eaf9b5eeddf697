// Setting up and tearing down the client listeners.

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/client/comm.h"
#include "core/config/settings.h"
#include "core/listener/listen_state.h"
#include "core/listener/listen_tls.h"
#include "core/listener/listener.h"
#include "core/log/logging.h"
#include "kbase/status.h"

// Opens the client listeners from the start-up ports and the settings, puts them on the event
// loop, and later takes down listeners, connections and TLS context. comm_set_startup has to run
// before comm_init, because init() takes its ports and directory from there. init() reads the
// PROXY ports and builds the TLS context first, since open_listener needs both. When it fails,
// comm_listen_init runs the whole deinit, so init() may leave the state partly filled. The
// listener and connection containers in the shared State are guarded by listen_mutex.
uint32_t h_is_localonly = 1;

namespace h::listen {

State& state() {
  static State s;
  return s;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Items of halvani.proxy_protocol_port that are ports; others are ignored.
std::set<int> read_proxy_ports() {
  std::set<int> ports;
  const char* v = h_settings_get_value(H_SETTINGS_HALVANI_PROXY_PROTOCOL_PORT);
  std::string_view rest = v ? v : "";
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item(trim(rest.substr(0, comma)));
    // strtoll signals overflow through errno and does not reset it on success, so an old value
    // would reject a good item.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(item.c_str(), &end, 10);
    // From " 8443, x,70000" only 8443 is kept: "x" converts to 0 and 70000 is out of range.
    if (!item.empty() && errno == 0 && n >= 1 && n <= 65535) ports.insert(static_cast<int>(n));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ports;
}

void destroy_listeners(State& s) {
  std::vector<K_io_t*> listeners;
  {
    std::lock_guard lk(s.listen_mutex);
    // Swapped out so that the destroying runs without listen_mutex, which comm_listen_callback
    // takes as well.
    listeners.swap(s.listeners);
  }
  for (K_io_t* l : listeners) K_io_destroy(l);
}

// A listener on `addr` and `port` with the PROXY and TLS layers; NULL when it does not bind.
// False (with the reason) only when a layer cannot be added.
bool open_listener(State& s, const char* addr, int port, int family, K_io_t** out,
                   std::string* error) {
  *out = nullptr;
  char err[512] = "";
  K_io_t* l = K_io_tcp_listen(addr, port, family, err, sizeof err);
  // Not an error yet: a host lacking one address family can still listen on the other, and init()
  // judges once both were tried.
  if (!l) return true;
  bool ok = true;
  // The PROXY layer goes on before TLS because its header arrives in plain form ahead of the
  // handshake.
  if (s.proxy_ports.count(port) && K_io_proxy_add(l, 0, 0, err, sizeof err) != K_IO_OK) ok = false;
  if (ok && K_io_tls_server_add(l, s.sctx, err, sizeof err) != K_TLS_OK) ok = false;
  if (!ok) {
    *error = "Failed to initialize TLS for port " + std::to_string(port) + ": " + err;
    K_io_destroy(l);
    return false;
  }
  *out = l;
  return true;
}

bool init(K_event_loop_t* el, std::string* error) {
  State& s = state();
  s.el = el;
  s.proxy_ports = read_proxy_ports();
  s.sctx = make_server_ctx(s.ini_directory, error);
  if (!s.sctx) return false;

  h_is_localonly = 1;
  if (h_settings_has_value(H_SETTINGS_HALVANI_LOCALONLY)) {
    h_is_localonly = h_settings_get_bool(H_SETTINGS_HALVANI_LOCALONLY, true) ? 1 : 0;
  }
  const char* secret = h_settings_get_value(H_SETTINGS_HALVANI_SHAREDSECRET);
  // Public listening requires a shared secret; without one, start-up goes on with the loopback
  // addresses instead of failing.
  if (!h_is_localonly && (!secret || !*secret)) {
    h_logging_log(H_LOG_WARN, 0, H_LOGID_SYS,
                  "Listen publicly enabled but shared secret not set: Reverting to local only");
    h_is_localonly = 1;
  }

  // These belong to this function until they are on the loop, so an early return has to destroy
  // them.
  std::vector<K_io_t*> opened;
  auto drop_opened = [&opened] {
    for (K_io_t* l : opened) K_io_destroy(l);
  };
  for (uint64_t p : s.ports) {
    // Checked at 64 bits, before the narrowing to int: 4294967297 would otherwise typically become
    // port 1.
    if (p < 1 || p > 65535) {
      *error = "Halvani port (" + std::to_string(p) + ") is invalid";
      drop_opened();
      return false;
    }
    int port = static_cast<int>(p);
    K_io_t* v6 = nullptr;
    K_io_t* v4 = nullptr;
    if (!open_listener(s, h_is_localonly ? "::1" : nullptr, port, K_IO_NET_IPV6, &v6, error) ||
        !open_listener(s, h_is_localonly ? "127.0.0.1" : nullptr, port, K_IO_NET_IPV4, &v4,
                       error)) {
      // When the IPv4 call fails, the IPv6 listener is not in `opened` yet and drop_opened would
      // miss it.
      K_io_destroy(v6);
      drop_opened();
      return false;
    }
    if (!v6 && !v4) {
      *error = "Failed to bind to network on port " + std::to_string(port);
      drop_opened();
      return false;
    }
    if (v6) opened.push_back(v6);
    if (v4) opened.push_back(v4);
  }
  // Reached when start-up gave no ports at all.
  if (opened.empty()) {
    *error = "Failed to bind to network";
    return false;
  }
  // From here on a listener that is on the loop belongs to it; those not yet added are ours.
  for (size_t i = 0; i < opened.size(); ++i) {
    int port = K_io_local_port(opened[i]);
    if (K_io_add_to_loop(opened[i], el, comm_listen_callback, nullptr) != K_IO_OK) {
      *error = "Failed to add start listening on network: port " + std::to_string(port);
      // If the third of four fails (i = 2), entries 2 and 3 are destroyed here, while 0 and 1 go
      // to s.listeners, where comm_listen_deinit finds them.
      for (size_t j = i; j < opened.size(); ++j) K_io_destroy(opened[j]);
      opened.resize(i);
      std::lock_guard lk(s.listen_mutex);
      s.listeners = opened;
      return false;
    }
  }
  std::lock_guard lk(s.listen_mutex);
  s.listeners = opened;
  s.conns.clear();
  return true;
}

}  // namespace
}  // namespace h::listen

void comm_set_startup(const comm_startup_t* startup) {
  if (!startup) return;
  comm_client_set_start_ts(startup->start_ts);
  comm_listen_set_startup(startup->ports, startup->port_count, startup->ini_directory);
}

bool comm_init(K_event_loop_t* el, char* errbuf, size_t errlen) {
  if (!comm_client_init(el, errbuf, errlen)) return false;
  if (!comm_listen_init(el, errbuf, errlen)) {
    // Undoes the client half, so a failed comm_init leaves nothing for the caller to tear down.
    comm_client_deinit();
    return false;
  }
  return true;
}

void comm_deinit() {
  comm_listen_deinit();
  comm_client_deinit();
}

void comm_listen_set_startup(const uint64_t* ports, size_t count, const char* ini_directory) {
  h::listen::State& s = h::listen::state();
  // A null `ports` counts as an empty list whatever `count` says.
  s.ports.assign(ports, ports + (ports ? count : 0));
  s.ini_directory = ini_directory ? ini_directory : "";
}

bool comm_listen_init(K_event_loop_t* el, char* errbuf, size_t errlen) {
  std::string error;
  if (h::listen::init(el, &error)) return true;
  comm_listen_deinit();
  k::copy_text(error, errbuf, errlen);
  return false;
}

void comm_listen_deinit() {
  h::listen::State& s = h::listen::state();
  // The listeners go first, so no new connection is accepted while the held ones are dropped.
  h::listen::destroy_listeners(s);
  std::unordered_map<uint64_t, std::shared_ptr<h::comm::Connection>> conns;
  {
    std::lock_guard lk(s.listen_mutex);
    conns.swap(s.conns);
  }
  // The loop has ended: the connections' transactions are left as they are, only nothing more
  // is linked to or written on the connections.
  for (auto& [id, c] : conns) {
    comm_forget_connection(c.get());
    // The timer callbacks use both the record and its io, so the timers go before the io is
    // destroyed.
    c->remove_timers();
    K_io_destroy(c->io);
  }
  K_tls_ctx_destroy(s.sctx);
  s.sctx = nullptr;
  s.proxy_ports.clear();
  s.el = nullptr;
}

namespace h::listen {

size_t TEST_listener_count() {
  std::lock_guard lk(state().listen_mutex);
  return state().listeners.size();
}

// Null when the index is out of range. The lock is released on return, so the listener must not be
// closed while the caller uses the pointer.
static K_io_t* listener_at(size_t i) {
  std::lock_guard lk(state().listen_mutex);
  return i < state().listeners.size() ? state().listeners[i] : nullptr;
}

int TEST_listener_port(size_t i) { return K_io_local_port(listener_at(i)); }
std::string TEST_listener_addr(size_t i) {
  char buf[128] = "";
  K_io_peer_addr(listener_at(i), buf, sizeof buf);
  return buf;
}

size_t TEST_connection_count() {
  std::lock_guard lk(state().listen_mutex);
  return state().conns.size();
}

size_t TEST_buffered() {
  std::lock_guard lk(state().listen_mutex);
  size_t n = 0;
  // A connection without a parser counts only its http_bytes.
  for (auto& [id, c] : state().conns) n += (c->parser ? K_buf_len(c->parser) : 0) + c->http_bytes;
  return n;
}

}  // namespace h::listen
