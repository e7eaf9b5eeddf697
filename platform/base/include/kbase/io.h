#pragma once
// Connections on the event loop (K_io_t): TCP clients and listeners, serial ports, USB HID, an
// in-memory test transport, and the stack of I/O layers on top of each (TLS, PROXY, the
// caller's own).
//
// Life of a connection:
// - A transport's create call (or K_io_accept) makes it, not yet on a loop; layers are added
//   then (K_io_layer_add, K_io_tls_client_add, K_io_tls_server_add, K_io_proxy_add).
// - K_io_add_to_loop pins it to one lane of a loop and starts it (a TCP client resolves its
//   host then). From then on its events come through the callback, on that lane, in order and
//   never overlapping: K_EVENT_CONNECTED once it is up and every layer has negotiated (a TLS
//   handshake, a PROXY header), K_EVENT_READ when bytes wait, K_EVENT_WRITE_READY when bytes
//   the connection kept have all gone out, and at the end exactly one of K_EVENT_DISCONNECTED
//   (asked for, or the peer went) or K_EVENT_ERROR. Nothing follows that until K_io_reconnect.
//   A listener gets K_EVENT_ACCEPTED while connections wait; accept them until K_io_accept
//   answers K_IO_WOULDBLOCK.
// - K_io_destroy ends it: no callback begins after it returns; memory is freed on the loop.
//   Destroy every connection before its loop.
//
// Threads: K_io_write, K_io_write_buf, K_io_disconnect, K_io_destroy, K_io_set_callback and the
// getters may be called from any thread. K_io_read, the layer calls, K_io_reconnect and adding
// layers belong to the connection's lane (its events, its timers) or, before it is on a loop,
// to its creator. A read event asks the reader to read until K_IO_WOULDBLOCK: what is left
// unread raises no further event by itself.
//
// Text results (error texts, addresses) are copied into the caller's buffer, NUL-terminated and
// truncated; the calls return the full length of the text (0: none).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// Results of the I/O calls and of the layers' read and write callbacks.
enum K_io_result_e {
  K_IO_OK = 0,
  K_IO_WOULDBLOCK = 1,  // nothing now; an event tells when to try again
  K_IO_ERR = 2,         // failed; the text is in K_io_errormsg
  K_IO_INVALID = 3,     // a bad argument, or a call this connection does not support
  K_IO_CLOSED = 4,      // the connection (or the peer's side of it) has ended
};

// Layer states. A connection's own state is that of its layer 0, the transport.
enum K_io_state_e {
  K_IO_STATE_NONE = 0,         // made, not started
  K_IO_STATE_CONNECTING = 1,   // resolving, connecting, opening
  K_IO_STATE_NEGOTIATING = 2,  // a layer's handshake or header
  K_IO_STATE_CONNECTED = 3,    // up (a listener: listening)
  K_IO_STATE_DISCONNECTING = 4,
  K_IO_STATE_DISCONNECTED = 5,
  K_IO_STATE_ERROR = 6,
};

// Address families. K_IO_NET_ANY asks for either when resolving or binding.
enum K_io_net_e {
  K_IO_NET_NONE = 0,  // no network address (serial, HID, memory)
  K_IO_NET_ANY = 1,
  K_IO_NET_IPV4 = 2,
  K_IO_NET_IPV6 = 3,
};

// ---- Transports ----------------------------------------------------------------------------
// Each create call answers NULL with the reason in `errbuf` when it fails.

// A TCP client to `host` (a name or an address) and `port` (1-65535) over `family`. The name
// is resolved on a worker thread once the connection is on a loop; each address found is tried
// in turn. A failure to resolve or connect ends in K_EVENT_ERROR.
K_EXPORT K_io_t* K_io_tcp_client(const char* host, int port, int family, char* errbuf,
                                 size_t errlen) K_NOEXCEPT;

// A TCP listener on `addr` (an address or name; NULL or "" for every address of `family`) and
// `port` (0-65535; 0 takes a free port, see K_io_local_port). Bound and listening on return.
// An IPv6 listener on every address also takes IPv4 clients where the system is dual-stack.
K_EXPORT K_io_t* K_io_tcp_listen(const char* addr, int port, int family, char* errbuf,
                                 size_t errlen) K_NOEXCEPT;
