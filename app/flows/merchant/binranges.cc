// "Payment Server bin ranges": keeps the server's BIN range and purchase-card level texts fresh
// in `mcommand` and the global BIN range set built from them in memory.
//
// The next pull times of both texts are also kept in memory once a pull or a check has read
// them, so that requests on fresh ranges reach the database only when the set must be rebuilt.

#include "flows/merchant/binranges.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/util/rand.h"
#include "flows/flow_steps.h"
#include "flows/server/kelvara.h"
#include "kbase/status.h"
#include "kbase/wall_clock.hpp"
#include "kcard/binranges.h"

namespace {

using h::flows::T;

// Each text takes five consecutive ids, check, request, send, process and store, and
// h_create_state_machine_binranges() reaches them as first + 0 to first + 4, so neither group may
// be reordered or given gaps. A due text walks through its five states; a fresh one jumps from its
// check to the following text or to kLoad. The states hand data on through txn: db_result carries
// a job's answer to its post callback, kel_raw the server's text, and need_binranges the decision
// that kLoad must rebuild the set.
enum : uint64_t {
  kBinCheck = 1,
  kBinRequest = 2,
  kBinSend = 3,
  kBinProcess = 4,
  kBinStore = 5,
  kPcCheck = 6,
  kPcRequest = 7,
  kPcSend = 8,
  kPcProcess = 9,
  kPcStore = 10,
  kLoad = 16,
  kLoaded = 17,
};

// These names serve as the command column of mcommand, the termload value sent to the server, the
// key in g_times and the key of the text in db_result, so changing one orphans the stored row.
constexpr char kBin[] = "binranges";
constexpr char kPc[] = "pcbinranges";

// Bounds in seconds for drawing the next pull time after a text has been stored.
struct Interval {
  int64_t min_s, max_s;
};
// 86400 is one day and 100800 is 28 hours.
constexpr Interval kBinInterval{86400, 100800};
// 604800 is seven days and 705600 is eight days and four hours.
constexpr Interval kPcInterval{604800, 705600};

// Next pull times by (server id, text name); a leaf lock.
std::mutex g_times_mu;
// The server id is part of the key, so a time remembered for one server does not answer for
// another. An entry appears after a successful read of the row or a finished store.
std::map<std::pair<int16_t, std::string>, int64_t> g_times;

// On a miss *ts is left as it was, so the caller must look at the return value first.
bool cached_time(const char* name, int64_t* ts) {
  std::lock_guard g(g_times_mu);
  auto it = g_times.find({h_kelvara_db_id(), name});
  if (it == g_times.end()) return false;
  *ts = it->second;
  return true;
}

// Overwrites an earlier time for the same server and text.
void remember_time(int16_t id, const char* name, int64_t ts) {
  std::lock_guard g(g_times_mu);
  g_times[{id, name}] = ts;
}

// The lock is released on return, so the answer holds for that moment and another thread may swap
// the set right after. Code that uses the set itself has to hold the lock while it does.
bool have_global() {
  std::shared_lock lk(global_binrange_lock);
  return global_binrange != nullptr;
}

// db_result "expired" from the row's next pull time; no row counts as expired.
bool check_expire_of(h_txn_t* txn, const char* name) {
  // Written before the query, so a missing row and a failed query both leave the text marked as
  // expired.
  K_hash_dict_insert(txn->db_result.get(), "expired", "true");
  const int16_t id = h_kelvara_db_id();
  bool found = false;
  std::string next;
  const int rc = h::flows::pool_query_value(
      "SELECT next_pull_ts FROM mcommand WHERE kelvaraid = ? AND command = ?",
      {K_sql_int64(id), K_sql_text(name)}, &found, &next);
  if (!K_sql_result_is_success(rc)) return false;
  if (!found) return true;
  // Text that is not a number gives 0, which lies in the past and so counts as due.
  const int64_t ts = strtoll(next.c_str(), nullptr, 10);
  remember_time(id, name, ts);
  // A text is due from the very second of its time: with ts 1000 it is fresh at 999 and expired at
  // 1000. pre_check() draws the same boundary with now >= ts.
  if (k::wall_clock().now() < ts) K_hash_dict_insert(txn->db_result.get(), "expired", "false");
  return true;
}

bool binrange_check_expire_bin(h_txn_t* txn) { return check_expire_of(txn, kBin); }
bool binrange_check_expire_pcbin(h_txn_t* txn) { return check_expire_of(txn, kPc); }

// Where the machine goes after the "binranges" check.
uint64_t after_bin_check(h_txn_t* txn, bool expired) {
  const bool global = have_global();
  // The flag is set here and tested in pre_load_step(), so a due text or a missing set leads to a
  // rebuild at the end of the run.
  if (expired || !global) txn->need_binranges = 1;
  if (expired) return kBinRequest;
  // Fresh ranges without a set go straight to the load, past the purchase-card check; the load
  // reads both stored texts anyway.
  return global ? kPcCheck : kLoad;
}

// Raises need_binranges but does not clear it, so a rebuild already called for by the BIN range
// text still takes place.
uint64_t after_pc_check(h_txn_t* txn, bool expired) {
  if (!expired) return kLoad;
  txn->need_binranges = 1;
  return kPcRequest;
}

// Answers the check from memory when the time is known: the step is then skipped.
bool pre_check(h_txn_t* txn, const char* name, h_db_fn job, uint64_t (*route)(h_txn_t*, bool),
               uint64_t* next_id) {
  // With a remembered time of 5000 and a clock at 5000, route gets expired = true and the BIN
  // check continues at kBinRequest without a query; at 4999 it gets false.
  int64_t ts = 0;
  if (cached_time(name, &ts)) {
    *next_id = route(txn, k::wall_clock().now() >= ts);
    return false;
  }
  // The time is unknown, so the step runs this job, and the post callback picks the next state
  // from what the job left in db_result.
  txn->db_fn = job;
  return true;
}

bool pre_bin_check(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  return pre_check(T(arg), kBin, binrange_check_expire_bin, after_bin_check, next_id);
}

// The step's status is not looked at: a failed query does not end the machine, it is routed by the
// "expired" entry like a finished one.
K_state_machine_status_t post_bin_check(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  *next_id = after_bin_check(T(arg), h::flows::expired(T(arg)));
  return K_STATE_MACHINE_NEXT;
}

bool pre_pc_check(void* arg, K_state_machine_status_t*, uint64_t* next_id) {
  return pre_check(T(arg), kPc, binrange_check_expire_pcbin, after_pc_check, next_id);
}

// As for the BIN ranges, the status is ignored and the route decides.
K_state_machine_status_t post_pc_check(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  *next_id = after_pc_check(T(arg), h::flows::expired(T(arg)));
  return K_STATE_MACHINE_NEXT;
}

// Replaces the request left in txn by an earlier step, so the pull of the second text does not
// carry fields of the first.
void request(h_txn_t* txn, const char* name) {
  txn->kel_req.reset(K_hash_dict_create(4, K_HASH_DICT_REQUEST));
  K_hash_dict_insert(txn->kel_req.get(), "action", "termload");
  K_hash_dict_insert(txn->kel_req.get(), "termload", name);
}

K_state_machine_status_t state_bin_request(void* arg, uint64_t*) {
  request(T(arg), kBin);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_pc_request(void* arg, uint64_t*) {
  request(T(arg), kPc);
  return K_STATE_MACHINE_NEXT;
}

// Holds the raw reply until the store job runs in a later state. Both texts use the same key; that
// works because the BIN text is stored before the purchase-card reply is processed.
void keep_range_data(h_txn_t* txn) {
  K_hash_dict_insert(h::flows::params(txn), "range_data", txn->kel_raw.c_str());
}

// A good reply goes on to the store. After a failed pull the outcome depends on whether a set is
// already in memory.
K_state_machine_status_t state_bin_process(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->kel_class == H_KEL_CLASS_OK) {
    keep_range_data(txn);
    *next_id = kBinStore;
  } else if (have_global()) {
    // Nothing new was stored, so the flag raised by the check is taken back and the present set
    // stays in use.
    txn->need_binranges = 0;
    *next_id = kPcCheck;
  } else {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to receive BIN ranges");
    // With no set to fall back on, the load still tries the texts stored earlier, even though they
    // are past their time.
    txn->need_binranges = 1;
    *next_id = kLoad;
  }
  return K_STATE_MACHINE_NEXT;
}

// A failed pull here is not logged and leaves need_binranges raised by after_pc_check(), so the
// load rebuilds from what is stored, including a BIN text saved earlier in this run.
K_state_machine_status_t state_pc_process(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->kel_class == H_KEL_CLASS_OK) {
    keep_range_data(txn);
    *next_id = kPcStore;
  } else {
    *next_id = kLoad;
  }
  return K_STATE_MACHINE_NEXT;
}

