// The registry's life, its records and the deferred work.

#include "core/ipserver/registry.h"

#include <ctime>
#include <iterator>

#include "core/dev/device.h"
#include "core/dev/framework.h"

namespace kd::ipserver {
namespace {

std::mutex g_callbacks_mu;  // a leaf
Callbacks g_callbacks;

}  // namespace

Registry& registry() {
  static Registry* r = new Registry;  // outlives every loop callback, also at exit
  return *r;
}

// Hands out a copy so that the lock covers just the copying. The caller then invokes the pointers
// without this lock, and an application callback may itself register callbacks. A copy taken
// earlier keeps its old pointers after a new registration.
Callbacks callbacks() {
  std::lock_guard<std::mutex> lock(g_callbacks_mu);
  return g_callbacks;
}

// `edit` runs with the lock held, so readers see its several assignments together. It must not
// call callbacks() or set_callbacks(): std::mutex is not recursive, and the thread would block on
// itself.
void set_callbacks(const std::function<void(Callbacks&)>& edit) {
  std::lock_guard<std::mutex> lock(g_callbacks_mu);
  edit(g_callbacks);
}

// The destructor calls this too. Each list is emptied as it is worked through, so an explicit
// run() followed by destruction does not repeat any work.
void Deferred::run() {
  // Callbacks first: they may still look at the connections (the deny list reads addresses).
  std::vector<std::function<void()>> calls;
  // Swapped out so that a callback adding to `calls_` cannot invalidate the loop below; what it
  // adds waits for the next run().
  calls.swap(calls_);
  for (auto& fn : calls) fn();
  clients_.clear();
  // Stopped first, so that a server started again right after can bind the same port while
  // the loop has yet to close the old listener.
  for (const std::unique_ptr<Listener>& l : listeners_) {
    K_io_listener_stop(l->io);
    K_io_destroy(l->io);
  }
  listeners_.clear();
  // Connections before devices: a device's trace must not outlive it on a connection.
  std::vector<K_io_t*> ios;
  ios.swap(ios_);
  for (K_io_t* io : ios) K_io_destroy(io);
  std::vector<KD_dev_t*> devices;
  devices.swap(devices_);
  for (KD_dev_t* dev : devices) KD_destroy(dev, nullptr, nullptr);
  std::vector<K_event_timer_t*> timers;
  timers.swap(timers_);
  for (K_event_timer_t* t : timers) K_event_timer_remove(t);
}

// Uses the loop kept in the registry, or the library's when none is kept; with neither the result
// is 0. These are loop milliseconds and do not compare with unix_now().
int64_t now_ms() {
  Registry& r = registry();
  K_event_loop_t* el = r.el != nullptr ? r.el : kd::library_loop();
  return el != nullptr ? K_event_loop_now_ms(el) : 0;
}

int64_t unix_now() { return static_cast<int64_t>(std::time(nullptr)); }

// The pointer holds only while `mu` stays locked; after that another thread may remove the record.
Client* find_client(Registry& r, uint64_t id) {
  auto it = r.clients.find(id);
  return it != r.clients.end() ? it->second : nullptr;
}

Server* find_server(Registry& r, KD_dev_type_t type) {
  auto it = r.servers.find(type);
  return it != r.servers.end() ? it->second.get() : nullptr;
}

// Counts clients that have a serial number entry, lent ones included; a connection not yet opened
// as a device is left out. Servers with 3 and 4 such entries give 7, whatever the number of their
// connections.
size_t identified_count(Registry& r) {
  size_t n = 0;
  for (const auto& [type, server] : r.servers) n += server->clients_by_serial.size();
  return n;
}

// Needs a client whose `dev` is set, as the lock itself lives in the device.
void set_device_io(Client* c, K_io_t* io) {
  IoLock lock(c->dev->io_lock);
  c->dev->io = io;
}

// Signalling and erasing happen under one hold of `triggers_mu`. Once forget_trigger() has
// returned, no signal from here can still be using that trigger, so its owner may remove it.
void signal_triggers(Registry& r, uint64_t id) {
  std::lock_guard<std::mutex> lock(r.triggers_mu);
  auto [first, last] = r.triggers.equal_range(id);
  for (auto it = first; it != last; ++it) K_event_trigger_signal(it->second);
  r.triggers.erase(first, last);
}

// Walks the whole map because it is keyed by client id, not by trigger; this also finds a trigger
// that waits under several ids.
void forget_trigger(Registry& r, K_event_trigger_t* trigger) {
  std::lock_guard<std::mutex> lock(r.triggers_mu);
  for (auto it = r.triggers.begin(); it != r.triggers.end();) {
    it = it->second == trigger ? r.triggers.erase(it) : std::next(it);
  }
}

// Nothing is destroyed here: the record moves into `later`, so `c` stays readable until `later`
// runs, which must be after `mu` is released.
void remove_client(Registry& r, Client* c, Deferred* later) {
  Server* s = c->server;
  if (!c->serialnum.empty()) {
    auto by_serial = s->clients_by_serial.find(c->serialnum);
    // The serial may by now belong to a newer connection of the same device. Both maps are
    // therefore cleared only if they still point at this client, or the newer one would become
    // unreachable by serial.
    if (by_serial != s->clients_by_serial.end() && by_serial->second == c) {
      s->clients_by_serial.erase(by_serial);
    }
    auto io = s->io_by_serial.find(c->serialnum);
    if (io != s->io_by_serial.end() && io->second == c->conn) s->io_by_serial.erase(io);
  }
  r.clients.erase(c->id);
  // The device lets go of the connection first, because Deferred::run() destroys connections
  // before devices and the device would otherwise hold a dangling pointer.
  set_device_io(c, nullptr);
  later->destroy(c->dev);
  if (c->io != nullptr) later->destroy(c->io);
  const uint64_t id = c->id;
  // Looked up by `conn`, not `io`: `io` is null while the connection is lent, but the map key
  // stays.
  auto node = s->clients_by_io.extract(c->conn);
  if (!node.empty()) later->drop(std::move(node.mapped()));
  signal_triggers(r, id);
}

void remove_listener(Registry& r, Listener* l, Deferred* later) {
  r.listeners.erase(l->id);
  std::vector<std::unique_ptr<Listener>>& all = l->server->listeners;
  for (auto p = all.begin(); p != all.end(); ++p) {
    if (p->get() == l) {
      // Ownership moves out before the emptied slot is erased, so the listener outlives its place
      // in the vector and `l` is valid until `later` runs.
      later->drop(std::move(*p));
      all.erase(p);
      return;
    }
  }
}

// Does nothing for a type without a server. The server record goes last, since remove_client()
// reaches its maps through the client; each of those calls takes one entry out of `clients_by_io`,
// which ends the loop.
void remove_server(Registry& r, KD_dev_type_t type, Deferred* later) {
  Server* s = find_server(r, type);
  if (s == nullptr) return;
  for (std::unique_ptr<Listener>& l : s->listeners) {
    r.listeners.erase(l->id);
    later->drop(std::move(l));
  }
  s->listeners.clear();
  while (!s->clients_by_io.empty()) remove_client(r, s->clients_by_io.begin()->second.get(), later);
  r.servers.erase(type);
}

}  // namespace kd::ipserver

