// The daily clean-up: expired responses, expired standin transactions (answered from the store
// as "STANDIN EXPIRED"), users, keys, servers, commands, terminals and load data nobody uses any
// more, and the in-memory keys of devices and users the database no longer knows.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "core/helpers.h"
#include "core/keys/mac_keystore.h"
#include "core/keys/pwd_keystore.h"
#include "core/settings.h"
#include "core/store/store.h"
#include "kbase/wall_clock.hpp"

namespace {

// Ages are in seconds and are subtracted from the one `now` that db_cleanup_do reads, so the steps
// of a run all measure against the same instant.
constexpr int64_t kDay = 86400;
constexpr int64_t kStoredTransLife = 14 * kDay;
constexpr int64_t kUserIdle = 90 * kDay;
constexpr int64_t kTerminalIdle = 30 * kDay;
constexpr int64_t kLoadDataIdle = 30 * kDay;
// A stored transaction whose upload began this recently is locked by the uploader.
constexpr int64_t kUploadLock = 600;

// Null until db_set_kelvara_id_source installs a function. Atomic, because the clean-up may read
// it on another thread than the one that sets it.
std::atomic<db_kelvara_id_fn> g_kelvara_id{nullptr};

bool has_prefix(const std::string& s, const char* p) {
  return strncasecmp(s.c_str(), p, strlen(p)) == 0;
}
bool is(const std::string& s, const char* w) { return strcasecmp(s.c_str(), w) == 0; }

// Turns the library's success codes into 0, so that callers can write `if (int rc = ...) return
// rc;`.
int code(int rc) { return K_sql_result_is_success(rc) ? 0 : rc; }

// Runs one statement; 0 or its failure code.
int run(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
        char* err, size_t errlen) {
  return code(K_sql_exec(trans, sql, args.size() ? args.begin() : nullptr, args.size(), nullptr,
                         err, errlen));
}

// Both numbers together select a stored transaction; the reads and deletes in expire_stored bind
// the two of them.
struct StoredId {
  int64_t h_ttid;
  int64_t userid;
};

// Where a stored pair goes in the expiry response: its key and type, or no key to skip it.
std::pair<std::string, int> expiry_pair(const std::string& key) {
  // The order of the tests matters: the named "h_" keys and "h_rcpt_" must match before the
  // general "h_" test drops the rest. So "h_last4" becomes "account", "h_rcpt_x" becomes "rcpt_x",
  // "h_other" is dropped, and "amount" passes unchanged with type 1.
  if (is(key, "h_cardholdername")) return {"cardholdername", 2};
  if (is(key, "h_last4")) return {"account", 2};
  if (is(key, "h_cardtype")) return {"cardtype", 2};
  if (is(key, "h_pclevel")) return {"pclevel", 2};
  if (has_prefix(key, "h_rcpt_")) return {key.substr(2), 2};
  if (has_prefix(key, "e_") || has_prefix(key, "h_") || has_prefix(key, "device_") ||
      is(key, "priority"))
    return {"", 0};
  return {key, 1};
}

// Turns each expired stored transaction into a stored response and then deletes it, in three
// passes: collect the ids, write the responses, delete the originals. Returns 0 or the first
// failure code, and leaves undoing a half-done run to the caller's transaction.
int expire_stored(K_sql_trans_t* trans, int64_t now, char* err, size_t errlen) {
  std::vector<StoredId> ids;
  {
    K_sql_stmt_t* st = nullptr;
    // Both conditions must hold. A transaction stored 15 days ago stays if its last upload began
    // 100 seconds ago, and goes if that was 700 seconds ago or never happened.
    int rc = K_sql_stmt_create(trans,
                               "SELECT \"h_ttid\", \"userid\" FROM \"stored_trans_meta\" WHERE "
                               "\"stored_ts\" < ? AND (\"last_send_ts\" IS NULL OR "
                               "\"last_send_ts\" = 0 OR \"last_send_ts\" <= ?)",
                               &st, err, errlen);
    if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind_int64(st, 0, now - kStoredTransLife);
    if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind_int64(st, 1, now - kUploadLock);
    while (rc == K_SQL_SUCCESS && (rc = K_sql_stmt_fetch(st, err, errlen)) == K_SQL_SUCCESS) {
      StoredId id{0, 0};
      K_sql_stmt_get_int64(st, 0, &id.h_ttid);
      K_sql_stmt_get_int64(st, 1, &id.userid);
      ids.push_back(id);
    }
    K_sql_stmt_destroy(st);
    // K_SQL_NOROWS is the normal end of the loop. Any other code has to come back as nonzero, even
    // one that code() would turn into 0, or a list cut short would pass for a complete one.
    if (rc != K_SQL_NOROWS) return code(rc) ? code(rc) : K_SQL_FAILURE;
  }
  if (ids.empty()) return 0;

  const std::string now_text = std::to_string(now);
  const char* kInsertResp =
      "INSERT INTO \"stored_response\" (\"h_ttid\", \"userid\", \"key\", \"val\", \"type\") "
      "VALUES (?, ?, ?, ?, ?)";
  for (const StoredId& id : ids) {
    // The new response carries `now`, not the time of the transaction, so its keep period starts
    // with the expiry.
    if (int rc = run(trans,
                     "INSERT INTO \"stored_response_meta\" (\"h_ttid\", \"ttid\", \"userid\", "
                     "\"stored_ts\") VALUES (?, -1, ?, ?)",
                     {K_sql_int64(id.h_ttid), K_sql_int64(id.userid), K_sql_int64(now)}, err,
                     errlen))
      return rc;
    // The array holds bare pointers; now_text lives outside the loop so that its pointer stays
    // valid for each insert.
    const std::pair<const char*, const char*> made[] = {{"timestamp", now_text.c_str()},
                                                        {"verbiage", "STANDIN EXPIRED"},
                                                        {"code", "DENY"},
                                                        {"h_standin", "expired"}};
    for (const auto& [k, v] : made) {
      if (int rc = run(trans, kInsertResp,
                       {K_sql_int64(id.h_ttid), K_sql_int64(id.userid), K_sql_text(k),
                        K_sql_text(v), K_sql_int64(2)},
                       err, errlen))
        return rc;
    }
    // The pairs are read to the end and their statement destroyed before the inserts start on the
    // same transaction.
    std::vector<std::pair<std::string, std::string>> pairs;
    {
      K_sql_stmt_t* st = nullptr;
      int rc = K_sql_stmt_create(trans,
                                 "SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"h_ttid\" "
                                 "= ? AND \"userid\" = ?",
                                 &st, err, errlen);
      if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind_int64(st, 0, id.h_ttid);
      if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind_int64(st, 1, id.userid);
      while (rc == K_SQL_SUCCESS && (rc = K_sql_stmt_fetch(st, err, errlen)) == K_SQL_SUCCESS) {
        const char* k = K_sql_stmt_get_text(st, 0, nullptr);
        const char* v = K_sql_stmt_get_text(st, 1, nullptr);
        pairs.emplace_back(k ? k : "", v ? v : "");
      }
      K_sql_stmt_destroy(st);
      if (rc != K_SQL_NOROWS) return code(rc) ? code(rc) : K_SQL_FAILURE;
    }
    for (const auto& [k, v] : pairs) {
      const auto [key, type] = expiry_pair(k);
      if (key.empty()) continue;
      if (int rc = run(trans, kInsertResp,
                       {K_sql_int64(id.h_ttid), K_sql_int64(id.userid), K_sql_text(key.c_str()),
                        K_sql_text(v.c_str()), K_sql_int64(type)},
                       err, errlen))
        return rc;
    }
  }
  // The originals go only after the responses of all ids are written, since the second pass still
  // reads "stored_trans".
  for (const StoredId& id : ids) {
    const std::initializer_list<K_sql_value_t> key = {K_sql_int64(id.h_ttid),
                                                      K_sql_int64(id.userid)};
    if (int rc = run(trans,
                     "DELETE FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
                     key, err, errlen))
      return rc;
    if (int rc = run(trans, "DELETE FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
                     key, err, errlen))
      return rc;
  }
  return 0;
}

// Whether a statement of one bound value finds a row: 1 yes, 0 no, -1 with the failure in
// *code.
int exists(K_sql_trans_t* trans, const char* sql, K_sql_value_t v, int* rc_out, char* err,
           size_t errlen) {
  K_sql_stmt_t* st = nullptr;
  int rc = K_sql_stmt_create(trans, sql, &st, err, errlen);
  if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_bind(st, 0, v);
  if (rc == K_SQL_SUCCESS) rc = K_sql_stmt_fetch(st, err, errlen);
  // Destroyed before the result is sorted out, so all three outcomes release the statement.
  K_sql_stmt_destroy(st);
  if (rc == K_SQL_SUCCESS) return 1;
  if (rc == K_SQL_NOROWS) return 0;
  *rc_out = rc;
  return -1;
}

}  // namespace

