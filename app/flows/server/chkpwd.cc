// The password check machines and their SQL jobs.

#include "flows/server/chkpwd.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <strings.h>

#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "core/config/settings.h"
#include "core/crypto/crypto.h"
#include "core/dispatch/dispatch.h"
#include "core/keys/pwd_keystore.h"
#include "core/results/results.h"
#include "core/runner/db_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/util/user_id.h"
#include "flows/flow_steps.h"
#include "flows/server/kelvara.h"
#include "kbase/wall_clock.hpp"

namespace {

// Checks a request's credentials, either by asking the payment server or by comparing them with
// what earlier checks left behind. The online machine sends a chkpwd request, judges the reply and
// runs store_userid; the offline machine runs validate_user; two further machines chain the pair
// in either order. Both database steps try known_login first, which answers from memory and skips
// the SQL. That shortcut needs the row id and the last write time that the SQL jobs put into two
// maps under memo_mutex, and a matching password in the key store.
h_txn_t* T(void* arg) { return static_cast<h_txn_t*>(arg); }

constexpr int kAuthFailureEvent = 4;  // the deny list's authentication failure
// last_seen_ts is read in days by the clean-up: once a minute keeps polls free of writes.
constexpr int64_t kLastSeenEverySecs = 60;

// A user: name (or API key id), server id, auth type, profile id.
using Identity = std::tuple<std::string, int16_t, int, std::string>;

// Guards the two maps below, which the SQL threads and the event loop both use. SQL and key store
// calls are made outside it, so a slow statement does not hold up other checks.
std::mutex memo_mutex;                                    // a leaf
std::unordered_map<uint64_t, int64_t> last_seen_written;  // by server id and user id
// The row id of each user met, so that a refusal by the server drops the cached password even
// before this request found the user's row.
std::map<Identity, uint32_t> known_ids;

// Returned as a string of its own, so callers can wipe their copy without touching the
// transaction.
std::string credential(const h_txn_t* txn, const char* key) { return h_txn_credential(txn, key); }

// The auth type is part of the identity, so a user name and an API key id with the same text stay
// two users. The server id is part of it too: a row id learned under one payment server is not
// found under another.
Identity identity(const h_txn_t* txn) {
  const bool apikey = txn->apikey_auth != 0;
  return {credential(txn, apikey ? "auth_apikey_id" : "username"), h_kelvara_db_id(),
          apikey ? 1 : 0, credential(txn, "profile_id")};
}

// Must choose by the same flag as identity(), or a user name would be checked against an API key's
// secret.
std::string password_of(const h_txn_t* txn) {
  return credential(txn, txn->apikey_auth ? "auth_apikey_secret" : "password");
}

// CRYPTO_memcmp takes one length for both buffers, so the sizes must be compared first; its
// running time does not depend on where the bytes differ. Two empty strings count as equal, which
// is why callers rule out an empty cached password before asking.
bool same_password(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The password cached for `id`, or "".
std::string cached_password(uint32_t id) {
  char* p = pwd_keystore_get_pwd(id);
  std::string s = p ? p : "";
  if (p) {
    // The buffer belongs to this function, so it is overwritten before it goes back to the heap,
    // where a plain free would leave the password readable.
    OPENSSL_cleanse(p, s.size());
    free(p);
  }
  return s;
}

void remember(const Identity& who, uint32_t id) {
  std::lock_guard lk(memo_mutex);
  known_ids[who] = id;
}

// 0 means the user has not been met. That works because store_userid does not hand out 0 as an id
// and both jobs call remember only with a nonzero one.
uint32_t known_id(const Identity& who) {
  std::lock_guard lk(memo_mutex);
  auto it = known_ids.find(who);
  return it == known_ids.end() ? 0 : it->second;
}

// Keeps a text that is already there, so the more exact message of a failed SQL call is not
// replaced by the general one of the job around it.
void write_once(char* errbuf, size_t errlen, const char* text) {
  if (errbuf && errlen && !*errbuf) snprintf(errbuf, errlen, "%s", text);
}

using h::flows::ensure;

// The row id of `who` in *id (0: none); 0 or the SQL error.
int find_user(K_sql_trans_t* trans, const Identity& who, uint32_t* id, char* errbuf,
              size_t errlen) {
  *id = 0;
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(trans,
                             "SELECT \"id\" FROM \"user\" WHERE \"username\" = ? AND "
                             "\"kelvaraid\" = ? AND \"auth_type\" = ? AND \"profile_id\" = ?",
                             &st, errbuf, errlen);
  if (rc == K_SQL_SUCCESS) {
    K_sql_stmt_bind(st, 0, K_sql_text(std::get<0>(who).c_str()));
    K_sql_stmt_bind(st, 1, K_sql_int64(std::get<1>(who)));
    K_sql_stmt_bind(st, 2, K_sql_int64(std::get<2>(who)));
    K_sql_stmt_bind(st, 3, K_sql_text(std::get<3>(who).c_str()));
    rc = K_sql_stmt_fetch(st, errbuf, errlen);
  }
  int64_t v = 0;
  // The column is read as a signed 64-bit value and cut to its low 32 bits, so a stored -1 comes
  // back as 4294967295.
  if (rc == K_SQL_SUCCESS && K_sql_stmt_get_int64(st, 0, &v)) *id = static_cast<uint32_t>(v);
  K_sql_stmt_destroy(st);
  // A missing row is not an error: callers see 0 with *id still 0 and decide for themselves,
  // store_userid by inserting a row and validate_user by refusing.
  if (rc == K_SQL_NOROWS) return 0;
  return rc == K_SQL_SUCCESS ? 0 : rc;
}

// Server id in the bits from 32 up, user id below. The cast to uint16_t keeps a negative server id
// within 16 bits: server -1 with user 7 gives 0x0000FFFF00000007.
uint64_t last_seen_key(uint32_t id) { return (uint64_t(uint16_t(h_kelvara_db_id())) << 32) | id; }

// last_seen_ts of `id` was not written in the last minute.
bool last_seen_due(uint32_t id) {
  const int64_t now = k::wall_clock().now();
  std::lock_guard lk(memo_mutex);
  auto it = last_seen_written.find(last_seen_key(id));
  // With a write at 1000, a check at 1059 is not due and one at 1060 is. A time before the stored
  // one is due as well; otherwise a clock set back would stop the writes until it had caught up.
  return it == last_seen_written.end() || now - it->second >= kLastSeenEverySecs ||
         now < it->second;
}

// Writes last_seen_ts unless it was written for `id` less than a minute ago.
int touch_last_seen(K_sql_trans_t* trans, uint32_t id, char* errbuf, size_t errlen) {
  if (!last_seen_due(id)) return 0;
  const int64_t now = k::wall_clock().now();
  const uint64_t key = last_seen_key(id);
  const K_sql_value_t args[] = {K_sql_int64(now), K_sql_int64(h_user_id_to_db(id)),
                                K_sql_int64(h_kelvara_db_id())};
  const int rc = K_sql_exec(trans,
                            "UPDATE \"user\" SET \"last_seen_ts\" = ? WHERE \"id\" = ? AND "
                            "\"kelvaraid\" = ?",
                            args, 3, nullptr, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return rc;
  // Noted only after the UPDATE succeeded, so a failed write stays due and the next check tries
  // again.
  std::lock_guard lk(memo_mutex);
  last_seen_written[key] = now;
  return 0;
}

// The user's row was found or made by this process, its last_seen_ts is fresh and the cached
// password is the request's: the check needs no database job. Sets txn's user id then.
bool known_login(h_txn_t* txn) {
  const uint32_t id = known_id(identity(txn));
  // A due last_seen_ts forces the database job even for a known user, since only the job writes
  // it. An active user therefore goes through SQL about once a minute, and the polls in between do
  // not.
  if (!id || last_seen_due(id)) return false;
  std::string password = password_of(txn);
  const std::string cached = cached_password(id);
  const bool same = !cached.empty() && same_password(cached, password);
  OPENSSL_cleanse(password.data(), password.size());
  // Set only on a match, so a request that goes on to the database job does not carry an id from
  // here.
  if (same) txn->user_id = id;
  return same;
}

// ---- Online ----

K_state_machine_status_t state_online_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  ensure(txn->kel_req);
  K_hash_dict_insert(txn->kel_req.get(), "action", "chkpwd");
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_online_validate(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const char* code = h::dict_value(txn->kel_resp, "code");
  // Only "auth", in any case, leads on to the storing step. A missing code, as after a failed
  // connection, takes the error path below.
  if (code && strcasecmp(code, "auth") == 0) return K_STATE_MACHINE_NEXT;
  const char* verbiage = h::dict_value(txn->kel_resp, "verbiage");
  // The server's text goes through "%s", so a percent sign in it is not read as a format.
  h_txn_set_result(txn, h_kelvara_get_kelvara_error_type(txn), "%s",
                   verbiage && *verbiage ? verbiage : "Could not validate user");
  const char* vorex = h::dict_value(txn->kel_resp, "vorex_code");
  // Only these two codes drop the cached password. Other failures, a lost connection among them,
  // leave it in place so that the offline check can still use it.
  if (vorex && (strcasecmp(vorex, "ACCT_AUTHFAILED") == 0 ||
                strcasecmp(vorex, "ACCT_TOOMANYATTEMPTS") == 0)) {
    // user_id may still be 0 at this point, because in this machine it is set by the storing step
    // that comes later; the id remembered from an earlier check then stands in.
    const uint32_t id = txn->user_id ? txn->user_id : known_id(identity(txn));
    if (id) pwd_keystore_remove(id);
  }
  // A failed connection says nothing about the credentials, so it is not counted against the peer.
  if (txn->kel_class != H_KEL_CLASS_CONNFAIL)
    h::dispatch::record_peer_event(txn, kAuthFailureEvent, 1);
  return K_STATE_MACHINE_ERROR;
}

// The step is skipped when it would change nothing: the user's row was found or made by this
// process, its last_seen_ts is fresh and the cached password is the request's.
bool pre_store_userid(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (known_login(txn)) return false;
  // The database sub-machine is a general one that learns its job from this field, so it has to be
  // set before the sub-machine starts. The offline step does the same with validate_user.
  txn->db_trans_fn = store_userid;
  return true;
}

// ---- Offline ----

// Answered from memory when it can be (known_login): polls then cost no SQL.
bool pre_validate_user(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (known_login(txn)) return false;
  txn->db_trans_fn = validate_user;
  return true;
}

K_state_machine_status_t post_validate_user(void* arg, K_state_machine_status_t sub, uint64_t*) {
  h_txn_t* txn = T(arg);
  // validate_user writes "yes" before it does anything else, so a job that stopped early counts as
  // a failure here too.
  if (h_settings_truth(h::dict_value(txn->db_result, "fail"))) {
    h::dispatch::record_peer_event(txn, kAuthFailureEvent, 1);
    return K_STATE_MACHINE_ERROR;
  }
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : sub;
}

// ---- The two orders ----

K_state_machine_status_t post_online_first(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id) {
  // The test comes before any look at sub: when fallback is allowed, the online step's outcome is
  // dropped and state 2, the offline check, decides. Otherwise sub is passed on, so an online
  // success ends the machine and a refusal by the server stays a refusal.
  if (h_kelvara_allow_connfail(T(arg))) {
    *next_id = 2;
    return K_STATE_MACHINE_NEXT;
  }
  return sub;
}

// An offline success ends the machine without asking the server. Every other outcome, a wrong
// password included, moves on to the online check, whose result then stands.
K_state_machine_status_t post_offline_first(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// Takes over both machines: they are destroyed here once inserted, so a caller passes freshly made
// ones and must not use them afterwards.
K_state_machine_t* two_step(K_state_machine_t* first, K_state_machine_post_cb post,
                            K_state_machine_t* second) {
  K_state_machine_t* m = K_state_machine_create(0, "Check password", H_SM_FLAGS);
  K_state_machine_insert_sub_state_machine(m, 1, 0, "Checking password", first, nullptr, post,
                                           nullptr, 0);
  K_state_machine_insert_sub_state_machine(m, 2, 0, "Checking password", second, nullptr, nullptr,
                                           nullptr, 0);
  K_state_machine_destroy(first);
  K_state_machine_destroy(second);
  return m;
}

}  // namespace

K_state_machine_t* h_create_state_machine_chkpwd_online() {
  K_state_machine_t* m = K_state_machine_create(0, "Check password - Online", H_SM_FLAGS);
  constexpr const char* kCheck = "Checking password with the Payment Server";
  K_state_machine_insert_state(m, 1, 0, kCheck, state_online_request, nullptr, 0);
  // A request that never left or got no reply is judged by the next state from kel_class.
  h_flow_insert_kelvara_step(m, 2, 0, kCheck, nullptr, state_next_post);
  K_state_machine_insert_state(m, 3, 0, "Validating the Payment Server password response",
                               state_online_validate, nullptr, 0);
  K_state_machine_t* db = h_create_state_machine_db_query();
  K_state_machine_insert_sub_state_machine(m, 4, 0, "Updating password success", db,
                                           pre_store_userid, nullptr, nullptr, 0);
  K_state_machine_destroy(db);
  return m;
}

K_state_machine_t* h_create_state_machine_chkpwd_offline() {
  K_state_machine_t* m = K_state_machine_create(0, "Check password - Offline", H_SM_FLAGS);
  K_state_machine_t* db = h_create_state_machine_db_query();
  K_state_machine_insert_sub_state_machine(m, 1, 0, "Checking stored password", db,
                                           pre_validate_user, post_validate_user, nullptr, 0);
  K_state_machine_destroy(db);
  return m;
}

K_state_machine_t* h_create_state_machine_chkpwd() {
  return two_step(h_create_state_machine_chkpwd_online(), post_online_first,
                  h_create_state_machine_chkpwd_offline());
}

K_state_machine_t* h_create_state_machine_chkpwd_reverse() {
  return two_step(h_create_state_machine_chkpwd_offline(), post_offline_first,
                  h_create_state_machine_chkpwd_online());
}

int store_userid(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const Identity who = identity(txn);
  uint32_t id = 0;
  int rc = find_user(trans, who, &id, errbuf, errlen);
  // Runs only while there is no error and no id, so an existing row skips it. An id of 0 is drawn
  // again, because 0 stands for "no user" throughout.
  while (rc == 0 && id == 0) {
    const uint32_t candidate = K_sql_timerand_id32();
    if (candidate == 0) continue;
    const K_sql_value_t args[] = {K_sql_text(std::get<0>(who).c_str()),
                                  K_sql_int64(h_user_id_to_db(candidate)),
                                  K_sql_int64(std::get<1>(who)), K_sql_int64(std::get<2>(who)),
                                  K_sql_text(std::get<3>(who).c_str())};
    rc = K_sql_exec(trans,
                    "INSERT INTO \"user\" (\"username\", \"id\", \"kelvaraid\", \"auth_type\", "
                    "\"profile_id\") VALUES (?, ?, ?, ?, ?)",
                    args, 5, nullptr, errbuf, errlen);
    // The drawn id may be taken already. Clearing rc keeps the loop condition true, and the next
    // round tries another id; any other failure ends the loop.
    if (rc == K_SQL_DUPLICATE) {
      rc = 0;
      continue;
    }
    rc = K_sql_result_is_success(rc) ? 0 : rc;
    if (rc == 0) id = candidate;
  }
  if (rc != 0) {
    write_once(errbuf, errlen, "Failed to store userid");
    return rc;
  }
  // Remembered before the password is stored. This alone lets nobody in, as known_login also needs
  // a matching cached password.
  remember(who, id);
  rc = touch_last_seen(trans, id, errbuf, errlen);
  if (rc != 0) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to update user last seen time (n)");
    write_once(errbuf, errlen, "Failed to store userid");
    return rc;
  }
  std::string password = password_of(txn);
  const std::string cached = cached_password(id);
  // The cache is filled in this file only after a record was written or verified, so a match means
  // the stored record needs no refresh, and the costly hash and the UPDATE are skipped.
  if (!cached.empty() && same_password(cached, password)) {
    txn->user_id = id;
    return 0;
  }
  char* record = h_pbkdf2_generate(password.c_str());
  if (!record) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Failed to update generate password hash");
    write_once(errbuf, errlen, "Failed to store userid");
    return K_SQL_FAILURE;
  }
  const K_sql_value_t args[] = {K_sql_text(record), K_sql_int64(h_user_id_to_db(id)),
                                K_sql_int64(std::get<1>(who))};
  rc = K_sql_exec(
      trans, "UPDATE \"user\" SET \"password_hash\" = ? WHERE \"id\" = ? AND \"kelvaraid\" = ?",
      args, 3, nullptr, errbuf, errlen);
  // Freed before the result is looked at, so the error path below has nothing left to release.
  free(record);
  if (!K_sql_result_is_success(rc)) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to update user authentication");
    write_once(errbuf, errlen, "Failed to store userid");
    return rc;
  }
  // Cached only after the UPDATE succeeded, which keeps the cache from getting ahead of the stored
  // record.
  pwd_keystore_set(id, password.c_str());
  OPENSSL_cleanse(password.data(), password.size());
  txn->user_id = id;
  return 0;
}

