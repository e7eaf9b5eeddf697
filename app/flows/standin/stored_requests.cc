// The stored transaction requests: lists, totals and activity of the stored transactions, their
// updates and voids (in the store, or at the server once uploaded), the replies their upload
// left, and the start of an upload.

#include "flows/standin/stored_requests.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "core/results/results.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/store/stored_trans.h"
#include "core/util/user_id.h"
#include "core/vocab/vocab_keys.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/merchant/map_ttid.h"
#include "flows/merchant/merchinfo.h"
#include "flows/server/chkpwd.h"
#include "flows/server/passthrough.h"
#include "flows/standin/stored_filters.h"
#include "kbase/csv.h"
#include "kbase/money.h"
#include "kbase/wall_clock.hpp"

namespace {

using h::flows::T;
using Row = std::vector<std::string>;
using Pairs = std::map<std::string, std::string>;

// Serves the requests that list, total, change, void, send or fetch stored transactions.
// h_stored_request_machine picks a state machine by action; its steps check the password, map
// identifiers and then run an SQL job, whose findings travel through db_result to a post callback
// that writes the reply. Report jobs gather key and value rows per transaction with Groups and
// render them with report(). A job that refuses a request sets the result itself, while a failed
// query leaves its message in the error buffer. The void job depends on an earlier state having
// put "id" into the parameters.
constexpr int64_t kUploadLockSecs = 600;
constexpr char kCsv[] = "csv_report";

int64_t user_of(const h_txn_t* txn) { return h_user_id_to_db(txn->user_id); }

// Writes `msg` when the buffer is still empty; returns `rc`, or K_SQL_FAILURE for success.
int fail(char* err, size_t errlen, const char* msg, int rc) {
  // A more exact message already in the buffer, such as the database's own, is kept.
  if (err && errlen && !*err) snprintf(err, errlen, "%s", msg);
  return K_sql_result_is_success(rc) ? K_SQL_FAILURE : rc;
}

// For a request that is wrong rather than a query that failed: the reason goes into the
// transaction's result, and the failure code stops the job.
int refuse(h_txn_t* txn, int code, const std::string& why) {
  h_txn_set_result(txn, code, "%s", why.c_str());
  return K_SQL_FAILURE;
}

// Lets callers write the bound values in braces. The span only points at that list, which lives
// until the call returns.
int query(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args,
          std::vector<Row>* rows, char* err, size_t errlen) {
  return h::flows::query_rows(trans, sql, std::span(args.begin(), args.size()), rows, err, errlen);
}

// The client's form of a stored identifier: 42 becomes "H42". Reports and the mapped request both
// use it.
std::string h_id(int64_t id) { return "H" + std::to_string(id); }

std::string money_text(int64_t cents) {
  char buf[K_MONEY_TEXT_MAX];
  K_money_from_cents(cents, buf, sizeof buf);
  return std::string("$") + buf;
}

// ---- Reports ----

// A report column: the pair it shows, or the second one when the first is empty.
struct Column {
  const char* name;
  const char* key;
  // NULL when the column has no second source.
  const char* alt;
};

// The order here is the column order of the CSV. "ttid", "h_timestamp" and "store_type" are filled
// in by store_trans_list from the meta row; the other keys are looked up among the stored pairs.
constexpr Column kListColumns[] = {
    {"ttid", "ttid", nullptr},
    {"proc", "h_proc", nullptr},
    {"type", "admin", "action"},
    {"entrymode", "h_rcpt_entry_mode", nullptr},
    {"card", "h_cardtype", nullptr},
    {"pclevel", "h_pclevel", nullptr},
    {"account", "h_last4", nullptr},
    {"amount", "amount", nullptr},
    {"cardholdername", "cardholdername", "h_cardholdername"},
    {"clerkid", "clerkid", nullptr},
    {"comments", "comments", nullptr},
    {"custref", "custref", nullptr},
    {"expdate", "expdate", "h_expdate"},
    {"examount", "examount", nullptr},
    {"cashback", "cashbackamount", nullptr},
    {"ordernum", "ordernum", nullptr},
    {"ptrannum", "ptrannum", nullptr},
    {"stationid", "stationid", nullptr},
    {"tax", "tax", nullptr},
    {"timestamp", "h_timestamp", nullptr},
    {"store_type", "store_type", nullptr},
};

// "stored_ts" is set for transactions still in the store and "uploaded_ts" for those with a reply,
// so a row shows by its filled cells which stage it has reached.
constexpr Column kActivityColumns[] = {
    {"h_ttid", "h_ttid", nullptr},
    {"ttid", "ttid", nullptr},
    {"standin_timestamp", "standin_ts", nullptr},
    {"stored_timestamp", "stored_ts", nullptr},
    {"uploaded_timestamp", "uploaded_ts", nullptr},
    {"ordernum", "ordernum", nullptr},
    {"account", "account", "h_last4"},
    {"cardtype", "cardtype", "h_cardtype"},
    {"amount", "amount", nullptr},
    {"authamount", "authamount", nullptr},
    {"code", "code", nullptr},
};

constexpr Column kResponseColumns[] = {
    {"h_ttid", "h_ttid", nullptr},       {"ttid", "ttid", nullptr},
    {"timestamp", "timestamp", nullptr}, {"code", "code", nullptr},
    {"verbiage", "verbiage", nullptr},
};

// Rows gathered per stored transaction, in the order each first appears.
class Groups {
 public:
  // The pairs of transaction `id`, made empty on its first appearance.
  Pairs& of(const std::string& id, bool* fresh = nullptr) {
    // The current size is the position the new group will get, so it is recorded just before the
    // append. With two groups present a new id maps to 2, and a known id keeps its old position.
    auto [it, added] = index_.try_emplace(id, groups_.size());
    if (added) groups_.emplace_back();
    if (fresh) *fresh = added;
    // The reference holds only until the next new id, because growing the vector can move the
    // groups. Callers finish with one row before they ask for the next.
    return groups_[it->second];
  }
  std::vector<Pairs>& all() { return groups_; }

