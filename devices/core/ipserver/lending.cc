// Lending a device's connection to a device opened with connection type IPCLIENT, and taking it
// back.

#include "core/conn/connection.h"
#include "core/dev/device.h"
#include "core/dev/framework.h"
#include "core/ipserver/registry.h"

namespace kd::ipserver {
namespace {

// Lends a device's connection by taking it out of the client record and later puts it back, or
// disposes of it if the record has moved on. While lent, the record's `io` is null but `conn`
// still names the connection, which is how a return recognises its own record. Lookups and changes
// to records happen under the registry's `mu`. Work for after the lock goes into a `Deferred`
// declared before the guard, so it goes out of scope once `mu` is released.
bool ended(K_io_t* io) { return K_io_state(io) >= K_IO_STATE_DISCONNECTED; }

Client* identified(Registry& r, KD_dev_type_t type, const char* serialnum) {
  Server* s = find_server(r, type);
  if (s == nullptr || serialnum == nullptr) return nullptr;
  auto it = s->clients_by_serial.find(serialnum);
  return it != s->clients_by_serial.end() ? it->second : nullptr;
}

// KD_RESULT_NOTFOUND also covers a connection that is already lent, since its record has no `io`.
// A busy device gives KD_RESULT_OPRUNNING and leaves `*out` null.
KD_result_t get_io(KD_dev_type_t type, const char* serialnum, K_event_trigger_t* trigger,
                   K_io_t** out) {
  *out = nullptr;
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  Client* c = identified(r, type, serialnum);
  if (c == nullptr || c->io == nullptr) return KD_RESULT_NOTFOUND;
  if (c->busy) {
    if (trigger != nullptr) {
      std::lock_guard<std::mutex> triggers(r.triggers_mu);
      // Registered while `mu` is still held: the end of a heartbeat clears `busy` under the same
      // lock, so it cannot slip in between the test and this line and leave the waiter
      // unsignalled.
      r.triggers.emplace(c->id, trigger);
    }
    return KD_RESULT_OPRUNNING;
  }
  *out = c->io;
  c->io = nullptr;
  set_device_io(c, nullptr);
  return KD_RESULT_SUCCESS;
}

// Takes a connection back into its record (`mu` held); ended or to be closed: the loop removes
// the record.
void take_back(Client* c, K_io_t* io, bool destroy) {
  c->io = io;
  set_device_io(c, io);
  // Counts as a sign of life, so the next heartbeat is due a full interval after the return.
  c->last_hb_ms = now_ms();
  c->last_used_ts = unix_now();
  route_to_server(c, io);
  kd::set_trace_device(io, c->dev);
  // A connection that ended while lent reported that to the borrower's handler, so the removal has
  // to be started here.
  if (destroy || ended(io)) schedule_removal(c);
}

}  // namespace
}  // namespace kd::ipserver

namespace ks = kd::ipserver;

extern "C" {

KD_EXPORT K_io_t* KD_ipserver_get_io(KD_dev_type_t type, const char* serialnum) noexcept {
  K_io_t* io = nullptr;
  ks::get_io(type, serialnum, nullptr, &io);
  return io;
}

KD_EXPORT KD_result_t KD_ipserver_get_io_wait(KD_dev_type_t type, const char* serialnum,
                                              K_event_trigger_t* trigger, K_io_t** out) noexcept {
  K_io_t* ignored = nullptr;
  return ks::get_io(type, serialnum, trigger, out != nullptr ? out : &ignored);
}

KD_EXPORT void KD_ipserver_give_io(KD_dev_type_t type, const char* serialnum, K_io_t* io,
                                   bool destroy) noexcept {
  if (io == nullptr) return;
  ks::Registry& r = ks::registry();
  ks::Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  ks::Server* s = ks::find_server(r, type);
  ks::Client* c = ks::identified(r, type, serialnum);
  // Compares `conn`, because `io` is null during the loan. A mismatch means that the serial number
  // now belongs to another connection.
  if (c != nullptr && c->conn == io) {
    ks::take_back(c, io, destroy);
    return;
  }
  // The connection's own record, if the registry still has one, goes with it.
  if (s != nullptr) {
    auto own = s->clients_by_io.find(io);
    if (own != s->clients_by_io.end()) {
      own->second->io = nullptr;  // destroyed once, below
      ks::remove_client(r, own->second.get(), &later);
    }
  }
  if (c != nullptr) {
    // The device connected again while this connection was lent: the newer one stays.
    if (KD_ipserver_log_cb fn = ks::callbacks().warn) {
      std::string m =
          kd::format("Device serial number '%s' connection changed while in use", serialnum);
      later.call([fn, c, m] { fn(reinterpret_cast<KD_ipserver_client_t*>(c), m.c_str()); });
    }
  } else if (s != nullptr && serialnum != nullptr) {
    auto listed = s->io_by_serial.find(serialnum);
    if (listed != s->io_by_serial.end()) s->io_by_serial.erase(listed);
  }
  later.destroy(io);
}

KD_EXPORT void KD_ipserver_io_destroy(KD_dev_type_t type, K_io_t* io) noexcept {
  if (io == nullptr) return;
  ks::Registry& r = ks::registry();
  ks::Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  ks::Server* s = ks::find_server(r, type);
  auto own = s != nullptr ? s->clients_by_io.find(io) : decltype(s->clients_by_io.end()){};
  // With no server, `own` is only a placeholder; the null test comes first so that it is not
  // compared.
  if (s == nullptr || own == s->clients_by_io.end()) {
    later.destroy(io);
    return;
  }
  ks::Client* c = own->second.get();
  // The connection was lent: the record gets it back before its removal is scheduled.
  if (c->io == nullptr) {
    c->io = io;
    ks::set_device_io(c, io);
    kd::set_trace_device(io, c->dev);
  }
  ks::route_to_server(c, io);
  ks::schedule_removal(c);
}

}  // extern "C"
