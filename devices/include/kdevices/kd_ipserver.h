#pragma once
// The IP device server: terminals that connect in over TCP or TLS instead of waiting to be
// opened. Each accepted connection is opened as a device of the server's type to learn its
// serial number, kept alive with heartbeats, and lent to whoever opens a device of connection
// type IPCLIENT with that serial number as location; the connection comes back to the server
// when that device is closed. A newer connection of the same type and serial number replaces
// the older one.
//
// Threads: every call may come from any thread. Listener and connection events, heartbeats and
// the server's timers run on the library's event loop (KD_init). The application's callbacks
// run there too (KD_ipserver_start calls the listen callback on the caller's thread), always
// after the server has released its own locks; a callback must still not block the loop.
// Texts handed to callbacks live until the callback returns. A client pointer only identifies a
// device connection in log lines: the record may be gone by the time the callback runs, so it
// must never be dereferenced or kept.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_io_s K_io_t;
typedef struct K_event_trigger_s K_event_trigger_t;
typedef struct KD_ipserver_client_s KD_ipserver_client_t;

// ---- Callbacks (all optional; an unset one is skipped) ----

// A listener started or stopped.
typedef void (*KD_ipserver_listen_cb)(K_io_t* listener, const char* message);
// A device connection was accepted and its device is being opened.
typedef void (*KD_ipserver_connected_cb)(KD_ipserver_client_t* client, const char* message);
// A device connection ended (serialnum "" when the device was never identified); `ipaddr` and
// `port` are the device's.
typedef void (*KD_ipserver_disconnected_cb)(KD_ipserver_client_t* client, const char* ipaddr,
                                            int port, KD_dev_type_t type, const char* serialnum,
                                            const char* message);
// A connection failed: accept error, TLS negotiation, or a device that could not be opened.
// `client` is NULL for accept errors. `error` is the failure's own text.
typedef void (*KD_ipserver_conn_failure_cb)(KD_ipserver_client_t* client, const char* ipaddr,
                                            int port, const char* error, const char* message);
// Log lines; `client` may be NULL.
typedef void (*KD_ipserver_log_cb)(KD_ipserver_client_t* client, const char* message);
typedef void (*KD_ipserver_debug_cb)(const char* message);
// Deny list: an event of a connection (kind 1 connect: nonzero refuses it; kind 2 failure,
// answer ignored), and whether a connection's peer is banned (nonzero closes it silently).
// For an accept error the connection is the listener.
typedef int (*KD_ipserver_blacklist_event_cb)(K_io_t* connection, int kind);
typedef int (*KD_ipserver_is_banned_cb)(K_io_t* connection);
// A connected device was opened and identified. `ipaddr` is the device's address; `port`, here
// and in the heartbeat callback, is the server's own port the device connected to (the one that
// may be a standalone port).
typedef void (*KD_ipserver_opened_cb)(KD_ipserver_client_t* client, const char* ipaddr, int port,
                                      KD_dev_type_t type, const char* serialnum);
// A heartbeat succeeded; 0 asks the server to drop the device.
typedef int (*KD_ipserver_heartbeat_cb)(int port, KD_dev_type_t type, const char* serialnum);

enum { KD_IPSERVER_EVENT_CONNECT = 1, KD_IPSERVER_EVENT_FAILURE = 2 };

KD_EXPORT void KD_ipserver_register_log_conn(KD_ipserver_listen_cb listen,
                                             KD_ipserver_listen_cb listen_stop,
                                             KD_ipserver_connected_cb connected,
                                             KD_ipserver_disconnected_cb disconnected) KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_register_log_conn_failure(KD_ipserver_conn_failure_cb conn_failure)
    KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_register_log_event(KD_ipserver_log_cb error, KD_ipserver_log_cb warn,
                                              KD_ipserver_log_cb info,
                                              KD_ipserver_debug_cb debug) KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_register_ipblacklist(KD_ipserver_blacklist_event_cb event,
                                                KD_ipserver_is_banned_cb is_banned) KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_register_device_opened(KD_ipserver_opened_cb opened) KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_register_device_heartbeat(KD_ipserver_heartbeat_cb heartbeat)
    KD_NOEXCEPT;

// ---- Registry ----

// Called by KD_init and KD_deinit: the empty registry and its three timers (heartbeat start,
// heartbeat retiming, device count) on the library's loop. Each is idempotent.
KD_EXPORT void KD_ipserver_init(void) KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_deinit(void) KD_NOEXCEPT;

// 1, or 0 with the reason in `errbuf` (when both it and errlen are given): a plain TCP server
// for `type` on `port` (1-65535) on every address of `net_type` (K_io_net_e; 1 any).
KD_EXPORT int KD_ipserver_start(KD_dev_type_t type, int port, int net_type, char* errbuf,
                                size_t errlen) KD_NOEXCEPT;
