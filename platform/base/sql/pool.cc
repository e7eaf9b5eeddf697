/*
 * Lends connections from a fixed array of slots and reports connects, failures and stalls to a
 * trace callback. acquire takes an open free slot, else opens a closed one, else waits on
 * returned_; release tidies the slot, stamps it idle and wakes the waiters. mu_ guards the slots,
 * hosts and time-outs but is dropped around connects, closes, rollbacks and trace callbacks, while
 * the slot's lent flag keeps other threads off it. Lease ties one acquire and release to a
 * transaction, and the note_ calls record the times that trace_stalls compares with its limits.
 */
#include "sql/pool.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "kbase/event.h"
#include "kbase/rand.h"

namespace k::sql {

uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
  // A reversed pair gives 0; the cast to unsigned would otherwise turn it into a huge span.
  if (to <= from) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

Status Pool::create(std::string_view type, DriverConfig config, size_t max_conns, unsigned flags,
                    std::unique_ptr<Pool>* out) {
  out->reset();
  if (max_conns == 0) return error(K_SQL_INVALID_USE, "a pool needs at least one connection");
  bool read_only = config.read_only;
  std::unique_ptr<Driver> driver;
  if (Status s = make_driver(type, config, &driver); !s.ok()) return s;
  out->reset(new Pool(std::move(driver), max_conns, flags, read_only));
  return Status::OK();
}

Pool::Pool(std::unique_ptr<Driver> driver, size_t max_conns, unsigned flags, bool read_only)
    : driver_(std::move(driver)), flags_(flags), read_only_(read_only), slots_(max_conns) {
  hosts_.resize(driver_->host_count());
  // Pools of several instances start on different servers.
  uint64_t r = 0;
  // With a single server, or if no random bytes come, the round robin starts at 0.
  if (hosts_.size() > 1 && K_rand_bytes(&r, sizeof r)) next_host_ = r % hosts_.size();
}

Pool::~Pool() {
  std::unique_lock lock(mu_);
  returned_.wait(lock, [&] {
    return std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.lent; });
  });
  // Closed slots are collected under the lock and traced after it, since the callback must run
  // without mu_.
  std::vector<size_t> closed;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i].conn) {
      slots_[i].conn.reset();
      closed.push_back(i);
    }
  }
  lock.unlock();
  for (size_t i : closed)
    emit(K_SQL_TRACE_DISCONNECTED, K_sql_trace_t{i, nullptr, K_SQL_SUCCESS, nullptr, 0, 0, 0, 0});
}

Status Pool::start() {
  size_t n = (flags_ & K_SQL_CONNPOOL_PRESPAWN) ? slots_.size() : 1;
  // Slots are held until the loop ends. If each went back at once, the next acquire would get the
  // same open connection again and prespawning would open just one.
  std::vector<size_t> held;
  Status result;
  for (size_t i = 0; i < n; ++i) {
    size_t slot = 0;
    result = acquire(&slot);
    if (!result.ok()) break;
    held.push_back(slot);
  }
  for (size_t slot : held) release(slot);
  return result;
}

Clock::time_point Pool::now() const {
  // A set clock's milliseconds are stored as Clock time points. Stamps from one clock mean nothing
  // against the other, so set the clock before the pool is in use.
  if (K_event_clock_t* c = clock_.load())
    return Clock::time_point(std::chrono::milliseconds(K_event_clock_now_ms(c)));
  return Clock::now();
}

// The caller holds mu_, as this moves next_host_. With three servers, a start of 1 and server 2
// resting, the order is 1, 0, 2 and the next open starts at 2.
std::vector<size_t> Pool::host_order() {
  std::vector<size_t> order, left_out;
  const size_t n = hosts_.size();
  if (!(flags_ & K_SQL_CONNPOOL_LOAD_BALANCE)) {
    for (size_t h = 0; h < n; ++h) order.push_back(h);
    return order;
  }
  const size_t start = next_host_;
  next_host_ = (start + 1) % n;
  const Clock::time_point t = now();
  for (size_t i = 0; i < n; ++i) {
    const size_t h = (start + i) % n;
    const Host& host = hosts_[h];
    const bool resting = host.failed && t < host.failed_at + std::chrono::seconds(fallback_s_);
    (resting ? left_out : order).push_back(h);
  }
  // A server left out is still tried when none of the others answers.
  order.insert(order.end(), left_out.begin(), left_out.end());
  return order;
}