int validate_user(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  K_hash_dict_t* out = ensure(txn->db_result);
  // Starts as a failure and turns to "no" only at the two places where the password matched, so no
  // early return can pass for a success.
  K_hash_dict_insert(out, "fail", "yes");
  // Gives every refusal the same shape. standin_mark is true where there was no row or no record
  // to check against, and false where a password was compared and found wrong.
  auto refuse = [&](int code, const char* text, bool standin_mark) {
    h_txn_set_result(txn, code, "%s", text);
    if (standin_mark) h_txn_set_standin_initalize_failure(txn);
    write_once(errbuf, errlen, "Failed to validate user");
    return K_SQL_FAILURE;
  };

  const Identity who = identity(txn);
  uint32_t id = 0;
  int rc = find_user(trans, who, &id, errbuf, errlen);
  if (rc != 0) {
    write_once(errbuf, errlen, "Failed to validate user");
    return rc;
  }
  if (id == 0)
    return refuse(H_ERRCODE_FAILURE, "AUTHENTICATION FAILED: Offline user validation failed", true);
  remember(who, id);
  rc = touch_last_seen(trans, id, errbuf, errlen);
  if (rc != 0) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to update user last seen time (f)");
    write_once(errbuf, errlen, "Failed to validate user");
    return rc;
  }

  std::string password = password_of(txn);
  const std::string cached = cached_password(id);
  // A cached password decides alone: a match saves the hash computation, and a mismatch refuses
  // without reading the stored record.
  if (!cached.empty()) {
    if (!same_password(cached, password))
      return refuse(H_ERRCODE_FAILURE, "AUTHENTICATION FAILED", false);
    txn->user_id = id;
    K_hash_dict_insert(out, "fail", "no");
    return 0;
  }

  std::string record;
  {
    K_sql_stmt_t* st = nullptr;
    rc = K_sql_stmt_create(trans,
                           "SELECT \"password_hash\" FROM \"user\" WHERE \"id\" = ? AND "
                           "\"kelvaraid\" = ?",
                           &st, errbuf, errlen);
    if (rc == K_SQL_SUCCESS) {
      K_sql_stmt_bind(st, 0, K_sql_int64(h_user_id_to_db(id)));
      K_sql_stmt_bind(st, 1, K_sql_int64(std::get<1>(who)));
      rc = K_sql_stmt_fetch(st, errbuf, errlen);
    }
    const char* v = rc == K_SQL_SUCCESS ? K_sql_stmt_get_text(st, 0, nullptr) : nullptr;
    // Copied before the statement is destroyed, so nothing is read from it afterwards.
    if (v) record = v;
    K_sql_stmt_destroy(st);
  }
  // A failed fetch, a NULL column and an empty text all end here. A NULL can occur because
  // store_userid inserts the row without a hash and fills it in with a later statement.
  if (record.empty()) return refuse(H_ERRCODE_FAILURE, "Failed to retrieve password hash", true);
  if (!h_pbkdf2_verify(password.c_str(), record.c_str()))
    return refuse(H_ERRCODE_FAILURE, "AUTHENTICATION FAILED", false);
  pwd_keystore_set(id, password.c_str());
  OPENSSL_cleanse(password.data(), password.size());
  txn->user_id = id;
  K_hash_dict_insert(out, "fail", "no");
  return 0;
}

namespace h::chkpwd {

// Clears both maps under one lock, so no check sees ids without their write times. The key store
// is left alone; known_login still fails for everyone until a job has found the user's row again.
void forget_users() {
  std::lock_guard lk(memo_mutex);
  last_seen_written.clear();
  known_ids.clear();
}

}  // namespace h::chkpwd