 private:
  // Identifier to position in groups_; the map sorts by text, so the order of appearance lives in
  // the vector alone.
  std::map<std::string, size_t> index_;
  std::vector<Pairs> groups_;
};

const std::string& cell(const Pairs& p, const Column& c) {
  // Static, so that the returned reference stays valid when no pair is found.
  static const std::string kEmpty;
  auto it = p.find(c.key);
  if (it != p.end() && !it->second.empty()) return it->second;
  // Reached when the first key is missing or empty: a "type" cell without "admin" shows "action".
  // The second value is returned even if it is empty too.
  if (c.alt && (it = p.find(c.alt)) != p.end()) return it->second;
  return kEmpty;
}

// The CSV report of `groups` under `columns`; empty cells stay empty.
std::string report(std::span<const Column> columns, const std::vector<Pairs>& groups) {
  K_csv_t* csv = K_csv_create(',', '"');
  for (const Column& c : columns) K_csv_add_column(csv, c.name);
  for (const Pairs& g : groups) {
    const long row = K_csv_add_row(csv);
    // A row that cannot be added ends the loop, and the report is written with the rows it has.
    if (row < 0) break;
    for (size_t i = 0; i < columns.size(); ++i)
      K_csv_set_cell(csv, i, static_cast<size_t>(row), cell(g, columns[i]).c_str());
  }
  // The text is allocated by the writer and freed here after the copy; NULL gives an empty report.
  char* text = K_csv_write(csv, "\n", nullptr);
  std::string out = text ? text : "";
  free(text);
  K_csv_destroy(csv);
  return out;
}

void put_result(h_txn_t* txn, const char* key, const std::string& value) {
  K_hash_dict_insert(h::flows::ensure(txn->db_result), key, value.c_str());
}

const char* store_type_name(const std::string& type) {
  // Text that is no number reads as 0 and, like an unknown type, gives an empty name.
  switch (atoi(type.c_str())) {
    case 1:
      return "standin auth";
    case 2:
      return "tab";
    case 3:
      return "passthrough";
    case 4:
      return "queued auth";
    default:
      return "";
  }
}

// The last four characters of an account text.
std::string last4(const std::string& account) {
  // "123456789" becomes "6789"; a text of four characters or fewer is returned whole.
  return account.size() > 4 ? account.substr(account.size() - 4) : account;
}

// The request's "h_ttid" as a number into *id; false with the result set when it does not parse.
bool parse_h_ttid(h_txn_t* txn, int64_t* id) {
  int code = 0;
  char why[256] = "";
  *id = h_txn_get_uttid(txn, &code, why, sizeof why);
  // Code 1 means the identifier was read; any other code, with its text, becomes the transaction's
  // result.
  if (code == 1) return true;
  h_txn_set_result(txn, code, "%s", why);
  return false;
}

// The server's numeric "ttid" of the request turned into the "h_ttid" of its uploaded reply.
// *found is false when the reply is not stored for the user.
int ttid_to_h_ttid(K_sql_trans_t* trans, h_txn_t* txn, bool* found, char* err, size_t errlen) {
  *found = true;
  const char* ttid = h::dict_value(txn->request, h::key::kPsTtid);
  const long long server = ttid ? strtoll(ttid, nullptr, 10) : 0;
  // No server identifier, or one that does not start with a number, is no error: *found stays true
  // and the caller goes on with whatever "h_ttid" the request holds.
  if (server == 0) return 0;
  std::vector<Row> rows;
  // The user is part of the condition, so another user's reply counts as not found.
  int rc = query(trans,
                 "SELECT \"h_ttid\" FROM \"stored_response_meta\" WHERE \"ttid\" = ? AND "
                 "\"userid\" = ?",
                 {K_sql_int64(server), K_sql_int64(user_of(txn))}, &rows, err, errlen);
  if (!K_sql_result_is_success(rc)) return rc;
  *found = !rows.empty();
  // Written into the request because the later identifier check takes the transaction, not a
  // number. A server ttid of 5012 whose reply belongs to 42 leaves "H42" there.
  if (*found)
    K_hash_dict_insert(h::flows::ensure(txn->request), h::key::kTtidH,
                       h_id(strtoll(rows[0][0].c_str(), nullptr, 10)).c_str());
  return 0;
}

}  // namespace

// ---- SQL jobs ----

