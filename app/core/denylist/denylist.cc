// The deny list.

#include "core/denylist/denylist.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/denylist/allowlist.h"
#include "core/keys/csv_report.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/client/connection.h"
#include "kbase/adaptive_mutex.hpp"
#include "kbase/wall_clock.hpp"

namespace h::bl {
namespace {

struct Limits {
  int64_t max_connect = 40;
  int64_t max_requests = 40;
  int64_t max_failure = 5;
  int64_t max_auth_failure = 5;
  int64_t max_device_failure = 8;
  int64_t max_open_failure_perdevice = 32;
  int64_t max_open_failure_num_devices = 6;
  int64_t max_ping = 2000;
  int64_t max_status = 1200;
  int64_t max_action = 20;
  int64_t time_span = 120;  // seconds
  int64_t time_span_fail = 300;
  int64_t ban_time = 900;
  int64_t ban_extend = 600;
  bool whitelist_log = true;
};

// Event times, oldest first, in a ring that grows to the most it ever holds and then no longer
// allocates.
class Times {
 public:
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  int64_t front() const { return buf_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) & (buf_.size() - 1);
    --n_;
  }
  void push_back(int64_t t) {
    if (n_ == buf_.size()) grow();
    buf_[(head_ + n_) & (buf_.size() - 1)] = t;
    ++n_;
  }

 private:
  void grow() {
    std::vector<int64_t> b(buf_.empty() ? 4 : 2 * buf_.size());  // a power of two
    for (size_t i = 0; i < n_; ++i) b[i] = buf_[(head_ + i) & (buf_.size() - 1)];
    buf_.swap(b);
    head_ = 0;
  }

  std::vector<int64_t> buf_;
  size_t head_ = 0;
  size_t n_ = 0;
};

// The lists of the actions a peer used: a handful, so a flat search beats a tree.
class ActionLists {
 public:
  Times& operator[](h_action_t action) {
    for (auto& [a, t] : lists_)
      if (a == action) return t;
    return lists_.emplace_back(action, Times()).second;
  }

 private:
  std::vector<std::pair<h_action_t, Times>> lists_;
};

}  // namespace
}  // namespace h::bl

// A peer address's record. Named (not file-local) so that a client connection's record can keep
// a reference to it between requests (core/client/connection.h).
struct h::bl::Entry {
  int64_t last = 0;
  Times connects, requests, failures, device_failures;
  std::map<std::string, Times> open_failures;
  ActionLists action_lists;
  std::string device;
  h_action_t ban_action = 0;
  int ban_type = 0;
  bool banned = false;
  int64_t ban_expire = 0;
  uint64_t ban_seq = 0;  // the history record of the current ban
  int allowed = -1;      // the address is on the allow list: 1, 0, or -1 not looked up yet
  bool live = true;      // still in the table; handles kept by the lanes check it
  std::list<std::string>::iterator lru;
};

