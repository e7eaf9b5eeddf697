#pragma once
// The IP device server's registry: server records per device type, their listeners and client
// records, the heartbeat timers, and the deferral of everything that must happen after the
// registry's lock is released (application callbacks, destroying connections and devices).
//
// Locks: `mu` (ipservers_mutex) guards every server and client record; `triggers_mu` is taken
// inside it, never the other way round. Inside `mu` the server may take the io_lock of its own
// (server_side) device records, never a lock of any other device. Loop callbacks carry a
// record's id, not its address, and look it up under `mu`: a record removed meanwhile is simply
// not found.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_ipserver.h"

#ifndef KD_INTERNAL
// Internal names that the framework's tests reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::ipserver {

struct Server;

struct Listener {
  uint64_t id = 0;
  K_io_t* io = nullptr;
  Server* server = nullptr;
  int port = 0;
  bool tls = false;
  // What the listener was started with: address family, and for TLS its files (with their
  // state on disk), protocols and ciphers. Two starts with the same text start the same server.
  std::string settings;
  bool stale = false;  // left from before a restart that has not asked for it again
};

// Fields in the order of the client record's description, then bookkeeping.
struct Client {
  std::string serialnum;  // empty until the device is opened
  K_io_t* io = nullptr;   // the connection while it is at the server; null while lent
  KD_dev_t* dev = nullptr;
  KD_dev_type_t type = 0;
  int64_t connected_ts = 0;  // Unix seconds
  std::string ipaddr;
  int net_type = 0;
  int port = 0;
  bool tls = false;
  bool open_failed = false;
  bool busy = false;
  int64_t last_used_ts = 0;  // Unix seconds
  int64_t last_hb_ms = 0;    // the loop's clock
  std::string fail_msg;      // at most 255 characters
  uint64_t heartbeats = 0;

  uint64_t id = 0;
  K_io_t* conn = nullptr;  // the connection the record was made for, lent or not
  Server* server = nullptr;
  int64_t connected_ms = 0;  // the loop's clock, for the durations in log lines
  std::string info_text;     // the device's information, serialised when it last changed
};

struct Server {
  KD_dev_type_t type = 0;
  std::map<std::string, Client*> clients_by_serial;
  std::map<std::string, K_io_t*> io_by_serial;
  std::map<K_io_t*, std::unique_ptr<Client>> clients_by_io;  // owns the records
  std::vector<std::unique_ptr<Listener>> listeners;
};

struct Callbacks {
  KD_ipserver_listen_cb listen = nullptr;
  KD_ipserver_listen_cb listen_stop = nullptr;
  KD_ipserver_connected_cb connected = nullptr;
  KD_ipserver_disconnected_cb disconnected = nullptr;
  KD_ipserver_conn_failure_cb conn_failure = nullptr;
  KD_ipserver_log_cb error = nullptr;
  KD_ipserver_log_cb warn = nullptr;
  KD_ipserver_log_cb info = nullptr;
  KD_ipserver_debug_cb debug = nullptr;
  KD_ipserver_blacklist_event_cb event = nullptr;
  KD_ipserver_is_banned_cb is_banned = nullptr;
  KD_ipserver_opened_cb opened = nullptr;
  KD_ipserver_heartbeat_cb heartbeat = nullptr;
};
// A copy of the registered callbacks.
Callbacks callbacks();
void set_callbacks(const std::function<void(Callbacks&)>& edit);

// Work collected under `mu` and done once it is released, in this order: the application's
// callbacks, then the removed records, devices and connections are destroyed, then the timers.
class Deferred {
 public:
  Deferred() = default;
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { run(); }

  void call(std::function<void()> fn) { calls_.push_back(std::move(fn)); }
  void drop(std::unique_ptr<Client> c) { clients_.push_back(std::move(c)); }
  void drop(std::unique_ptr<Listener> l) { listeners_.push_back(std::move(l)); }
  void destroy(KD_dev_t* dev) { devices_.push_back(dev); }
  void destroy(K_io_t* io) { ios_.push_back(io); }
  void destroy(K_event_timer_t* t) { timers_.push_back(t); }
  void run();

 private:
  std::vector<std::function<void()>> calls_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<KD_dev_t*> devices_;
  std::vector<K_io_t*> ios_;
  std::vector<K_event_timer_t*> timers_;
};

