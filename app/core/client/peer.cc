// The deny list and history hooks, with neutral answers while they are not installed.

#include "core/client/peer.h"

#include <mutex>

namespace {

std::mutex g_mu;
comm_peer_hooks_t g_hooks{};  // guarded by g_mu

comm_peer_hooks_t hooks() {
  std::lock_guard<std::mutex> lk(g_mu);
  return g_hooks;
}

}  // namespace

void comm_set_peer_hooks(const comm_peer_hooks_t* hooks) {
  std::lock_guard<std::mutex> lk(g_mu);
  g_hooks = hooks ? *hooks : comm_peer_hooks_t{};
}

namespace h::peer {

bool is_banned(K_io_t* io) {
  auto fn = hooks().is_banned;
  return fn && fn(io);
}

bool record_event(K_io_t* io, int type, h_action_t action, bool disconnect) {
  auto fn = hooks().record_event;
  return fn && fn(io, type, action, disconnect);
}

bool record_event_device(K_io_t* io, const char* device_uid, bool open_failure) {
  auto fn = hooks().record_event_device;
  return fn && fn(io, device_uid ? device_uid : "", open_failure);
}

bool is_health_checker(const char* addr) {
  auto fn = hooks().is_health_checker;
  return fn && fn(addr ? addr : "");
}

void add_conn_fail(const char* addr, uint32_t port, const char* error) {
  if (auto fn = hooks().add_conn_fail) fn(addr ? addr : "", port, error ? error : "");
}

}  // namespace h::peer
