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

#include <memory>
#include <string>

#include "core/vocab/vocab.h"
#include "kbase/io.h"

namespace h::bl {
struct Entry;  // a peer address's record
// A client connection as the deny list sees it, filled from its record by the client side: the
// address it knows (the relayed client behind a PROXY header), the entry kept for its next
// requests (NULL: none), and its id and address text for the log lines. A ban that asks to drop
// the connection sets `drop`; the caller then disconnects it.
struct Client {
  const std::string& peer;
  std::shared_ptr<Entry>* entry;
  uint64_t id;
  const std::string& log_addr;
  bool drop = false;
};
}  // namespace h::bl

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
// The same for a client connection; a ban with `disconnect` sets client.drop.
bool h_bl_conn_record_event(h::bl::Client& client, int log_kind, int type, h_action_t action,
                            bool disconnect);
// The events of one request read from `client`: a request event (when `count_request`), then an
// action event, counted under one lock acquisition; the lines follow in that order. True when
// the action event banned the peer. On the connection's lane: the peer's entry is kept in
// client.entry for its next requests.
bool h_bl_record_request(h::bl::Client& client, int log_kind, h_action_t action,
                         bool count_request, bool disconnect);
// A device failure (or, with `open_failure`, a failure to open the device) caused by `client`;
// bans set client.drop.
bool h_bl_record_event_device(h::bl::Client& client, const char* device_uid, bool open_failure);
// Whether the peer of `io` (or of `client`) is banned now; a refused attempt prolongs the ban.
bool h_bl_is_blacklisted(K_io_t* io, int log_kind);
bool h_bl_conn_is_blacklisted(h::bl::Client& client, int log_kind);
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
