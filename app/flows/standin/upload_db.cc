// The SQL transaction jobs of the stored-transaction upload.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/keys/pwd_keystore.h"
#include "core/log/logging.h"
#include "core/util/user_id.h"
#include "flows/server/kelvara.h"
#include "flows/standin/upload.h"
#include "kbase/wall_clock.hpp"

namespace h::upload {
namespace {

// Picks stored transactions for sending, turns each reply into a kept response and removes the
// sent copy. All of it passes through the h_uptxn_t job: db_get_eligible fills its user list, and
// db_pull_tran narrows its query by that list and records the picked row in h_ttid, user_id and
// done_ids. The other three functions address the row by h_ttid and user_id, so they need a pull
// to have run first. A row is held by writing the current time to last_send_ts, and released by
// the delete in db_store_resp, by db_unlock_tran or by the passing of time. Every statement runs
// in the caller's SQL transaction, and nothing here commits it.
constexpr int64_t kUploadLock = 600;  // seconds an upload holds a stored transaction
// Longest h_proc value kept in the job, in bytes: a stored value of 300 bytes is cut to its first
// 255.
constexpr size_t kProcMax = 255;
constexpr int32_t kTypeStandin = 1;
// The pull query filters this type out, so such rows stay stored and are not sent by this upload.
constexpr int32_t kTypeTab = 2;
// Decides whether a user's name is sent as auth_apikey_id or as username, and which of the two log
// lists it appears in.
constexpr int32_t kAuthApiKey = 1;

struct StmtFree {
  void operator()(K_sql_stmt_t* st) const { K_sql_stmt_destroy(st); }
};
using Stmt = std::unique_ptr<K_sql_stmt_t, StmtFree>;

bool success(int rc) { return K_sql_result_is_success(rc); }

// Writes `msg` when the buffer is still empty; returns `rc`.
int fail(char* err, size_t errlen, const char* msg, int rc) {
  // The first text wins: a message the SQL layer has already written is more specific than the
  // fallback and is kept. This relies on the caller passing a buffer that starts out empty.
  if (err && errlen && !*err) snprintf(err, errlen, "%s", msg);
  return rc;
}

// Runs `sql` with `args`, calling `row` for each row until it answers false. 0 or the SQL code.
template <typename Fn>
int each_row(K_sql_trans_t* trans, const char* sql, const std::vector<K_sql_value_t>& args, Fn row,
             char* err, size_t errlen) {
  K_sql_stmt_t* raw = nullptr;
  int rc = K_sql_stmt_create(trans, sql, &raw, err, errlen);
  // Takes ownership before the result is checked, so each return below destroys the statement; a
  // null pointer is simply not passed to the deleter.
  Stmt st(raw);
  if (!success(rc)) return rc;
  for (size_t i = 0; i < args.size(); ++i) {
    // Parameters bind by zero-based position, so args must follow the order of the question marks
    // in the SQL.
    rc = K_sql_stmt_bind(st.get(), i, args[i]);
    if (!success(rc)) return rc;
  }
  // Stopping early because the row callback answered false counts as success, just like reading to
  // the end.
  while ((rc = K_sql_stmt_fetch(st.get(), err, errlen)) == K_SQL_SUCCESS)
    if (!row(st.get())) return 0;
  // Running out of rows is the normal end, so an empty result also returns 0. Callers that need a
  // row have to notice for themselves that the callback did not run.
  return rc == K_SQL_NOROWS ? 0 : rc;
}

int exec(K_sql_trans_t* trans, const char* sql, const std::vector<K_sql_value_t>& args, char* err,
         size_t errlen) {
  const int rc = K_sql_exec(trans, sql, args.data(), args.size(), nullptr, err, errlen);
  return success(rc) ? 0 : rc;
}

int64_t int_col(K_sql_stmt_t* st, size_t col) {
  int64_t v = 0;
  // A column that cannot be read as an integer yields 0, which callers cannot tell from a stored
  // 0.
  return K_sql_stmt_get_int64(st, col, &v) ? v : 0;
}
std::string text_col(K_sql_stmt_t* st, size_t col) {
  size_t len = 0;
  const char* v = K_sql_stmt_get_text(st, col, &len);
  // Built from pointer and length, so the text does not depend on a terminator; a null pointer
  // becomes an empty string.
  return v ? std::string(v, len) : std::string();
}

bool starts_with_ci(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

void log_names(const h_uptxn_t* job, const char* fmt, const std::vector<std::string>& names) {
  if (!names.empty())
    h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN, fmt, joined(names).c_str());
}

bool eligible(const h_uptxn_t* job, uint32_t user) {
  return std::find(job->ids.begin(), job->ids.end(), user) != job->ids.end();
}

bool tried(const h_uptxn_t* job, int64_t id) {
  return std::find(job->done_ids.begin(), job->done_ids.end(), static_cast<uint64_t>(id)) !=
         job->done_ids.end();
}

const char* user_name(const h_uptxn_t* job, uint32_t user) {
  auto it = job->id_text.find(user);
  // The pointer refers to the string inside id_text, so it is good only until that map entry
  // changes. A user missing from the map gives an empty name.
  return it == job->id_text.end() ? "" : it->second.c_str();
}

// A stored pair that the upload leaves out: the receipt's and Halvani's own keys.
bool upload_skips(const char* key) {
  // The whole rcpt_ and h_ families stay behind with one exception each: rcpt_user_notes and
  // h_version are still sent.
  if (starts_with_ci(key, "rcpt_")) return strcasecmp(key, "rcpt_user_notes") != 0;
  if (starts_with_ci(key, "h_")) return strcasecmp(key, "h_version") != 0;
  return false;
}

// A stored pair that the kept request leaves out: the encrypted values, Halvani's and the
// device's keys, and the priority of the upload.
bool response_skips_request_key(const char* key) {
  return starts_with_ci(key, "e_") || starts_with_ci(key, "h_") || starts_with_ci(key, "device_") ||
         strcasecmp(key, "priority") == 0;
}

// A reply pair as kept in the clear: no track data or security code, the account cut to its
// last four. False to leave it out.
bool clear_reply_pair(const char* key, std::string* value) {
  // Names are compared whole and without regard to case, so Track1 is dropped as well as track1.
  static constexpr const char* kDropped[] = {"trackdata", "track1", "track2", "cv", "cvv2"};
  for (const char* d : kDropped)
    if (strcasecmp(key, d) == 0) return false;
  // An account of 123456789 is kept as 6789; one of four characters or fewer stays as it is.
  if (strcasecmp(key, "account") == 0 && value->size() > 4)
    *value = value->substr(value->size() - 4);
  return true;
}

// The reply's numeric "ttid", or 0 when it has none.
int64_t server_ttid(const h_uptxn_t* job) {
  const char* t = h::dict_value(job->response, "ttid");
  // Requires digits from start to end, so an empty value, "12a" and "-5" all give 0 rather than a
  // partly parsed number.
  if (!t || !*t || strspn(t, "0123456789") != strlen(t)) return 0;
  return strtoll(t, nullptr, 10);
}

}  // namespace

// Reads all users first and judges them afterwards, so a failed query leaves the job's previous
// list untouched. If every user is excluded this still returns 0 with an empty list, and the next
// db_pull_tran then ends the run.
int db_get_eligible(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen) {
  struct Found {
    uint32_t id;
    int32_t auth_type;
    std::string name;
  };
  std::vector<Found> users;
  int rc = each_row(
      trans,
      "SELECT \"id\", \"auth_type\", \"username\" FROM \"user\" WHERE \"kelvaraid\" = ? AND "
      "EXISTS (SELECT 1 FROM \"stored_trans_meta\" \"m\" WHERE \"m\".\"userid\" = "
      "\"user\".\"id\") ORDER BY \"id\"",
      {K_sql_int64(h_kelvara_db_id())},
      [&](K_sql_stmt_t* st) {
        users.push_back({h_user_id_from_db(int_col(st, 0)), static_cast<int32_t>(int_col(st, 1)),
                         text_col(st, 2)});
        return true;
      },
      errbuf, errlen);
  if (rc) return fail(errbuf, errlen, "Failed to determine eligible stored transactions", rc);
  // Cleared before refilling, so running this again on the same job does not list a user twice.
  job->ids.clear();
  job->id_text.clear();
  if (users.empty()) {
    h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                  "Stored transaction upload has no stored transactions");
    // Signals that there is nothing to do, not a database error; no message is written to errbuf
    // here.
    return K_SQL_FAILURE;
  }
  std::vector<std::string> found[2], excluded[2];
  for (const Found& u : users) {
    // Index 0 collects user names and index 1 API key IDs, for both the found and the excluded
    // lists.
    const int kind = u.auth_type == kAuthApiKey ? 1 : 0;
    found[kind].push_back(u.name);
    if (!pwd_keystore_has_pwd(u.id)) {
      excluded[kind].push_back(u.name);
      continue;
    }
    job->ids.push_back(u.id);
    job->id_text[u.id] = u.name;
  }
  log_names(job, "Stored transaction upload found users: %s", found[0]);
  log_names(job, "Stored transaction upload found API key IDs: %s", found[1]);
  log_names(job, "Stored transaction upload excluding users without password: %s", excluded[0]);
  log_names(job, "Stored transaction upload excluding API key IDs without secret: %s", excluded[1]);
  return 0;
}

