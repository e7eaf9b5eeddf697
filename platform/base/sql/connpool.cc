// The exported pool calls.

#include "kbase/sql.h"
#include "sql/pool.h"

extern "C" {

K_EXPORT int K_sql_connpool_create(K_sql_connpool_t** out, const char* type, const char* conn_str,
                                   const char* username, const char* password, size_t max_conns,
                                   unsigned flags, bool read_only, char* errbuf,
                                   size_t errlen) noexcept {
  // Cleared before the checks, so the caller finds null after any failure reported below.
  if (out) *out = nullptr;
  if (!out || !type || !conn_str)
    return k::report(k::sql::error(K_SQL_INVALID_USE, "pool without type or connection string"),
                     errbuf, errlen);
  k::sql::DriverConfig config;
  config.conn_str = conn_str;
  config.username = username ? username : "";
  config.password = password ? password : "";
  config.read_only = read_only;
  // The handle stays in a unique_ptr until the pool exists, so an early return frees it. On
  // success the caller owns it and ends it with K_sql_connpool_destroy.
  auto pool = std::make_unique<K_sql_connpool_s>();
  if (k::Status s = k::sql::Pool::create(type, std::move(config), max_conns, flags, &pool->rep);
      !s.ok())
    return k::report(s, errbuf, errlen);
  *out = pool.release();
  return K_SQL_SUCCESS;
}

K_EXPORT int K_sql_connpool_start(K_sql_connpool_t* pool, char* errbuf, size_t errlen) noexcept {
  // The code handed to k::report comes back as the result, with the text going to errbuf.
  if (!pool) return k::report(k::sql::error(K_SQL_INVALID_USE, "no pool"), errbuf, errlen);
  if (k::Status s = pool->rep->start(); !s.ok()) return k::report(s, errbuf, errlen);
  return K_SQL_SUCCESS;
}

// Runs the Pool destructor, which waits for every lent slot. A thread that still holds a slot of
// this pool would wait for itself forever.
K_EXPORT void K_sql_connpool_destroy(K_sql_connpool_t* pool) noexcept { delete pool; }

K_EXPORT bool K_sql_connpool_is_read_only(const K_sql_connpool_t* pool) noexcept {
  // A null pool answers false, the same as a writable one.
  return pool && pool->rep->read_only();
}

K_EXPORT void K_sql_connpool_set_timeouts(K_sql_connpool_t* pool, int reconnect, int idle,
                                          int fallback) noexcept {
  // All three are in seconds; Pool turns negative values into 0.
  if (pool) pool->rep->set_timeouts(reconnect, idle, fallback);
}

K_EXPORT void K_sql_connpool_set_clock(K_sql_connpool_t* pool, K_event_clock_t* clock) noexcept {
  if (pool) pool->rep->set_clock(clock);
}

K_EXPORT void K_sql_connpool_set_trace(K_sql_connpool_t* pool, K_sql_trace_cb_t cb,
                                       void* arg) noexcept {
  if (pool) pool->rep->set_trace(cb, arg);
}

K_EXPORT size_t K_sql_connpool_trace_stalls(K_sql_connpool_t* pool, int query_secs, int idle_secs,
                                            int trans_secs) noexcept {
  // Returns how many stalls were found, which can be more than one per slot.
  return pool ? pool->rep->trace_stalls(query_secs, idle_secs, trans_secs) : 0;
}

}  // extern "C"