namespace h::bl {
namespace {

using EntryRef = std::shared_ptr<Entry>;

struct HistoryRecord {
  std::string addr;
  std::string reason;
  int64_t ts;
  uint64_t seq;
};

struct DenyList {
  Limits lim;
  std::unordered_map<std::string, EntryRef> h_blacklist;
  std::list<std::string> lru;  // addresses, least recently seen first
  std::deque<HistoryRecord> h_blacklist_history;
  uint64_t seq = 0;
  std::unique_ptr<h_whitelist_t, decltype(&h_whitelist_destroy)> bl_whitelist{
      nullptr, h_whitelist_destroy};
  std::unique_ptr<h_whitelist_t, decltype(&h_whitelist_destroy)> health_check{
      nullptr, h_whitelist_destroy};
};

k::AdaptiveMutex bl_mutex;
std::unique_ptr<DenyList> g_bl;  // guarded by bl_mutex

int64_t count_setting(h_settings_key_t id, int64_t dflt) {
  if (!h_settings_has_value(id)) return dflt;
  const int64_t v = h_settings_get_int(id, dflt);
  return v < 0 ? dflt : v;
}

// Read in minutes, kept in seconds.
int64_t minutes_setting(h_settings_key_t id, int64_t dflt_secs) {
  if (!h_settings_has_value(id)) return dflt_secs;
  const int64_t v = h_settings_get_int(id, 0);
  return v < 0 ? dflt_secs : v * 60;
}

Limits read_limits() {
  Limits l;
  l.max_connect = count_setting(H_SETTINGS_DENY_LIST_MAX_CONNECT, l.max_connect);
  l.max_requests = count_setting(H_SETTINGS_DENY_LIST_MAX_REQUESTS, l.max_requests);
  l.max_failure = count_setting(H_SETTINGS_DENY_LIST_MAX_FAILURES, l.max_failure);
  l.max_auth_failure =
      count_setting(H_SETTINGS_DENY_LIST_MAX_AUTHENTICATION_FAILURES, l.max_auth_failure);
  l.max_device_failure =
      count_setting(H_SETTINGS_DENY_LIST_MAX_DEVICE_FAILURES, l.max_device_failure);
  l.max_open_failure_perdevice = count_setting(
      H_SETTINGS_DENY_LIST_MAX_DEVICE_OPEN_FAILURES_PERDEVICE, l.max_open_failure_perdevice);
  l.max_open_failure_num_devices = count_setting(
      H_SETTINGS_DENY_LIST_MAX_DEVICE_OPEN_FAILURES_NUM_DEVICES, l.max_open_failure_num_devices);
  l.max_ping = count_setting(H_SETTINGS_DENY_LIST_MAX_PING, l.max_ping);
  l.max_status = count_setting(H_SETTINGS_DENY_LIST_MAX_STATUS, l.max_status);
  l.max_action = count_setting(H_SETTINGS_DENY_LIST_MAX_ACTION, l.max_action);
  l.time_span = minutes_setting(H_SETTINGS_DENY_LIST_TIME_SPAN, l.time_span);
  l.time_span_fail = minutes_setting(H_SETTINGS_DENY_LIST_TIME_SPAN_FAIL, l.time_span_fail);
  l.ban_time = minutes_setting(H_SETTINGS_DENY_LIST_BAN_TIME, l.ban_time);
  l.ban_extend = minutes_setting(H_SETTINGS_DENY_LIST_BAN_EXTEND, l.ban_extend);
  l.whitelist_log = h_settings_get_bool(H_SETTINGS_DENY_LIST_ALLOWLIST_LOG, true);
  return l;
}

void expire(Times* t, int64_t now, int64_t span) {
  while (!t->empty() && t->front() < now - span) t->pop_front();
}

// Appends now to a list of event times and answers whether it now holds more than `limit`.
// Only the newest `keep` times stay (limit + 1 unless the list serves a larger limit too): older
// ones expire first and can change no later answer, so a peer that is never banned
// (allow-listed) cannot grow the list.
bool add_time(Times* t, int64_t now, int64_t span, int64_t limit, int64_t keep = 0) {
  expire(t, now, span);
  t->push_back(now);
  const bool over = int64_t(t->size()) > limit;
  if (keep < limit + 1) keep = limit + 1;
  while (int64_t(t->size()) > keep) t->pop_front();
  return over;
}

bool in_force(const Entry& e, int64_t now) { return e.banned && e.ban_expire > now; }

// The words of a ban reason: the event, and the device or action it names, quoted. Fills up
// to four parts of `out`; returns the count.
size_t reason_parts(int type, h_action_t action, const std::string& device, K_log_part_t* out) {
  const char* event = h_bl_event_type_to_str(type);
  size_t n = 0;
  out[n++] = {event, strlen(event)};
  std::string_view named;
  bool quoted = false;
  if ((type == H_BL_EVENT_FAILURE_DEVICE || type == H_BL_EVENT_FAILURE_DEVICE_OPEN) &&
      !device.empty()) {
    named = device;
    quoted = true;
  } else if (type == H_BL_EVENT_ACTION) {
    const char* name = h_action_to_str(action);
    named = name ? name : "";
    quoted = true;
  }
  if (quoted) {
    out[n++] = {" '", 2};
    out[n++] = {named.data(), named.size()};
    out[n++] = {"'", 1};
  }
  return n;
}

void put_reason(std::string* r, int type, h_action_t action, const std::string& device) {
  K_log_part_t parts[4];
  const size_t count = reason_parts(type, action, device, parts);
  r->clear();
  for (size_t i = 0; i < count; ++i) r->append(parts[i].text, parts[i].len);
}

std::string reason_text(const Entry& e) {
  std::string r;
  put_reason(&r, e.ban_type, e.ban_action, e.device);
  return r;
}

void touch(DenyList* bl, Entry* e, int64_t now) {
  e->last = now;
  bl->lru.splice(bl->lru.end(), bl->lru, e->lru);
}

// Takes the entry out of the table; a lane's handle to it sees that it has gone.
void drop(DenyList* bl, std::unordered_map<std::string, EntryRef>::iterator it) {
  it->second->live = false;
  bl->lru.erase(it->second->lru);
  bl->h_blacklist.erase(it);
}

const EntryRef& find_or_create(DenyList* bl, const std::string& addr, int64_t now) {
  auto it = bl->h_blacklist.find(addr);
  if (it != bl->h_blacklist.end()) return it->second;
  if (bl->h_blacklist.size() >= H_BL_MAX_ENTRIES) {
    for (const std::string& a : bl->lru) {
      auto victim = bl->h_blacklist.find(a);
      if (victim != bl->h_blacklist.end() && !in_force(*victim->second, now)) {
        drop(bl, victim);
        break;
      }
    }
  }
  EntryRef& e = bl->h_blacklist[addr];
  e = std::make_shared<Entry>();
  e->lru = bl->lru.insert(bl->lru.end(), addr);
  e->last = now;
  return e;
}

void add_history(DenyList* bl, const std::string& addr, const std::string& reason, int64_t now,
                 Entry* e) {
  e->ban_seq = ++bl->seq;
  bl->h_blacklist_history.push_back({addr, reason, now, e->ban_seq});
  if (bl->h_blacklist_history.size() <= H_BL_MAX_HISTORY) return;
  for (auto r = bl->h_blacklist_history.begin(); r != bl->h_blacklist_history.end(); ++r) {
    auto it = bl->h_blacklist.find(r->addr);
    const bool current =
        it != bl->h_blacklist.end() && in_force(*it->second, now) && it->second->ban_seq == r->seq;
    if (!current) {
      bl->h_blacklist_history.erase(r);
      return;
    }
  }
}

// What a ban decided under bl_mutex, logged and acted on once the lock is free. The reason of an
// ignored violation is put into words only then.
struct Notice {
  enum Kind { kNone, kAllowed, kBanned } kind = kNone;
  std::string reason;  // kBanned
  int type = 0;        // kAllowed: what reason_text needs
  h_action_t action = 0;
  std::string device;
  int64_t expire = 0;
};

// Bans the entry (h_bl_ban); false when the address is allow-listed. The allow list is fixed for
// the life of the deny list, so each entry looks its address up once.
bool ban(DenyList* bl, Entry* e, const std::string& addr, int type, int64_t now, Notice* out) {
  e->ban_type = type;
  if (e->allowed < 0) e->allowed = h_is_ipaddr_whitelisted(bl->bl_whitelist.get(), addr.c_str());
  if (e->allowed) {
    if (bl->lim.whitelist_log) {
      out->kind = Notice::kAllowed;
      out->type = type;
      out->action = e->ban_action;
      out->device = e->device;
    }
    return false;
  }
  std::string reason = reason_text(*e);
  e->banned = true;
  e->ban_expire = now + bl->lim.ban_time;
  add_history(bl, addr, reason, now, e);
  out->kind = Notice::kBanned;
  out->reason = std::move(reason);
  out->expire = e->ban_expire;
  return true;
}

// Whom an event is about: a client connection, another connection (the IP device server's),
// or neither (an address alone).
struct Who {
  h::comm::Connection* conn = nullptr;
  K_io_t* io = nullptr;
};

// Logs what `ban` decided and drops the client of a ban. With bl_mutex free.
void report(const Notice& n, const std::string& addr, Who who, int log_kind, bool disconnect) {
  h::comm::Connection* conn = who.conn;
  K_io_t* io = who.io;
  if (n.kind == Notice::kAllowed) {
    if (conn || io) {
      // The reason in parts, as put_reason words it: nothing is put together for the line.
      K_log_part_t parts[4];
      const size_t count = reason_parts(n.type, n.action, n.device, parts);
      if (conn)
        h_logging_log_whitelisted_parts_at(conn->id, conn->log_addr().c_str(), log_kind, parts,
                                           count);
      else
        h_logging_log_whitelisted_parts(io, log_kind, parts, count);
      return;
    }
    thread_local std::string reason;  // keeps its capacity from line to line
    put_reason(&reason, n.type, n.action, n.device);
    h_logging_log(H_LOG_WARN, 0, log_kind, "(ALERT) %s is allow listed: Ignoring violation - %s",
                  addr.c_str(), reason.c_str());
  } else if (n.kind == Notice::kBanned) {
    if (conn)
      h_logging_log_blacklist_disconnect_at(conn->id, conn->log_addr().c_str(), log_kind,
                                            n.reason.c_str(), n.expire);
    else if (io)
      h_logging_log_blacklist_disconnect(io, log_kind, n.reason.c_str(), n.expire);
    else
      h_logging_log(H_LOG_WARN, 0, log_kind,
                    "(ABORT) Disconnecting %s adding to ban list (expires %lld): %s", addr.c_str(),
                    static_cast<long long>(n.expire), n.reason.c_str());
    if (disconnect && conn) conn->disconnect();
    if (disconnect && io) K_io_disconnect(io);
  }
}

// Counts an event of the entry; the ban type it earns, or 0.
int count_event(const Limits& L, Entry* e, int64_t now, int type, h_action_t action) {
  int ban_type = 0;
  const int64_t failures_keep = std::max(L.max_failure, L.max_auth_failure) + 1;

  if (type == H_BL_EVENT_ACTION || type == H_BL_EVENT_PING || type == H_BL_EVENT_STATUS) {
    int t = H_BL_EVENT_ACTION;
    int64_t limit = L.max_action;
    if (action == H_ACTION_STATUS) {
      t = H_BL_EVENT_STATUS;
      limit = L.max_status;
    } else if (action == H_ACTION_PING) {
      t = H_BL_EVENT_PING;
      limit = L.max_ping;
    }
    if (limit >= 1 && add_time(&e->action_lists[action], now, L.time_span, limit)) {
      e->ban_action = action;
      ban_type = t;
    }
  } else if (type == H_BL_EVENT_CONNECT) {
    if (L.max_connect > 0 && add_time(&e->connects, now, L.time_span, L.max_connect))
      ban_type = type;
  } else if (type == H_BL_EVENT_REQUEST) {
    if (L.max_requests >= 1 && action != H_ACTION_STATUS &&
        add_time(&e->requests, now, L.time_span, L.max_requests))
      ban_type = type;
  } else if (type == H_BL_EVENT_FAILURE || type == H_BL_EVENT_FAILURE_RESTRICTED ||
             type == H_BL_EVENT_FAILURE_VALIDATION || type == H_BL_EVENT_FAILURE_CONNECTION) {
    if (L.max_failure > 0 &&
        add_time(&e->failures, now, L.time_span_fail, L.max_failure, failures_keep))
      ban_type = type;
  } else if (type == H_BL_EVENT_FAILURE_AUTHENTICATION) {
    // Shares the failure list but is measured against its own limit.
    if (L.max_auth_failure > 0 &&
        add_time(&e->failures, now, L.time_span_fail, L.max_auth_failure, failures_keep))
      ban_type = type;
  }
  return ban_type;
}

// Counts a device failure (or a failure to open `uid`) of the entry; the ban type it earns, or 0.
int count_device_event(const Limits& L, Entry* e, int64_t now, const std::string& uid,
                       bool open_failure) {
  e->device = uid;
  int ban_type = 0;
  if (open_failure) {
    for (auto it = e->open_failures.begin(); it != e->open_failures.end();) {
      expire(&it->second, now, L.time_span);
      it = it->second.empty() ? e->open_failures.erase(it) : std::next(it);
    }
    Times& t = e->open_failures[uid];
    t.push_back(now);
    const bool per_device =
        L.max_open_failure_perdevice >= 1 && int64_t(t.size()) > L.max_open_failure_perdevice;
    const bool devices = L.max_open_failure_num_devices > 0 &&
                         int64_t(e->open_failures.size()) > L.max_open_failure_num_devices;
    if (L.max_open_failure_perdevice >= 1)
      while (int64_t(t.size()) > L.max_open_failure_perdevice + 1) t.pop_front();
    if (per_device || devices) ban_type = H_BL_EVENT_FAILURE_DEVICE_OPEN;
  } else if (L.max_device_failure > 0 &&
             add_time(&e->device_failures, now, L.time_span, L.max_device_failure)) {
    ban_type = H_BL_EVENT_FAILURE_DEVICE;
  }
  return ban_type;
}

// Counts one event and bans when it earns a ban; true when it banned.
bool count_and_ban(DenyList* bl, Entry* e, const std::string& addr, int64_t now, int type,
                   h_action_t action, Notice* out) {
  const int ban_type = count_event(bl->lim, e, now, type, action);
  return ban_type && ban(bl, e, addr, ban_type, now, out);
}

// A peer's address text and, once looked up, its entry (which may have left the table since).
struct Peer {
  const std::string& addr;
  EntryRef& entry;
};

// Counts events of `peer` with `count(list, entry, now, notices)` under bl_mutex, which answers
// whether the last of them banned; the lines and the disconnect of each notice follow, in order,
// once the lock is free.
template <typename Count>
bool record(Peer peer, Who who, int log_kind, bool disconnect, Count count) {
  const int64_t now = k::wall_clock().now();
  Notice notices[2];
  bool banned = false;
  {
    std::lock_guard lk(bl_mutex);
    DenyList* bl = g_bl.get();
    if (!bl) return false;
    if (!peer.entry || !peer.entry->live) peer.entry = find_or_create(bl, peer.addr, now);
    Entry* e = peer.entry.get();
    banned = count(bl, e, now, notices);
    touch(bl, e, now);
  }
  for (const Notice& n : notices) report(n, peer.addr, who, log_kind, disconnect);
  return banned;
}

std::string peer_of(const K_io_t* io) {
  char buf[128] = "";
  if (io) K_io_proxy_peer_addr(io, buf, sizeof buf);
  return buf;
}

// A request's events: the request itself (unless `count_request` is false) and its action.
bool record_request_events(Peer peer, Who who, int log_kind, h_action_t action,
                           bool count_request, bool disconnect) {
  return record(
      peer, who, log_kind, disconnect, [&](DenyList* bl, Entry* e, int64_t now, Notice* notices) {
        if (count_request)
          count_and_ban(bl, e, peer.addr, now, H_BL_EVENT_REQUEST, action, &notices[0]);
        return count_and_ban(bl, e, peer.addr, now, H_BL_EVENT_ACTION, action, &notices[1]);
      });
}

bool record_one(Peer peer, Who who, int log_kind, int type, h_action_t action, bool disconnect) {
  return record(peer, who, log_kind, disconnect,
                [&](DenyList* bl, Entry* e, int64_t now, Notice* notices) {
                  return count_and_ban(bl, e, peer.addr, now, type, action, &notices[0]);
                });
}

bool record_device(Peer peer, Who who, const char* device_uid, bool open_failure) {
  return record(
      peer, who, H_LOGID_CONN, true, [&](DenyList* bl, Entry* e, int64_t now, Notice* notices) {
        const int ban_type =
            count_device_event(bl->lim, e, now, device_uid ? device_uid : "", open_failure);
        return ban_type && ban(bl, e, peer.addr, ban_type, now, &notices[0]);
      });
}

bool banned_now(const std::string& addr, Who who, int log_kind) {
  const int64_t now = k::wall_clock().now();
  std::lock_guard lk(bl_mutex);
  DenyList* bl = g_bl.get();
  if (!bl) return false;
  Entry* e = find_or_create(bl, addr, now).get();
  touch(bl, e, now);
  if (!e->banned) return false;
  if (e->ban_expire <= now) {
    e->banned = false;
    return false;
  }
  e->ban_expire += bl->lim.ban_extend;
  if (who.conn)
    h_logging_log_blacklist_banned_at(who.conn->id, who.conn->log_addr().c_str(), log_kind,
                                      e->ban_expire);
  else if (who.io)
    h_logging_log_blacklist_banned(who.io, log_kind, e->ban_expire);
  else
    h_logging_log(H_LOG_CONN, 0, log_kind,
                  "(ABORT) %s is banned (expires %lld): Refusing connection", addr.c_str(),
                  static_cast<long long>(e->ban_expire));
  return true;
}

// Under bl_mutex: takes the deny list away, to be freed once the lock is free. The lanes may
// still hold handles to its entries, so each is marked gone.
std::unique_ptr<DenyList> retire(std::unique_ptr<DenyList>* bl) {
  if (*bl)
    for (auto& [addr, e] : (*bl)->h_blacklist) e->live = false;
  return std::move(*bl);
}

}  // namespace
}  // namespace h::bl

