#pragma once
// The client listener: one TLS server context for every port (configured certificate pairs, a
// pair beside the configuration file, or a self-signed one generated on first start), listening
// sockets on IPv6 and IPv4 (loopback only unless listening publicly with a shared secret),
// optional PROXY protocol, admission of each new connection (deny list, connection limit), and
// per-connection idle and request-receive timers; the request-receive timeout also bounds the
// TLS handshake. Each accepted connection gets its record
// (core/client/connection.h), the argument of its io callback; its read, write and close events
// go to the request reader (core/client/comm.h).
//
// Threads: init and deinit run on the start-up thread while the event loop does not run (before
// its thread starts, after it has ended). The callbacks run on the loop's threads. listen_mutex
// (the listeners and the connections held) is a leaf: taken with no other lock held.

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "kbase/event.h"
#include "kbase/io.h"

// What start-up hands the client side: the listener ports, the configuration directory and the
// start time (Unix seconds, for the statistics line). Copied.
typedef struct comm_startup_s {
  const uint64_t* ports;
  size_t port_count;
  const char* ini_directory;
  int64_t start_ts;
} comm_startup_t;
void comm_set_startup(const comm_startup_t* startup);

// The client side on `el`: comm_client_init (core/client/comm.h), then the listeners. Call before
// the loop runs: nothing on it acts until it does. False with the reason; nothing is left
// started then.
bool comm_init(K_event_loop_t* el, char* errbuf, size_t errlen);
// Stops the listeners and their connections, then the client side. Call after the loop has
// ended; safe when init never ran.
void comm_deinit();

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

// Events of the listening sockets and of the accepted connections (`conn`: the connection's
// record, core/client/connection.h).
void comm_listen_callback(K_event_loop_t* el, int event, K_io_t* io, void* arg);
void comm_listen_connection_callback(K_event_loop_t* el, int event, K_io_t* io, void* conn);

// Test hooks.
namespace h::listen {
// The ports actually listened on, one entry per listener, in the order opened.
size_t TEST_listener_count();
int TEST_listener_port(size_t i);
std::string TEST_listener_addr(size_t i);
// Connections the listener holds now, and the bytes of unfinished requests they hold.
size_t TEST_connection_count();
size_t TEST_buffered();
}  // namespace h::listen
