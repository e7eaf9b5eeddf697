// The server's timers: heartbeats of the idle identified devices, the heartbeat retiming and the
// device count; the registry's set-up and tear-down that owns them.

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "core/dev/device.h"
#include "core/dev/framework.h"
#include "core/ipserver/registry.h"
#include "core/ops/op.h"

namespace kd::ipserver {

// Each device is still beaten at most once per 45 s; with more devices than slots the server
// just looks more often.
int64_t heartbeat_interval(size_t count, size_t slots) {
  if (count <= slots) return kHeartbeatMs;
  int64_t ms = static_cast<int64_t>(slots * static_cast<uint64_t>(kHeartbeatMs) / count);
  ms = std::min<int64_t>(ms, kHeartbeatMs);
  if (ms > 250) ms -= 250;
  if (ms < 501) ms = 500;
  return ms;
}

namespace {

void warn(Deferred* later, Client* c, std::string message) {
  if (KD_ipserver_log_cb fn = callbacks().warn) {
    later->call([fn, c, m = std::move(message)] {
      fn(reinterpret_cast<KD_ipserver_client_t*>(c), m.c_str());
    });
  }
}

int64_t seconds_since(const Client* c) { return (now_ms() - c->connected_ms) / 1000; }

// Drops a device whose heartbeat failed or was refused; the end of its connection removes it.
void drop(Client* c) {
  if (c->io == nullptr) return;
  if (K_io_state(c->io) >= K_IO_STATE_DISCONNECTED) {
    // The device's own handler took the end of the connection: no event will come to ours.
    schedule_removal(c);
  } else {
    K_io_disconnect(c->io);
  }
}

void heartbeat_done(KD_result_t result, K_hash_dict_t* kv, void* arg);

// What a heartbeat that could not even start, or ended, leaves to do; `mu` held.
void heartbeat_failed(Registry&, Client* c, KD_result_t result, const char* error,
                      Deferred* later) {
  warn(later, c,
       format("Heartbeat monitor failed for '%s': %s (%s) - %" PRIu64
              " heartbeats - connected for %llds",
              c->serialnum.c_str(), KD_result_to_str(result), error, c->heartbeats,
              static_cast<long long>(seconds_since(c))));
  drop(c);
}

void next_waiting(Registry& r);

struct Start {
  uint64_t id;
  KD_dev_t* dev;
};

// Starts heartbeats of the waiting due devices while slots are free; `mu` held.
void take_waiting(Registry& r, std::vector<Start>* starts, Deferred* later) {
  const size_t slots = r.heartbeat_slots;
  const int64_t now = now_ms();
  while (r.heartbeat_running < slots && r.hb_waiting_at < r.hb_waiting.size()) {
    Client* c = find_client(r, r.hb_waiting[r.hb_waiting_at++]);
    // Gone, lent, busy or beaten since the round that found it due.
    if (c == nullptr || c->io == nullptr || c->busy || now - c->last_hb_ms < kHeartbeatMs) {
      continue;
    }
    c->busy = true;
    K_io_set_callback(c->io, KD_event_cb, c->dev);
    kd::ref(c->dev);  // for the start, outside the lock
    starts->push_back({c->id, c->dev});
    ++r.heartbeat_running;
    debug(later, "Starting heartbeat for device '" + c->serialnum + "'");
  }
  if (r.hb_waiting_at == r.hb_waiting.size()) {
    r.hb_waiting.clear();
    r.hb_waiting_at = 0;
  }
}

// Outside the lock.
void run_starts(Registry& r, const std::vector<Start>& starts) {
  for (const Start& s : starts) {
    const KD_result_t answer =
        KD_dev_heartbeat(s.dev, heartbeat_done, reinterpret_cast<void*>(s.id));
    if (answer != KD_RESULT_SUCCESS) {
      // No callback follows: undo the start here.
      --r.heartbeat_running;
      Deferred later;
      std::lock_guard<std::mutex> lock(r.mu);
      next_waiting(r);
      if (Client* c = find_client(r, s.id)) {
        route_to_server(c, c->io);
        heartbeat_failed(r, c, answer, "Heartbeat could not start", &later);
      }
    }
    kd::unref(s.dev);
  }
}

// A round: every idle identified device at least 45 s unbeaten waits, oldest first, and as
// many as there are free slots start. Each one that ends frees its slot for the next waiting
// device at once (`on_hb_next`), so a round after a mass connect is not paced by the timer.
void on_hb_timer(K_event_loop_t*, int, K_io_t*, void*) {
  Registry& r = registry();
  std::vector<Start> starts;
  {
    Deferred later;
    std::lock_guard<std::mutex> lock(r.mu);
    if (r.heartbeat_running < r.heartbeat_slots) {
      const int64_t now = now_ms();
      std::vector<Client*> due;
      for (const auto& [type, server] : r.servers) {
        for (const auto& [serial, c] : server->clients_by_serial) {
          if (c->io != nullptr && !c->busy && now - c->last_hb_ms >= kHeartbeatMs) {
            due.push_back(c);
          }
        }
      }
      std::sort(due.begin(), due.end(),
                [](const Client* a, const Client* b) { return a->last_hb_ms < b->last_hb_ms; });
      r.hb_waiting.clear();
      r.hb_waiting_at = 0;
      r.hb_waiting.reserve(due.size());
      for (const Client* c : due) r.hb_waiting.push_back(c->id);
      take_waiting(r, &starts, &later);
    }
    debug(&later, format("Heartbeat: %zu devices in queue", r.heartbeat_running.load()));
  }
  run_starts(r, starts);
}

void on_hb_next(K_event_loop_t*, int, K_io_t*, void*) {
  Registry& r = registry();
  std::vector<Start> starts;
  {
    Deferred later;
    std::lock_guard<std::mutex> lock(r.mu);
    take_waiting(r, &starts, &later);
  }
  run_starts(r, starts);
}

// A slot was freed; `mu` held.
void next_waiting(Registry& r) {
  if (r.hb_waiting_at < r.hb_waiting.size() && r.hb_next != nullptr) {
    K_event_timer_start(r.hb_next, 0);
  }
}

void heartbeat_done(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  Registry& r = registry();
  if (r.heartbeat_running > 0) --r.heartbeat_running;
  const uint64_t id = reinterpret_cast<uint64_t>(arg);
  KD_ipserver_heartbeat_cb ask = callbacks().heartbeat;
  int port = 0;
  KD_dev_type_t type = 0;
  std::string serial;
  {
    Deferred later;
    std::lock_guard<std::mutex> lock(r.mu);
    next_waiting(r);
    Client* c = find_client(r, id);
    if (c == nullptr) return;
    route_to_server(c, c->io);
    if (result != KD_RESULT_SUCCESS && result != KD_RESULT_FUNCNOTSUPPORTED) {
      const char* error = kv != nullptr ? K_hash_dict_get(kv, "error") : nullptr;
      heartbeat_failed(r, c, result, error != nullptr ? error : "Failed", &later);
      return;
    }
    // A device without heartbeat counts as alive.
    ++c->heartbeats;
    c->last_hb_ms = now_ms();
    c->busy = false;
    c->info_text = serialise_info(c->dev->info);
    port = c->io != nullptr ? K_io_local_port(c->io) : 0;
    type = c->type;
    serial = c->serialnum;
  }
  const int keep = ask != nullptr ? ask(port, type, serial.c_str()) : 1;
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  Client* c = find_client(r, id);
  if (c == nullptr) return;
  if (keep != 0) {
    debug(&later, format("Heartbeat finished for device '%s' - %" PRIu64 " heartbeats",
                         c->serialnum.c_str(), c->heartbeats));
    signal_triggers(r, id);
    return;
  }
  warn(&later, c,
       format("Heartbeat requested disconnect for '%s' - %" PRIu64
              " heartbeats - connected for %llds",
              c->serialnum.c_str(), c->heartbeats, static_cast<long long>(seconds_since(c))));
  drop(c);
}

void on_retime_timer(K_event_loop_t*, int, K_io_t*, void*) {
  Registry& r = registry();
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  const size_t count = identified_count(r);
  const size_t slots = r.heartbeat_slots;
  const int64_t interval = heartbeat_interval(count, slots);
  if (count <= slots) {
    debug(&later, format("Calculated heartbeat timeout: count <= slots: interval set to %lld ms",
                         static_cast<long long>(interval)));
  } else {
    debug(&later, format("Calculated heartbeat timeout: interval set to %llu ms",
                         static_cast<unsigned long long>(interval)));
  }
  if (interval != r.hb_interval_ms && r.hb_timer != nullptr) {
    r.hb_interval_ms = interval;
    K_event_timer_reset(r.hb_timer, interval);
  }
}

void on_count_timer(K_event_loop_t*, int, K_io_t*, void*) {
  Registry& r = registry();
  Deferred later;
  std::lock_guard<std::mutex> lock(r.mu);
  if (KD_ipserver_log_cb fn = callbacks().info) {
    std::string m = format("Number of devices connected: %zu", identified_count(r));
    later.call([fn, m = std::move(m)] { fn(nullptr, m.c_str()); });
  }
}

K_event_timer_t* repeating(K_event_loop_t* el, K_event_cb cb, int64_t ms) {
  K_event_timer_t* t = K_event_timer_add(el, cb, nullptr);
  if (t != nullptr) K_event_timer_start(t, ms);
  return t;
}

}  // namespace

void debug(Deferred* later, const std::string& message) {
  if (KD_ipserver_debug_cb fn = callbacks().debug) {
    later->call([fn, message] { fn(message.c_str()); });
  }
}

}  // namespace kd::ipserver