// Takes one waiting connection: K_IO_OK with a new connection in *out (not on a loop, with the
// listener's TLS and PROXY layers; the caller owns it), K_IO_WOULDBLOCK when none waits,
// K_IO_ERR with the text in the listener's K_io_errormsg.
K_EXPORT int K_io_accept(K_io_t* listener, K_io_t** out) K_NOEXCEPT;
// From any thread: the listener takes no more connections and its port may be bound again at
// once (by a listener that replaces it); it still ends by K_io_destroy. Not a listener: nothing.
K_EXPORT void K_io_listener_stop(K_io_t* listener) K_NOEXCEPT;

// Serial settings.
enum K_io_serial_flow_e {
  K_IO_SERIAL_FLOW_NONE = 0,
  K_IO_SERIAL_FLOW_HARDWARE = 1,  // RTS/CTS
  K_IO_SERIAL_FLOW_SOFTWARE = 2,  // XON/XOFF
};
// `mode` bits: data bits in bits 0-1 (0: 8, 1: 7, 2: 6, 3: 5), parity in bits 4-5 (0: none,
// 1: even, 2: odd), two stop bits with bit 8.
#define K_IO_SERIAL_MODE_8N1 0x00u
#define K_IO_SERIAL_MODE_7E1 0x11u
#define K_IO_SERIAL_MODE_7O1 0x21u
#define K_IO_SERIAL_MODE_8E1 0x10u
#define K_IO_SERIAL_MODE_8O1 0x20u
#define K_IO_SERIAL_MODE_8N2 0x100u
// `flags` bits.
#define K_IO_SERIAL_FLAG_KEEP_LINES 0x1u  // leave the modem lines up at close (no hang-up)
#define K_IO_SERIAL_FLAG_EXCLUSIVE 0x2u   // no other process may open the port meanwhile
// Opens the serial port at `path` in raw mode at `baud` (a standard rate). Connected once on a
// loop; K_io_reconnect opens it again.
K_EXPORT K_io_t* K_io_serial_open(const char* path, unsigned baud, int flowcontrol, unsigned mode,
                                  unsigned flags, char* errbuf, size_t errlen) K_NOEXCEPT;

// Opens the first USB HID device (hidraw) of `vendor` with one of the `nproducts` product ids
// (none: any product) and the serial number `serial` (NULL or "": any). Reads hand out one
// input report each; each write goes out as one output report.
K_EXPORT K_io_t* K_io_hid_open(uint16_t vendor, const uint16_t* products, size_t nproducts,
                               const char* serial, char* errbuf, size_t errlen) K_NOEXCEPT;
// The largest input and output report of a HID connection in bytes (a report ID byte included
// when the device numbers its reports); 0 for other connections.
K_EXPORT size_t K_io_hid_max_input_report_size(const K_io_t* io) K_NOEXCEPT;
K_EXPORT size_t K_io_hid_max_output_report_size(const K_io_t* io) K_NOEXCEPT;

// The HID devices attached now with `vendor` (0: any) and one of the products (none: any) and
// the serial number (NULL or "": any); a snapshot, possibly empty. NULL only when out of memory.
typedef struct K_io_hid_enum_s K_io_hid_enum_t;
K_EXPORT K_io_hid_enum_t* K_io_hid_enumerate(uint16_t vendor, const uint16_t* products,
                                             size_t nproducts, const char* serial) K_NOEXCEPT;
K_EXPORT void K_io_hid_enum_destroy(K_io_hid_enum_t* e) K_NOEXCEPT;  // NULL does nothing
K_EXPORT size_t K_io_hid_enum_len(const K_io_hid_enum_t* e) K_NOEXCEPT;
// By index below len; 0 or NULL otherwise. Texts belong to the snapshot.
K_EXPORT uint16_t K_io_hid_enum_vendor(const K_io_hid_enum_t* e, size_t i) K_NOEXCEPT;
K_EXPORT uint16_t K_io_hid_enum_product(const K_io_hid_enum_t* e, size_t i) K_NOEXCEPT;
K_EXPORT const char* K_io_hid_enum_product_name(const K_io_hid_enum_t* e, size_t i) K_NOEXCEPT;
K_EXPORT const char* K_io_hid_enum_serial(const K_io_hid_enum_t* e, size_t i) K_NOEXCEPT;
K_EXPORT const char* K_io_hid_enum_path(const K_io_hid_enum_t* e, size_t i) K_NOEXCEPT;