// Works in the order undo, select, load, lock. A first attempt expects h_ttid to be 0 and request
// to hold a dictionary; a nonzero h_ttid is taken as the pick of an earlier attempt at this same
// pull and is discarded. K_SQL_FAILURE without a failed statement means that nothing is left to
// send.
int db_pull_tran(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen) {
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to pull stored transaction data", rc);
  };
  const bool ahead = job->item_flags & kPullAhead;
  // Run again after a busy database: the previous attempt's pick is undone first.
  if (job->h_ttid) {
    // Without this the retry would see its own earlier pick as tried and pass over it. Comparing
    // with the last entry makes sure that only this job's mark is removed.
    if (!job->done_ids.empty() && job->done_ids.back() == static_cast<uint64_t>(job->h_ttid))
      job->done_ids.pop_back();
    job->h_ttid = 0;
    job->proc.clear();
    // A fresh dictionary is needed because the retry may pick another transaction, whose pairs
    // must not mix with those already loaded.
    job->request.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  }
  std::vector<uint32_t> users;
  int rc = each_row(
      trans, "SELECT \"id\" FROM \"user\" WHERE \"kelvaraid\" = ?",
      {K_sql_int64(h_kelvara_db_id())},
      [&](K_sql_stmt_t* st) {
        const uint32_t id = h_user_id_from_db(int_col(st, 0));
        // Keeps only those of the job's users that still have a row for this server, so a user
        // removed during the run drops out.
        if (eligible(job, id)) users.push_back(id);
        return true;
      },
      errbuf, errlen);
  if (rc) return sql_fail(rc);
  // Also keeps the query below valid, since its IN list needs at least one placeholder.
  if (users.empty()) {
    if (!ahead)
      h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                    "Stored transaction upload has no eligible transactions");
    return K_SQL_FAILURE;
  }

  // One reading of the clock serves both the lock test and the new lock. With now at 10000 the
  // limit is 9400: a row marked 9399 is free again, while one marked 9400 is still held. An upload
  // that stops without unlocking therefore blocks its row only for a while.
  const int64_t now = k::wall_clock().now();
  std::string sql =
      "SELECT \"h_ttid\", \"userid\", \"stored_ts\", \"type\", \"proc_retry_cnt\" FROM "
      "\"stored_trans_meta\" WHERE (\"last_send_ts\" IS NULL OR \"last_send_ts\" < ?) AND "
      "\"type\" <> ? AND \"userid\" IN (";
  std::vector<K_sql_value_t> args = {K_sql_int64(now - kUploadLock), K_sql_int64(kTypeTab)};
  for (size_t i = 0; i < users.size(); ++i) {
    sql += i ? ", ?" : "?";
    args.push_back(K_sql_int64(h_user_id_to_db(users[i])));
  }
  // Transactions tried in this run are either gone (kept) or among the rows left: the first
  // untried one is within the first done_ids.size() + 1 rows.
  sql += ") ORDER BY \"stored_ts\", \"h_ttid\" LIMIT ?";
  // With two transactions tried the limit is 3: at most two of the rows can be tried ones, so the
  // third must be new if it exists. This depends on the undo step above having already removed a
  // discarded pick from done_ids.
  args.push_back(K_sql_int64(static_cast<int64_t>(job->done_ids.size()) + 1));
  bool found = false;
  rc = each_row(
      trans, sql.c_str(), args,
      [&](K_sql_stmt_t* st) {
        const int64_t id = int_col(st, 0);
        // Tried rows can show up again, for instance after db_unlock_tran, and are passed over so
        // that one run does not send the same transaction twice.
        if (tried(job, id)) return true;
        found = true;
        job->h_ttid = id;
        job->user_id = h_user_id_from_db(int_col(st, 1));
        job->stored_ts = int_col(st, 2);
        job->stored_type = static_cast<int32_t>(int_col(st, 3));
        job->proc_retry_cnt = int_col(st, 4);
        return false;
      },
      errbuf, errlen);
  if (rc) return sql_fail(rc);
  if (!found) {
    if (!ahead)
      h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                    "Stored transaction upload has no remaining eligible transactions to send");
    return K_SQL_FAILURE;
  }
  // Marked as tried at once, before loading and locking, so a failure further down leaves a mark
  // that the undo step removes on a retry.
  job->done_ids.push_back(static_cast<uint64_t>(job->h_ttid));

  const int64_t user_db = h_user_id_to_db(job->user_id);
  K_hash_dict_t* req = job->request.get();
  rc = each_row(
      trans,
      "SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
      {K_sql_int64(job->h_ttid), K_sql_int64(user_db)},
      [&](K_sql_stmt_t* st) {
        const std::string key = text_col(st, 0), val = text_col(st, 1);
        // Read ahead of the filter because upload_skips leaves h_proc out: the job gets the value,
        // the request does not.
        if (strcasecmp(key.c_str(), "h_proc") == 0) job->proc = val.substr(0, kProcMax);
        if (!upload_skips(key.c_str())) K_hash_dict_insert(req, key.c_str(), val.c_str());
        return true;
      },
      errbuf, errlen);
  if (rc) return sql_fail(rc);

  // The time goes under standin_auth_ts for type 1 and under stored_ts for the other types.
  K_hash_dict_insert(req, job->stored_type == kTypeStandin ? "standin_auth_ts" : "stored_ts",
                     std::to_string(job->stored_ts).c_str());
  rc = each_row(
      trans,
      "SELECT \"auth_type\", \"username\" FROM \"user\" WHERE \"id\" = ? AND \"kelvaraid\" = ?",
      {K_sql_int64(user_db), K_sql_int64(h_kelvara_db_id())},
      [&](K_sql_stmt_t* st) {
        job->auth_type = static_cast<int32_t>(int_col(st, 0));
        K_hash_dict_insert(req, job->auth_type == kAuthApiKey ? "auth_apikey_id" : "username",
                           text_col(st, 1).c_str());
        return false;
      },
      errbuf, errlen);
  if (rc) return sql_fail(rc);

  // The lock is written last, so a failure while loading the pairs or the user returns before
  // last_send_ts has been touched.
  rc = exec(trans,
            "UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = ? WHERE \"h_ttid\" = ? AND "
            "\"userid\" = ?",
            {K_sql_int64(now), K_sql_int64(job->h_ttid), K_sql_int64(user_db)}, errbuf, errlen);
  if (rc) return sql_fail(rc);
  h_logging_log(H_LOG_INFO, job->log_id, H_LOGID_TRAN,
                "Stored transaction upload found eligible transaction for user %s: H%llu",
                user_name(job, job->user_id), static_cast<unsigned long long>(job->h_ttid));
  return 0;
}