namespace ks = kd::ipserver;

extern "C" {

KD_EXPORT void KD_ipserver_init(void) noexcept {
  ks::Registry& r = ks::registry();
  K_event_loop_t* el = kd::library_loop();
  std::lock_guard<std::mutex> lock(r.mu);
  // One set of timers, whatever the number of calls.
  if (r.hb_timer != nullptr || el == nullptr) return;
  r.el = el;
  r.hb_interval_ms = ks::kHeartbeatMs;
  r.hb_timer = ks::repeating(el, ks::on_hb_timer, ks::kHeartbeatMs);
  r.hb_next = K_event_timer_add(el, ks::on_hb_next, nullptr);
  if (r.hb_next != nullptr) K_event_timer_set_firecount(r.hb_next, 1);
  r.retime_timer = ks::repeating(el, ks::on_retime_timer, ks::kHeartbeatMs);
  r.count_timer = ks::repeating(el, ks::on_count_timer, ks::kDeviceCountMs);
}

KD_EXPORT void KD_ipserver_deinit(void) noexcept {
  ks::Registry& r = ks::registry();
  {
    ks::Deferred later;
    std::lock_guard<std::mutex> lock(r.mu);
    while (!r.servers.empty()) ks::remove_server(r, r.servers.begin()->first, &later);
    {
      std::lock_guard<std::mutex> triggers(r.triggers_mu);
      for (auto& [id, trigger] : r.triggers) K_event_trigger_signal(trigger);
      r.triggers.clear();
    }
    r.hb_waiting.clear();
    r.hb_waiting_at = 0;
    for (K_event_timer_t** t : {&r.hb_timer, &r.hb_next, &r.retime_timer, &r.count_timer}) {
      if (*t != nullptr) later.destroy(*t);
      *t = nullptr;
    }
    r.el = nullptr;
    r.hb_interval_ms = 0;
    r.heartbeat_running = 0;
  }
  ks::set_callbacks([](ks::Callbacks& c) { c = ks::Callbacks(); });
}

}  // extern "C"