// Bluetooth, Bluetooth LE and MFi accessories have no support on this platform: the open
// calls answer NULL with a text saying so, and a BLE scan does not start (false; the callback
// never comes).
K_EXPORT K_io_t* K_io_bluetooth_open(const char* mac, const char* service_uuid, char* errbuf,
                                     size_t errlen) K_NOEXCEPT;
// `identifier` NULL opens the first device offering `service_uuid`; `scan_ms` bounds the search.
K_EXPORT K_io_t* K_io_ble_open(const char* identifier, const char* service_uuid, int64_t scan_ms,
                               char* errbuf, size_t errlen) K_NOEXCEPT;
K_EXPORT K_io_t* K_io_mfi_open(const char* protocol, const char* serial, char* errbuf,
                               size_t errlen) K_NOEXCEPT;
K_EXPORT bool K_io_ble_scan(K_event_loop_t* el, K_event_cb done, void* arg, int64_t duration_ms,
                            char* errbuf, size_t errlen) K_NOEXCEPT;

// What a BLE connection talks through. Texts belong to the connection.
typedef struct K_io_ble_meta_s {
  const char* service;         // service UUID
  const char* characteristic;  // the characteristic written to
  const char* notify;          // the characteristic whose values arrive
  int write_type;              // 0: write with response, 1: without response
  int read_type;               // 0: notification, 1: indication, 2: read
} K_io_ble_meta_t;
// K_IO_OK and the meta of a BLE connection; K_IO_INVALID for other connections.
K_EXPORT int K_io_ble_meta(const K_io_t* io, K_io_ble_meta_t* out) K_NOEXCEPT;

// One characteristic value of a BLE connection and where it came from or goes to.
enum K_io_ble_read_type_e {
  K_IO_BLE_READ_NOTIFY = 0,    // a notification
  K_IO_BLE_READ_INDICATE = 1,  // an indication
  K_IO_BLE_READ_VALUE = 2,     // the answer to a read
  K_IO_BLE_READ_WRITTEN = 3,   // the peer's confirmation of a write (a subscription's too)
};
enum K_io_ble_write_type_e {
  K_IO_BLE_WRITE_RESPONSE = 0,     // a write with response
  K_IO_BLE_WRITE_NO_RESPONSE = 1,  // a write without response
  K_IO_BLE_WRITE_SUBSCRIBE = 4,    // subscribes to the characteristic's notifications (no data)
};
typedef struct K_io_ble_value_meta_s {
  char service[40];         // service UUID
  char characteristic[40];  // characteristic UUID
  int read_type;            // K_io_ble_read_type_e of a value read
  int write_type;           // K_io_ble_write_type_e of a value written
} K_io_ble_value_meta_t;
// Reads one value of the connection's BLE transport, bypassing the layers (for a layer that
// sits on it), with its meta: K_IO_OK (a value may be empty), K_IO_WOULDBLOCK, K_IO_CLOSED;
// K_IO_INVALID for other connections. A value longer than *len is cut.
K_EXPORT int K_io_ble_read_value(K_io_t* io, void* buf, size_t* len,
                                 K_io_ble_value_meta_t* meta) K_NOEXCEPT;
// Writes one value (of any length, 0 included) to the characteristic `meta` names, with its
// write type. K_IO_OK, K_IO_CLOSED; K_IO_INVALID for other connections.
K_EXPORT int K_io_ble_write_value(K_io_t* io, const void* data, size_t len,
                                  const K_io_ble_value_meta_t* meta) K_NOEXCEPT;

