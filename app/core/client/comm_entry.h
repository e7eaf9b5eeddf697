#pragma once
// The per-connection entries of the client side and the module state shared by its files.

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/client/comm.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/http.h"

namespace h::comm {

// A transaction linked to a connection, with the state it answers through (kept here so that a
// state can be unlinked without its transaction).
struct Link {
  h_txn_t* txn;
  comm_state_t* comm;
};

// h_io_entry_t. Buffers are made when first needed and freed when they run empty, so that an
// idle connection holds none.
struct Entry {
  Entry() = default;
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry();

  uint64_t id = 0;                  // K_io_id of the connection
  bool has_peer_addr = false;       // K_io_peer_addr gives one (it does not change)
  K_buf_t* parser = nullptr;        // bytes read, not yet consumed (the connection's lane only)
  K_http_reader_t* http = nullptr;  // an HTTP request being read (lane only)
  size_t http_bytes = 0;            // bytes of that request the reader holds (lane only)
  // Linking and unlinking take this lock of the entry, not comm_mutex: a request links and
  // unlinks its transaction without meeting the other lanes. Taken under comm_mutex or with no
  // lock of the client side held; the listener's lock may be taken under it.
  std::mutex tmu;
  std::vector<Link> trans;  // linked transactions, not owned (tmu)
  // The entry has left the connection map (its client went, or the map was emptied): nothing
  // links to it any more and nothing is written to it. Set under tmu, after the removal.
  std::atomic<bool> gone{false};
  // Links made so far; changed under tmu, read by the lane without it.
  std::atomic<uint64_t> links{0};
  // The listener's idle timer of the connection, taken when the entry is made, so that linking
  // and unlinking need not look it up; NULL once the listener is removing it (tmu).
  K_event_timer_t* idle_timer = nullptr;
  int64_t idle_ms = 0;  // 0: never

  // Replies are encoded and handed to the connection under this lock of the entry alone, so
  // that writers on different connections never wait for each other. A leaf: taken with no
  // other lock of the client side held.
  std::mutex wmu;
  K_buf_t* wbuf = nullptr;  // reply bytes not yet taken (wmu)
  bool closed = false;      // the connection has gone: nothing more is written (wmu)
};

// h_io_map, under comm_mutex. Writers hold a reference while they write without comm_mutex.
using EntryMap = std::unordered_map<K_io_t*, std::shared_ptr<Entry>>;
EntryMap& io_map();

// Under comm_mutex: the entry of `io`, or NULL.
Entry* find_entry(K_io_t* io);
// Under comm_mutex: a reference to the entry of `io`, or none.
std::shared_ptr<Entry> share_entry(K_io_t* io);

// Under tmu: starts or stops the entry's idle timer.
void idle_start(Entry* e);
void idle_stop(Entry* e);

// The dispatcher (core/client/comm.h), or NULL.
comm_dispatch_fn dispatcher(void** arg);

// Hands `wbuf` to the connection. Under the entry's wmu, with the entry not closed.
void flush(K_io_t* io, Entry* e);

// The application's event loop given to comm_init (in-process requests run on it).
K_event_loop_t*& app_loop();

}  // namespace h::comm