int store_trans_list(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Lists tabs for the tab action and the other types otherwise. The steps depend on each other:
  // read the identifier, build and run the query, group its rows, apply the remaining checks, then
  // add the meta columns and write the report.
  const bool tab = txn->action == H_ACTION_TAB;
  int64_t id = 0;
  if (*h::flows::request_value(txn, h::key::kTtidH) && !parse_h_ttid(txn, &id))
    return K_SQL_FAILURE;
  h::stored::ListQuery q;
  std::string why;
  if (!h::stored::build_list_query(txn->request.get(), tab, user_of(txn), id, k::wall_clock().now(),
                                   &q, &why))
    return refuse(txn, H_ERRCODE_INVALID_PARAM, why);
  std::vector<K_sql_value_t> args;
  // Bound in the order build_list_query added them. The texts belong to q, which outlives the
  // query.
  for (const h::stored::QueryArg& a : q.args)
    args.push_back(a.is_text ? K_sql_text(a.text.c_str()) : K_sql_int64(a.number));
  std::vector<Row> rows;
  int rc = h::flows::query_rows(trans, q.sql.c_str(), args, &rows, errbuf, errlen);
  if (!K_sql_result_is_success(rc))
    return fail(errbuf, errlen, "Failed to list stored transactions", rc);
  Groups groups;
  std::vector<const Row*> firsts;  // the first row of each group: its meta columns
  for (const Row& r : rows) {
    bool fresh = false;
    Pairs& g = groups.of(h_id(strtoll(r[0].c_str(), nullptr, 10)), &fresh);
    // Appended exactly when a group is, so firsts[i] and groups.all()[i] describe the same
    // transaction. The pointers stay good because rows is not changed after the query.
    if (fresh) firsts.push_back(&r);
    // A transaction without pairs comes as one row with an empty key; its group stays empty but is
    // still listed.
    if (!r[3].empty()) g[r[3]] = r[4];
  }
  std::vector<Pairs> shown;
  for (size_t i = 0; i < groups.all().size(); ++i) {
    Pairs& g = groups.all()[i];
    // Tested before the meta values are added below, so a check sees stored pairs only.
    if (!h::stored::passes_checks(q.checks, g)) continue;
    const Row& m = *firsts[i];
    // Assigned after the stored pairs, so the meta row wins over a stored pair of the same name.
    g["ttid"] = h_id(strtoll(m[0].c_str(), nullptr, 10));
    g["h_timestamp"] = m[1];
    if (tab) g["h_action"] = "tab";
    g["store_type"] = store_type_name(m[2]);
    // The group is moved out and not read again; only its place in the vector remains.
    shown.push_back(std::move(g));
  }
  put_result(txn, kCsv, report(kListColumns, shown));
  return 0;
}

int store_trans_totals(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const bool tab = txn->action == H_ACTION_TAB;
  const K_sql_value_t user = K_sql_int64(user_of(txn));
  // Gives each failed query of this job the same text unless the buffer already holds one.
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to calculate transaction totals", rc);
  };
  std::vector<Row> rows;
  // COUNT always yields a row, and COALESCE turns the sum and the minimum of an empty set into 0
  // instead of NULL. The amounts are in cents. Type 4 is listed by store_trans_list but not
  // counted here.
  int rc =
      query(trans,
            tab ? "SELECT COUNT(*), COALESCE(SUM(\"amount\"), 0), COALESCE(MIN(\"stored_ts\"), 0) "
                  "FROM \"stored_trans_meta\" WHERE \"userid\" = ? AND \"type\" = 2"
                : "SELECT COUNT(*), COALESCE(SUM(\"amount\"), 0), COALESCE(MIN(\"stored_ts\"), 0) "
                  "FROM \"stored_trans_meta\" WHERE \"userid\" = ? AND \"type\" IN (1, 3)",
            {user}, &rows, errbuf, errlen);
  if (!K_sql_result_is_success(rc) || rows.empty()) return sql_fail(rc);
  put_result(txn, "num_trans", std::to_string(strtoll(rows[0][0].c_str(), nullptr, 10)));
  put_result(txn, "total_amount", money_text(strtoll(rows[0][1].c_str(), nullptr, 10)));
  const time_t oldest = static_cast<time_t>(strtoll(rows[0][2].c_str(), nullptr, 10));
  // 0 means nothing is stored, and "oldest_trans" is then left out of the reply.
  if (oldest > 0) {
    struct tm tm {};
    char when[64] = "";
    if (localtime_r(&oldest, &tm)) strftime(when, sizeof when, "%m/%d/%Y %H:%M:%S %z", &tm);
    put_result(txn, "oldest_trans", when);
  }
  // The uploaded totals that follow are not given for tabs.
  if (tab) return 0;
  rows.clear();
  // Of each uploaded transaction the reply's pair wins over the request's.
  rc = query(trans,
             "SELECT m.\"h_ttid\", r.\"key\", r.\"val\" FROM \"stored_response_meta\" m JOIN "
             "\"stored_response\" r ON r.\"h_ttid\" = m.\"h_ttid\" AND r.\"userid\" = m.\"userid\" "
             "WHERE m.\"userid\" = ? AND r.\"key\" IN ('amount', 'code') ORDER BY m.\"h_ttid\", "
             "r.\"type\"",
             {user}, &rows, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return sql_fail(rc);
  Groups groups;
  // Rows arrive sorted by type, request (1) before reply (2), and a later row overwrites an
  // earlier one. A request amount of 10.00 followed by a reply amount of 8.00 counts as 8.00.
  for (const Row& r : rows) groups.of(r[0])[r[1]] = r[2];
  int64_t num_auth = 0, num_deny = 0, amount_auth = 0, amount_deny = 0;
  for (const Pairs& g : groups.all()) {
    auto code = g.find("code");
    auto amount = g.find("amount");
    int64_t cents = 0;
    // An amount that is missing or does not read adds 0, but the transaction is still counted.
    if (amount != g.end() && !K_money_to_cents(amount->second.c_str(), &cents)) cents = 0;
    // Only the code "auth", in any case, counts as authorised; a missing code falls to the denied
    // side.
    if (code != g.end() && !strcasecmp(code->second.c_str(), "auth")) {
      ++num_auth;
      amount_auth += cents;
    } else {
      ++num_deny;
      amount_deny += cents;
    }
  }
  put_result(txn, "uploaded_num_auth", std::to_string(num_auth));
  put_result(txn, "uploaded_amount_auth", money_text(amount_auth));
  put_result(txn, "uploaded_num_deny", std::to_string(num_deny));
  put_result(txn, "uploaded_amount_deny", money_text(amount_deny));
  return 0;
}