// ---- In-memory test transport ----------------------------------------------------------------
// Two connected endpoints, each an ordinary K_io_t (each may be on any loop). What one writes the
// other reads. Flavours:
// - stream: bytes, as over TCP;
// - HID: a write is cut into output reports of the writer's output report size, the last one
//   padded with zero bytes; each read hands out one whole report (cut to the reader's buffer);
// - BLE: a write is cut into characteristic values of at most `ble_mtu` bytes; each read hands
//   out (the rest of) one value. Each value carries its meta (K_io_ble_read_value): a plain
//   write's values name the pair's service, as characteristic its `notify` one when endpoint b
//   writes and its `characteristic` when a writes, and the pair's read and write types.
enum K_io_memory_flavour_e {
  K_IO_MEMORY_STREAM = 0,
  K_IO_MEMORY_HID = 1,
  K_IO_MEMORY_BLE = 2,
};
typedef struct K_io_memory_opts_s {
  int flavour;
  size_t hid_input_report_size;   // endpoint a's input reports (b's output reports)
  size_t hid_output_report_size;  // endpoint a's output reports (b's input reports)
  size_t ble_mtu;                 // largest value; 0: 20
  K_io_ble_meta_t ble;            // both endpoints report this meta (texts copied)
} K_io_memory_opts_t;
// NULL `opts`: a stream pair. Each endpoint is connected once on a loop; one that is disconnected
// or destroyed ends the other with K_EVENT_DISCONNECTED after the bytes still waiting for it.
K_EXPORT int K_io_memory_pair(const K_io_memory_opts_t* opts, K_io_t** a, K_io_t** b, char* errbuf,
                              size_t errlen) K_NOEXCEPT;
// For fault tests: the `nth` write of `io` from now on (1: the next) fails with K_IO_ERR and ends
// the connection with K_EVENT_ERROR; 0 cancels. K_IO_INVALID for other connections.
K_EXPORT int K_io_memory_fail_write(K_io_t* io, unsigned nth) K_NOEXCEPT;

// ---- On the loop -------------------------------------------------------------------------------

// Pins the connection to a lane of `el` (the lanes take connections in turn), routes its events
// to cb(el, event, io, arg) and starts it. Once per connection; K_IO_ERR when the loop has ended.
K_EXPORT int K_io_add_to_loop(K_io_t* io, K_event_loop_t* el, K_event_cb cb, void* arg) K_NOEXCEPT;
// Routes the following events to another callback.
K_EXPORT void K_io_set_callback(K_io_t* io, K_event_cb cb, void* arg) K_NOEXCEPT;
K_EXPORT K_event_loop_t* K_io_loop(const K_io_t* io) K_NOEXCEPT;
// A timer (as K_event_timer_add makes) on the connection's lane, so that its callbacks run in
// turn with the connection's events and starting it there wakes no other lane. NULL before
// K_io_add_to_loop.
K_EXPORT K_event_timer_t* K_io_timer_add(K_io_t* io, K_event_cb cb, void* arg) K_NOEXCEPT;

// Appends every byte that waits to `into`: K_IO_OK when some came, K_IO_WOULDBLOCK when none
// waits, K_IO_CLOSED after the end, K_IO_ERR on failure.
K_EXPORT int K_io_read(K_io_t* io, K_buf_t* into) K_NOEXCEPT;
// As K_io_read, but appends at most `max` bytes; the rest waits for the next call.
K_EXPORT int K_io_read_max(K_io_t* io, K_buf_t* into, size_t max) K_NOEXCEPT;
// One read of up to *len bytes into `buf`; *len is set to the count read.
K_EXPORT int K_io_read_bytes(K_io_t* io, void* buf, size_t* len) K_NOEXCEPT;
// Writes all `len` bytes: what cannot go out now is kept and sent when the connection takes it
// (K_EVENT_WRITE_READY follows once all is out). K_IO_OK, or K_IO_CLOSED / K_IO_ERR when the
// connection cannot take bytes any more. From another thread the bytes are handed to the lane.
K_EXPORT int K_io_write(K_io_t* io, const void* data, size_t len) K_NOEXCEPT;
// The same with the bytes of `buf`, which is emptied of what the connection took (all of it,
// unless the call fails).
K_EXPORT int K_io_write_buf(K_io_t* io, K_buf_t* buf) K_NOEXCEPT;

