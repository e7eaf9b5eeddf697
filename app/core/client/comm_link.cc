// Linking transactions to their connection, and a client that goes.

#include <algorithm>

#include "core/client/comm_internal.h"
#include "core/log/logging.h"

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

namespace {

using h::comm::Connection;

// The device-done machine only closes the device of a request that has ended: a client that
// goes then changes nothing.
bool only_closing_device(const h_txn_t* txn) { return txn->closing_device; }

// Unlinks `comm` from its connection; its replies are dropped from then on.
void unlink(comm_state_t* comm) {
  Connection* c = comm->conn.get();
  if (!c || comm->detached.load(std::memory_order_acquire)) return;
  std::lock_guard tl(c->links_mu);
  if (comm->detached.load(std::memory_order_relaxed)) return;
  comm->detached.store(true, std::memory_order_release);
  if (c->gone) return;
  std::erase_if(c->trans, [comm](const h::comm::Link& l) { return l.comm == comm; });
  if (c->trans.empty()) c->start_idle();
}

}  // namespace

size_t h_txn_pending_cnt() {
  std::lock_guard lk(comm_mutex);
  return pending_trans.size();
}

uint64_t comm_conn_id(const comm_state_t* comm) {
  if (!comm || !comm->conn || comm->detached.load(std::memory_order_acquire)) return 0;
  return comm->conn->id;
}

bool comm_has_peer_addr(const comm_state_t* comm) {
  return comm && comm->conn && comm->conn->has_peer_addr();
}

bool comm_associate_io_tran(h_txn_t* txn) {
  if (!txn || !txn->comm) return false;
  comm_state_t* comm = txn->comm;
  Connection* c = comm->conn.get();
  bool linked = false;
  if (c) {
    std::lock_guard tl(c->links_mu);
    if (!c->gone && !comm->detached.load(std::memory_order_relaxed)) {
      auto same = [txn](const h::comm::Link& l) { return l.txn == txn; };
      if (std::find_if(c->trans.begin(), c->trans.end(), same) == c->trans.end()) {
        c->trans.push_back({txn, comm});
        c->links.fetch_add(1, std::memory_order_relaxed);
      }
      K_event_timer_stop(c->idle_timer);
      linked = true;
    }
  }
  if (!linked) {
    h_logging_log(H_LOG_ERROR, txn->log_id, H_LOGID_TRAN,
                  "Failed to associate with [CONNID 0x%llX]",
                  static_cast<unsigned long long>(c ? c->id : 0));
  }
  return linked;
}

void comm_disassociate_io_tran(h_txn_t* txn) {
  if (txn && txn->comm) unlink(txn->comm);
}

bool comm_reassociate_io_tran(h_txn_t* from, h_txn_t* to) {
  if (!from || !to) return false;
  comm_state_t* comm = from->comm;
  if (!comm) return true;  // no client to hand over
  to->comm = comm;
  from->comm = nullptr;
  Connection* c = comm->conn.get();
  if (!c) return true;  // an in-process caller: nothing is linked
  std::lock_guard tl(c->links_mu);
  if (c->gone || comm->detached.load(std::memory_order_relaxed)) return false;
  bool moved = false;
  for (h::comm::Link& l : c->trans) {
    if (l.comm == comm && l.txn == from) {
      l.txn = to;
      moved = true;
    }
  }
  if (!moved) {
    c->trans.push_back({to, comm});
    c->links.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

void comm_state_release(comm_state_t* comm) {
  if (!comm) return;
  unlink(comm);
  comm_state_destroy(comm);
}

namespace {

// Marks the connection gone and closed; the links it had, each transaction held (with `hold`)
// until the caller lets go of it. Empty when it was gone already.
std::vector<h::comm::Link> take_links(Connection* c, bool hold) {
  std::vector<h::comm::Link> trans;
  {
    std::lock_guard tl(c->links_mu);
    if (c->gone) return trans;
    c->gone = true;
    trans.swap(c->trans);
    for (const h::comm::Link& l : trans) {
      l.comm->detached.store(true, std::memory_order_release);
      if (hold) h_txn_ref(l.txn);
    }
  }
  // A writer that took the write lock before is done with the connection once it is free;
  // later ones see it closed.
  std::lock_guard wl(c->write_mu);
  c->closed = true;
  return trans;
}

}  // namespace

void comm_forget_connection(Connection* c) { take_links(c, false); }

void comm_disconnected(Connection* c) {
  // Each one is held until it has been handled: its runner may end it meanwhile.
  const std::vector<h::comm::Link> trans = take_links(c, true);
  for (const h::comm::Link& l : trans) {
    h_txn_t* txn = l.txn;
    bool parked = false;
    {
      std::lock_guard<std::mutex> tl(txn->lock);
      if (!txn->destroyed && !only_closing_device(txn)) {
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