// Joins two sources into one report: standin approvals still in the store (type 1) and the replies
// of uploaded transactions. Both are grouped by stored identifier, so an identifier found in both
// gives a single row, placed where the first query had it.
int store_activity(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const K_sql_value_t user = K_sql_int64(user_of(txn));
  std::vector<Row> stored, uploaded;
  int rc = query(trans,
                 "SELECT m.\"h_ttid\", m.\"stored_ts\", t.\"key\", t.\"val\" FROM "
                 "\"stored_trans_meta\" m LEFT JOIN \"stored_trans\" t ON t.\"h_ttid\" = "
                 "m.\"h_ttid\" AND t.\"userid\" = m.\"userid\" WHERE m.\"userid\" = ? AND "
                 "m.\"type\" = 1 ORDER BY m.\"stored_ts\", m.\"h_ttid\"",
                 {user}, &stored, errbuf, errlen);
  if (K_sql_result_is_success(rc))
    rc = query(trans,
               "SELECT m.\"h_ttid\", m.\"ttid\", m.\"stored_ts\", r.\"key\", r.\"val\" FROM "
               "\"stored_response_meta\" m LEFT JOIN \"stored_response\" r ON r.\"h_ttid\" = "
               "m.\"h_ttid\" AND r.\"userid\" = m.\"userid\" WHERE m.\"userid\" = ? ORDER BY "
               "m.\"stored_ts\", m.\"h_ttid\", r.\"type\"",
               {user}, &uploaded, errbuf, errlen);
  if (!K_sql_result_is_success(rc))
    return fail(errbuf, errlen, "Failed to get standin activity", rc);
  Groups groups;
  auto add_pair = [](Pairs& g, const std::string& key, const std::string& val) {
    // The LEFT JOIN gives an empty key for a transaction without pairs; its row still gets the
    // meta values.
    if (key.empty()) return;
    // An account value is cut to its last four characters before it is kept, so the report does
    // not carry the whole number.
    g[key] = strcasecmp(key.c_str(), "account") ? val : last4(val);
  };
  for (const Row& r : stored) {
    const std::string id = h_id(strtoll(r[0].c_str(), nullptr, 10));
    Pairs& g = groups.of(id);
    add_pair(g, r[2], r[3]);
    // Set after the pair, so that a stored pair named "h_ttid" or "stored_ts" cannot replace the
    // meta value.
    g["h_ttid"] = id;
    g["stored_ts"] = r[1];
  }
  for (const Row& r : uploaded) {
    const std::string id = h_id(strtoll(r[0].c_str(), nullptr, 10));
    Pairs& g = groups.of(id);
    add_pair(g, r[3], r[4]);
    // As above, the meta values are written last. The time in this row is the reply's and goes to
    // the uploaded column, leaving "stored_ts" as the first loop set it.
    g["h_ttid"] = id;
    g["ttid"] = r[1];
    g["uploaded_ts"] = r[2];
  }
  put_result(txn, kCsv, report(kActivityColumns, groups.all()));
  return 0;
}

// Each step runs only if the one before returned 0: find the user's transaction, make sure no
// upload holds it, then change it. Updating before the lock test could alter a transaction while
// it is being sent.
int store_trans_update(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  int64_t id = 0;
  int rc = stored_trans_verify_h_ttid(trans, txn, &id, false, errbuf, errlen);
  if (!rc) rc = stored_trans_verify_unlocked(trans, txn, id, errbuf, errlen);
  if (!rc) rc = stored_trans_update_data(trans, txn, id, errbuf, errlen);
  return rc;
}

int store_trans_void(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // The number comes from db_params, where state_void_check or state_own_id has put it; this job
  // must not run without one of them.
  const int64_t id = strtoll(h::flows::param(txn, "id"), nullptr, 10);
  // All three statements below take the identifier first and the user second, so they share this
  // array.
  const K_sql_value_t args[] = {K_sql_int64(id), K_sql_int64(user_of(txn))};
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to void stored transaction", rc);
  };
  std::vector<Row> rows;
  // A tab void removes only tabs.
  int rc = h::flows::query_rows(
      trans,
      txn->action == H_ACTION_TAB
          ? "SELECT \"last_send_ts\" FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND "
            "\"userid\" = ? AND \"type\" = 2"
          : "SELECT \"last_send_ts\" FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND "
            "\"userid\" = ?",
      args, &rows, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return sql_fail(rc);
  if (rows.empty()) return refuse(txn, H_ERRCODE_INVALID_PARAM, "ttid not found for user");
  // Also for the reversal of a standin approval: an upload under way may deliver it.
  const int64_t sent = strtoll(rows[0][0].c_str(), nullptr, 10);
  // 0 means no upload has been tried. Otherwise the transaction is locked for 600 seconds from the
  // last send: sent at 1000, it is refused at 1599 (599 < 600) and can be voided at 1600.
  if (sent != 0 && k::wall_clock().now() - sent < kUploadLockSecs)
    return refuse(txn, H_ERRCODE_INVALID_PARAM, "ttid currently locked");
  // The meta row and the pairs are deleted in the same SQL transaction; the second delete runs
  // only if the first succeeded.
  rc =
      K_sql_exec(trans, "DELETE FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
                 args, 2, nullptr, errbuf, errlen);
  if (K_sql_result_is_success(rc))
    rc = K_sql_exec(trans, "DELETE FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"userid\" = ?",
                    args, 2, nullptr, errbuf, errlen);
  return K_sql_result_is_success(rc) ? 0 : sql_fail(rc);
}

