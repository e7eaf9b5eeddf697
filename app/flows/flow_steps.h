#pragma once
// Small pieces the flows of this folder share: the database step inserted with its pre and post,
// single-value queries for the database jobs, and the expiry check of cached data.

#include <stddef.h>
#include <stdint.h>

#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/txn/txn.h"
#include "kbase/sql.h"
#include "kbase/state_machine.h"

namespace h::flows {

inline h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

// Pres of a database step that only choose its job.
template <h_db_trans_fn Job>
bool trans_job(void* arg, K_state_machine_status_t*, uint64_t*) {
  T(arg)->db_trans_fn = Job;
  return true;
}
template <h_db_fn Job>
bool pool_job(void* arg, K_state_machine_status_t*, uint64_t*) {
  T(arg)->db_fn = Job;
  return true;
}

// Inserts the "DB Query" machine as state `id` (status 0) with `pre` and `post`.
void insert_db_step(K_state_machine_t* m, uint64_t id, const char* descr,
                    K_state_machine_pre_cb pre, K_state_machine_post_cb post);

// The first column of the first row of `sql` into *out (NULL reads as ""); *found tells whether
// there was a row. The SQL code (K_SQL_SUCCESS also without a row).
int query_value(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
                bool* found, std::string* out, char* errbuf, size_t errlen);
// The same outside a transaction on the read/write pool (database jobs of the plain kind).
int pool_query_value(const char* sql, std::initializer_list<K_sql_value_t> args, bool* found,
                     std::string* out);
// Every row of `sql` into *rows, each column as text (NULL reads as ""). The SQL code
// (K_SQL_SUCCESS also without a row).
int query_rows(K_sql_trans_t* trans, const char* sql, std::span<const K_sql_value_t> args,
               std::vector<std::vector<std::string>>* rows, char* errbuf, size_t errlen);
int exec(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
         char* errbuf, size_t errlen);

// The wall clock's seconds, as the memos read it.
int64_t memo_now();

// Database values (times, ids, texts) this process last read or wrote, by key, trusted for a
// minute: a step whose answer it holds skips its database job, and a change made by another
// process is seen within the minute.
class MemoBase {
 public:
  virtual void clear() = 0;

 protected:
  MemoBase();  // registered for forget_db_memos until destroyed
  virtual ~MemoBase();
};

// Empties every memo: the store was opened afresh, a job changed what they hold, or a test
// changed the database under them. Called from a database job, it empties them again once the
// job's transaction has ended, so that nothing read before the commit is kept.
void forget_db_memos();
// Counts the calls of forget_db_memos: a job takes it before it reads what it will keep.
uint64_t memo_generation();
// The end of a database job: the database step calls it after every job while the flows are
// on.
void db_job_ended();

template <class V>
class Memo : public MemoBase {
 public:
  static constexpr int64_t kTrustSecs = 60;
  // The value kept for `key` less than a minute ago.
  bool get(const std::string& key, V* value) const {
    const int64_t now = memo_now();
    std::lock_guard lk(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || now - it->second.at >= kTrustSecs || now < it->second.at)
      return false;
    *value = it->second.value;
    return true;
  }
  void put(const std::string& key, V value) { store(key, std::move(value), nullptr); }
  // As put, for a value a job read after memo_generation() was `since`: dropped when the memos
  // were emptied meanwhile.
  void put_read(const std::string& key, V value, uint64_t since) {
    store(key, std::move(value), &since);
  }
  void erase(const std::string& key) {
    std::lock_guard lk(mu_);
    entries_.erase(key);
  }
  void clear() override {
    std::lock_guard lk(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    V value;
    int64_t at;
  };
  void store(const std::string& key, V value, const uint64_t* since) {
    const int64_t now = memo_now();
    std::lock_guard lk(mu_);
    if (since && memo_generation() != *since) return;
    entries_[key] = Entry{std::move(value), now};
  }
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
};
using DbMemo = Memo<int64_t>;

// Memo keys: a user on this server; the transaction's user and terminal.
std::string user_key(uint32_t user);
std::string user_terminal_key(const h_txn_t* txn);

// The plain job of a freshness check: db_result "expired" = "true", then "false" when the query's
// next pull time (seconds) is still ahead. No row counts as expired. False on an SQL error. With
// a `memo`, the time read is kept under `key`.
bool check_expire(h_txn_t* txn, const char* sql, std::initializer_list<K_sql_value_t> args,
                  DbMemo* memo = nullptr, const std::string& key = {});
// The memo holds a time for `key` that is still ahead: the check's answer is "not expired".
bool fresh_in(const DbMemo& memo, const std::string& key);
// db_result "expired" is "true".
bool expired(const h_txn_t* txn);

// The request's value of `key`, or "".
const char* request_value(const h_txn_t* txn, const char* key);
// Sets `key` = `value` in txn's response, made when there is none.
void put_response(h_txn_t* txn, const char* key, const char* value);

// The dictionary `d` holds, made empty when there is none.
K_hash_dict_t* ensure(h::Dict& d);

// txn's db_params, made when there is none.
K_hash_dict_t* params(h_txn_t* txn);
// A text of db_params, or "".
const char* param(const h_txn_t* txn, const char* key);

}  // namespace h::flows