// Writes only into an empty buffer, so a more exact message already put there by the query is
// kept.
void fail_text(char* errbuf, size_t errlen, const std::string& text) {
  if (errbuf && errlen && !*errbuf) k::copy_text(text, errbuf, errlen);
}

// Runs inside the caller's transaction: looks whether the row exists, then updates or inserts it.
// A failing statement returns its code at once, before next_pull_ts reaches db_result, so stored()
// has no new time to remember.
int store_binranges(K_sql_trans_t* trans, h_txn_t* txn, const char* name, Interval in, char* errbuf,
                    size_t errlen) {
  const int64_t next = h_gen_rand_time(in.min_s, in.max_s);
  const int16_t id = h_kelvara_db_id();
  const char* data = h::flows::param(txn, "range_data");
  bool found = false;
  std::string v;
  // Selects the short command column since just the existence of the row matters here, not its
  // text.
  int rc = h::flows::query_value(trans,
                                 "SELECT command FROM mcommand WHERE kelvaraid = ? AND command = ?",
                                 {K_sql_int64(id), K_sql_text(name)}, &found, &v, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) {
    fail_text(errbuf, errlen, "Failed to read bin ranges");
    return rc;
  }
  // Both statements name their columns in the order data, next_pull_ts, kelvaraid, command, so the
  // two parameter lists are the same and must change together.
  if (found) {
    rc = h::flows::exec(trans,
                        "UPDATE mcommand SET data = ?, next_pull_ts = ? WHERE kelvaraid = ? AND "
                        "command = ?",
                        {K_sql_text(data), K_sql_int64(next), K_sql_int64(id), K_sql_text(name)},
                        errbuf, errlen);
  } else {
    rc = h::flows::exec(trans,
                        "INSERT INTO mcommand (data, next_pull_ts, kelvaraid, command) VALUES "
                        "(?, ?, ?, ?)",
                        {K_sql_text(data), K_sql_int64(next), K_sql_int64(id), K_sql_text(name)},
                        errbuf, errlen);
  }
  if (!K_sql_result_is_success(rc)) {
    fail_text(errbuf, errlen,
              std::string("Failed to ") + (found ? "update" : "insert") + " bin ranges");
    return rc;
  }
  // Remembered once committed (the post): a retried transaction draws again.
  K_hash_dict_insert(txn->db_result.get(), "next_pull_ts", std::to_string(next).c_str());
  return rc;
}