namespace ks = kd::ipserver;

extern "C" {

KD_EXPORT void KD_ipserver_stop(KD_dev_type_t type) noexcept {
  ks::Registry& r = ks::registry();
  // Declared before the lock on purpose: locals are destroyed in reverse order, so `mu` is
  // released first and only then does the destructor run the deferred work.
  ks::Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  ks::remove_server(r, type, &later);
}

KD_EXPORT void KD_ipserver_stop_all(void) noexcept {
  ks::Registry& r = ks::registry();
  ks::Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  while (!r.servers.empty()) ks::remove_server(r, r.servers.begin()->first, &later);
}

KD_EXPORT void KD_ipserver_restart_begin(void) noexcept {
  ks::Registry& r = ks::registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (auto& [id, l] : r.listeners) l->stale = true;
}

KD_EXPORT void KD_ipserver_restart_end(void) noexcept {
  ks::Registry& r = ks::registry();
  ks::Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  // Collected first, because remove_listener() erases from the map being walked.
  std::vector<ks::Listener*> stale;
  for (auto& [id, l] : r.listeners)
    if (l->stale) stale.push_back(l);
  // A type appears once per removed listener. With two stale listeners of one type the first pass
  // may remove the server, and the second then finds none and skips it.
  std::vector<KD_dev_type_t> shrunk;
  for (ks::Listener* l : stale) {
    shrunk.push_back(l->server->type);
    ks::remove_listener(r, l, &later);
  }
  // A server whose every listener went is stopped with its devices.
  for (KD_dev_type_t type : shrunk) {
    ks::Server* s = ks::find_server(r, type);
    if (s != nullptr && s->listeners.empty()) ks::remove_server(r, type, &later);
  }
}

// An atomic, so it is set without taking `mu`.
KD_EXPORT void KD_ipserver_set_max_conns(size_t n) noexcept { ks::registry().max_conns = n; }

KD_EXPORT void KD_ipserver_set_heartbeat_slots(size_t n) noexcept {
  ks::registry().heartbeat_slots = n;
}

KD_EXPORT size_t KD_ipserver_client_count(void) noexcept {
  ks::Registry& r = ks::registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return ks::identified_count(r);
}

// Replaces the four pointers as a group: a null argument withdraws the callback registered before.
KD_EXPORT void KD_ipserver_register_log_conn(KD_ipserver_listen_cb listen,
                                             KD_ipserver_listen_cb listen_stop,
                                             KD_ipserver_connected_cb connected,
                                             KD_ipserver_disconnected_cb disconnected) noexcept {
  ks::set_callbacks([&](ks::Callbacks& c) {
    c.listen = listen;
    c.listen_stop = listen_stop;
    c.connected = connected;
    c.disconnected = disconnected;
  });
}

KD_EXPORT void KD_ipserver_register_log_conn_failure(
    KD_ipserver_conn_failure_cb conn_failure) noexcept {
  ks::set_callbacks([&](ks::Callbacks& c) { c.conn_failure = conn_failure; });
}

KD_EXPORT void KD_ipserver_register_log_event(KD_ipserver_log_cb error, KD_ipserver_log_cb warn,
                                              KD_ipserver_log_cb info,
                                              KD_ipserver_debug_cb debug) noexcept {
  ks::set_callbacks([&](ks::Callbacks& c) {
    c.error = error;
    c.warn = warn;
    c.info = info;
    c.debug = debug;
  });
}

KD_EXPORT void KD_ipserver_register_ipblacklist(KD_ipserver_blacklist_event_cb event,
                                                KD_ipserver_is_banned_cb is_banned) noexcept {
  ks::set_callbacks([&](ks::Callbacks& c) {
    c.event = event;
    c.is_banned = is_banned;
  });
}

KD_EXPORT void KD_ipserver_register_device_opened(KD_ipserver_opened_cb opened) noexcept {
  ks::set_callbacks([&](ks::Callbacks& c) { c.opened = opened; });
}

KD_EXPORT void KD_ipserver_register_device_heartbeat(KD_ipserver_heartbeat_cb heartbeat) noexcept {
  ks::set_callbacks([&](ks::Callbacks& c) { c.heartbeat = heartbeat; });
}

}  // extern "C"
