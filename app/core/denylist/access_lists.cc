// The access lists of the system actions.

#include "core/denylist/access_lists.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "core/denylist/allowlist.h"
#include "core/settings.h"

namespace {

using List = std::shared_ptr<h_whitelist_t>;

std::mutex lists_mutex;
List unauth_whitelist;  // guarded by lists_mutex
List mc_whitelist;
// Changed with the lists (under lists_mutex): a thread's copies of them are current while it
// reads the generation they were copied at.
std::atomic<uint64_t> lists_gen{1};

// This thread's copies of the lists, so that a check takes no shared lock and touches no
// shared reference count.
const h_whitelist_t* lane_list(bool master) {
  struct Copies {
    uint64_t gen = 0;
    List unauth, mc;
  };
  thread_local Copies mine;
  if (mine.gen != lists_gen.load(std::memory_order_acquire)) {
    std::lock_guard lk(lists_mutex);
    mine.unauth = unauth_whitelist;
    mine.mc = mc_whitelist;
    mine.gen = lists_gen.load(std::memory_order_relaxed);
  }
  return (master ? mine.mc : mine.unauth).get();
}

// The address texts of the connections whose requests this thread checked lately, by connection
// id (never reused). A connection's address is fixed once its requests come: a PROXY header
// precedes them.
const char* lane_peer_addr(const K_io_t* io) {
  constexpr size_t kSlots = 16;
  struct Slots {
    std::array<uint64_t, kSlots> ids{};  // 0 is no connection's id
    std::array<std::string, kSlots> addrs;
    size_t next = 0;
  };
  thread_local Slots mine;
  const uint64_t id = K_io_id(io);
  for (size_t i = 0; i < kSlots; ++i)
    if (mine.ids[i] == id) return mine.addrs[i].c_str();
  const size_t i = mine.next++ % kSlots;
  char addr[128] = "";
  K_io_proxy_peer_addr(io, addr, sizeof addr);
  mine.ids[i] = id;
  mine.addrs[i] = addr;
  return mine.addrs[i].c_str();
}

List load(h_settings_key_t id) {
  List l(h_whitelist_create(), h_whitelist_destroy);
  h_load_whitelist(l.get(), id);
  return l;
}

}  // namespace

void h_access_lists_init() {
  List unauth = load(H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST);
  List mc = load(H_SETTINGS_DENY_LIST_MASTER_COMMAND_ALLOWLIST);
  std::lock_guard lk(lists_mutex);
  unauth_whitelist = std::move(unauth);
  mc_whitelist = std::move(mc);
  lists_gen.fetch_add(1, std::memory_order_release);
}

void h_access_lists_deinit() {
  List unauth, mc;
  std::lock_guard lk(lists_mutex);
  unauth.swap(unauth_whitelist);
  mc.swap(mc_whitelist);
  lists_gen.fetch_add(1, std::memory_order_release);
}

bool h_access_addr_allowlisted(const char* addr, bool master) {
  const h_whitelist_t* l = lane_list(master);
  return l && h_is_ipaddr_whitelisted(l, addr);
}

bool h_access_allowlisted(K_io_t* io, bool master) {
  if (!io) return false;
  return h_access_addr_allowlisted(lane_peer_addr(io), master);
}