// trans_job takes the job as a template argument with a fixed signature, so the name and interval
// are bound in a small function for each text.
int store_binranges_bin(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  return store_binranges(trans, txn, kBin, kBinInterval, errbuf, errlen);
}

int store_binranges_pcbin(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  return store_binranges(trans, txn, kPc, kPcInterval, errbuf, errlen);
}

// A store that did not finish passes its status on and leaves the remembered time as it was. After
// a finished one the time comes from db_result, where the job put the value it wrote to the row.
K_state_machine_status_t stored(h_txn_t* txn, const char* name, K_state_machine_status_t sub) {
  if (sub != K_STATE_MACHINE_DONE) return sub;
  if (const char* next = h::dict_value(txn->db_result, "next_pull_ts"))
    remember_time(h_kelvara_db_id(), name, strtoll(next, nullptr, 10));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t post_bin_store(void* arg, K_state_machine_status_t sub, uint64_t*) {
  return stored(T(arg), kBin, sub);
}

K_state_machine_status_t post_pc_store(void* arg, K_state_machine_status_t sub, uint64_t*) {
  return stored(T(arg), kPc, sub);
}

// The two stored texts into db_result, with "found" when either row exists.
bool load_binranges(h_txn_t* txn) {
  K_hash_dict_t* out = txn->db_result.get();
  const int16_t id = h_kelvara_db_id();
  bool any = false;
  // A failed query gives up the whole load, even if the first text was read. A missing row is no
  // failure: its key is just left out of db_result.
  for (const char* name : {kBin, kPc}) {
    bool found = false;
    std::string data;
    const int rc =
        h::flows::pool_query_value("SELECT data FROM mcommand WHERE kelvaraid = ? AND command = ?",
                                   {K_sql_int64(id), K_sql_text(name)}, &found, &data);
    if (!K_sql_result_is_success(rc)) return false;
    if (found) K_hash_dict_insert(out, name, data.c_str());
    any = any || found;
  }
  if (any) K_hash_dict_insert(out, "found", "true");
  return true;
}

// Ends with DONE on each path, failures included. Whether the load helped is judged afterwards by
// have_global(), in post_load_step().
K_state_machine_status_t post_load(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (sub != K_STATE_MACHINE_DONE) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN,
                  "Failed to load global bin range: DB pull failed");
    return K_STATE_MACHINE_DONE;
  }
  // Nothing stored yet: no set rather than an empty one.
  if (!h::dict_value(txn->db_result, "found")) return K_STATE_MACHINE_DONE;
  char err[256] = "";
  KC_binranges_t* set = nullptr;
  // A text without a row has no entry in db_result, so the set may be built from just one of the
  // two. If building fails, the set already in memory is not touched.
  if (KC_binranges_create(&set, h::dict_value(txn->db_result, kBin),
                          h::dict_value(txn->db_result, kPc), nullptr, err, sizeof err) != 0) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to load global bin range: %s",
                  err);
    return K_STATE_MACHINE_DONE;
  }
  // Ownership passes to the global here, so set must not be used or destroyed after this call.
  h::binranges::replace_global(set);
  return K_STATE_MACHINE_DONE;
}

