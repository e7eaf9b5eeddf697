#pragma once
// One client connection: the record the listener makes when it accepts the connection, passed
// as the connection's io callback argument and held by reference by every part that serves it:
// the listener (until the close event), the reader (the connection's events, on its lane), the
// states of its requests (comm_state_t::conn) and through them the transactions linked to it and
// the writers of their replies (any thread). The io goes at the close event; the record goes
// with its last reference, so a late reply finds the connection closed and is dropped.
//
// Locks of the client side, in the one order they are taken:
//   1. a transaction's `lock` (and the locks core/txn/txn.h orders after it);
//   2. comm_mutex (the parked transactions, core/client/comm.h) or one lock of one connection
//      (`links_mu` or `write_mu`); never two of them together.
// The listener's listen_mutex is a leaf, taken with no other lock held.
// Under a lock of level 2 only the reactor's timer and write calls are made: the deny list, the
// dispatcher and the logger are called with none of them held.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/http.h"
#include "kbase/io.h"

typedef struct h_txn_s h_txn_t;
typedef struct comm_state_s comm_state_t;
namespace h::bl {
struct Entry;  // the deny list's record of an address (core/denylist/denylist.h)
}

namespace h::comm {

// A transaction linked to a connection, with the state it answers through (kept here so that a
// state can be unlinked without its transaction).
struct Link {
  h_txn_t* txn;
  comm_state_t* comm;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // The record of `io`, which the caller keeps owning until the close event. Its peer's texts
  // are read now; `settled` when they cannot change any more (no PROXY header is to come).
  static std::shared_ptr<Connection> create(K_io_t* io, int64_t accept_ms, bool settled);
  Connection(K_io_t* io, int64_t accept_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  K_io_t* const io;          // not to be used once `closed` (write_mu) or `gone` (links_mu)
  const uint64_t id;         // K_io_id
  const int64_t accept_ms;   // on the loop's clock, for the time connected

  // ---- The peer, as text: fixed once the connection is up, read from any thread then ----

  // Reads the texts again while a PROXY header may still change them (on the lane, before the
  // connection is up); `settle` reads them a last time when it comes up.
  void read_peer();
  void settle();
  // The address the deny and access lists know: the relayed client behind a PROXY header.
  const std::string& peer() const { return peer_; }
  // "addr:port" ("[addr]:port" for IPv6), " (PROXIED)" after a relayed client: the deny list's
  // lines (h_logging_gen_addr).
  const std::string& log_addr() const { return log_addr_; }
  // "addr:port", or the relayed client, " PROXIED through " and the actual peer's address: the
  // listener's lines (comm_build_addr_str).
  const std::string& addr_str() const { return addr_str_; }
  bool has_peer_addr() const { return has_peer_addr_; }

  // ---- Timers: made and removed by the listener on the lane; started and stopped under
  // links_mu while not gone, or on the lane ----

  K_event_timer_t* idle_timer = nullptr;
  int64_t idle_ms = 0;  // 0: never
  K_event_timer_t* receive_timer = nullptr;
  int64_t receive_ms = 0;  // 0: never
  void start_idle() { start(idle_timer, idle_ms); }
  void start_receive() { start(receive_timer, receive_ms); }
  // Removes both timers; on the lane, once gone.
  void remove_timers();

  // ---- The reader's side: the connection's lane only. Buffers are made when first needed and
  // freed when they run empty, so that an idle connection holds none ----

  K_buf_t* parser = nullptr;        // bytes read, not yet consumed
  K_http_reader_t* http = nullptr;  // an HTTP request being read
  size_t http_bytes = 0;            // bytes of that request the reader holds
  uint64_t http_turns = 0;          // places in the reply order handed out (Turn::seq)
  // Inside a run of bytes that cannot begin a request, already answered once: what follows
  // up to the next byte that can begin one belongs to it.
  bool stray = false;
  int malformed = 0;         // malformed STX runs and frames refused so far
  uint64_t stray_bytes = 0;  // bytes they held
  // Nothing more is read: the connection closes once the replies before are out.
  bool read_shut = false;
  // The deny list's record of peer(), kept by the deny list between the requests of the
  // connection so that a request does not look it up again.
  std::shared_ptr<h::bl::Entry> deny_entry;

  // ---- Links: linking and unlinking take links_mu, so that a request links and unlinks its
  // transaction without meeting other connections ----

  std::mutex links_mu;
  std::vector<Link> trans;  // linked transactions, not owned (links_mu)
  // The client has gone: nothing links any more. Set under links_mu; the links no longer
  // change after it.
  bool gone = false;
  // Links made so far; changed under links_mu, read by the lane without it.
  std::atomic<uint64_t> links{0};

  // ---- Writes: replies are encoded and handed to the connection under write_mu alone, so that
  // writers on different connections never wait for each other ----

  std::mutex write_mu;
  K_buf_t* wbuf = nullptr;  // reply bytes not yet taken (write_mu)
  bool closed = false;      // the connection has gone: nothing more is written (write_mu)
  // Hands wbuf to the connection; under write_mu, not closed.
  void flush();
  // The reply of HTTP turn `seq` (`bytes`; none for a request that goes unanswered) goes out in
  // its place: now when every earlier turn's has, else once they have. After one with
  // `close_after` the connection closes and no later turn is written. Under write_mu, not
  // closed.
  void put_reply(uint64_t seq, std::string_view bytes, bool close_after);
  // Asks the connection to close unless it has already; any thread.
  void disconnect();

 private:
  static void start(K_event_timer_t* t, int64_t ms) {
    if (t && ms > 0) K_event_timer_start(t, ms);
  }

  struct HeldReply {
    std::string bytes;
    bool close_after;
  };
  uint64_t next_turn_ = 1;              // the turn whose reply goes next (write_mu)
  std::map<uint64_t, HeldReply> held_;  // later turns' replies, waiting (write_mu)
  bool ending_ = false;                 // a turn closed the connection (write_mu)

  std::string peer_;
  std::string log_addr_;
  std::string addr_str_;
  bool has_peer_addr_ = false;
  bool settled_ = false;
};

// The place of one HTTP request in the order of its connection's replies: HTTP pairs a reply
// with its request by order alone. Made by the reader, held by the request's state (any thread
// may drop it). A turn dropped without a reply gives its place up: the connection closes once
// the replies before it are out, since a later reply would be taken for its.
struct Turn {
  Turn(std::shared_ptr<Connection> conn, uint64_t seq, bool close_after)
      : conn(std::move(conn)), seq(seq), close_after(close_after) {}
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  const std::shared_ptr<Connection> conn;
  const uint64_t seq;      // 1 for the connection's first HTTP request
  const bool close_after;  // the connection closes after this reply
  // A reply was written in this place; a second one is dropped.
  std::atomic<bool> answered{false};
};

// Test hook: connection records alive now (made and not yet freed).
size_t TEST_records();

}  // namespace h::comm

// The peer of `io` as text: "addr:port" ("[addr]:port" for IPv6); for a PROXY-relayed connection
// the relayed source followed by " PROXIED through " and the actual peer's address.
std::string comm_build_addr_str(const K_io_t* io);