// Call it without mu_ and with the slot already marked lent; the lock is taken only for short
// updates around the connect.
Status Pool::open_slot(size_t slot) {
  bool first;
  std::vector<size_t> order;
  {
    std::lock_guard lock(mu_);
    first = !opened_once_;
    order = host_order();
    // Stamped before the attempt, so the reconnect time-out counts from its start, however long
    // the connect takes.
    slots_[slot].opened_at = now();
  }
  Status s;
  for (size_t host : order) {
    // Uses the real clock, not now(), so the traced duration is true even when a clock was set.
    const Clock::time_point t0 = Clock::now();
    std::unique_ptr<Connection> conn;
    s = driver_->connect(first, host, &conn);
    if (!s.ok()) {
      {
        std::lock_guard lock(mu_);
        hosts_[host] = Host{true, now()};
      }
      emit_result(K_SQL_TRACE_CONNECT_FAILED, slot, s);
      continue;
    }
    {
      std::lock_guard lock(mu_);
      Slot& sl = slots_[slot];
      sl.conn = std::move(conn);
      sl.failed = false;
      sl.idle_since = now();
      hosts_[host].failed = false;
      opened_once_ = true;
    }
    emit(K_SQL_TRACE_CONNECTED, K_sql_trace_t{slot, nullptr, K_SQL_SUCCESS, nullptr,
                                              ms_between(t0, Clock::now()), 0, 0, 0});
    return Status::OK();
  }
  std::lock_guard lock(mu_);
  // The slot counts as failed only after every server was tried; s then holds the error of the
  // last one.
  slots_[slot].failed = true;
  return s;
}

// Drops and retakes the caller's lock, so anything read from the slots before the call may be
// stale after it. References to a Slot stay valid because slots_ is never resized.
void Pool::close_slot(std::unique_lock<std::mutex>& lock, size_t slot, bool failed) {
  Slot& s = slots_[slot];
  std::unique_ptr<Connection> gone = std::move(s.conn);
  s.failed = failed;
  // Reserved while it closes: closing may wait for the server.
  const bool was_lent = s.lent;
  s.lent = true;
  lock.unlock();
  gone.reset();
  emit(K_SQL_TRACE_DISCONNECTED, K_sql_trace_t{slot, nullptr, K_SQL_SUCCESS, nullptr, 0, 0, 0, 0});
  lock.lock();
  // acquire calls with the slot free and release with it still lent; each gets back the state it
  // had.
  s.lent = was_lent;
  returned_.notify_all();
}