// Rebuilds an uploaded transaction's exchange: the stored request pairs go back into the request
// and the reply pairs into db_result, from which post_getresp answers.
int get_tran_resp(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to pull transaction response", rc);
  };
  bool found = true;
  // Must come before the identifier check, which needs the "h_ttid" that this may put into the
  // request.
  int rc = ttid_to_h_ttid(trans, txn, &found, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return sql_fail(rc);
  if (!found) return refuse(txn, H_ERRCODE_INVALID_PARAM, "ttid not found for user");
  int64_t id = 0;
  if ((rc = stored_trans_verify_h_ttid(trans, txn, &id, true, errbuf, errlen))) return rc;
  std::vector<Row> rows;
  rc = query(trans,
             "SELECT \"key\", \"val\", \"type\" FROM \"stored_response\" WHERE \"h_ttid\" = ? "
             "AND \"userid\" = ?",
             {K_sql_int64(id), K_sql_int64(user_of(txn))}, &rows, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return sql_fail(rc);
  bool reply = false;
  K_hash_dict_t* request = h::flows::ensure(txn->request);
  for (const Row& r : rows) {
    // Type 1 rows are the request's pairs, type 2 the reply's; a row of another type is ignored.
    if (r[2] == "1") {
      K_hash_dict_insert(request, r[0].c_str(), r[1].c_str());
    } else if (r[2] == "2") {
      put_result(txn, r[0].c_str(), r[1]);
      reply = true;
    }
  }
  // Request pairs alone are no answer, so a transaction without a single reply pair is reported as
  // not found.
  if (!reply) return refuse(txn, H_ERRCODE_INVALID_PARAM, "ttid not found for user");
  // Set after the loop, so that the action stored with the original request does not stand.
  K_hash_dict_insert(request, h::key::kAction, "txnrequest");
  return 0;
}

int store_resp_list(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to list stored transactions", rc);
  };
  bool found = true;
  int rc = ttid_to_h_ttid(trans, txn, &found, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return sql_fail(rc);
  if (!found) return refuse(txn, H_ERRCODE_INVALID_PARAM, "ttid not found for user");
  int64_t id = 0;
  // The identifier is optional: without one, id stays 0 and the replies of all the user's uploaded
  // transactions are listed.
  if (*h::flows::request_value(txn, h::key::kTtidH) &&
      (rc = stored_trans_verify_h_ttid(trans, txn, &id, true, errbuf, errlen)))
    return rc;
  std::vector<K_sql_value_t> args = {K_sql_int64(user_of(txn))};
  std::string sql =
      "SELECT m.\"h_ttid\", m.\"ttid\", r.\"key\", r.\"val\" FROM \"stored_response_meta\" m "
      "JOIN \"stored_response\" r ON r.\"h_ttid\" = m.\"h_ttid\" AND r.\"userid\" = m.\"userid\" "
      "WHERE m.\"userid\" = ?";
  // The condition and its value are added together, which keeps the bound values in step with the
  // question marks.
  if (id != 0) {
    sql += " AND m.\"h_ttid\" = ?";
    args.push_back(K_sql_int64(id));
  }
  sql += " ORDER BY m.\"stored_ts\", m.\"h_ttid\", r.\"type\"";
  std::vector<Row> rows;
  rc = h::flows::query_rows(trans, sql.c_str(), args, &rows, errbuf, errlen);
  if (!K_sql_result_is_success(rc)) return sql_fail(rc);
  Groups groups;
  for (const Row& r : rows) {
    const std::string hid = h_id(strtoll(r[0].c_str(), nullptr, 10));
    bool fresh = false;
    Pairs& g = groups.of(hid, &fresh);
    // The meta value comes first, so a stored pair named "ttid" replaces it. "h_ttid" below is set
    // after each pair instead, so there the meta value stands.
    if (fresh) g["ttid"] = r[1];
    // Sorted by type, so where request and reply share a key the reply's value is the one shown.
    g[r[2]] = r[3];
    g["h_ttid"] = hid;
  }
  put_result(txn, kCsv, report(kResponseColumns, groups.all()));
  return 0;
}

// ---- Machines ----

namespace {

using h::ops::insert_sub;

constexpr K_state_machine_status_t kNext = K_STATE_MACHINE_NEXT;
constexpr K_state_machine_status_t kDone = K_STATE_MACHINE_DONE;
constexpr K_state_machine_status_t kError = K_STATE_MACHINE_ERROR;

void insert_password(K_state_machine_t* m, uint64_t id) {
  insert_sub(m, id, 0, "Checking password", h_create_state_machine_chkpwd_reverse(), nullptr,
             nullptr);
}

// Without `post` the mapping's outcome is left to the machine's default handling; update and void
// pass one to choose between the store and the server.
void insert_mapping(K_state_machine_t* m, uint64_t id, K_state_machine_post_cb post = nullptr) {
  insert_sub(m, id, 0, "Requesting TTID information", h_create_state_machine_map_ttid(), nullptr,
             post);
}

// Before the password check the user is not known, so a mapping that ran then could not find
// the user's transactions: what it left is no result.
void forget_user_less_mapping(h_txn_t* txn) {
  // Puts the result back to its initial value, so that an error of the early mapping does not
  // become the reply. The states that call this judge the identifiers again themselves.
  if (txn->result != H_ERRCODE_FAILURE_INITIAL)
    h_txn_set_result(txn, H_ERRCODE_FAILURE_INITIAL, nullptr);
}

// A report's database step ends the machine with the report.
K_state_machine_status_t post_report(void* arg, K_state_machine_status_t sub, uint64_t*) {
  // A failed job is passed on, and the result it left is not overwritten.
  if (sub != kDone) return sub;
  h_txn_t* txn = T(arg);
  txn->outcome = H_OUTCOME_APPROVED;
  const char* csv = h::dict_value(txn->db_result, kCsv);
  // A missing report is answered as an empty one.
  h_txn_set_result_cvs(txn, H_ERRCODE_SUCCESS, csv ? csv : "");
  return kDone;
}

// The mapping turned an update or void of an uploaded transaction into one at the server:
// on to `online`; one the server must MAC cannot run here.
K_state_machine_status_t after_mapping(h_txn_t* txn, uint64_t online, uint64_t* next_id) {
  // Reads the action that the mapping may have changed. Without a change next_id is left alone and
  // the machine goes on to the next state, the check for a change in the store.
  if (txn->action == H_ACTION_PASSTHROUGHMAC) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE,
                     "Cannot run transaction: requires MACing. Use passthroughmac action");
    return kError;
  }
  if (txn->action == H_ACTION_PASSTHROUGH) *next_id = online;
  return kNext;
}