// Lets the load run when a text was due or no set exists; with fresh texts and a set in memory it
// is skipped.
bool pre_load_step(void* arg, K_state_machine_status_t*, uint64_t*) {
  return T(arg)->need_binranges || !have_global();
}

// Looks at the set rather than at the step's status, so a failed rebuild does no harm to the
// request while an older set is still there. Without a set the failure is recorded on txn and the
// machine still moves on.
K_state_machine_status_t post_load_step(void* arg, K_state_machine_status_t, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!have_global()) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Failed to receive BIN ranges");
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Global bin range is not loaded!");
    h_txn_set_standin_initalize_failure(txn);
  }
  return K_STATE_MACHINE_NEXT;
}

// Logs a missing set but changes no result; that was done in post_load_step().
K_state_machine_status_t state_loaded(void* arg, uint64_t*) {
  if (!have_global())
    h_logging_log(H_LOG_WARN, T(arg)->log_id, H_LOGID_TRAN, "Global bin range is not loaded!");
  return K_STATE_MACHINE_DONE;
}

}  // namespace

namespace h::binranges {

// Swaps the pointer under the exclusive lock and destroys the old set after releasing it. A reader
// holding the shared lock delays the swap, so the old set is not destroyed under it, and later
// readers find the new pointer.
void replace_global(KC_binranges_t* set) {
  KC_binranges_t* old = nullptr;
  {
    std::unique_lock lk(global_binrange_lock);
    old = global_binrange;
    global_binrange = set;
  }
  KC_binranges_destroy(old);
}

// The next check finds no time in memory and asks the database again.
void forget_times() {
  std::lock_guard g(g_times_mu);
  g_times.clear();
}

}  // namespace h::binranges

