#pragma once
// The deny list: per peer address, the times of its connections, requests, failures, device
// failures and actions within a time span; an address that goes over a limit is banned for a
// while, and every refused attempt prolongs the ban. Addresses on deny_list.allowlist are never
// banned. Idle entries are reaped hourly. Also the health-check list, whose peers' connection
// failures are neither logged nor kept.
//
// Any thread may call. Every call takes `bl_mutex`, a leaf lock; the lines a ban logs and the
// disconnect it starts (whose handling comes later as an event of the connection) follow once
// it is free. Calls before h_bl_init or after h_bl_deinit count nothing and ban nobody.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "core/vocab.h"
#include "kbase/io.h"

namespace h::comm {
class Connection;
}

typedef enum h_bl_event_type_e : int {
  H_BL_EVENT_NONE = 0,  // refreshes the entry only
  H_BL_EVENT_CONNECT = 1,
  H_BL_EVENT_REQUEST = 2,
  H_BL_EVENT_FAILURE = 3,
  H_BL_EVENT_FAILURE_AUTHENTICATION = 4,
  H_BL_EVENT_FAILURE_DEVICE = 5,
  H_BL_EVENT_FAILURE_DEVICE_OPEN = 6,
  H_BL_EVENT_FAILURE_RESTRICTED = 7,
  H_BL_EVENT_FAILURE_VALIDATION = 8,
  H_BL_EVENT_FAILURE_CONNECTION = 9,
  H_BL_EVENT_ACTION = 10,  // 10, 11 and 12 are chosen by the request's action
  H_BL_EVENT_PING = 11,
  H_BL_EVENT_STATUS = 12,
} h_bl_event_type_t;

// The most entries (addresses) and ban history records kept. Entries and records of bans still
// in force are never dropped to make room.
inline constexpr size_t H_BL_MAX_ENTRIES = 10000;
inline constexpr size_t H_BL_MAX_HISTORY = 10000;

// Reads the limits and the allow and health-check lists from the settings; h_bl_deinit forgets
// every entry, ban and history record.
void h_bl_init();
void h_bl_deinit();

// Records an event of the peer of `io` (the relayed client behind a PROXY header). `log_kind` is
// the id kind of the log lines (H_LOGID_CONN or H_LOGID_DS_CONN); `action` the request's action
// for types 10 to 12 (and 2, where status requests do not count). True when this event banned
// the peer; then, with `disconnect`, the connection is being dropped.
bool h_bl_record_event(K_io_t* io, int log_kind, int type, h_action_t action, bool disconnect);
// The same for a client connection, by its record (core/client/connection.h): its peer's
// address and log text as the record holds them; a ban disconnects it unless it has closed.
bool h_bl_conn_record_event(h::comm::Connection& conn, int log_kind, int type, h_action_t action,
                            bool disconnect);
// The events of one request read from `conn`: a request event (when `count_request`), then an
// action event, counted under one lock acquisition; the lines follow in that order. True when
// the action event banned the peer. On the connection's lane: the peer's entry is kept in the
// connection's record for its next requests.
bool h_bl_record_request(h::comm::Connection& conn, int log_kind, h_action_t action,
                         bool count_request, bool disconnect);
// A device failure (or, with `open_failure`, a failure to open the device) caused by the client
// on `conn`; bans disconnect.
bool h_bl_record_event_device(h::comm::Connection& conn, const char* device_uid,
                              bool open_failure);
// Whether the peer of `io` (or of the client connection `conn`) is banned now; a refused attempt
// prolongs the ban.
bool h_bl_is_blacklisted(K_io_t* io, int log_kind);
bool h_bl_conn_is_blacklisted(h::comm::Connection& conn, int log_kind);
// Timer job (hourly): drops entries that are not banned and have been idle for the longer time
// span.
void h_bl_reap();

// CSV reports: the bans in force (ipaddr, ban_event, expire_ts) and the ban history (ipaddr,
// ban_event, banned_ts), oldest first. Malloc'd; free them.
char* h_bl_banned_report();
char* h_bl_banned_history_report();

// The IP device server's callbacks: event 1 (a device connected) counts as a connection, event 2
// (a connection failed) as a failure, any other only refreshes the entry; never disconnects.
bool h_bl_devipserver_record_event_cb(K_io_t* io, int event);
bool h_bl_devipserver_is_bl_cb(K_io_t* io);

// The name of an event type in logs and reports; "SECURITY VIOLATION" for other values.
const char* h_bl_event_type_to_str(int type);

// Whether `addr` is on deny_list.health_check_list (never, when the setting is absent).
bool h_bl_is_health_checker(const char* addr);

namespace h::bl {
struct Entry;  // a peer address's record
// The same calls for a peer given by its address text, for callers and tests without a
// connection; `io` (NULL allowed) is the one logged and disconnected.
bool record_event(const char* addr, K_io_t* io, int log_kind, int type, h_action_t action,
                  bool disconnect);
bool record_request(const char* addr, K_io_t* io, int log_kind, h_action_t action,
                    bool count_request, bool disconnect);
bool record_event_device(const char* addr, K_io_t* io, const char* device_uid, bool open_failure);
bool is_blacklisted(const char* addr, K_io_t* io, int log_kind);
// Entries held now.
size_t TEST_entry_count();
}  // namespace h::bl