// Ends the connection gracefully: layers say goodbye (TLS close notify), bytes kept are sent
// (for up to 5 s), then exactly one K_EVENT_DISCONNECTED comes (never from inside this call),
// also when something fails meanwhile (the text stays in K_io_errormsg). Nothing happens when
// it has ended already.
K_EXPORT int K_io_disconnect(K_io_t* io) K_NOEXCEPT;
// True once K_io_disconnect was called in this life of the connection (false when the peer
// went or it failed).
K_EXPORT bool K_io_disconnect_requested(const K_io_t* io) K_NOEXCEPT;
// Starts the connection over after its end (or drops it first): every layer is reset, the
// transport connects or opens again, and K_EVENT_CONNECTED (or an end event) follows. K_IO_OK,
// or K_IO_INVALID for accepted connections, listeners and memory endpoints.
K_EXPORT int K_io_reconnect(K_io_t* io) K_NOEXCEPT;
// Ends and frees the connection (NULL does nothing). From the connection's lane no callback
// comes after this; from a thread that runs no loop it first waits for a callback of this
// connection that is running (so do not call it holding a lock that callback takes); from
// another lane, one that has already begun may still run.
K_EXPORT void K_io_destroy(K_io_t* io) K_NOEXCEPT;

// ---- About a connection -------------------------------------------------------------------------

K_EXPORT uint64_t K_io_id(const K_io_t* io) K_NOEXCEPT;  // unique in the process, never 0
K_EXPORT void K_io_set_user_arg(K_io_t* io, void* arg) K_NOEXCEPT;
K_EXPORT void* K_io_user_arg(const K_io_t* io) K_NOEXCEPT;
K_EXPORT bool K_io_is_listener(const K_io_t* io) K_NOEXCEPT;
// The state of layer 0 (K_io_state_e).
K_EXPORT int K_io_state(const K_io_t* io) K_NOEXCEPT;
// The error text of the highest layer that has one, else the connection's own.
K_EXPORT size_t K_io_errormsg(const K_io_t* io, char* buf, size_t len) K_NOEXCEPT;
// The peer's address as text (no brackets; a serial or HID connection gives its path), its
// family (K_io_net_e) and port; the local port. Known once connected (an accepted connection:
// at once). An IPv4 peer is IPv4 even on a dual-stack socket: never ::ffff:a.b.c.d.
K_EXPORT size_t K_io_peer_addr(const K_io_t* io, char* buf, size_t len) K_NOEXCEPT;
K_EXPORT int K_io_peer_family(const K_io_t* io) K_NOEXCEPT;
K_EXPORT int K_io_peer_port(const K_io_t* io) K_NOEXCEPT;
K_EXPORT int K_io_local_port(const K_io_t* io) K_NOEXCEPT;

// ---- Layers
// --------------------------------------------------------------------------------------- Layer 0
// is the transport; added layers stack above it in order. An event that layer i raises (the
// transport's own events, or a soft event) goes to the processevent of layers i+1, i+2, ... until
// one consumes it, then to the connection's callback. A connection's reads and writes enter at the
// top layer; a layer reaches the one below with K_io_layer_read/K_io_layer_write and its own index
// minus one. The callbacks run on the connection's lane, except state and errormsg, which
// K_io_layer_state and K_io_errormsg call on the asking thread.

typedef struct K_io_layer_cbs_s {
  // When the layer is added; false refuses it (the handle stays the caller's).
  bool (*init)(K_io_t* io, int index, void* handle);
  // Up to *len bytes into `buf`, *len set to the count; K_IO_OK, K_IO_WOULDBLOCK or an error.
  // NULL passes reads to the layer below.
  int (*read)(K_io_t* io, int index, void* handle, void* buf, size_t* len);
  // Takes up to *len bytes, *len set to the count taken; NULL passes writes below.
  int (*write)(K_io_t* io, int index, void* handle, const void* data, size_t* len);
  // An event from below (K_EVENT_*); true consumes it. NULL passes every event on.
  bool (*processevent)(K_io_t* io, int index, void* handle, int event);
  // The connection leaves its loop (K_io_destroy): stop timers and the like.
  void (*unregister)(K_io_t* io, int index, void* handle);
  // K_io_reconnect: start over.
  void (*reset)(K_io_t* io, int index, void* handle);
  // The connection is freed: free the handle.
  void (*destroy)(K_io_t* io, int index, void* handle);
  // K_io_state_e; NULL reports the state of the layer below.
  int (*state)(K_io_t* io, int index, void* handle);
  // The layer's error text or NULL.
  const char* (*errormsg)(K_io_t* io, int index, void* handle);
} K_io_layer_cbs_t;

