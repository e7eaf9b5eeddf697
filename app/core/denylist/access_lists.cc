// The access lists of the system actions.

#include "core/denylist/access_lists.h"

#include <memory>
#include <mutex>

#include "core/denylist/allowlist.h"
#include "core/settings.h"

namespace {

using List = std::shared_ptr<h_whitelist_t>;

std::mutex lists_mutex;
List unauth_whitelist;  // guarded by lists_mutex
List mc_whitelist;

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
}

void h_access_lists_deinit() {
  List unauth, mc;
  std::lock_guard lk(lists_mutex);
  unauth.swap(unauth_whitelist);
  mc.swap(mc_whitelist);
}

bool h_access_addr_allowlisted(const char* addr, bool master) {
  List l;
  {
    std::lock_guard lk(lists_mutex);
    l = master ? mc_whitelist : unauth_whitelist;
  }
  return l && h_is_ipaddr_whitelisted(l.get(), addr);
}

bool h_access_allowlisted(K_io_t* io, bool master) {
  if (!io) return false;
  char addr[128] = "";
  K_io_proxy_peer_addr(io, addr, sizeof addr);
  return h_access_addr_allowlisted(addr, master);
}