// With no set, the next run cannot take the shortcut for fresh ranges and has to pull or load;
// with no times, it first reads the due time from mcommand.
void h_binranges_drop() {
  h::binranges::replace_global(nullptr);
  h::binranges::forget_times();
}

// A machine of one database step: the job reads the texts from the pool and post_load() builds and
// installs the set. It is also inserted as the kLoad step of the full machine.
K_state_machine_t* h_create_state_machine_binranges_load() {
  K_state_machine_t* m = K_state_machine_create(0, "Payment Server bin ranges - Load", H_SM_FLAGS);
  h::flows::insert_db_step(m, 2, "Loading bin range information",
                           h::flows::pool_job<load_binranges>, post_load);
  return m;
}

K_state_machine_t* h_create_state_machine_binranges() {
  K_state_machine_t* m = K_state_machine_create(0, "Payment Server bin ranges", H_SM_FLAGS);
  // The same five states for each text, from the ids of its check on.
  struct Level {
    // Id of the check state; the other four follow it directly.
    uint64_t first;
    const char *check, *request, *send, *process, *store;
    K_state_machine_pre_cb check_pre;
    K_state_machine_post_cb check_post;
    K_state_machine_state_cb build, keep;
    K_state_machine_pre_cb store_pre;
    K_state_machine_post_cb store_post;
  };
  const Level levels[] = {
      {kBinCheck, "Checking the Payment Server bin range status",
       "Requesting bin ranges from the Payment Server",
       "Sending request for bin ranges to the Payment Server", "Processing bin ranges",
       "Saving bin ranges", pre_bin_check, post_bin_check, state_bin_request, state_bin_process,
       h::flows::trans_job<store_binranges_bin>, post_bin_store},
      {kPcCheck, "Checking the Payment Server pc bin range status",
       "Requesting pc bin ranges from the Payment Server",
       "Sending request for pc bin ranges to the Payment Server", "Processing pc bin ranges",
       "Saving pc bin ranges", pre_pc_check, post_pc_check, state_pc_request, state_pc_process,
       h::flows::trans_job<store_binranges_pcbin>, post_pc_store},
  };
  // For the purchase-card text first is 6, giving request 7, send 8, process 9 and store 10, which
  // must match the ids the callbacks write to next_id.
  for (const Level& l : levels) {
    h::flows::insert_db_step(m, l.first, l.check, l.check_pre, l.check_post);
    K_state_machine_insert_state(m, l.first + 1, 0, l.request, l.build, nullptr, 0);
    h_flow_insert_kelvara_step(m, l.first + 2, 0, l.send, nullptr, nullptr);
    K_state_machine_insert_state(m, l.first + 3, 0, l.process, l.keep, nullptr, 0);
    h::flows::insert_db_step(m, l.first + 4, l.store, l.store_pre, l.store_post);
  }
  K_state_machine_t* load = h_create_state_machine_binranges_load();
  K_state_machine_insert_sub_state_machine(m, kLoad, 0, "Loading bin ranges", load, pre_load_step,
                                           post_load_step, nullptr, 0);
  // The local machine is given up straight after insertion, so this relies on the insertion having
  // kept what it needs.
  K_state_machine_destroy(load);
  K_state_machine_insert_state(m, kLoaded, 0, "Loading bin range information", state_loaded,
                               nullptr, 0);
  return m;
}