struct Registry {
  std::mutex mu;  // ipservers_mutex
  std::map<KD_dev_type_t, std::unique_ptr<Server>> servers;
  std::unordered_map<uint64_t, Client*> clients;  // every client record by id
  std::unordered_map<uint64_t, Listener*> listeners;
  uint64_t next_id = 1;

  std::mutex triggers_mu;                                // ipclient_triggers_mutex
  std::multimap<uint64_t, K_event_trigger_t*> triggers;  // client id -> waiting triggers

  K_event_loop_t* el = nullptr;  // the library's loop when the timers were made
  K_event_timer_t* hb_timer = nullptr;
  K_event_timer_t* retime_timer = nullptr;
  K_event_timer_t* count_timer = nullptr;
  K_event_timer_t* hb_next = nullptr;  // one-shot: a freed slot starts the next waiting device
  int64_t hb_interval_ms = 0;          // guarded by mu
  // Due devices the last heartbeat round found but had no slot for, oldest first, from
  // `hb_waiting_at` on (guarded by mu).
  std::vector<uint64_t> hb_waiting;
  size_t hb_waiting_at = 0;

  std::atomic<size_t> heartbeat_running{0};
  std::atomic<size_t> max_conns{1000};
  std::atomic<size_t> heartbeat_slots{75};
};
Registry& registry();

constexpr int64_t kHeartbeatMs = 45000;
constexpr int64_t kDeviceCountMs = 43200000;

// ---- Under `mu` ----

Client* find_client(Registry& r, uint64_t id);
Server* find_server(Registry& r, KD_dev_type_t type);
size_t identified_count(Registry& r);
// Takes the client out of its server and of the registry: its maps, then its record, device
// and connection go to `later`; its waiting triggers are signalled. A lent connection is not
// destroyed: its borrower still holds it and gives it back.
void remove_client(Registry& r, Client* c, Deferred* later);
// Removes a whole server record with its listeners and clients.
void remove_server(Registry& r, KD_dev_type_t type, Deferred* later);
// Takes listener `l` out of its server and of the registry; it is destroyed by `later`.
void remove_listener(Registry& r, Listener* l, Deferred* later);
// Signals and forgets every trigger waiting for client `id`.
void signal_triggers(Registry& r, uint64_t id);
// Withdraws `trigger` from the waiting ones (the IPCLIENT step, before removing it).
void forget_trigger(Registry& r, K_event_trigger_t* trigger);
// Sets the server device's connection (its io_lock inside `mu`).
void set_device_io(Client* c, K_io_t* io);

// The loop's clock, and Unix seconds.
int64_t now_ms();
int64_t unix_now();

// A record's id as the argument of its loop callbacks, and back.
inline void* arg_of(uint64_t id) { return reinterpret_cast<void*>(id); }
inline uint64_t id_of(void* arg) { return reinterpret_cast<uint64_t>(arg); }

// The connection events of a client record (arg: its id).
void on_client_event(K_event_loop_t* el, int type, K_io_t* io, void* arg);
// Routes a client's connection to the client handler.
void route_to_server(Client* c, K_io_t* io);
// Starts the client's server timer so that the loop removes the client (0 ms).
void schedule_removal(Client* c);

// The address text: "[address]" for IPv6, ':' and the port; for a PROXY-relayed connection the
// relayed source, " PROXIED through " and the peer's address.
KD_INTERNAL std::string build_addr_str(K_io_t* io);
// The same for a kept address.
std::string addr_text(const std::string& addr, int family, int port);

// The device's information dictionary as key=value pairs joined by ';'.
KD_INTERNAL std::string serialise_info(const K_hash_dict_t* info);

// The interval of the heartbeat start timer for `count` identified devices and `slots`.
KD_INTERNAL int64_t heartbeat_interval(size_t count, size_t slots);

// For tests: takes `io` (not on a loop) as if a listener of a `type` server (made when missing)
// with TLS or without had accepted it.
KD_INTERNAL void TEST_accept(KD_dev_type_t type, K_io_t* io, bool tls);

// "%s" of a message only when a debug callback wants it.
void debug(Deferred* later, const std::string& message);

}  // namespace kd::ipserver
