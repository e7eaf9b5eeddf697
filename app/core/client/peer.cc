// The deny list and history hooks, with neutral answers while they are not installed.

#include "core/client/peer.h"

#include <atomic>

namespace {

// Each hook on its own, so that the lanes read them without a shared lock.
template <typename Fn>
using Hook = std::atomic<Fn>;

struct Hooks {
  Hook<decltype(comm_peer_hooks_t::is_banned)> is_banned{nullptr};
  Hook<decltype(comm_peer_hooks_t::record_event)> record_event{nullptr};
  Hook<decltype(comm_peer_hooks_t::record_request)> record_request{nullptr};
  Hook<decltype(comm_peer_hooks_t::record_event_device)> record_event_device{nullptr};
  Hook<decltype(comm_peer_hooks_t::is_health_checker)> is_health_checker{nullptr};
  Hook<decltype(comm_peer_hooks_t::add_conn_fail)> add_conn_fail{nullptr};
};

Hooks g_hooks;

}  // namespace

void comm_set_peer_hooks(const comm_peer_hooks_t* hooks) {
  const comm_peer_hooks_t h = hooks ? *hooks : comm_peer_hooks_t{};
  g_hooks.is_banned = h.is_banned;
  g_hooks.record_event = h.record_event;
  g_hooks.record_request = h.record_request;
  g_hooks.record_event_device = h.record_event_device;
  g_hooks.is_health_checker = h.is_health_checker;
  g_hooks.add_conn_fail = h.add_conn_fail;
}

namespace h::peer {

bool is_banned(h::comm::Connection& conn) {
  auto fn = g_hooks.is_banned.load();
  return fn && fn(conn);
}

bool record_event(h::comm::Connection& conn, int type, h_action_t action, bool disconnect) {
  auto fn = g_hooks.record_event.load();
  return fn && fn(conn, type, action, disconnect);
}

bool record_request(h::comm::Connection& conn, h_action_t action, bool count_request) {
  if (auto fn = g_hooks.record_request.load()) return fn(conn, action, count_request);
  if (count_request) record_event(conn, COMM_PEER_EVENT_REQUEST, action, true);
  return record_event(conn, COMM_PEER_EVENT_ACTION, action, true);
}

bool record_event_device(h::comm::Connection& conn, const char* device_uid, bool open_failure) {
  auto fn = g_hooks.record_event_device.load();
  return fn && fn(conn, device_uid ? device_uid : "", open_failure);
}

bool is_health_checker(const char* addr) {
  auto fn = g_hooks.is_health_checker.load();
  return fn && fn(addr ? addr : "");
}

void add_conn_fail(const char* addr, uint32_t port, const char* error) {
  if (auto fn = g_hooks.add_conn_fail.load()) fn(addr ? addr : "", port, error ? error : "");
}

}  // namespace h::peer
