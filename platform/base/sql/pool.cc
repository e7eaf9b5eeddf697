#include "sql/pool.h"

#include <algorithm>
#include <thread>

namespace k::sql {

uint64_t ms_between(Clock::time_point from, Clock::time_point to) {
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
    : driver_(std::move(driver)), flags_(flags), read_only_(read_only), slots_(max_conns) {}

Pool::~Pool() {
  std::unique_lock lock(mu_);
  returned_.wait(lock, [&] {
    return std::none_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.lent; });
  });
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

Status Pool::open_slot(size_t slot) {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = !opened_once_;
  }
  Clock::time_point t0 = Clock::now();
  std::unique_ptr<Connection> conn;
  Status s = driver_->connect(first, &conn);
  if (!s.ok()) {
    emit_result(K_SQL_TRACE_CONNECT_FAILED, slot, s);
    return s;
  }
  {
    std::lock_guard lock(mu_);
    slots_[slot].conn = std::move(conn);
    opened_once_ = true;
  }
  emit(K_SQL_TRACE_CONNECTED,
       K_sql_trace_t{slot, nullptr, K_SQL_SUCCESS, nullptr, ms_between(t0, Clock::now()), 0, 0, 0});
  return Status::OK();
}

Status Pool::acquire(size_t* slot) {
  std::unique_lock lock(mu_);
  for (;;) {
    size_t closed = slots_.size();
    for (size_t i = 0; i < slots_.size(); ++i) {
      Slot& s = slots_[i];
      if (s.lent) continue;
      if (s.conn && s.conn->broken()) {
        // The link is gone (the server restarted, say): this slot opens anew.
        std::unique_ptr<Connection> gone = std::move(s.conn);
        s.lent = true;
        lock.unlock();
        gone.reset();
        emit(K_SQL_TRACE_DISCONNECTED,
             K_sql_trace_t{i, nullptr, K_SQL_SUCCESS, nullptr, 0, 0, 0, 0});
        lock.lock();
        s.lent = false;
      }
      if (s.conn) {
        s.lent = true;
        s.taken_at = s.last_activity = Clock::now();
        *slot = i;
        return Status::OK();
      }
      if (closed == slots_.size()) closed = i;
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
        returned_.notify_all();
        return s;
      }
      slots_[closed].taken_at = slots_[closed].last_activity = Clock::now();
      *slot = closed;
      return Status::OK();
    }
    returned_.wait(lock);
  }
}

void Pool::release(size_t slot) {
  Connection* conn;
  {
    std::lock_guard lock(mu_);
    conn = slots_[slot].conn.get();
  }
  // A statement run outside K_sql_trans_process may have opened a transaction by hand; the next
  // borrower must not inherit it.
  if (conn && conn->in_transaction()) {
    Status s = conn->rollback();
    if (!s.ok()) emit_result(K_SQL_TRACE_ROLLBACK_FAILED, slot, s);
  }
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  s.lent = false;
  s.in_trans = false;
  s.query_running = false;
  s.query.clear();
  returned_.notify_all();
}

Connection* Pool::conn(size_t slot) {
  std::lock_guard lock(mu_);
  return slots_[slot].conn.get();
}

void Pool::set_timeouts(int reconnect, int idle, int fallback) {
  std::lock_guard lock(mu_);
  timeouts_[0] = reconnect;
  timeouts_[1] = idle;
  timeouts_[2] = fallback;
}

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
  s.trans_begun_at = s.last_activity = Clock::now();
}

void Pool::note_query_start(size_t slot, const std::string& sql) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  s.query_running = true;
  s.query = sql;
  s.query_started_at = Clock::now();
}

void Pool::note_query_end(size_t slot) {
  std::lock_guard lock(mu_);
  Slot& s = slots_[slot];
  s.query_running = false;
  s.last_activity = Clock::now();
}

size_t Pool::trace_stalls(int query_secs, int idle_secs, int trans_secs) {
  struct Stall {
    K_sql_trace_type_t type;
    size_t slot;
    std::string query;
    bool has_query;
    uint64_t duration_ms, trans_open_ms, idle_ms;
  };
  auto over = [](uint64_t ms, int secs) {
    return secs >= 0 && ms >= static_cast<uint64_t>(secs) * 1000;
  };
  std::vector<Stall> stalls;
  {
    std::lock_guard lock(mu_);
    Clock::time_point now = Clock::now();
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

Status Lease::acquire() {
  Status s = t_->pool->rep->acquire(&t_->slot);
  if (!s.ok()) return s;
  held_ = true;
  t_->conn = t_->pool->rep->conn(t_->slot);
  return Status::OK();
}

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
  // Long enough for a competing writer to commit, short enough not to hold up the job.
  int ms = std::min(10 * attempt * attempt, 250);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace k::sql