using namespace h::bl;

void h_bl_init() {
  auto bl = std::make_unique<DenyList>();
  bl->lim = read_limits();
  bl->bl_whitelist.reset(h_whitelist_create());
  h_load_whitelist(bl->bl_whitelist.get(), H_SETTINGS_DENY_LIST_ALLOWLIST);
  if (h_settings_has_value(H_SETTINGS_DENY_LIST_HEALTH_CHECK_LIST)) {
    bl->health_check.reset(h_whitelist_create());
    h_load_whitelist(bl->health_check.get(), H_SETTINGS_DENY_LIST_HEALTH_CHECK_LIST);
  }
  std::unique_ptr<DenyList> old;
  std::lock_guard lk(bl_mutex);
  old = retire(&g_bl);
  g_bl = std::move(bl);
}

void h_bl_deinit() {
  std::unique_ptr<DenyList> old;
  std::lock_guard lk(bl_mutex);
  old = retire(&g_bl);
}

bool h_bl_record_event(K_io_t* io, int log_kind, int type, h_action_t action, bool disconnect) {
  if (!io) return false;
  return h::bl::record_event(peer_of(io).c_str(), io, log_kind, type, action, disconnect);
}

bool h_bl_conn_record_event(h::comm::Connection& conn, int log_kind, int type, h_action_t action,
                            bool disconnect) {
  EntryRef entry;
  return record_one({conn.peer(), entry}, {&conn, nullptr}, log_kind, type, action, disconnect);
}

