// Connection entries, linking transactions to their connection, and a client that goes.

#include <algorithm>

#include "core/client/comm_entry.h"
#include "core/flow/runner.h"
#include "core/listener/listener.h"
#include "core/logging.h"

k::AdaptiveMutex comm_mutex;
std::vector<h_txn_t*> pending_trans;
std::atomic<int32_t> modify_pending{0};

void comm_mutex_lock() { comm_mutex.lock(); }
void comm_mutex_unlock() { comm_mutex.unlock(); }
bool comm_modify_pending() { return modify_pending != 0; }

h_txn_t* comm_pending_pop() {
  if (pending_trans.empty()) return nullptr;
  h_txn_t* txn = pending_trans.back();
  pending_trans.pop_back();
  return txn;
}

namespace h::comm {

Entry::~Entry() {
  K_buf_destroy(parser);
  K_http_reader_destroy(http);
  K_buf_destroy(wbuf);
}

EntryMap& io_map() {
  static EntryMap map;
  return map;
}

Entry* find_entry(K_io_t* io) {
  auto it = io_map().find(io);
  return it == io_map().end() ? nullptr : it->second.get();
}

std::shared_ptr<Entry> share_entry(K_io_t* io) {
  auto it = io_map().find(io);
  return it == io_map().end() ? nullptr : it->second;
}

void idle_start(Entry* e) {
  if (e->idle_timer && e->idle_ms > 0) K_event_timer_start(e->idle_timer, e->idle_ms);
}

void idle_stop(Entry* e) {
  if (e->idle_timer) K_event_timer_stop(e->idle_timer);
}

namespace {

// The device-done machine only closes the device of a request that has ended: a client that
// goes then changes nothing.
bool only_closing_device(const h_txn_t* txn) { return txn->runner == sm_destroy_runner; }

}  // namespace

size_t TEST_entry_count() {
  std::lock_guard lk(comm_mutex);
  return io_map().size();
}

size_t TEST_buffered() {
  std::lock_guard lk(comm_mutex);
  size_t n = 0;
  for (auto& [io, e] : io_map()) n += (e->parser ? K_buf_len(e->parser) : 0) + e->http_bytes;
  return n;
}

}  // namespace h::comm

using h::comm::Entry;

size_t h_txn_pending_cnt() {
  std::lock_guard lk(comm_mutex);
  return pending_trans.size();
}

uint64_t comm_conn_id(const comm_state_t* comm) {
  if (!comm) return 0;
  std::lock_guard lk(comm_mutex);
  return comm->io ? K_io_id(comm->io) : 0;
}

bool comm_has_peer_addr(const comm_state_t* comm) {
  K_io_t* io = comm ? comm->io.load() : nullptr;
  if (!io) return false;
  const Entry* e = comm->entry.get();
  if (e && e->id == K_io_id(io)) return e->has_peer_addr;
  char addr[64] = "";
  return K_io_peer_addr(io, addr, sizeof addr) > 0;
}

bool comm_associate_io_tran(K_io_t* io, h_txn_t* txn) {
  if (!io || !txn || !txn->comm) return false;
  comm_state_t* comm = txn->comm;
  // The reader gave the state its connection's entry; a state made elsewhere finds it in the map.
  std::shared_ptr<Entry> shared;
  if (comm->entry && comm->io.load() == io) {
    shared = comm->entry;
  } else {
    std::lock_guard lk(comm_mutex);
    shared = h::comm::share_entry(io);
  }
  bool linked = false;
  if (Entry* e = shared.get()) {
    std::lock_guard tl(e->tmu);
    if (!e->gone.load()) {
      comm->io = io;
      comm->entry = shared;
      auto same = [txn](const h::comm::Link& l) { return l.txn == txn; };
      if (std::find_if(e->trans.begin(), e->trans.end(), same) == e->trans.end()) {
        e->trans.push_back({txn, comm});
        e->links.fetch_add(1, std::memory_order_relaxed);
      }
      h::comm::idle_stop(e);
      linked = true;
    }
  }
  if (!linked) {
    h_logging_log(H_LOG_ERROR, txn->log_id, H_LOGID_TRAN,
                  "Failed to associate with [CONNID 0x%llX]",
                  static_cast<unsigned long long>(K_io_id(io)));
  }
  return linked;
}

namespace {

// Unlinks `comm` from its connection, under the entry's lock (found in the map when the state
// does not know it).
void unlink(comm_state_t* comm) {
  K_io_t* io = comm->io.load();
  if (!io) return;
  std::shared_ptr<Entry> e = comm->entry;
  if (!e) {
    std::lock_guard lk(comm_mutex);
    e = h::comm::share_entry(io);
    if (!e) {
      comm->io = nullptr;
      return;
    }
  }
  std::lock_guard tl(e->tmu);
  if (!e->gone.load()) {
    std::erase_if(e->trans, [comm](const h::comm::Link& l) { return l.comm == comm; });
    if (e->trans.empty()) h::comm::idle_start(e.get());
  }
  comm->io = nullptr;
}

}  // namespace

void comm_disassociate_io_tran(h_txn_t* txn) {
  if (txn && txn->comm) unlink(txn->comm);
}

void comm_state_release(comm_state_t* comm) {
  if (!comm) return;
  unlink(comm);
  comm_state_destroy(comm);
}

void comm_forget_idle_timer(K_io_t* io) {
  std::lock_guard lk(comm_mutex);
  if (Entry* e = h::comm::find_entry(io)) {
    std::lock_guard tl(e->tmu);
    e->idle_timer = nullptr;
  }
}

void comm_disconnected(K_io_t* io) {
  std::shared_ptr<Entry> entry;
  {
    std::lock_guard lk(comm_mutex);
    auto it = h::comm::io_map().find(io);
    if (it == h::comm::io_map().end()) return;
    entry = std::move(it->second);
    h::comm::io_map().erase(it);
    // Each one is held until it has been handled: its runner may end it meanwhile. Once gone,
    // the links no longer change, and are read below without the lock.
    std::lock_guard tl(entry->tmu);
    entry->gone = true;
    for (const h::comm::Link& l : entry->trans) {
      l.comm->io = nullptr;
      h_txn_ref(l.txn);
    }
  }
  // A writer that found the entry before it left the map is done with the connection once
  // this lock is free; later ones see it closed.
  {
    std::lock_guard<std::mutex> wl(entry->wmu);
    entry->closed = true;
  }
  for (const h::comm::Link& l : entry->trans) {
    h_txn_t* txn = l.txn;
    bool parked = false;
    {
      std::lock_guard<std::mutex> tl(txn->lock);
      if (!txn->destroyed && !h::comm::only_closing_device(txn)) {
        txn->reversal_reason = "DELIVERYFAILURE";
        h_txn_set_txn_canceled(txn, H_TXN_CANCELED, true);
      }
      std::lock_guard lk(comm_mutex);
      auto it = std::find(pending_trans.begin(), pending_trans.end(), txn);
      if (it != pending_trans.end()) {
        h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN,
                      "Removing from pending due to disconnect");
        pending_trans.erase(it);
        parked = true;
      }
    }
    // A parked transaction never ran and never will: it ends here, so that it no longer
    // counts as running.
    if (parked) h_txn_destroy(txn);
    h_txn_unref(txn);
  }
}