// Inserts the response rows first and deletes the stored copy last, because the request pairs are
// copied out of stored_trans on the way. Any failure other than in the two timestamp inserts
// returns at once, before the remaining steps.
int db_store_resp(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen) {
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to store transaction response", rc);
  };
  const int64_t id = job->h_ttid;
  const int64_t user = h_user_id_to_db(job->user_id);
  const int64_t now = k::wall_clock().now();
  int rc =
      exec(trans,
           "INSERT INTO \"stored_response_meta\" (\"h_ttid\", \"ttid\", \"userid\", "
           "\"stored_ts\") VALUES (?, ?, ?, ?)",
           {K_sql_int64(id), K_sql_int64(server_ttid(job)), K_sql_int64(user), K_sql_int64(now)},
           errbuf, errlen);
  if (rc) return sql_fail(rc);

  // Reply pairs (type 2) and the stored request's clear pairs (type 1), in one statement.
  struct Pair {
    std::string key, val;
    int64_t type;
  };
  std::vector<Pair> pairs;
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  while (job->response && K_hash_dict_next(job->response.get(), &pos, &k, &v)) {
    std::string val = v ? v : "";
    // The filter may shorten val in place, so it has to run before the value is moved into the
    // list.
    if (clear_reply_pair(k, &val)) pairs.push_back({k, std::move(val), 2});
  }
  rc = each_row(
      trans,
      "SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
      {K_sql_int64(id), K_sql_int64(user)},
      [&](K_sql_stmt_t* st) {
        std::string key = text_col(st, 0);
        if (!response_skips_request_key(key.c_str()))
          pairs.push_back({std::move(key), text_col(st, 1), 1});
        return true;
      },
      errbuf, errlen);
  if (rc) return sql_fail(rc);
  const char* kInsert =
      "INSERT INTO \"stored_response\" (\"h_ttid\", \"userid\", \"key\", \"val\", \"type\") "
      "VALUES ";
  if (!pairs.empty()) {
    std::string sql = kInsert;
    std::vector<K_sql_value_t> args;
    // Five values per pair, matching the five placeholders: three pairs give 15 arguments.
    args.reserve(pairs.size() * 5);
    for (size_t i = 0; i < pairs.size(); ++i) {
      sql += i ? ", (?, ?, ?, ?, ?)" : "(?, ?, ?, ?, ?)";
      // The text arguments point into pairs, which is complete by now and outlives the call, so
      // those pointers stay valid while the statement runs.
      args.insert(args.end(), {K_sql_int64(id), K_sql_int64(user), K_sql_text(pairs[i].key.c_str()),
                               K_sql_text(pairs[i].val.c_str()), K_sql_int64(pairs[i].type)});
    }
    rc = exec(trans, sql.c_str(), args, errbuf, errlen);
    if (rc) return sql_fail(rc);
  }
  // A stored pair of the same name keeps its value: failures of these two are ignored.
  const std::string stored = std::to_string(job->stored_ts);
  const std::string one_row = std::string(kInsert) + "(?, ?, ?, ?, 1)";
  for (const char* key : {"standin_ts", "stored_ts"}) {
    // A type 1 transaction gets both keys with the same time; other types get only stored_ts.
    if (!strcmp(key, "standin_ts") && job->stored_type != kTypeStandin) continue;
    // A separate buffer keeps the text of an ignored failure out of errbuf, where it would block
    // the message of a real failure later on.
    char ignored[256] = "";
    exec(trans, one_row.c_str(),
         {K_sql_int64(id), K_sql_int64(user), K_sql_text(key), K_sql_text(stored.c_str())}, ignored,
         sizeof ignored);
  }

  rc = exec(trans, "DELETE FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
            {K_sql_int64(id), K_sql_int64(user)}, errbuf, errlen);
  // The pairs are deleted only once the meta row's delete has succeeded; the first error code is
  // the one returned.
  if (!rc)
    rc = exec(trans, "DELETE FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
              {K_sql_int64(id), K_sql_int64(user)}, errbuf, errlen);
  return rc ? sql_fail(rc) : 0;
}

