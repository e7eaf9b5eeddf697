// The client side's calls into the deny list and the connection failure history, and the test's
// stand-in for them.

#include "core/client/peer.h"

#include <atomic>

#include "core/client/connection.h"
#include "core/denylist/denylist.h"
#include "core/log/logging.h"
#include "core/sysinfo/records.h"

namespace {

// The connection as the deny list sees it; `keep_entry` lends it the record's entry.
h::bl::Client client_of(h::comm::Connection& conn, bool keep_entry) {
  return {conn.peer(), keep_entry ? &conn.deny_entry : nullptr, conn.id, conn.log_addr()};
}

// A ban asked to drop the connection: its handling comes later, as an event of the connection.
bool dropped_if_asked(const h::bl::Client& client, h::comm::Connection& conn, bool banned) {
  if (client.drop) conn.disconnect();
  return banned;
}

// The program's answers: the deny list and the connection failure history.
class DenyList final : public h::peer::Peer {
 public:
  bool is_banned(h::comm::Connection& conn) override {
    h::bl::Client client = client_of(conn, false);
    return h_bl_conn_is_blacklisted(client, H_LOGID_CONN);
  }
  bool record_event(h::comm::Connection& conn, int type, h_action_t action,
                    bool disconnect) override {
    h::bl::Client client = client_of(conn, false);
    return dropped_if_asked(
        client, conn, h_bl_conn_record_event(client, H_LOGID_CONN, type, action, disconnect));
  }
  bool record_request(h::comm::Connection& conn, h_action_t action, bool count_request) override {
    h::bl::Client client = client_of(conn, true);
    return dropped_if_asked(
        client, conn, h_bl_record_request(client, H_LOGID_CONN, action, count_request, true));
  }
  bool record_event_device(h::comm::Connection& conn, const char* device_uid,
                           bool open_failure) override {
    h::bl::Client client = client_of(conn, false);
    return dropped_if_asked(client, conn,
                            h_bl_record_event_device(client, device_uid, open_failure));
  }
  bool is_health_checker(const char* addr) override { return h_bl_is_health_checker(addr); }
  void add_conn_fail(const char* addr, uint32_t port, const char* error) override {
    h_add_conn_fail(addr, port, error, false);
  }
};

DenyList deny_list;
// The deny list, or the test's stand-in; read by the lanes without a shared lock.
std::atomic<h::peer::Peer*> current{&deny_list};

h::peer::Peer& answering() { return *current.load(); }

}  // namespace

namespace h::peer {

bool Peer::record_request(h::comm::Connection& conn, h_action_t action, bool count_request) {
  if (count_request) record_event(conn, COMM_PEER_EVENT_REQUEST, action, true);
  return record_event(conn, COMM_PEER_EVENT_ACTION, action, true);
}

bool is_banned(h::comm::Connection& conn) { return answering().is_banned(conn); }

bool record_event(h::comm::Connection& conn, int type, h_action_t action, bool disconnect) {
  return answering().record_event(conn, type, action, disconnect);
}

bool record_request(h::comm::Connection& conn, h_action_t action, bool count_request) {
  return answering().record_request(conn, action, count_request);
}

bool record_event_device(h::comm::Connection& conn, const char* device_uid, bool open_failure) {
  return answering().record_event_device(conn, device_uid ? device_uid : "", open_failure);
}

bool is_health_checker(const char* addr) { return answering().is_health_checker(addr ? addr : ""); }

void add_conn_fail(const char* addr, uint32_t port, const char* error) {
  answering().add_conn_fail(addr ? addr : "", port, error ? error : "");
}

void TEST_set(Peer* stand_in) { current = stand_in ? stand_in : &deny_list; }

}  // namespace h::peer