// The same over TLS with the key and certificate files; `ca_dir` (NULL or "": none) is trusted
// for client certificates, `protocols` (K_tls_protocol_e bits; 0, 15 and -1 keep the library's
// defaults) and `ciphers` (NULL or "": defaults) restrict the sessions.
KD_EXPORT int KD_ipserver_tls_start(KD_dev_type_t type, int port, int net_type,
                                    const char* key_file, const char* cert_file, const char* ca_dir,
                                    int protocols, const char* ciphers, char* errbuf,
                                    size_t errlen) KD_NOEXCEPT;
// Removes the type's server: its listeners, and its devices with their connections (a lent
// connection is closed when its borrower gives it back).
KD_EXPORT void KD_ipserver_stop(KD_dev_type_t type) KD_NOEXCEPT;
// Removes every server (a configuration change); the timers stay.
KD_EXPORT void KD_ipserver_stop_all(void) KD_NOEXCEPT;
// A configuration change that keeps what it does not change: after _restart_begin, a start of
// a server that already listens with the same type, port, address family and TLS files (same
// paths, unchanged since) and options keeps that listener and its devices, answering 1;
// _restart_end then removes the listeners no start asked for again, and the servers left
// without a listener with their devices.
KD_EXPORT void KD_ipserver_restart_begin(void) KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_restart_end(void) KD_NOEXCEPT;

// Connections per server (initially 1000; 0: no limit), heartbeats run at once (initially 75).
KD_EXPORT void KD_ipserver_set_max_conns(size_t n) KD_NOEXCEPT;
KD_EXPORT void KD_ipserver_set_heartbeat_slots(size_t n) KD_NOEXCEPT;

// Identified devices over all servers.
KD_EXPORT size_t KD_ipserver_client_count(void) KD_NOEXCEPT;

// ---- Lending (the device framework's IPCLIENT connection step) ----

// Hands out the connection of the identified device `serialnum` of `type`, or NULL (none, already
// lent, or busy with its opening or a heartbeat). The borrower routes its events to itself.
KD_EXPORT K_io_t* KD_ipserver_get_io(KD_dev_type_t type, const char* serialnum) KD_NOEXCEPT;
// The same with a result: 1 (connection in *out), 7 NOTFOUND, or 8 OPRUNNING: the device is busy
// and `trigger` (NULL: none) is signalled once when it is free or gone. A trigger that may still
// be registered must not be removed before it was signalled.
KD_EXPORT KD_result_t KD_ipserver_get_io_wait(KD_dev_type_t type, const char* serialnum,
                                              K_event_trigger_t* trigger, K_io_t** out) KD_NOEXCEPT;
// Gives a lent connection back: the server keeps it (or, with `destroy`, closes it). A
// connection that has ended, or whose device has meanwhile connected again, is closed.
KD_EXPORT void KD_ipserver_give_io(KD_dev_type_t type, const char* serialnum, K_io_t* io,
                                   bool destroy) KD_NOEXCEPT;
// Closes a connection: one of a device of `type` is removed with its device on the loop, any
// other is destroyed at once.
KD_EXPORT void KD_ipserver_io_destroy(KD_dev_type_t type, K_io_t* io) KD_NOEXCEPT;

// ---- Snapshot of the identified devices ----
// Accessors by index; out of range gives 0 or NULL, except _idle, which gives 1. Texts belong to
// the snapshot. _dev_info is the device's information as key=value pairs separated by ';'
// (a value holding ';', '=', '"' or '\' is quoted with '"', inner '"' and '\' escaped by '\').
typedef struct KD_enumerate_ipclient_s KD_enumerate_ipclient_t;
KD_EXPORT KD_enumerate_ipclient_t* KD_enumerate_ipclient_create(void) KD_NOEXCEPT;
KD_EXPORT void KD_enumerate_ipclient_destroy(KD_enumerate_ipclient_t* s) KD_NOEXCEPT;
KD_EXPORT size_t KD_enumerate_ipclient_len(const KD_enumerate_ipclient_t* s) KD_NOEXCEPT;
KD_EXPORT KD_dev_type_t KD_enumerate_ipclient_type(const KD_enumerate_ipclient_t* s,
                                                   size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_ipclient_serialnum(const KD_enumerate_ipclient_t* s,
                                                      size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_ipclient_ipaddr(const KD_enumerate_ipclient_t* s,
                                                   size_t i) KD_NOEXCEPT;
KD_EXPORT uint16_t KD_enumerate_ipclient_port(const KD_enumerate_ipclient_t* s,
                                              size_t i) KD_NOEXCEPT;
KD_EXPORT bool KD_enumerate_ipclient_tls(const KD_enumerate_ipclient_t* s, size_t i) KD_NOEXCEPT;
// Whether the connection is at the server (not lent).
KD_EXPORT bool KD_enumerate_ipclient_idle(const KD_enumerate_ipclient_t* s, size_t i) KD_NOEXCEPT;
// Unix seconds.
KD_EXPORT int64_t KD_enumerate_ipclient_connected_ts(const KD_enumerate_ipclient_t* s,
                                                     size_t i) KD_NOEXCEPT;
KD_EXPORT int64_t KD_enumerate_ipclient_last_used_ts(const KD_enumerate_ipclient_t* s,
                                                     size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_ipclient_dev_info(const KD_enumerate_ipclient_t* s,
                                                     size_t i) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
