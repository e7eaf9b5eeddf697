#pragma once
// The client listener: one TLS server context for every port (configured certificate pairs, a
// pair beside the configuration file, or a self-signed one generated on first start), listening
// sockets on IPv6 and IPv4 (loopback only unless listening publicly with a shared secret),
// optional PROXY protocol, admission of each new connection (deny list, connection limit), and
// per-connection idle and request-receive timers. Read, write and close events of the
// connections go to the request reader (core/client/comm.h).
//
// Threads: init and deinit run on the start-up thread while the event loop does not run (before
// its thread starts, after it has ended). The callbacks run on the loop's threads; the timer
// calls may come from any thread. listen_mutex is taken inside comm_mutex, never around it.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kbase/event.h"
#include "kbase/io.h"

// 1 while the listeners are bound to loopback only (read by the dispatcher's authentication).
extern uint32_t h_is_localonly;

// What start-up hands the listener: the client ports in the order given (start-up has checked
// them; a value outside 1-65535 is still refused here, never truncated) and the directory of
// the configuration file, beside which "server.cert" and "server.key" are found or generated.
// Copied; call before comm_listen_init.
void comm_listen_set_startup(const uint64_t* ports, size_t count, const char* ini_directory);

// Sets up the TLS context and the listeners of every port on `el` (which must not run yet).
// False with the reason in `errbuf`; nothing is left open then.
bool comm_listen_init(K_event_loop_t* el, char* errbuf, size_t errlen);
// Destroys the listeners and connections still left, the TLS context and the connection map.
// Call after the loop has ended. Safe when init never ran or failed.
void comm_listen_deinit();

// Events of the listening sockets and of the accepted connections (`arg`: the connection's
// data).
void comm_listen_callback(K_event_loop_t* el, int event, K_io_t* io, void* arg);
void comm_listen_connection_callback(K_event_loop_t* el, int event, K_io_t* io, void* conn_data);

// The per-connection timers; each does nothing for a connection the listener does not hold.
void comm_start_idle_timer(K_io_t* io);
void comm_stop_idle_timer(K_io_t* io);
void comm_start_req_receive_timer(K_io_t* io);
void comm_stop_req_receive_timer(K_io_t* io);
// The idle timer of a connection the listener holds and its timeout in ms (0: never), or NULL.
// The timer stays until the listener calls comm_forget_idle_timer for the connection.
K_event_timer_t* comm_listen_idle_timer(K_io_t* io, int64_t* ms);

// The peer as text: "addr:port" ("[addr]:port" for IPv6); for a PROXY-relayed connection the
// relayed source followed by " PROXIED through " and the actual peer's address.
std::string comm_build_addr_str(const K_io_t* io);

// Test hooks.
namespace h::listen {
// The ports actually listened on, one entry per listener, in the order opened.
size_t TEST_listener_count();
int TEST_listener_port(size_t i);
std::string TEST_listener_addr(size_t i);
// Connections the listener holds now.
size_t TEST_connection_count();
}  // namespace h::listen