Status Pool::acquire(size_t* slot) {
  std::unique_lock lock(mu_);
  auto lend = [&](size_t i) {
    Slot& s = slots_[i];
    s.lent = true;
    s.taken_at = s.last_activity = now();
    *slot = i;
  };
  for (;;) {
    const Clock::time_point t = now();
    bool closed_one = false;
    for (size_t i = 0; i < slots_.size() && !closed_one; ++i) {
      Slot& s = slots_[i];
      if (s.lent || !s.conn) continue;
      // A lost link (the server restarted, say), or one idle so long that the server or the
      // network may have dropped it: the slot opens anew.
      const bool lost = s.conn->broken();
      if (lost || (idle_s_ > 0 && t >= s.idle_since + std::chrono::seconds(idle_s_))) {
        // A lost link marks the slot failed, so it waits out the reconnect time-out; one closed
        // for idleness may open again at once.
        close_slot(lock, i, lost);
        closed_one = true;
        continue;
      }
      lend(i);
      return Status::OK();
    }
    // The lock was dropped while closing, so scan again from the start.
    if (closed_one) continue;

    // A closed slot that may open now: one that failed waits out the reconnect time-out.
    size_t closed = slots_.size();
    bool any_lent = false;
    std::optional<Clock::time_point> due;
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (s.lent) {
        any_lent = true;
        continue;
      }
      const Clock::time_point allowed = s.opened_at + std::chrono::seconds(reconnect_s_);
      if (!s.failed || t >= allowed) {
        closed = i;
        break;
      }
      // Keeps the earliest moment at which a failed slot may be tried again.
      due = due ? std::min(*due, allowed) : allowed;
    }
    if (closed < slots_.size()) {
      // Opening can take a while (the first open checks the file): do it unlocked, the slot
      // reserved.
      slots_[closed].lent = true;
      lock.unlock();
      Status s = open_slot(closed);
      lock.lock();
      if (!s.ok()) {
        slots_[closed].lent = false;
        // Others may be waiting with no time limit while this slot was lent; they must wake to see
        // its new retry time.
        returned_.notify_all();
        return s;
      }
      lend(closed);
      return Status::OK();
    }
    // With nothing lent, no release will come, so fail now instead of waiting. The time is rounded
    // up: 1200 ms left reads as 2 s.
    if (!any_lent) {
      const uint64_t ms = due ? ms_between(t, *due) : 0;
      return error(K_SQL_CONNFAIL, "no connection to the database; the next attempt in " +
                                       std::to_string((ms + 999) / 1000) + " s");
    }
    // Waits for a returned slot, but no longer than until a failed one may be retried. The loop
    // checks everything again, so an early wake-up does no harm.
    if (due)
      returned_.wait_for(lock, *due - t);
    else
      returned_.wait(lock);
  }
}

void Pool::release(size_t slot) {
  Connection* conn;
  {
    // Only the pointer needs the lock. The slot is still lent, so the rollback below can run
    // unlocked.
    std::lock_guard lock(mu_);
    conn = slots_[slot].conn.get();
  }
  // A statement run outside K_sql_trans_process may have opened a transaction by hand; the next
  // borrower must not inherit it.
  if (conn && !conn->broken() && conn->in_transaction()) {
    Status s = conn->rollback();
    if (!s.ok()) emit_result(K_SQL_TRACE_ROLLBACK_FAILED, slot, s);
  }
  std::unique_lock lock(mu_);
  Slot& s = slots_[slot];
  s.in_trans = false;
  s.query_running = false;
  s.query.clear();
  s.idle_since = now();
  // lent is cleared only after this, so no thread can take the slot while its connection closes.
  if (s.conn && s.conn->broken()) close_slot(lock, slot, true);
  s.lent = false;
  returned_.notify_all();
}

// The pointer is good only while the caller holds the slot.
Connection* Pool::conn(size_t slot) {
  std::lock_guard lock(mu_);
  return slots_[slot].conn.get();
}

void Pool::set_timeouts(int reconnect, int idle, int fallback) {
  // Negative time-outs act as none.
  std::lock_guard lock(mu_);
  reconnect_s_ = std::max(reconnect, 0);
  idle_s_ = std::max(idle, 0);
  fallback_s_ = std::max(fallback, 0);
}

void Pool::set_clock(K_event_clock_t* clock) { clock_ = clock; }

// Takes no lock, and emit reads both fields without one, so set the callback before other threads
// use the pool.
void Pool::set_trace(K_sql_trace_cb_t cb, void* arg) {
  trace_cb_ = cb;
  trace_arg_ = arg;
}

void Pool::emit(K_sql_trace_type_t type, const K_sql_trace_t& trace) const {
  if (trace_cb_) trace_cb_(type, &trace, trace_arg_);
}

void Pool::emit_result(K_sql_trace_type_t type, size_t slot, const Status& s) const {
  if (!trace_cb_) return;
  emit(type, K_sql_trace_t{slot, nullptr, s.ok() ? K_SQL_SUCCESS : s.code(),
                           s.ok() ? nullptr : s.message().c_str(), 0, 0, 0, 0});
}