bool h_bl_record_event_device(h::comm::Connection& conn, const char* device_uid,
                              bool open_failure) {
  EntryRef entry;
  return record_device({conn.peer(), entry}, {&conn, nullptr}, device_uid, open_failure);
}

bool h_bl_record_request(h::comm::Connection& conn, int log_kind, h_action_t action,
                         bool count_request, bool disconnect) {
  return record_request_events({conn.peer(), conn.deny_entry}, {&conn, nullptr}, log_kind,
                               action, count_request, disconnect);
}

bool h_bl_is_blacklisted(K_io_t* io, int log_kind) {
  if (!io) return false;
  return banned_now(peer_of(io), {nullptr, io}, log_kind);
}

bool h_bl_conn_is_blacklisted(h::comm::Connection& conn, int log_kind) {
  return banned_now(conn.peer(), {&conn, nullptr}, log_kind);
}

void h_bl_reap() {
  const int64_t now = k::wall_clock().now();
  std::lock_guard lk(bl_mutex);
  DenyList* bl = g_bl.get();
  if (!bl) return;
  const int64_t idle = std::max(bl->lim.time_span, bl->lim.time_span_fail);
  for (auto it = bl->h_blacklist.begin(); it != bl->h_blacklist.end();) {
    auto next = std::next(it);
    if (!in_force(*it->second, now) && now - it->second->last >= idle) drop(bl, it);
    it = next;
  }
}

