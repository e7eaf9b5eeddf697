#pragma once
// What the client listener and the request reader ask of the deny list and of the connection
// failure history (core/denylist/denylist.h, core/sysinfo/records.h): whether a peer is banned,
// the events of its connections, requests and device failures, the health-check list and the
// failure history.
//
// The calls come from the event-loop threads (and, for device events, from the thread that
// writes a reply), with no lock of the client side held; the modules behind them take only their
// own leaf locks. A connection is given by its record: its peer's texts, its id for the log
// lines, and Connection::disconnect, safe from any thread; a ban that drops the connection
// disconnects it before the call returns.

#include <stddef.h>
#include <stdint.h>

#include "core/vocab/vocab.h"

namespace h::comm {
class Connection;
}

// Event types of the deny list; the numbers are the deny list's own.
typedef enum comm_peer_event_e : int {
  COMM_PEER_EVENT_CONNECT = 1,
  COMM_PEER_EVENT_REQUEST = 2,
  COMM_PEER_EVENT_FAILURE = 3,
  COMM_PEER_EVENT_FAILURE_CONNECTION = 9,
  COMM_PEER_EVENT_ACTION = 10,
} comm_peer_event_t;

namespace h::peer {
// The client side's calls into the deny list and the failure history, by the same names as the
// calls below. The seam keeps the deny list and the failure history (and the database under
// them) apart from the client side's tests, which install a stand-in that counts and answers
// these calls itself; the program never installs one and gets the deny list. Each member of a
// stand-in answers its neutral value by default (not banned, nothing counted or kept).
class Peer {
 public:
  virtual ~Peer() = default;
  // The deny list's check of the peer of `conn` (the relayed client when PROXY relayed it).
  virtual bool is_banned(h::comm::Connection& /*conn*/) { return false; }
  // Records an event of the peer of `conn`; `action` for COMM_PEER_EVENT_ACTION and REQUEST;
  // `disconnect` asks to drop the connection when the peer gets banned. True when it is banned.
  virtual bool record_event(h::comm::Connection& /*conn*/, int /*type*/, h_action_t /*action*/,
                            bool /*disconnect*/) {
    return false;
  }
  // The events of a request read from `conn` (on its lane): COMM_PEER_EVENT_REQUEST (when
  // `count_request`), then COMM_PEER_EVENT_ACTION, both for `action` and with disconnect; true
  // when the action event banned the peer. By default record_event is called for each.
  virtual bool record_request(h::comm::Connection& conn, h_action_t action, bool count_request);
  // A device failure caused by the client on `conn` (open_failure: the device never opened);
  // `device_uid` is never NULL.
  virtual bool record_event_device(h::comm::Connection& /*conn*/, const char* /*device_uid*/,
                                   bool /*open_failure*/) {
    return false;
  }
  // The address (text, as the connection reports it; never NULL) is on the health-check list.
  virtual bool is_health_checker(const char* /*addr*/) { return false; }
  // Adds a client connection failure to the history (texts never NULL).
  virtual void add_conn_fail(const char* /*addr*/, uint32_t /*port*/, const char* /*error*/) {}
};

bool is_banned(h::comm::Connection& conn);
bool record_event(h::comm::Connection& conn, int type, h_action_t action, bool disconnect);
bool record_request(h::comm::Connection& conn, h_action_t action, bool count_request);
bool record_event_device(h::comm::Connection& conn, const char* device_uid, bool open_failure);
bool is_health_checker(const char* addr);
void add_conn_fail(const char* addr, uint32_t port, const char* error);
// Test hook: `stand_in` (not owned) answers in place of the deny list and the history while
// installed; NULL removes it. While no connection is served.
void TEST_set(Peer* stand_in);
}  // namespace h::peer