// Writes the count read by db_pull_tran plus one, rather than adding in SQL, and leaves the job's
// own field alone. With 2 in the job the row becomes 3, and running the step again writes 3 once
// more.
int db_inc_proc_retry_cnt(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen) {
  return exec(trans,
              "UPDATE \"stored_trans_meta\" SET \"proc_retry_cnt\" = ? WHERE \"h_ttid\" = ? AND "
              "\"userid\" = ?",
              {K_sql_int64(job->proc_retry_cnt + 1), K_sql_int64(job->h_ttid),
               K_sql_int64(h_user_id_to_db(job->user_id))},
              errbuf, errlen);
}

int db_unlock_tran(K_sql_trans_t* trans, h_uptxn_t* job, char* errbuf, size_t errlen) {
  // Zero lies far below the limit that db_pull_tran compares with, so the row can be picked again
  // without waiting for the lock to run out. The run that tried it still passes over it, because
  // its id stays in done_ids.
  const int rc =
      exec(trans,
           "UPDATE \"stored_trans_meta\" SET \"last_send_ts\" = 0 WHERE \"h_ttid\" = ? "
           "AND \"userid\" = ?",
           {K_sql_int64(job->h_ttid), K_sql_int64(h_user_id_to_db(job->user_id))}, errbuf, errlen);
  return rc ? fail(errbuf, errlen, "Failed to unlock stored transaction", rc) : 0;
}

}  // namespace h::upload
