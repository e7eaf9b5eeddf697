// The access lists of the system actions.

#include "core/denylist/access_lists.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "core/config/settings.h"
#include "core/denylist/allowlist.h"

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
