// A device that connected in: its connection events at the server, the opening that learns its
// serial number, and the end of the connection.

#include <cinttypes>
#include <cstring>

#include "core/conn/connection.h"
#include "core/dev/device.h"
#include "core/dev/framework.h"
#include "core/ipserver/registry.h"
#include "core/ops/op.h"
#include "kbase/tls.h"

namespace kd::ipserver {
namespace {

constexpr size_t kFailMsgMax = 255;

KD_ipserver_client_t* handle(Client* c) { return reinterpret_cast<KD_ipserver_client_t*>(c); }

std::string error_text(K_io_t* io, int layer = -1) {
  char buf[256] = "";
  if (io == nullptr) return {};
  if (layer >= 0) {
    K_io_layer_errormsg(io, layer, buf, sizeof buf);
  } else {
    K_io_errormsg(io, buf, sizeof buf);
  }
  return buf;
}

void set_fail(Client* c, std::string text) {
  if (text.size() > kFailMsgMax) text.resize(kFailMsgMax);
  c->fail_msg = std::move(text);
}

void info(Deferred* later, Client* c, std::string message) {
  if (KD_ipserver_log_cb fn = callbacks().info) {
    later->call([fn, c, m = std::move(message)] { fn(handle(c), m.c_str()); });
  }
}

void failure_event(Deferred* later, K_io_t* io) {
  if (io == nullptr) return;
  if (KD_ipserver_blacklist_event_cb fn = callbacks().event) {
    later->call([fn, io] { fn(io, KD_IPSERVER_EVENT_FAILURE); });
  }
}

void conn_failure(Deferred* later, Client* c, std::string error, std::string line) {
  // on_end removes the client after queuing this, so the address and port are copied into the call
  // and not read from c later.
  if (KD_ipserver_conn_failure_cb fn = callbacks().conn_failure) {
    later->call([fn, c, addr = c->ipaddr, port = c->port, e = std::move(error),
                 l = std::move(line)] { fn(handle(c), addr.c_str(), port, e.c_str(), l.c_str()); });
  }
}

// The TLS layer (the connection's second) failed its handshake while the transport is up.
bool tls_negotiation_failed(K_io_t* io) {
  const char* name = K_io_layer_name(io, 1);
  return K_io_state(io) <= K_IO_STATE_CONNECTED && name != nullptr &&
         std::strcmp(name, "TLS") == 0 && K_io_layer_state(io, 1) == K_IO_STATE_ERROR;
}

// The end of a client's connection (`io` null: the server timer tore it down).
void on_end(uint64_t id, K_io_t* io, bool clean) {
  Registry& r = registry();
  // The order of these two declarations matters: `later` outlives the lock, so the application
  // callbacks queued in it are left until r.mu is free.
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  Client* c = find_client(r, id);
  // Events carry the client's id, not a pointer, so one that arrives after the removal finds
  // nothing. An event from a connection the client does not hold at present is dropped too.
  if (c == nullptr || (io != nullptr && io != c->io)) return;
  K_io_t* held = c->io;
  const std::string bracketed = addr_text(c->ipaddr, c->net_type, c->port);
  if (held != nullptr && tls_negotiation_failed(held)) {
    std::string error = error_text(held, 1);
    std::string line = "(ABORT) " + bracketed + " - TLS Negotiation FAILURE: " + error;
    conn_failure(&later, c, error, line);
    failure_event(&later, held);
    remove_client(r, c, &later);
    return;
  }
  // Builds one log line. A normal end after 12.9 seconds reads "(CLOSE) address CLEAN (12s):
  // serial number 'A1' 3 heartbeats"; a failed opening starts with (ABORT), leaves out CLEAN and
  // the serial number, and ends with the stored reason.
  std::string line = c->open_failed ? "(ABORT) " : "(CLOSE) ";
  line += held != nullptr ? build_addr_str(held) : bracketed;
  if (!c->open_failed) line += clean ? " CLEAN" : " UNCLEAN";
  line += format(" (%llds)", static_cast<long long>((now_ms() - c->connected_ms) / 1000));
  if (!c->open_failed && !c->serialnum.empty()) {
    line += ": serial number '" + c->serialnum + "'";
  }
  line += format(" %" PRIu64 " heartbeats", c->heartbeats);
  const std::string io_error = error_text(held);
  if (c->open_failed && !c->fail_msg.empty()) {
    line += " - " + c->fail_msg;
  } else if (!io_error.empty()) {
    line += " - " + io_error;
  }
  if (c->open_failed) {
    conn_failure(&later, c, c->fail_msg, line);
    failure_event(&later, held);
  } else if (KD_ipserver_disconnected_cb fn = callbacks().disconnected) {
    later.call([fn, c, addr = c->ipaddr, port = c->port, type = c->type, serial = c->serialnum,
                line] { fn(handle(c), addr.c_str(), port, type, serial.c_str(), line.c_str()); });
  }
  // Comes last, because the lines above still read c and its connection.
  remove_client(r, c, &later);
}

void opened(KD_result_t result, K_hash_dict_t* kv, void* arg);

// The connection is up (its TLS handshake done): open the device to learn its serial number.
void on_connected(K_event_loop_t* el, uint64_t id, K_io_t* io) {
  Registry& r = registry();
  KD_dev_t* dev;
  {
    // The lock covers only the lookup. `opened` takes r.mu itself and std::mutex is not recursive,
    // so KD_open_int must be called without it; the reference keeps dev alive if the client is
    // removed in the meantime.
    std::lock_guard<std::mutex> lock(r.mu);
    Client* c = find_client(r, id);
    if (c == nullptr || c->io != io || c->dev->is_open) return;
    dev = c->dev;
    kd::ref(dev);
  }
  KD_dev_setup_queued_tasks(el, dev);
  if (dev->slots.connected != nullptr) dev->slots.connected(el, dev);
  char err[256] = "";
  // The outcome of the opening arrives in `opened`, which is given the id and not the pointer, so
  // that it can notice when the client is gone.
  const KD_result_t answer = KD_open_int(dev, el, opened, arg_of(id), err, sizeof err);
  kd::unref(dev);

  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  // Looked up again, as the client may have been removed while the lock was free; the pointer
  // found above must not be reused.
  Client* c = find_client(r, id);
  if (c == nullptr) return;
  if (answer == KD_RESULT_SUCCESS) {
    if (KD_ipserver_connected_cb fn = callbacks().connected) {
      const bool v6 = c->net_type == K_IO_NET_IPV6;
      std::string line = format("[EL %p] (OPEN) %s%s%s:%d", static_cast<void*>(el), v6 ? "[" : "",
                                c->ipaddr.c_str(), v6 ? "]" : "", c->port);
      if (K_io_tls_handshake_ms(io) >= 0) {
        line += format(" (%llums) - (%s: %s - session%sreused)",
                       static_cast<unsigned long long>(K_io_tls_handshake_ms(io)),
                       K_io_tls_protocol(io), K_io_tls_cipher(io),
                       K_io_tls_session_reused(io) ? " " : " not ");
      }
      later.call([fn, c, line] { fn(handle(c), line.c_str()); });
    }
  } else if (answer == KD_RESULT_ALREADYOPEN) {
    // The device was open already, so this is neither reported as a new connection nor treated as
    // a failure; the client just stops being busy.
    c->busy = false;
  } else {
    const std::string error = format("Failed to open device - s: %s", err);
    conn_failure(&later, c, error, "(ABORT) " + error);
    failure_event(&later, c->io);
    remove_client(r, c, &later);
  }
}

// The open's completion: the device is identified by its serial number, or dropped.
void opened(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  Registry& r = registry();
  const uint64_t id = id_of(arg);
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  Client* c = find_client(r, id);
  if (c == nullptr) return;
  // Done before the result is looked at, so that on both paths the connection's later events reach
  // on_client_event and its end reaches on_end.
  route_to_server(c, c->io);
  const char* serial = kv != nullptr ? K_hash_dict_get(kv, "serialnum") : nullptr;
  if (result != KD_RESULT_SUCCESS || serial == nullptr || *serial == '\0') {
    // The client is not removed here. open_failed and the text stay with it for on_end, which
    // picks the (ABORT) line and the failure callback by them; the removal is left to the device's
    // timer.
    c->open_failed = true;
    if (result != KD_RESULT_SUCCESS) {
      const char* error = kv != nullptr ? K_hash_dict_get(kv, "error") : nullptr;
      set_fail(c, std::string("Failed to open device - e: ") +
                      (error != nullptr ? error : KD_result_to_str(result)));
    } else {
      set_fail(c, "Failed to open device - n: Missing serial number");
    }
    schedule_removal(c);
    return;
  }
  Server* s = c->server;
  c->serialnum = serial;
  s->clients_by_serial[c->serialnum] = c;
  // io_by_serial still names the previous connection at this point and is overwritten only further
  // down. On a first connection there is no entry; a different entry means that the device has
  // come back on a new connection.
  auto old = s->io_by_serial.find(c->serialnum);
  if (old != s->io_by_serial.end() && old->second != c->conn) {
    // The same device connected again: the newer connection replaces the older one.
    auto old_client = s->clients_by_io.find(old->second);
    if (old_client != s->clients_by_io.end()) {
      info(&later, c,
           format("Device serial number '%s' connection changed from 0x%0llX", serial,
                  static_cast<unsigned long long>(
                      reinterpret_cast<uintptr_t>(old_client->second.get()))));
      // A lent connection stays with its borrower until it comes back (give_io drops it then).
      if (old_client->second->io != nullptr) K_io_disconnect(old_client->second->io);
    } else {
      info(&later, c, format("Device serial number '%s' connection changed", serial));
    }
    char addr[64] = "";
    K_io_peer_addr(c->io, addr, sizeof addr);
    c->ipaddr = addr;
    c->net_type = K_io_peer_family(c->io);
    c->port = K_io_peer_port(c->io);
    c->connected_ts = unix_now();
    c->connected_ms = now_ms();
  }
  s->io_by_serial[c->serialnum] = c->conn;
  c->info_text = serialise_info(c->dev->info);
  info(&later, c, format("Device opened: Serial number '%s'", serial));
  if (KD_ipserver_opened_cb fn = callbacks().opened) {
    const int port = c->io != nullptr ? K_io_local_port(c->io) : 0;
    later.call([fn, c, addr = c->ipaddr, port, type = c->type, sn = c->serialnum] {
      fn(handle(c), addr.c_str(), port, type, sn.c_str());
    });
  }
  // Comes after the maps and info_text are filled in, so that the client is marked free and the
  // triggers fire only when it can be found by its serial number.
  c->busy = false;
  signal_triggers(r, id);
}

}  // namespace

void route_to_server(Client* c, K_io_t* io) {
  if (io != nullptr) K_io_set_callback(io, on_client_event, arg_of(c->id));
}

// A delay of 0 leaves the removal to the timer instead of doing it inside the caller: `opened`
// holds r.mu at that moment. Without a timer nothing is started.
void schedule_removal(Client* c) {
  if (c->dev->server_timer != nullptr) K_event_timer_start(c->dev->server_timer, 0);
}

void on_client_event(K_event_loop_t* el, int type, K_io_t* io, void* arg) {
  const uint64_t id = id_of(arg);
  switch (type) {
    case K_EVENT_CONNECTED:
      on_connected(el, id, io);
      break;
    case K_EVENT_READ: {
      // Nothing at the server reads from an idle device: what it says is dropped.
      uint8_t sink[512];
      // The count goes in as the room in sink and comes back as the bytes read, so it is reset
      // before the next call. The loop stops at the first result that is not K_IO_OK.
      size_t n = sizeof sink;
      while (K_io_read_bytes(io, sink, &n) == K_IO_OK) n = sizeof sink;
      break;
    }
    case K_EVENT_DISCONNECTED:
    // K_EVENT_OTHER is passed on as a clean end, like a disconnect; only K_EVENT_ERROR makes the
    // log line say UNCLEAN.
    case K_EVENT_OTHER:
      on_end(id, io, true);
      break;
    case K_EVENT_ERROR:
      on_end(id, io, false);
      break;
    default:
      break;
  }
}

}  // namespace kd::ipserver
