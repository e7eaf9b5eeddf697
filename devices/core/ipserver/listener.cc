// Starting device servers and accepting the devices that connect in.

#include <sys/stat.h>

#include <string>

#include "core/conn/connection.h"
#include "core/dev/device.h"
#include "core/dev/framework.h"
#include "core/ipserver/registry.h"
#include "kbase/status.h"
#include "kbase/tls.h"
#include "kdevices/kd_log.h"

namespace kd::ipserver {
namespace {

// Opens a listening port for a device type, with or without TLS, and turns the connections
// accepted there into client records. A start first tries to keep a stale listener with equal
// settings; otherwise it binds, adds TLS, registers the listener and only then puts it on the
// library loop. Loop callbacks carry ids instead of pointers, so a listener removed in the
// meantime shows up as a failed lookup under `mu`. Binding, reading the TLS files and asking the
// application about a new connection are done without that lock.
struct TlsConfig {
  const char* key_file;
  const char* cert_file;
  const char* ca_dir;
  int protocols;
  const char* ciphers;
};

bool given(const char* s) { return s != nullptr && *s != '\0'; }

// Returns 0, the failure value of the start functions, so that callers can return it directly. A
// null or zero-length buffer just loses the text.
int refuse(const std::string& text, char* errbuf, size_t errlen) {
  if (errbuf != nullptr && errlen > 0) k::copy_text(text, errbuf, errlen);
  return 0;
}

void call_listen(KD_ipserver_listen_cb fn, K_io_t* listener, const std::string& message) {
  if (fn != nullptr) fn(listener, message.c_str());
}

// Adds the TLS server layer to a new listener; the text of the failure otherwise.
k::Status add_tls(K_io_t* listener, const TlsConfig& tls) {
  char err[256] = "";
  K_tls_ctx_t* ctx = K_tls_ctx_server_create(tls.cert_file, tls.key_file, err, sizeof err);
  if (ctx == nullptr) return k::Status::Error("Could not load cert and key files");
  // The chain stops at the first failure, and its text is what the caller reports. The context is
  // attached first and adjusted afterwards, which works because the listener refers to this same
  // context.
  k::Status s;
  if (K_io_tls_server_add(listener, ctx, err, sizeof err) != K_TLS_OK) {
    s = k::Status::Error(std::string("Failed to initialize TLS: ") + err);
  } else if (given(tls.ca_dir) &&
             K_tls_ctx_set_ca_dir(ctx, tls.ca_dir, err, sizeof err) != K_TLS_OK) {
    s = k::Status::Error("Failed to set CA trust dir");
  } else if (tls.protocols != 0 && tls.protocols != K_TLS_PROTOCOLS_ALL && tls.protocols != -1 &&
             K_tls_ctx_set_protocols(ctx, tls.protocols, err, sizeof err) != K_TLS_OK) {
    // Reached only for an explicit choice: 0, -1 and K_TLS_PROTOCOLS_ALL leave the context's
    // protocols as they are.
    s = k::Status::Error("Could not set configured TLS protocols");
  } else if (given(tls.ciphers) &&
             K_tls_ctx_set_ciphers(ctx, tls.ciphers, err, sizeof err) != K_TLS_OK) {
    s = k::Status::Error("Could not set configured TLS ciphers");
  }
  K_tls_ctx_destroy(ctx);  // the listener keeps its own reference
  return s;
}

void on_listener_event(K_event_loop_t* el, int type, K_io_t* io, void* arg);

// A file's identity and state on disk, so that a file replaced under the same name counts as a
// change.
std::string file_state(const char* path) {
  struct stat st {};
  if (!given(path)) return "-";
  // A missing file has a state of its own, so its later appearance counts as a change too.
  if (::stat(path, &st) != 0) return std::string(path) + "|missing";
  // For example, device 5, inode 70, 1200 bytes, modified at 1000 s and 5 ns gives
  // "key.pem|5:70:1200:1000.000000005". The inode reveals a file renamed into place, the size and
  // time one rewritten in place.
  return format("%s|%llu:%llu:%lld:%lld.%09ld", path, static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
}

// Two starts are equal when these texts are equal. Plain with `net_type` 0 gives "0"; TLS without
// CA directory, protocols or ciphers gives "0|tls|", the key and certificate states, then "|-|0|".
// A switch between plain and TLS therefore never matches.
std::string settings_text(int net_type, const TlsConfig* tls) {
  std::string out = std::to_string(net_type);
  if (tls == nullptr) return out;
  return out + "|tls|" + file_state(tls->key_file) + "|" + file_state(tls->cert_file) + "|" +
         file_state(tls->ca_dir) + "|" + std::to_string(tls->protocols) + "|" +
         (given(tls->ciphers) ? tls->ciphers : "");
}

// During a restart: true when a listener of `type` on `port` started with `settings` is kept
// (no longer stale); a stale listener on the port started otherwise is removed so that the
// port can be bound again.
bool keep_listener(Registry& r, KD_dev_type_t type, int port, const std::string& settings) {
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  // Collected first and removed after the loop, as removing entries from `r.listeners` while
  // walking it could invalidate the iteration.
  std::vector<Listener*> replaced;
  for (auto& [id, l] : r.listeners) {
    // A listener that is not stale is left alone even on the same port; the bind that follows then
    // decides.
    if (!l->stale || l->port != port) continue;
    if (l->server->type == type && l->settings == settings) {
      l->stale = false;
      return true;
    }
    replaced.push_back(l);
  }
  for (Listener* l : replaced) remove_listener(r, l, &later);
  return false;
}

int start(KD_dev_type_t type, int port, int net_type, const TlsConfig* tls, char* errbuf,
          size_t errlen) {
  if ((KD_supported_conns(type) & KD_CONN_IPCLIENT) == 0) {
    return refuse(format("%s does not support IP Client connections", KD_dev_type_to_str(type)),
                  errbuf, errlen);
  }
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // The type's server record is made before the port is looked at, so it exists even if a later
    // step refuses the start.
    std::unique_ptr<Server>& s = r.servers[type];
    if (s == nullptr) {
      s = std::make_unique<Server>();
      s->type = type;
    }
  }
  if (port < 1 || port > 65535) return refuse("Failed to bind to network", errbuf, errlen);
  const std::string settings = settings_text(net_type, tls);
  // The kept listener still holds the port, so there must be no second bind. The listen callback
  // is not called in this case.
  if (keep_listener(r, type, port, settings)) return 1;
  char err[256] = "";
  K_io_t* listener = K_io_tcp_listen(nullptr, port, net_type, err, sizeof err);
  if (listener == nullptr) return refuse("Failed to bind to network", errbuf, errlen);
  if (tls != nullptr) {
    if (k::Status s = add_tls(listener, *tls); !s.ok()) {
      // Not registered yet, so it is destroyed directly and not through `remove_listener`.
      K_io_destroy(listener);
      return refuse(s.message(), errbuf, errlen);
    }
  }
  K_event_loop_t* el = kd::library_loop();
  uint64_t id;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    // Looked up again, because `mu` was released during the bind and the earlier reference may no
    // longer hold.
    std::unique_ptr<Server>& s = r.servers[type];
    if (s == nullptr) {  // stopped meanwhile
      s = std::make_unique<Server>();
      s->type = type;
    }
    auto l = std::make_unique<Listener>();
    id = l->id = r.next_id++;
    l->io = listener;
    l->server = s.get();
    l->port = port;
    l->tls = tls != nullptr;
    l->settings = settings;
    // Must precede adding the listener to the loop: an event can arrive at once, and a connection
    // accepted under an unknown id is destroyed.
    r.listeners[id] = l.get();
    s->listeners.push_back(std::move(l));
  }
  if (el == nullptr || K_io_add_to_loop(listener, el, on_listener_event, arg_of(id)) != K_IO_OK) {
    Deferred later;
    std::lock_guard<std::mutex> lock(r.mu);
    // Searched by id again, since the listener may have been removed after `mu` was released.
    auto it = r.listeners.find(id);
    if (it != r.listeners.end()) remove_listener(r, it->second, &later);
    return refuse("Failed to add start listening on network", errbuf, errlen);
  }
  // Called without `mu`, which is not recursive: a callback that starts another server would
  // otherwise deadlock.
  call_listen(callbacks().listen, listener,
              format("Started %s device server on port %d", tls != nullptr ? "TLS" : "IP", port));
  return 1;
}

// Makes the client record of an accepted connection; `mu` held.
void admit(Registry& r, Server* s, bool tls, K_io_t* io, Deferred* later) {
  // The limit applies to each device type's server separately, and 0 means no limit. With a limit
  // of 2 and two records present, the third connection is refused. Lent connections still count,
  // as their records stay.
  const size_t max = r.max_conns;
  if (max != 0 && s->clients_by_io.size() >= max) {
    if (KD_ipserver_log_cb fn = callbacks().error) {
      std::string m = "(ABORT) " + build_addr_str(io) + " Exceeds maximum allowed connections";
      later->call([fn, m] { fn(nullptr, m.c_str()); });
    }
    later->destroy(io);
    return;
  }
  KD_dev_t* dev = KD_create(KD_CONN_IPCLIENT, s->type, "", nullptr, 0);
  if (dev == nullptr) {
    later->destroy(io);
    return;
  }
  K_event_loop_t* el = kd::library_loop();
  auto c = std::make_unique<Client>();
  c->id = r.next_id++;
  // `io` becomes null while the connection is lent; `conn` goes on naming it.
  c->conn = c->io = io;
  c->dev = dev;
  c->type = s->type;
  c->server = s;
  c->connected_ts = c->last_used_ts = unix_now();
  // The first heartbeat is counted from the connect, not due immediately.
  c->connected_ms = c->last_hb_ms = now_ms();
  char addr[64] = "";
  K_io_peer_addr(io, addr, sizeof addr);
  c->ipaddr = addr;
  c->net_type = K_io_peer_family(io);
  c->port = K_io_peer_port(io);
  c->tls = tls;
  // Keeps the new connection from being lent or beaten until the flag is cleared.
  c->busy = true;
  dev->server_side = 1;
  // The loop's teardown of a client (open failure, a connection handed back to close).
  dev->server_timer = K_event_timer_add(el, on_client_event, reinterpret_cast<void*>(c->id));
  // Fires once per start; it is only created here, not started.
  K_event_timer_set_firecount(dev->server_timer, 1);
  set_device_io(c.get(), io);
  kd::attach_trace(io, dev->slots.trace != nullptr ? dev->slots.trace : KD_trace_io, dev);
  // The device type prepares the connection before the loop can deliver events for it.
  if (dev->slots.setup_io_ipclient != nullptr) dev->slots.setup_io_ipclient(dev, io);
  // Taken before the record moves into `clients_by_io`, after which `c` is empty.
  Client* client = c.get();
  r.clients[c->id] = client;
  s->clients_by_io[io] = std::move(c);
  if (K_io_add_to_loop(io, el, on_client_event, reinterpret_cast<void*>(client->id)) != K_IO_OK) {
    // Undoes the registration made just above; the record was already listed so that an early
    // event could find it by id.
    remove_client(r, client, later);
  }
}

// The deny list's say on a new connection, asked before the registry is locked; false when the
// connection was closed.
bool welcome(K_io_t* io) {
  const Callbacks cbs = callbacks();
  // A banned connection is refused without the event callback being asked. From either callback,
  // any non-zero answer refuses.
  if ((cbs.is_banned != nullptr && cbs.is_banned(io) != 0) ||
      (cbs.event != nullptr && cbs.event(io, KD_IPSERVER_EVENT_CONNECT) != 0)) {
    K_io_destroy(io);
    return false;
  }
  return true;
}

void on_accepted(uint64_t lid, K_io_t* io) {
  if (!welcome(io)) return;
  Registry& r = registry();
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  // The application was asked without `mu`, so the listener may be gone by now; its connection
  // then goes as well.
  auto it = r.listeners.find(lid);
  if (it == r.listeners.end()) {
    later.destroy(io);
    return;
  }
  admit(r, it->second->server, it->second->tls, io, &later);
}

void on_listener_event(K_event_loop_t*, int type, K_io_t* listener, void* arg) {
  const uint64_t lid = reinterpret_cast<uint64_t>(arg);
  if (type == K_EVENT_ACCEPTED) {
    // Accepts until nothing is pending, since one event can stand for several connections.
    for (;;) {
      K_io_t* io = nullptr;
      const int rc = K_io_accept(listener, &io);
      if (rc == K_IO_OK) {
        on_accepted(lid, io);
        continue;
      }
      // K_IO_WOULDBLOCK is the normal end of the loop. Another error is reported, but the listener
      // stays in place.
      if (rc != K_IO_WOULDBLOCK) {
        char err[256] = "";
        K_io_errormsg(listener, err, sizeof err);
        const Callbacks cbs = callbacks();
        const std::string line = std::string("(ABORT) Client device connection FAILURE: ") + err;
        if (cbs.conn_failure != nullptr) cbs.conn_failure(nullptr, "", 0, err, line.c_str());
        if (cbs.event != nullptr) cbs.event(listener, KD_IPSERVER_EVENT_FAILURE);
      }
      return;
    }
  }
  // Any other event ends the listener.
  Registry& r = registry();
  KD_ipserver_listen_cb stop = callbacks().listen_stop;
  std::string message;
  {
    Deferred later;
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.listeners.find(lid);
    // Already removed elsewhere, so no stop message is sent from here.
    if (it == r.listeners.end()) return;
    Listener* l = it->second;
    // Built before the removal, while `l` can still be read.
    message = format("Stopped %s device server on port %d", l->tls ? "TLS" : "IP", l->port);
    remove_listener(r, l, &later);
    if (stop != nullptr) later.call([stop, listener, message] { stop(listener, message.c_str()); });
  }
}

}  // namespace