// Only tests that the identifier reads; the number is dropped, since the update job works it out
// again within its SQL transaction.
K_state_machine_status_t state_need_h_ttid(void* arg, uint64_t*) {
  int64_t id = 0;
  return parse_h_ttid(T(arg), &id) ? kNext : kError;
}

// ---- List ----

K_state_machine_status_t state_list_check(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  forget_user_less_mapping(txn);
  // A list takes only stored identifiers: a server ttid left by the mapping is refused.
  if (*h::flows::request_value(txn, h::key::kPsTtid)) {
    int64_t id = 0;
    // The identifier is judged by parse_h_ttid, which sets the result that ends the list here.
    if (!parse_h_ttid(txn, &id)) return kError;
  }
  return kNext;
}

// ---- Totals ----

K_state_machine_status_t state_totals_check(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  forget_user_less_mapping(txn);
  int64_t id = 0;
  // Totals need no identifier, but one that is given has to read.
  if (*h::flows::request_value(txn, h::key::kTtidH) && !parse_h_ttid(txn, &id)) return kError;
  return kNext;
}

// The step's pairs answer the request.
K_state_machine_status_t post_pairs(void* arg, K_state_machine_status_t sub, uint64_t*) {
  // Shared by the totals and the deletion of a reply: the pairs their jobs left in db_result are
  // merged into the response.
  if (sub != kDone) return sub;
  h_txn_t* txn = T(arg);
  K_hash_dict_merge(h::flows::ensure(txn->response), txn->db_result.get());
  txn->outcome = H_OUTCOME_APPROVED;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Success");
  return kDone;
}

// ---- Update ----

constexpr uint64_t kUpdOnline = 5;

// A failed mapping ends the update; otherwise after_mapping decides between states 3 and 4 in the
// store and the online step.
K_state_machine_status_t post_update_mapping(void* arg, K_state_machine_status_t sub,
                                             uint64_t* next_id) {
  if (sub != kDone) return sub;
  return after_mapping(T(arg), kUpdOnline, next_id);
}

K_state_machine_status_t post_update(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != kDone) return sub;
  h_txn_t* txn = T(arg);
  // The job reports through the pair "updated". Anything but "true" is still a success, with a
  // text saying that nothing changed.
  const char* updated = h::dict_value(txn->db_result, "updated");
  txn->outcome = H_OUTCOME_APPROVED;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "%s",
                   updated && !strcmp(updated, "true") ? "Success: Transaction updated"
                                                       : "Success: No data updated");
  return kDone;
}

// ---- Void ----

constexpr uint64_t kVoidOnline = 6;
// Follows the online step, so that the NEXT from post_void_online leads here.
constexpr uint64_t kVoidDeleteResp = 7;

K_state_machine_status_t post_void_mapping(void* arg, K_state_machine_status_t sub,
                                           uint64_t* next_id) {
  if (sub != kDone) return sub;
  return after_mapping(T(arg), kVoidOnline, next_id);
}

// The void's number into db_params "id".
K_state_machine_status_t state_void_check(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  int64_t id = 0;
  if (!parse_h_ttid(txn, &id)) return kError;
  // Stored as plain digits: "H42" becomes "42", which store_trans_void reads with strtoll.
  K_hash_dict_insert(h::flows::params(txn), "id", std::to_string(id).c_str());
  return kNext;
}

// Ends the machine once the stored transaction is gone, so the online void that follows in the
// state order is not run for it.
K_state_machine_status_t post_void(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != kDone) return sub;
  h_txn_t* txn = T(arg);
  txn->outcome = H_OUTCOME_APPROVED;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Success: Transaction voided");
  return kDone;
}