char* h_bl_banned_report() {
  h::keys::CsvReport csv({"ipaddr", "ban_event", "expire_ts"});
  const int64_t now = k::wall_clock().now();
  {
    std::lock_guard lk(bl_mutex);
    if (g_bl) {
      // Oldest activity first, so the report keeps one order from call to call.
      for (const std::string& addr : g_bl->lru) {
        const Entry& e = *g_bl->h_blacklist.at(addr);
        if (in_force(e, now)) csv.row({addr, reason_text(e), std::to_string(e.ban_expire)});
      }
    }
  }
  return csv.text();
}

char* h_bl_banned_history_report() {
  h::keys::CsvReport csv({"ipaddr", "ban_event", "banned_ts"});
  {
    std::lock_guard lk(bl_mutex);
    if (g_bl)
      for (const HistoryRecord& r : g_bl->h_blacklist_history)
        csv.row({r.addr, r.reason, std::to_string(r.ts)});
  }
  return csv.text();
}

bool h_bl_devipserver_record_event_cb(K_io_t* io, int event) {
  const int type = event == 1   ? H_BL_EVENT_CONNECT
                   : event == 2 ? H_BL_EVENT_FAILURE
                                : H_BL_EVENT_NONE;
  return h_bl_record_event(io, H_LOGID_DS_CONN, type, 0, false);
}