// Admits a connection without a listener, with the same callbacks and limit as an accepted one,
// making the server record if needed.
void TEST_accept(KD_dev_type_t type, K_io_t* io, bool tls) {
  if (!welcome(io)) return;
  Registry& r = registry();
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  std::unique_ptr<Server>& s = r.servers[type];
  if (s == nullptr) {
    s = std::make_unique<Server>();
    s->type = type;
  }
  admit(r, s.get(), tls, io, &later);
}

}  // namespace kd::ipserver

extern "C" {

KD_EXPORT int KD_ipserver_start(KD_dev_type_t type, int port, int net_type, char* errbuf,
                                size_t errlen) noexcept {
  return kd::ipserver::start(type, port, net_type, nullptr, errbuf, errlen);
}

KD_EXPORT int KD_ipserver_tls_start(KD_dev_type_t type, int port, int net_type,
                                    const char* key_file, const char* cert_file, const char* ca_dir,
                                    int protocols, const char* ciphers, char* errbuf,
                                    size_t errlen) noexcept {
  // Checked up front so that the caller learns which file is absent, not just that loading failed.
  if (!kd::ipserver::given(key_file))
    return kd::ipserver::refuse("Key cannot be empty", errbuf, errlen);
  if (!kd::ipserver::given(cert_file)) {
    return kd::ipserver::refuse("Cert cannot be empty", errbuf, errlen);
  }
  const kd::ipserver::TlsConfig tls{key_file, cert_file, ca_dir, protocols, ciphers};
  return kd::ipserver::start(type, port, net_type, &tls, errbuf, errlen);
}

}  // extern "C"