// The reply copy goes only once the server has reversed the transaction: a reversal that did
// not go through leaves the stored reply, and the server's answer stands.
K_state_machine_status_t post_void_online(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != kDone) return sub;
  // NEXT goes on to delete the stored reply, DONE ends the machine and skips that.
  return T(arg)->kel_class == H_KEL_CLASS_OK ? kNext : kDone;
}

// ---- The reversal's void ----

K_state_machine_status_t state_own_id(void* arg, uint64_t*) {
  // Takes the identifier from the transaction's own ttid, not from the request, and passes it on
  // as state_void_check does.
  h_txn_t* txn = T(arg);
  const std::string& ttid = txn->ttid;
  char* end = nullptr;
  // Needs the letter and at least one more character: "H42" gives 42, while "42" or "H" gives 0
  // and leaves `end` NULL.
  const long long id = ttid.size() > 1 && (ttid[0] == 'H' || ttid[0] == 'h')
                           ? strtoll(ttid.c_str() + 1, &end, 10)
                           : 0;
  // The order matters: `end` is set only when strtoll ran, and id <= 0 stops the test before a
  // NULL `end` is read. "H42x" fails on the second half.
  if (id <= 0 || *end) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "ttid not found for user");
    return kError;
  }
  K_hash_dict_insert(h::flows::params(txn), "id", std::to_string(id).c_str());
  return kNext;
}

// ---- Responses ----

K_state_machine_status_t state_need_some_ttid(void* arg, uint64_t*) {
  // Either identifier will do, because the jobs that follow can work from the server's or the
  // stored one.
  h_txn_t* txn = T(arg);
  if (*h::flows::request_value(txn, h::key::kTtidH) ||
      *h::flows::request_value(txn, h::key::kPsTtid))
    return kNext;
  h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "Missing ttid/h_ttid");
  return kError;
}

// Clears what the mapping left before testing; in the other order a missing identifier's result
// would be wiped.
K_state_machine_status_t state_getresp_check(void* arg, uint64_t* next_id) {
  forget_user_less_mapping(T(arg));
  return state_need_some_ttid(arg, next_id);
}

// Asks for no identifier, since store_resp_list without one lists every reply of the user.
K_state_machine_status_t state_listresp_check(void* arg, uint64_t*) {
  forget_user_less_mapping(T(arg));
  return kNext;
}

K_state_machine_status_t post_getresp(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != kDone) return sub;
  h_txn_t* txn = T(arg);
  // The server's earlier reply as it came; the reply writer adds the merchant's receipt data.
  h_txn_set_result_dict(txn, H_ERRCODE_SUCCESS, txn->db_result.get());
  return kDone;
}

// ---- Send ----

K_state_machine_status_t state_send(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The upload runs on its own: the reply does not wait for it.
  if (!K_event_task_add(txn->el, sm_store_tran_upload_starter, txn->el)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Failed to start stored transaction upload");
    return kError;
  }
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Stored transaction upload initiated");
  return kDone;
}

K_state_machine_t* machine(const char* descr) {
  return K_state_machine_create(0, descr, H_SM_FLAGS);
}

// Update and void: 1 the password, 2 the mapping (`mapped` sends one of an uploaded transaction
// to `online`), 3 `check`, 4 the change in the store by `job` and `post`, then `online`: the
// passthrough to the server with `online_post`.
K_state_machine_t* changed_here_or_online(const char* descr, K_state_machine_post_cb mapped,
                                          K_state_machine_state_cb check,
                                          K_state_machine_pre_cb job, K_state_machine_post_cb post,
                                          uint64_t online, K_state_machine_post_cb online_post) {
  // The states run in the order of their numbers unless a callback sets next_id, so `online` must
  // be above 4. `post` has to return DONE on success, or the machine would run on into the online
  // step.
  K_state_machine_t* m = machine(descr);
  insert_password(m, 1);
  insert_mapping(m, 2, mapped);
  K_state_machine_insert_state(m, 3, 0, descr, check, nullptr, 0);
  h::flows::insert_db_step(m, 4, descr, job, post);
  insert_sub(m, online, 0, "Updating transaction data online", h_create_state_machine_passthrough(),
             nullptr, online_post);
  return m;
}

// The machines that map the identifiers before the password check: 1 the mapping, 2 `check` of
// what it left, 3 the password, then (after the merchant's record with `merchant`) the
// database step of `job` with `post`.
K_state_machine_t* mapped_first(const char* descr, const char* check_descr,
                                K_state_machine_state_cb check, K_state_machine_pre_cb job,
                                K_state_machine_post_cb post, bool merchant = false) {
  // `check` has to clear the result of the early mapping, as each of the checks passed in here
  // does, before the password step runs.
  K_state_machine_t* m = machine(descr);
  insert_mapping(m, 1);
  K_state_machine_insert_state(m, 2, 0, check_descr, check, nullptr, 0);
  insert_password(m, 3);
  if (merchant)
    insert_sub(m, 4, 0, "Getting merchant information", h_create_state_machine_merchinfo(), nullptr,
               nullptr);
  // The merchant step takes number 4 when it is wanted, which moves the job to 5.
  h::flows::insert_db_step(m, merchant ? 5 : 4, descr, job, post);
  return m;
}

}  // namespace

K_state_machine_t* h_create_state_machine_store_tran_list() {
  return mapped_first("Listing stored transaction data", "Listing stored transaction data",
                      state_list_check, h::flows::trans_job<store_trans_list>, post_report);
}