bool h_bl_devipserver_is_bl_cb(K_io_t* io) { return h_bl_is_blacklisted(io, H_LOGID_DS_CONN); }

const char* h_bl_event_type_to_str(int type) {
  switch (type) {
    case H_BL_EVENT_NONE:
    case H_BL_EVENT_FAILURE:
      return "LIMIT EXCEEDED (FAILURE)";
    case H_BL_EVENT_CONNECT:
      return "LIMIT EXCEEDED (CONNECT)";
    case H_BL_EVENT_REQUEST:
      return "LIMIT EXCEEDED (REQUEST)";
    case H_BL_EVENT_FAILURE_AUTHENTICATION:
      return "LIMIT EXCEEDED (FAILURE AUTHENTICATION)";
    case H_BL_EVENT_FAILURE_DEVICE:
      return "LIMIT EXCEEDED (FAILURE DEVICE)";
    case H_BL_EVENT_FAILURE_DEVICE_OPEN:
      return "LIMIT EXCEEDED (FAILURE DEVICE OPEN)";
    case H_BL_EVENT_FAILURE_RESTRICTED:
      return "LIMIT EXCEEDED (FAILURE RESTRICTED)";
    case H_BL_EVENT_FAILURE_VALIDATION:
      return "LIMIT EXCEEDED (FAILURE VALIDATION)";
    case H_BL_EVENT_FAILURE_CONNECTION:
      return "LIMIT EXCEEDED (FAILURE CONNECTION)";
    case H_BL_EVENT_ACTION:
      return "LIMIT EXCEEDED (ACTION)";
    case H_BL_EVENT_PING:
      return "LIMIT EXCEEDED (PING)";
    case H_BL_EVENT_STATUS:
      return "LIMIT EXCEEDED (STATUS)";
    default:
      return "SECURITY VIOLATION";
  }
}