void Pool::note_trans(size_t slot, bool open) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  s.in_trans = open;
  // Also written when the transaction closes, but trans_begun_at is read only while in_trans is
  // set.
  s.trans_begun_at = s.last_activity = now();
}

void Pool::note_query_start(size_t slot, const std::string& sql) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  s.query_running = true;
  s.query = sql;
  s.query_started_at = now();
}

void Pool::note_query_end(size_t slot) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  s.query_running = false;
  s.last_activity = now();
}

// One slot can give two records: open for 70 s and idle for 10 s, with limits of 60 and 5, it
// reports both an idle and an open stall.
size_t Pool::trace_stalls(int query_secs, int idle_secs, int trans_secs) {
  struct Stall {
    K_sql_trace_type_t type;
    size_t slot;
    // A copy, because the slot's own text may change once the lock is gone and the callback runs.
    std::string query;
    bool has_query;
    uint64_t duration_ms, trans_open_ms, idle_ms;
  };
  auto over = [](uint64_t ms, int secs) {
    // A negative limit turns its check off, while 0 matches any duration.
    return secs >= 0 && ms >= static_cast<uint64_t>(secs) * 1000;
  };
  std::vector<Stall> stalls;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = this->now();
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (!s.lent || !s.conn) continue;
      uint64_t open_ms = s.in_trans ? ms_between(s.trans_begun_at, now) : 0;
      if (s.query_running && over(ms_between(s.query_started_at, now), query_secs))
        stalls.push_back({K_SQL_TRACE_QUERY_STALL, i, s.query, true,
                          ms_between(s.query_started_at, now), open_ms, 0});
      if (!s.in_trans) continue;
      uint64_t idle_ms = ms_between(s.last_activity, now);
      if (!s.query_running && over(idle_ms, idle_secs))
        stalls.push_back({K_SQL_TRACE_TRANS_IDLE_STALL, i, {}, false, 0, open_ms, idle_ms});
      if (over(open_ms, trans_secs))
        stalls.push_back({K_SQL_TRACE_TRANS_OPEN_STALL, i, s.query, s.query_running, 0, open_ms,
                          s.query_running ? 0 : idle_ms});
    }
  }
  for (const Stall& st : stalls)
    emit(st.type,
         K_sql_trace_t{st.slot, st.has_query ? st.query.c_str() : nullptr, K_SQL_SUCCESS, nullptr,
                       st.duration_ms, st.has_query ? size_t{1} : 0, st.trans_open_ms, st.idle_ms});
  return stalls.size();
}

void Lease::release() {
  if (!held_) return;
  // Cleared first, so neither a second call nor the destructor returns the slot again.
  held_ = false;
  t_->pool->rep->release(t_->slot);
  t_->conn = nullptr;
}

Status Lease::acquire() {
  Status s = t_->pool->rep->acquire(&t_->slot);
  if (!s.ok()) return s;
  held_ = true;
  t_->conn = t_->pool->rep->conn(t_->slot);
  return Status::OK();
}

// Call it before the slot goes back: note_query_end writes to t->slot, which could by then belong
// to another borrower. Clearing trans is what marks a handle as ended.
void detach_statements(K_sql_trans_s* t) {
  for (K_sql_stmt_s* st : t->live) {
    st->rep.reset();
    st->trans = nullptr;
    st->has_row = false;
    st->running = false;
  }
  t->live.clear();
  t->pool->rep->note_query_end(t->slot);
}

void retry_pause(int attempt) {
  // Long enough for a competing writer to commit, short enough not to hold up the job; from a
  // half to one and a half of it at random, so that two writers that collided (two processes on
  // one database, say) do not retry in step and collide again.
  const int ms = std::min(10 * attempt * attempt, 250);
  thread_local std::minstd_rand jitter(std::random_device{}());
  const int wait = ms / 2 + static_cast<int>(jitter() % static_cast<unsigned>(ms + 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

}  // namespace k::sql