// With null the id counts as unknown again, and the clean-up leaves the server rows alone.
void db_set_kelvara_id_source(db_kelvara_id_fn fn) { g_kelvara_id = fn; }

// The body of one transaction: returns 0, or the code of the first step that fails. Rows are
// deleted before the rows that depend on them, so one run clears a whole chain: a user, then its
// keys and commands; a terminal, then its load data's "ld_meta" row, then "ld" and "loadid_info".
// Moving a dependent step ahead of its parent would leave its orphans for the next run.
int db_cleanup_do(K_sql_trans_t* trans, char* err, size_t errlen) {
  const int64_t now = k::wall_clock().now();
  int64_t keep_days = h_settings_get_int(H_SETTINGS_STANDIN_KEEP_RESPONSE_DAYS, 30);
  // Zero would put the limit at `now` and a negative number in the future, which would delete
  // responses written moments ago.
  if (keep_days < 1) keep_days = 30;

  if (int rc = run(trans, "DELETE FROM \"stored_response_meta\" WHERE \"stored_ts\" < ?",
                   {K_sql_int64(now - keep_days * kDay)}, err, errlen))
    return rc;
  // The response pairs are written without a time of their own, so they follow their meta row.
  if (int rc = run(trans,
                   "DELETE FROM \"stored_response\" WHERE \"h_ttid\" NOT IN (SELECT \"h_ttid\" "
                   "FROM \"stored_response_meta\")",
                   {}, err, errlen))
    return rc;
  // Comes before the users are cleaned: the responses written here refer to their user, and the
  // "user" statement below keeps any user that still has one.
  if (int rc = expire_stored(trans, now, err, errlen)) return rc;
  if (int rc = run(trans,
                   "DELETE FROM \"stored_trans\" WHERE \"h_ttid\" NOT IN (SELECT \"h_ttid\" FROM "
                   "\"stored_trans_meta\")",
                   {}, err, errlen))
    return rc;
  // All three conditions are needed: a user not seen for 100 days still stays while a stored
  // transaction or a response belongs to it.
  if (int rc = run(trans,
                   "DELETE FROM \"user\" WHERE NOT EXISTS (SELECT 1 FROM \"stored_trans\" \"s\" "
                   "WHERE \"s\".\"userid\" = \"user\".\"id\") AND NOT EXISTS (SELECT 1 FROM "
                   "\"stored_response\" \"r\" WHERE \"r\".\"userid\" = \"user\".\"id\") AND "
                   "\"last_seen_ts\" < ?",
                   {K_sql_int64(now - kUserIdle)}, err, errlen))
    return rc;
  if (int rc = run(trans,
                   "DELETE FROM \"stored_keys\" WHERE NOT EXISTS (SELECT 1 FROM \"user\" \"u\" "
                   "WHERE \"u\".\"id\" = \"stored_keys\".\"userid\")",
                   {}, err, errlen))
    return rc;
  // The current server's row is kept; before its id is known no server row goes.
  int64_t current = 0;
  // Loaded once, so the test and the call use the same function even if another is installed
  // meanwhile.
  const db_kelvara_id_fn id_fn = g_kelvara_id.load();
  if (id_fn && id_fn(&current)) {
    if (int rc = run(trans,
                     "DELETE FROM \"kelvara\" WHERE NOT EXISTS (SELECT 1 FROM \"user\" \"u\" "
                     "WHERE \"u\".\"kelvaraid\" = \"kelvara\".\"id\") AND \"id\" <> ?",
                     {K_sql_int64(current)}, err, errlen))
      return rc;
  }
  // Follows the server rows, so commands of a server deleted just above go in the same run.
  if (int rc = run(trans,
                   "DELETE FROM \"mcommand\" WHERE NOT EXISTS (SELECT 1 FROM \"kelvara\" \"k\" "
                   "WHERE \"k\".\"id\" = \"mcommand\".\"kelvaraid\")",
                   {}, err, errlen))
    return rc;
  if (int rc = run(trans,
                   "DELETE FROM \"command\" WHERE NOT EXISTS (SELECT 1 FROM \"user\" \"u\" WHERE "
                   "\"u\".\"id\" = \"command\".\"userid\")",
                   {}, err, errlen))
    return rc;
  // Terminals go by age alone. Load data below needs both: no remaining terminal that names it,
  // and no use for 30 days.
  if (int rc = run(trans, "DELETE FROM \"terminal\" WHERE \"last_open_ts\" < ?",
                   {K_sql_int64(now - kTerminalIdle)}, err, errlen))
    return rc;
  if (int rc = run(trans,
                   "DELETE FROM \"ld_meta\" WHERE NOT EXISTS (SELECT 1 FROM \"terminal\" \"t\" "
                   "WHERE \"t\".\"loadid\" = \"ld_meta\".\"loadid\") AND \"last_use_ts\" < ?",
                   {K_sql_int64(now - kLoadDataIdle)}, err, errlen))
    return rc;
  if (int rc = run(trans,
                   "DELETE FROM \"ld\" WHERE NOT EXISTS (SELECT 1 FROM \"ld_meta\" \"m\" WHERE "
                   "\"m\".\"loadid\" = \"ld\".\"loadid\")",
                   {}, err, errlen))
    return rc;
  if (int rc = run(trans,
                   "DELETE FROM \"loadid_info\" WHERE NOT EXISTS (SELECT 1 FROM \"ld_meta\" \"m\" "
                   "WHERE \"m\".\"loadid\" = \"loadid_info\".\"loadid\")",
                   {}, err, errlen))
    return rc;

  // The in-memory stores are changed only once every statement has run: a later failure rolls
  // the database back, and the keys must still match it then.
  std::vector<std::string> gone_devices;
  // Checked after the old terminals are deleted, so a device whose row has just gone counts as
  // unknown here.
  K_str_list_t* serials = ms_keystore_list();
  for (size_t i = 0; i < K_str_list_count(serials); ++i) {
    const char* sid = K_str_list_get_nth(serials, i);
    int rc = 0;
    const int found = exists(trans, "SELECT 1 FROM \"terminal\" WHERE \"sid\" = ?",
                             K_sql_text(sid), &rc, err, errlen);
    // The list belongs to this function, so the early return has to free it too.
    if (found < 0) {
      K_str_list_destroy(serials);
      return rc;
    }
    // Copied into a string, because the list that holds `sid` is destroyed before the removals.
    if (found == 0) gone_devices.emplace_back(sid);
  }
  K_str_list_destroy(serials);

  if (int rc = run(trans,
                   "DELETE FROM \"tcommand\" WHERE NOT EXISTS (SELECT 1 FROM \"terminal\" \"t\" "
                   "WHERE \"t\".\"sid\" = \"tcommand\".\"sid\")",
                   {}, err, errlen))
    return rc;

  std::vector<uint32_t> gone_users;
  K_u64_list_t* users = pwd_keystore_list();
  for (size_t i = 0; i < K_u64_list_count(users); ++i) {
    uint64_t uid = 0;
    K_u64_list_get_nth(users, i, &uid);
    int rc = 0;
    // "user"."id" is compared with the converted id, while gone_users keeps the unconverted one,
    // which is what pwd_keystore_remove takes.
    const int found =
        exists(trans, "SELECT 1 FROM \"user\" WHERE \"id\" = ?",
               K_sql_int64(h_user_id_to_db(uint32_t(uid))), &rc, err, errlen);
    if (found < 0) {
      K_u64_list_destroy(users);
      return rc;
    }
    if (found == 0) gone_users.push_back(uint32_t(uid));
  }
  K_u64_list_destroy(users);

  for (const std::string& sid : gone_devices) ms_keystore_remove(sid.c_str());
  for (uint32_t uid : gone_users) pwd_keystore_remove(uid);
  return 0;
}
