// Shared pieces of the flows.

#include "flows/flow_steps.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <vector>

#include "core/runner/db_step.h"
#include "core/store/store.h"
#include "flows/server/kelvara.h"
#include "kbase/wall_clock.hpp"

namespace h::flows {

// Gives the flows their shared database and dictionary pieces. Values are read through statements
// made in a job's transaction or on the pool, and a missing row is a success with *found false.
// Memos register themselves in one process-wide list, so a single call empties them all; a forget
// made during a job is repeated by db_job_ended through a thread-local flag. The expiry check
// leaves its answer as text in db_result, where expired reads it back.
void insert_db_step(K_state_machine_t* m, uint64_t id, const char* descr,
                    K_state_machine_pre_cb pre, K_state_machine_post_cb post) {
  K_state_machine_t* db = h_create_state_machine_db_query();
  K_state_machine_insert_sub_state_machine(m, id, 0, descr, db, pre, post, nullptr, 0);
  K_state_machine_destroy(db);
}

namespace {

// Binds the arguments in order from index 0 and reads only the first row. When a bind fails it
// returns before touching *found and *out, so callers should initialise both.
int fetch_value(K_sql_stmt_t* st, std::initializer_list<K_sql_value_t> args, bool* found,
                std::string* out, char* errbuf, size_t errlen) {
  size_t i = 0;
  for (const K_sql_value_t& v : args) {
    int rc = K_sql_stmt_bind(st, i++, v);
    if (!K_sql_result_is_success(rc)) return rc;
  }
  *found = false;
  out->clear();
  int rc = K_sql_stmt_fetch(st, errbuf, errlen);
  // Having no row is not an error here: the caller sees success, *found false and an empty *out.
  if (rc == K_SQL_NOROWS) return K_SQL_SUCCESS;
  if (!K_sql_result_is_success(rc)) return rc;
  *found = true;
  size_t len = 0;
  // Copied by length, so text with embedded zero bytes stays whole. A NULL column leaves *out
  // empty while *found is true, which tells it apart from a missing row.
  if (const char* v = K_sql_stmt_get_text(st, 0, &len)) out->assign(v, len);
  return K_SQL_SUCCESS;
}

}  // namespace

int query_value(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
                bool* found, std::string* out, char* errbuf, size_t errlen) {
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(trans, sql, &st, errbuf, errlen);
  if (K_sql_result_is_success(rc)) rc = fetch_value(st, args, found, out, errbuf, errlen);
  K_sql_stmt_destroy(st);
  return rc;
}

int pool_query_value(const char* sql, std::initializer_list<K_sql_value_t> args, bool* found,
                     std::string* out) {
  K_sql_connpool_t* pool = db_conn_pool();
  if (!pool) return K_SQL_CONNFAIL;
  char err[256] = "";
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create_pool(pool, sql, &st, err, sizeof err);
  if (K_sql_result_is_success(rc)) rc = fetch_value(st, args, found, out, err, sizeof err);
  K_sql_stmt_destroy(st);
  return rc;
}

int query_rows(K_sql_trans_t* trans, const char* sql, std::span<const K_sql_value_t> args,
               std::vector<std::vector<std::string>>* rows, char* errbuf, size_t errlen) {
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(trans, sql, &st, errbuf, errlen);
  // Stops at the first failed bind; the same rc then keeps the fetch loop from starting.
  for (size_t i = 0; K_sql_result_is_success(rc) && i < args.size(); ++i)
    rc = K_sql_stmt_bind(st, i, args[i]);
  while (K_sql_result_is_success(rc)) {
    rc = K_sql_stmt_fetch(st, errbuf, errlen);
    // Leaves on the normal end of rows as well as on an error. Rows fetched before an error stay
    // in *rows, so the code must be checked before they are used.
    if (rc != K_SQL_SUCCESS) break;
    // Rows are appended; whatever the caller already had in *rows is kept.
    std::vector<std::string>& row = rows->emplace_back();
    for (size_t c = 0; c < K_sql_stmt_column_count(st); ++c) {
      size_t len = 0;
      int64_t n = 0;
      // Text is tried first, then an integer turned into text. A column that gives neither still
      // adds an empty string, so column positions stay the same in each row.
      if (const char* v = K_sql_stmt_get_text(st, c, &len)) {
        row.emplace_back(v, len);
      } else if (K_sql_stmt_get_int64(st, c, &n)) {
        row.push_back(std::to_string(n));
      } else {
        row.emplace_back();
      }
    }
  }
  K_sql_stmt_destroy(st);
  return rc == K_SQL_NOROWS ? K_SQL_SUCCESS : rc;
}

int exec(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
         char* errbuf, size_t errlen) {
  std::vector<K_sql_value_t> v(args);
  return K_sql_exec(trans, sql, v.data(), v.size(), nullptr, errbuf, errlen);
}

int64_t memo_now() { return k::wall_clock().now(); }

namespace {

std::mutex g_memos_mu;
std::vector<MemoBase*>& memos() {
  // Built on first use, so a memo constructed during static initialisation of another file finds
  // the list ready.
  static auto* all = new std::vector<MemoBase*>;  // outlives every memo
  return *all;
}

std::atomic<uint64_t> g_generation{0};
// Kept per thread, so db_job_ended must run on the thread that ran the job or the second clearing
// is missed.
thread_local bool t_forgot_in_job = false;

void clear_memos() {
  std::lock_guard lk(g_memos_mu);
  // Counted first: a put_read that checks after this is dropped, one that checked before is
  // cleared below (both hold the memo's own lock).
  g_generation.fetch_add(1);
  // Lock order is the list's lock first, then each memo's own.
  for (MemoBase* m : memos()) m->clear();
}

}  // namespace

MemoBase::MemoBase() {
  std::lock_guard lk(g_memos_mu);
  memos().push_back(this);
}

MemoBase::~MemoBase() {
  std::lock_guard lk(g_memos_mu);
  std::erase(memos(), this);
}

void forget_db_memos() {
  t_forgot_in_job = true;
  clear_memos();
}

// Reads the atomic without taking g_memos_mu, because Memo::store calls this while holding the
// memo's lock. Taking the list's lock here would reverse the order used by clear_memos and could
// deadlock.
uint64_t memo_generation() { return g_generation.load(); }

void db_job_ended() {
  // A job that forgot nothing leaves the memos as they are; otherwise every database step would
  // empty them.
  if (!t_forgot_in_job) return;
  t_forgot_in_job = false;
  clear_memos();
}

// Database id 3 and user 42 give "3:42"; the terminal key adds the serial, as in "3:42:SN1". The
// id keeps equal user numbers of different servers apart.
std::string user_key(uint32_t user) {
  return std::to_string(h_kelvara_db_id()) + ":" + std::to_string(user);
}

std::string user_terminal_key(const h_txn_t* txn) {
  return user_key(txn->user_id) + ":" + txn->dev_serial;
}

bool check_expire(h_txn_t* txn, const char* sql, std::initializer_list<K_sql_value_t> args,
                  DbMemo* memo, const std::string& key) {
  // Set to "true" before the query, so an SQL error leaves the data counted as expired.
  K_hash_dict_insert(txn->db_result.get(), "expired", "true");
  bool found = false;
  std::string next;
  if (!K_sql_result_is_success(pool_query_value(sql, args, &found, &next))) return false;
  // A missing row becomes time 0. It is kept in the memo too, but fresh_in does not take it as
  // fresh, so the query runs again next time.
  const int64_t ts = found ? strtoll(next.c_str(), nullptr, 10) : 0;
  if (memo) memo->put(key, ts);
  // The comparison is strict: at time 1000 a pull time of 1000 is expired and 1001 is not.
  if (found && k::wall_clock().now() < ts)
    K_hash_dict_insert(txn->db_result.get(), "expired", "false");
  return true;
}

bool fresh_in(const DbMemo& memo, const std::string& key) {
  int64_t ts = 0;
  return memo.get(key, &ts) && k::wall_clock().now() < ts;
}

bool expired(const h_txn_t* txn) {
  const char* v = h::dict_value(txn->db_result, "expired");
  // Anything but the exact text "false" counts as expired, including a value that was never set.
  return !v || strcmp(v, "false") != 0;
}

const char* request_value(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->request, key);
  return v ? v : "";
}

void put_response(h_txn_t* txn, const char* key, const char* value) {
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_insert(txn->response.get(), key, value);
}

K_hash_dict_t* ensure(h::Dict& d) {
  if (!d) d.reset(K_hash_dict_create_request());
  return d.get();
}

K_hash_dict_t* params(h_txn_t* txn) {
  if (!txn->db_params) txn->db_params.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  return txn->db_params.get();
}

const char* param(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->db_params, key);
  return v ? v : "";
}

}  // namespace h::flows