// Adds a layer named `name` on top; answers its index, or -1 (bad arguments, a listener, or init
// refused it). The callbacks are copied.
K_EXPORT int K_io_layer_add(K_io_t* io, const char* name, void* handle,
                            const K_io_layer_cbs_t* cbs) K_NOEXCEPT;
K_EXPORT int K_io_layer_read(K_io_t* io, int index, void* buf, size_t* len) K_NOEXCEPT;
K_EXPORT int K_io_layer_write(K_io_t* io, int index, const void* data, size_t* len) K_NOEXCEPT;
// Raises `event` as layer `index`: it goes to the layers above and then the callback, after the
// event being handled now (or soon, when none is).
K_EXPORT int K_io_layer_soft_event(K_io_t* io, int index, int event) K_NOEXCEPT;
K_EXPORT int K_io_num_layers(const K_io_t* io) K_NOEXCEPT;
// The index of the lowest layer named `name`, or -1.
K_EXPORT int K_io_layer_find(const K_io_t* io, const char* name) K_NOEXCEPT;
K_EXPORT const char* K_io_layer_name(const K_io_t* io, int index) K_NOEXCEPT;  // NULL: none
K_EXPORT void* K_io_layer_handle(const K_io_t* io, int index) K_NOEXCEPT;
// The state of layer `index`, or -1 when there is none.
K_EXPORT int K_io_layer_state(const K_io_t* io, int index) K_NOEXCEPT;
K_EXPORT size_t K_io_layer_errormsg(const K_io_t* io, int index, char* buf, size_t len) K_NOEXCEPT;

// ---- PROXY protocol
// -------------------------------------------------------------------------------

// A parsed PROXY protocol header (text version 1 or binary version 2).
typedef struct K_io_proxy_header_s {
  int version;        // 1 or 2
  bool relayed;       // carries the client's addresses (false: v1 UNKNOWN, v2 LOCAL or unspec)
  int family;         // K_IO_NET_IPV4 or K_IO_NET_IPV6 when relayed, else K_IO_NET_NONE
  char src_addr[46];  // addresses as text when relayed
  char dst_addr[46];
  int src_port;
  int dst_port;
} K_io_proxy_header_t;

// Parses the header at the start of `data`: answers its length when a whole valid header of at
// most `max_len` bytes is there (filling *out), 0 when the bytes so far can begin one but more
// are needed, -1 when they cannot (the reason in `errbuf`).
K_EXPORT int64_t K_io_proxy_parse(const void* data, size_t len, size_t max_len,
                                  K_io_proxy_header_t* out, char* errbuf, size_t errlen) K_NOEXCEPT;

// Adds the PROXY layer: the connection must begin with a header of at most `max_header` bytes
// (0: 4096) that arrives within `timeout_ms` (0: 5000) of the connection, else it fails with an
// error text. On a listener every accepted connection gets the layer. K_IO_OK or an error.
K_EXPORT int K_io_proxy_add(K_io_t* io, size_t max_header, int64_t timeout_ms, char* errbuf,
                            size_t errlen) K_NOEXCEPT;
// Once connected: whether a PROXY header relayed the client's address, and that address, its
// family and port (without a relayed address: the connection's own peer). A relayed
// IPv4-mapped source is reported as IPv4, as K_io_peer_addr reports its own.
K_EXPORT bool K_io_proxy_relayed(const K_io_t* io) K_NOEXCEPT;
K_EXPORT size_t K_io_proxy_peer_addr(const K_io_t* io, char* buf, size_t len) K_NOEXCEPT;
K_EXPORT int K_io_proxy_peer_family(const K_io_t* io) K_NOEXCEPT;
K_EXPORT int K_io_proxy_peer_port(const K_io_t* io) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
