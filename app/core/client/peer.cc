// The client side's calls into the deny list and the connection failure history, and the test
// table that stands in for them.

#include "core/client/peer.h"

#include <atomic>

#include "core/client/connection.h"
#include "core/denylist/denylist.h"
#include "core/log/logging.h"
#include "core/sysinfo/records.h"

namespace {

// The test's table: while `installed`, its members answer (a NULL member its neutral value).
// Each hook on its own, so that the lanes read them without a shared lock.
template <typename Fn>
using Hook = std::atomic<Fn>;

struct TestHooks {
  std::atomic<bool> installed{false};
  Hook<decltype(comm_peer_hooks_t::is_banned)> is_banned{nullptr};
  Hook<decltype(comm_peer_hooks_t::record_event)> record_event{nullptr};
  Hook<decltype(comm_peer_hooks_t::record_request)> record_request{nullptr};
  Hook<decltype(comm_peer_hooks_t::record_event_device)> record_event_device{nullptr};
  Hook<decltype(comm_peer_hooks_t::is_health_checker)> is_health_checker{nullptr};
  Hook<decltype(comm_peer_hooks_t::add_conn_fail)> add_conn_fail{nullptr};
};

TestHooks g_test;

bool testing() { return g_test.installed.load(); }

// The connection as the deny list sees it; `keep_entry` lends it the record's entry.
h::bl::Client client_of(h::comm::Connection& conn, bool keep_entry) {
  return {conn.peer(), keep_entry ? &conn.deny_entry : nullptr, conn.id, conn.log_addr()};
}

// A ban asked to drop the connection: its handling comes later, as an event of the connection.
bool dropped_if_asked(const h::bl::Client& client, h::comm::Connection& conn, bool banned) {
  if (client.drop) conn.disconnect();
  return banned;
}

}  // namespace

namespace h::peer {

bool is_banned(h::comm::Connection& conn) {
  if (testing()) {
    auto fn = g_test.is_banned.load();
    return fn && fn(conn);
  }
  h::bl::Client client = client_of(conn, false);
  return h_bl_conn_is_blacklisted(client, H_LOGID_CONN);
}

bool record_event(h::comm::Connection& conn, int type, h_action_t action, bool disconnect) {
  if (testing()) {
    auto fn = g_test.record_event.load();
    return fn && fn(conn, type, action, disconnect);
  }
  h::bl::Client client = client_of(conn, false);
  return dropped_if_asked(
      client, conn, h_bl_conn_record_event(client, H_LOGID_CONN, type, action, disconnect));
}

bool record_request(h::comm::Connection& conn, h_action_t action, bool count_request) {
  if (testing()) {
    if (auto fn = g_test.record_request.load()) return fn(conn, action, count_request);
    if (count_request) record_event(conn, COMM_PEER_EVENT_REQUEST, action, true);
    return record_event(conn, COMM_PEER_EVENT_ACTION, action, true);
  }
  h::bl::Client client = client_of(conn, true);
  return dropped_if_asked(
      client, conn, h_bl_record_request(client, H_LOGID_CONN, action, count_request, true));
}

bool record_event_device(h::comm::Connection& conn, const char* device_uid, bool open_failure) {
  if (!device_uid) device_uid = "";
  if (testing()) {
    auto fn = g_test.record_event_device.load();
    return fn && fn(conn, device_uid, open_failure);
  }
  h::bl::Client client = client_of(conn, false);
  return dropped_if_asked(client, conn,
                          h_bl_record_event_device(client, device_uid, open_failure));
}

bool is_health_checker(const char* addr) {
  if (!addr) addr = "";
  if (testing()) {
    auto fn = g_test.is_health_checker.load();
    return fn && fn(addr);
  }
  return h_bl_is_health_checker(addr);
}

void add_conn_fail(const char* addr, uint32_t port, const char* error) {
  if (!addr) addr = "";
  if (!error) error = "";
  if (testing()) {
    if (auto fn = g_test.add_conn_fail.load()) fn(addr, port, error);
    return;
  }
  h_add_conn_fail(addr, port, error, false);
}

void TEST_set_hooks(const comm_peer_hooks_t* hooks) {
  const comm_peer_hooks_t h = hooks ? *hooks : comm_peer_hooks_t{};
  g_test.is_banned = h.is_banned;
  g_test.record_event = h.record_event;
  g_test.record_request = h.record_request;
  g_test.record_event_device = h.record_event_device;
  g_test.is_health_checker = h.is_health_checker;
  g_test.add_conn_fail = h.add_conn_fail;
  g_test.installed = hooks != nullptr;
}

}  // namespace h::peer