bool h_bl_is_health_checker(const char* addr) {
  std::lock_guard lk(bl_mutex);
  return g_bl && h_is_ipaddr_whitelisted(g_bl->health_check.get(), addr);
}

namespace h::bl {

bool record_event(const char* addr_text, K_io_t* io, int log_kind, int type, h_action_t action,
                  bool disconnect) {
  const std::string addr = addr_text ? addr_text : "";
  EntryRef entry;
  return record_one({addr, entry}, {nullptr, io}, log_kind, type, action, disconnect);
}

bool record_request(const char* addr_text, K_io_t* io, int log_kind, h_action_t action,
                    bool count_request, bool disconnect) {
  const std::string addr = addr_text ? addr_text : "";
  EntryRef entry;
  return record_request_events({addr, entry}, {nullptr, io}, log_kind, action, count_request,
                               disconnect);
}

bool record_event_device(const char* addr_text, K_io_t* io, const char* device_uid,
                         bool open_failure) {
  const std::string addr = addr_text ? addr_text : "";
  EntryRef entry;
  return record_device({addr, entry}, {nullptr, io}, device_uid, open_failure);
}

bool is_blacklisted(const char* addr_text, K_io_t* io, int log_kind) {
  return banned_now(addr_text ? addr_text : "", {nullptr, io}, log_kind);
}

size_t TEST_entry_count() {
  std::lock_guard lk(bl_mutex);
  return g_bl ? g_bl->h_blacklist.size() : 0;
}

}  // namespace h::bl
