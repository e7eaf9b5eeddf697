#pragma once
// The connection pool behind K_sql_connpool_t: a fixed number of slots, each opened on demand,
// lent to one thread at a time. A connection that lost its link is closed and opened again (no
// sooner than the reconnect time-out after its last open), one idle past the idle time-out is
// opened anew before it is lent, and each open picks a server of the driver: in order, or round
// robin with a failed server left out for the fallback time-out. It keeps, per slot, what stall
// tracing needs to know.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kbase/sql.h"
#include "kbase/status.h"
#include "sql/driver.h"

namespace k::sql {

using Clock = std::chrono::steady_clock;

uint64_t ms_between(Clock::time_point from, Clock::time_point to);

class Pool {
 public:
  // Checks the type and the connection string; opens nothing yet.
  static Status create(std::string_view type, DriverConfig config, size_t max_conns, unsigned flags,
                       std::unique_ptr<Pool>* out);
  // Waits until every lent slot is back, then closes the connections.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Opens the first connection (every one with K_SQL_CONNPOOL_PRESPAWN).
  Status start();

  // Lends a slot with an open connection, opening one when none is free; waits while every
  // slot is lent. K_SQL_CONNFAIL when no server can be reached, or when every free slot failed
  // too recently to be opened again and none is lent.
  Status acquire(size_t* slot);
  // Takes the slot back; a transaction left open on it is rolled back first, a connection whose
  // link is lost is closed.
  void release(size_t slot);
  Connection* conn(size_t slot);
  size_t size() const { return slots_.size(); }

  const Driver& driver() const { return *driver_; }
  bool read_only() const { return read_only_; }
  unsigned flags() const { return flags_; }
  void set_timeouts(int reconnect, int idle, int fallback);
  // The clock of the time-outs and stall tracing (not owned); NULL: the monotonic clock.
  void set_clock(K_event_clock_t* clock);

  void set_trace(K_sql_trace_cb_t cb, void* arg);
  bool tracing() const { return trace_cb_ != nullptr; }
  // Calls the trace callback; the caller holds no lock of the pool.
  void emit(K_sql_trace_type_t type, const K_sql_trace_t& trace) const;
  void emit_result(K_sql_trace_type_t type, size_t slot, const Status& s) const;

  // What stall tracing watches on a lent slot.
  void note_trans(size_t slot, bool open);
  void note_query_start(size_t slot, const std::string& sql);
  void note_query_end(size_t slot);
  size_t trace_stalls(int query_secs, int idle_secs, int trans_secs);

 private:
  struct Slot {
    std::unique_ptr<Connection> conn;
    bool lent = false;
    bool in_trans = false;
    bool query_running = false;
    std::string query;
    Clock::time_point taken_at, trans_begun_at, query_started_at, last_activity;
    bool failed = false;          // its last open failed, or its link was lost
    Clock::time_point opened_at;  // its last open attempt
    Clock::time_point idle_since;
  };

  Pool(std::unique_ptr<Driver> driver, size_t max_conns, unsigned flags, bool read_only);
  Clock::time_point now() const;
  Status open_slot(size_t slot);
  // Closes the connection of free slot `slot`, unlocked while it closes; the slot stays closed.
  void close_slot(std::unique_lock<std::mutex>& lock, size_t slot, bool failed);
  // The servers to try for one open, in order.
  std::vector<size_t> host_order();

  std::unique_ptr<Driver> driver_;
  const unsigned flags_;
  const bool read_only_;
  K_sql_trace_cb_t trace_cb_ = nullptr;
  void* trace_arg_ = nullptr;

  mutable std::mutex mu_;
  std::condition_variable returned_;
  std::vector<Slot> slots_;      // GUARDED_BY(mu_); sized once
  bool opened_once_ = false;     // GUARDED_BY(mu_)
  int reconnect_s_ = 0, idle_s_ = 0, fallback_s_ = 0;  // GUARDED_BY(mu_)
  std::atomic<K_event_clock_t*> clock_{nullptr};
  struct Host {
    bool failed = false;  // its last open failed
    Clock::time_point failed_at;
  };
  size_t next_host_ = 0;     // GUARDED_BY(mu_); where the round robin goes on
  std::vector<Host> hosts_;  // GUARDED_BY(mu_); one per server of the driver
};

}  // namespace k::sql

// The handles of the public API.
struct K_sql_connpool_s {
  std::unique_ptr<k::sql::Pool> rep;
};

struct K_sql_trans_s {
  K_sql_connpool_s* pool = nullptr;
  size_t slot = 0;
  k::sql::Connection* conn = nullptr;
  // Statements made on this transaction and not yet destroyed; finished when it ends.
  std::vector<K_sql_stmt_s*> live;
  // The group open on it (K_sql_trans_group_begin), and the first failure of its statements.
  bool in_group = false;
  int group_failure = 0;  // K_SQL_SUCCESS while none failed
};

struct K_sql_stmt_s {
  K_sql_trans_s* trans = nullptr;      // null once its transaction ended
  std::unique_ptr<K_sql_trans_s> own;  // a pool statement's own hold on a connection
  std::unique_ptr<k::sql::Statement> rep;
  bool has_row = false;
  bool running = false;  // between the first step of a run and its end
  bool done = false;     // the run ended; fetch answers no rows until a reset or bind
};

namespace k::sql {

// Lends a slot of `pool` to `t` (t->pool set by the caller) and returns it when destroyed.
class Lease {
 public:
  explicit Lease(K_sql_trans_s* t) : t_(t) {}
  ~Lease() {
    if (held_) t_->pool->rep->release(t_->slot);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  Status acquire();
  // Gives the slot back before the lease ends.
  void release();

 private:
  K_sql_trans_s* t_;
  bool held_ = false;
};

// Ends every statement still made on `t`: their handles stay valid but refuse work.
void detach_statements(K_sql_trans_s* t);

// A short, growing pause before attempt `attempt` (from 1) runs again.
void retry_pause(int attempt);

}  // namespace k::sql