K_state_machine_t* h_create_state_machine_store_tran_totals() {
  return mapped_first("Getting stored transaction totals", "Gettings stored transaction totals",
                      state_totals_check, h::flows::trans_job<store_trans_totals>, post_pairs);
}

K_state_machine_t* h_create_state_machine_store_tran_activity() {
  // Takes no identifier, so there is neither a mapping nor a check, only the password and the job.
  K_state_machine_t* m = machine("Getting standin authorization activity");
  insert_password(m, 1);
  h::flows::insert_db_step(m, 2, "Getting standin authorization activity",
                           h::flows::trans_job<store_activity>, post_report);
  return m;
}

K_state_machine_t* h_create_state_machine_store_tran_update() {
  // No online callback is given: the passthrough's own outcome stands, as there is no stored copy
  // to remove afterwards.
  return changed_here_or_online("Updating stored transaction data", post_update_mapping,
                                state_need_h_ttid, h::flows::trans_job<store_trans_update>,
                                post_update, kUpdOnline, nullptr);
}

K_state_machine_t* h_create_state_machine_store_tran_void() {
  K_state_machine_t* m = changed_here_or_online(
      "Voiding stored transaction data", post_void_mapping, state_void_check,
      h::flows::trans_job<store_trans_void>, post_void, kVoidOnline, post_void_online);
  // Added behind the online void and reached only through it: a void in the store ends at
  // post_void.
  h::flows::insert_db_step(m, kVoidDeleteResp, "Deleting stored transaction response",
                           h::flows::trans_job<del_tran_resp>, nullptr);
  return m;
}

K_state_machine_t* h_create_state_machine_stored_void() {
  // Has no password or mapping step. The identifier is the transaction's own, and with no post
  // callback the job's status and result are left as they are.
  K_state_machine_t* m = machine("Voiding stored transaction");
  K_state_machine_insert_state(m, 1, 0, "Voiding stored transaction data", state_own_id, nullptr,
                               0);
  h::flows::insert_db_step(m, 2, "Voiding stored transaction data",
                           h::flows::trans_job<store_trans_void>, nullptr);
  return m;
}

K_state_machine_t* h_create_state_machine_store_tran_response_get() {
  // The merchant's record, for the receipt data of the reply.
  return mapped_first("Getting stored transaction response", "Gettings stored transaction response",
                      state_getresp_check, h::flows::trans_job<get_tran_resp>, post_getresp, true);
}

K_state_machine_t* h_create_state_machine_store_tran_response_list() {
  return mapped_first("Listing stored response data", "Listing stored response data",
                      state_listresp_check, h::flows::trans_job<store_resp_list>, post_report);
}

K_state_machine_t* h_create_state_machine_store_tran_response_del() {
  // Here the password comes before the mapping, so the user is known when it runs and its result
  // need not be forgotten.
  K_state_machine_t* m = machine("Deleting stored transaction response");
  insert_password(m, 1);
  insert_mapping(m, 2);
  K_state_machine_insert_state(m, 3, 0, "Deleting stored transaction response",
                               state_need_some_ttid, nullptr, 0);
  h::flows::insert_db_step(m, 4, "Deleting stored transaction response",
                           h::flows::trans_job<del_tran_resp>, post_pairs);
  return m;
}

K_state_machine_t* h_create_state_machine_store_tran_send_maybe() {
  K_state_machine_t* m = machine("Sending transactions");
  // Uses the online password check, unlike the other requests here, which use the reverse one.
  insert_sub(m, 1, 0, "Checking password", h_create_state_machine_chkpwd_online(), nullptr,
             nullptr);
  K_state_machine_insert_state(m, 2, 0, "Sending transactions", state_send, nullptr, 0);
  return m;
}

// Tabs are chosen by tab_action, standin requests by stored_action. NULL means that the request is
// not one of these, for example another tab action, so the caller must test for it. A new machine
// is built on each call.
K_state_machine_t* h_stored_request_machine(h_txn_t* txn) {
  if (txn->action == H_ACTION_TAB) {
    switch (txn->tab_action) {
      case H_TAB_UPDATE:
        return h_create_state_machine_store_tran_update();
      case H_TAB_VOID:
        return h_create_state_machine_store_tran_void();
      case H_TAB_LIST:
        return h_create_state_machine_store_tran_list();
      case H_TAB_TOTALS:
        return h_create_state_machine_store_tran_totals();
      default:
        return nullptr;
    }
  }
  // Tested before stored_action is read, as that choice applies to the standin action alone.
  if (txn->action != H_ACTION_STANDIN) return nullptr;
  switch (txn->stored_action) {
    case H_STORED_UPDATE:
      return h_create_state_machine_store_tran_update();
    case H_STORED_SEND:
      return h_create_state_machine_store_tran_send_maybe();
    case H_STORED_VOID:
      return h_create_state_machine_store_tran_void();
    case H_STORED_LIST:
      return h_create_state_machine_store_tran_list();
    case H_STORED_TOTALS:
      return h_create_state_machine_store_tran_totals();
    case H_STORED_GETRESP:
      return h_create_state_machine_store_tran_response_get();
    case H_STORED_LISTRESP:
      return h_create_state_machine_store_tran_response_list();
    case H_STORED_DELRESP:
      return h_create_state_machine_store_tran_response_del();
    case H_STORED_ACTIVITY:
      return h_create_state_machine_store_tran_activity();
    default:
      return nullptr;
  }
}
