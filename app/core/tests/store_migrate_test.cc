// Migration of older databases to schema 1.8, built from the forms each version had: data and
// types carried over, the steps' log lines, and steps that fail half-way.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/tests/store_testing.h"

namespace h::testing {
namespace {


// One row of every table, in whichever columns the version has.
const std::map<std::string, std::map<std::string, std::string>> kRows = {
    {"kelvara", {{"id", "1"}, {"host", "kel.example"}}},
    {"mcommand", {{"kelvaraid", "1"}, {"command", "bins"}, {"data", "x"}, {"next_pull_ts", "9"}}},
    {"user",
     {{"id", "11"},
      {"auth_type", "3"},
      {"username", "alice"},
      {"profile_id", "prof"},
      {"kelvaraid", "1"},
      {"password_hash", "hash"},
      {"next_pull_ts", "5"},
      {"last_seen_ts", "6"}}},
    {"command", {{"userid", "11"}, {"command", "cardparams"}, {"data", "csv"}}},
    {"terminal",
     {{"sid", "SID1"},
      {"loadid", "L1"},
      {"loas", "loas"},
      {"userid", "11"},
      {"next_loadid_ts", "1"},
      {"next_e2e_ts", "2"},
      {"next_dt_ts", "3"},
      {"last_open_ts", "4"}}},
    {"tcommand", {{"sid", "SID1"}, {"command", "c"}, {"data", "d"}}},
    {"loadid_info",
     {{"userid", "11"}, {"loas_hash", "lh"}, {"loadid", "L1"}, {"load_config", "cfg"}}},
    {"ld", {{"loadid", "L1"}, {"command", "c"}, {"data", "d"}}},
    {"ld_meta", {{"loadid", "L1"}, {"last_use_ts", "7"}}},
    {"stored_keys",
     {{"userid", "11"},
      {"pubkey", "pem"},
      {"pubkeyid", "kid"},
      {"pubkey_type", "rsa-aes"},
      {"next_pull_ts", "8"}}},
    {"stored_trans", {{"h_ttid", "5"}, {"userid", "11"}, {"key", "amount"}, {"val", "1.00"}}},
    {"stored_trans_meta",
     {{"h_ttid", "5"},
      {"userid", "11"},
      {"stored_ts", "100"},
      {"last_send_ts", "0"},
      {"amount", "100"},
      {"type", "1"},
      {"proc_retry_cnt", "2"}}},
    {"stored_response_meta",
     {{"h_ttid", "6"}, {"ttid", "99"}, {"userid", "11"}, {"stored_ts", "100"}}},
};

// Inserts one row using only the columns that table has in schema 1.`minor`. Values for columns
// the version doesn't know are dropped silently, so one description of a row serves for each
// version: proc_retry_cnt, for example, is left out below 1.8.
void insert(RawDb& db, const std::string& table, int minor,
            const std::map<std::string, std::string>& values) {
  std::string cols, marks;
  std::vector<K_sql_value_t> args;
  for (const std::string& c : h::store::columns_of(table.c_str(), minor)) {
    auto it = values.find(c);
    if (it == values.end()) continue;
    // Column names are quoted, and the marks grow in step with them, so the nth mark belongs to
    // the nth name and the nth argument. Each value is passed as text, numbers included.
    cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
    marks += marks.empty() ? "?" : ", ?";
    args.push_back(K_sql_text(it->second.c_str()));
  }
  db.exec("INSERT INTO \"" + table + "\" (" + cols + ") VALUES (" + marks + ")", args);
}

// A database of schema 1.`minor` holding one row of each table and two stored response pairs.
void build(const DbTarget& path, int minor) {
  RawDb db(path);
  db.create_schema(minor);
  for (const auto& [table, values] : kRows) insert(db, table, minor, values);
  // These pairs stand apart from kRows because that map holds one row for each table. Below 1.2
  // there is no type column, so insert leaves the type out and the migration has to supply one.
  insert(db, "stored_response", minor,
         {{"h_ttid", "6"}, {"userid", "11"}, {"key", "amount"}, {"val", "1.00"}, {"type", "1"}});
  insert(db, "stored_response", minor,
         {{"h_ttid", "6"}, {"userid", "11"}, {"key", "code"}, {"val", "AUTH"}, {"type", "2"}});
}

class MigrateFrom : public StoreTest {
 protected:
  // The clean-up after opening keeps the fixtures' small times.
  support::TestWallClock clock_{1000};

  // Opens `path` and answers the part of the log written meanwhile.
  std::string open_logged(const DbTarget& path, bool* ok, std::string* err) {
    configure(path.ini());
    // The log keeps growing over several starts. Remembering its length lets a second start be
    // judged by its own lines alone.
    const size_t before = log().size();
    *ok = open(err);
    // Runs after a failed open as well, so the store is closed before a test looks at the database
    // or opens it again.
    db_deinit();
    return log().substr(before);
  }
};

// Builds one database for each older version and starts the store on it, so version 1.n goes
// through the remaining 8 - n steps. Expected values branch on `from`: a column the version lacked
// holds what its step fills in, and everything else must arrive unchanged.
TEST_P(MigrateFrom, EveryOlderVersionReachesSchema18WithItsData) {
  for (int from = 0; from < 8; ++from) {
    SCOPED_TRACE("from 1." + std::to_string(from));
    // Each version gets a database of its own, so no round finds tables another has already
    // migrated.
    const DbTarget path = target("m" + std::to_string(from) + ".db");
    build(path, from);
    std::string before_id;
    // Databases from 1.5 on already have an id, and it must survive. Older ones get theirs during
    // the migration, so there it is only checked to be non-empty.
    if (from >= 5) before_id = RawDb(path).value("SELECT val FROM misc WHERE key = 'db_id'");

    bool ok = false;
    std::string err;
    const std::string l = open_logged(path, &ok, &err);
    ASSERT_TRUE(ok) << err;

    for (int step = 0; step < 8; ++step) {
      const std::string line =
          "Updating DB from v1." + std::to_string(step) + " to v1." + std::to_string(step + 1);
      // The "Updating" line belongs to the first four steps only, while the "Setting" line closes
      // each one. Starting from 1.2, the log has "Updating" for 1.2 to 1.3 and 1.3 to 1.4, and
      // "Setting" for 1.3 up to 1.8.
      EXPECT_EQ(has(l, line), step >= from && step < 4) << line;
      const std::string set = "Setting DB schema version: 1." + std::to_string(step + 1);
      EXPECT_EQ(has(l, set), step >= from) << set;
    }

    RawDb db(path);
    EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
    EXPECT_EQ(db.columns("user"),
              (std::vector<std::string>{"id", "auth_type", "username", "profile_id", "kelvaraid",
                                        "password_hash", "next_pull_ts", "last_seen_ts"}));
    EXPECT_EQ(db.columns("stored_trans_meta").back(), "proc_retry_cnt");
    const std::string id = db.value("SELECT val FROM misc WHERE key = 'db_id'");
    EXPECT_FALSE(id.empty());
    if (from >= 5) {
      EXPECT_EQ(id, before_id);
    }

    // Cached commands do not survive the steps that drop their table.
    EXPECT_EQ(db.value("SELECT COUNT(*) FROM mcommand"), from <= 3 ? "0" : "1");
    // auth_type arrives with 1.6 and is filled with 0, and profile_id arrives with 1.7 and stays
    // null. A row from 1.6 therefore keeps its auth_type 3 but has no profile.
    EXPECT_EQ(db.rows("SELECT id, auth_type, username, profile_id, kelvaraid, password_hash, "
                      "next_pull_ts, last_seen_ts FROM \"user\""),
              (std::vector<std::vector<std::string>>{
                  {"11", from < 6 ? "0" : "3", "alice", from < 7 ? "<null>" : "prof", "1", "hash",
                   "5", "6"}}));
    // The terminal's userid exists from 1.3 on, so rows from earlier versions end up with null
    // there.
    EXPECT_EQ(db.rows("SELECT sid, loadid, loas, userid, next_loadid_ts, next_e2e_ts, "
                      "next_dt_ts, last_open_ts FROM terminal"),
              (std::vector<std::vector<std::string>>{
                  {"SID1", "L1", "loas", from < 3 ? "<null>" : "11", "1", "2", "3", "4"}}));
    // Before types existed every stored pair was a response pair.
    EXPECT_EQ(db.rows("SELECT key, val, type FROM stored_response ORDER BY key"),
              (std::vector<std::vector<std::string>>{{"amount", "1.00", from < 2 ? "2" : "1"},
                                                     {"code", "AUTH", "2"}}));
    // proc_retry_cnt is added by the last step, so each database in this loop gets it as null.
    EXPECT_EQ(db.rows("SELECT h_ttid, userid, stored_ts, last_send_ts, amount, type, "
                      "proc_retry_cnt FROM stored_trans_meta"),
              (std::vector<std::vector<std::string>>{
                  {"5", "11", "100", "0", "100", "1", from < 8 ? "<null>" : "2"}}));
    EXPECT_EQ(db.value("SELECT val FROM stored_trans WHERE h_ttid = 5"), "1.00");
    EXPECT_EQ(db.value("SELECT pubkeyid FROM stored_keys"), "kid");
    EXPECT_EQ(db.value("SELECT ttid FROM stored_response_meta"), "99");
    // The steps rebuild tables by copying through temporary ones. One left behind would get in the
    // way of a later copy, as the failing-step tests show with views of the same names.
    for (const char* t : {"stored_response_temp", "terminal_temp", "user_temp",
                          "stored_trans_meta_temp"})
      EXPECT_FALSE(db.has_table(t)) << t;
  }
}

TEST_P(MigrateFrom, Step14RepairsUntypedResponsesAndKeepsTerminalUsers) {
  const DbTarget path = target("m3.db");
  {
    RawDb db(path);
    db.create_schema(3);
    // Pair b has type 0, which is neither request nor response, and must come out as 2 with its
    // null value kept. Pairs a and c already have valid types and must not be touched.
    db.exec("INSERT INTO stored_response (h_ttid, userid, key, val, type) VALUES "
            "(1, 2, 'a', 'x', 1), (1, 2, 'b', NULL, 0), (1, 2, 'c', 'z', 2)");
    db.exec("INSERT INTO stored_response_meta (h_ttid, ttid, userid, stored_ts) VALUES "
            "(1, 3, 2, 900)");
    // In 1.3 the terminal already has a userid, so rebuilding the table in step 1.4 must copy 42
    // over and not reset it to null.
    db.exec("INSERT INTO terminal (sid, loadid, loas, userid, last_open_ts) VALUES "
            "('S', NULL, 'l', 42, 9)");
  }
  bool ok = false;
  std::string err;
  open_logged(path, &ok, &err);
  ASSERT_TRUE(ok) << err;
  RawDb db(path);
  EXPECT_EQ(db.rows("SELECT key, val, type FROM stored_response ORDER BY key"),
            (std::vector<std::vector<std::string>>{
                {"a", "x", "1"}, {"b", "<null>", "2"}, {"c", "z", "2"}}));
  EXPECT_EQ(db.value("SELECT userid FROM terminal WHERE sid = 'S'"), "42");
}

// A step that fails after some of its statements ran leaves the database as it was before the
// step, every row included.
TEST_P(MigrateFrom, StepFailingHalfWayLeavesThePreviousVersionIntact) {
  const DbTarget path = target("m3.db");
  build(path, 3);
  {
    RawDb db(path);
    // Step 1.4 first drops and recreates mcommand; then its copy into this view fails.
    db.exec("CREATE VIEW stored_response_temp AS SELECT 1 AS h_ttid, 2 AS userid, 'k' AS key, "
            "'v' AS val, 0 AS type");
  }
  // Starts as true, so the false expected below has to come from the open itself.
  bool ok = true;
  std::string err;
  const std::string l = open_logged(path, &ok, &err);
  EXPECT_FALSE(ok);
  // rfind with position 0 tests for a prefix. What follows it is the database's own error text,
  // which depends on the driver.
  EXPECT_EQ(err.rfind("Failed to update schema version to 1.4 (copy to temp): ", 0), 0u) << err;
  // The "Updating" line is written before the step runs and "Setting" only when it has gone
  // through, so a failed step leaves the first without the second.
  EXPECT_TRUE(has(l, "Updating DB from v1.3 to v1.4")) << l;
  EXPECT_FALSE(has(l, "Setting DB schema version: 1.4")) << l;
  RawDb db(path);
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.3");
  // The step had already dropped and recreated mcommand when it failed. Finding the old row again
  // shows that the rollback covers table changes as well as data.
  EXPECT_EQ(db.rows("SELECT kelvaraid, command, data, next_pull_ts FROM mcommand"),
            (std::vector<std::vector<std::string>>{{"1", "bins", "x", "9"}}));
  EXPECT_EQ(db.rows("SELECT key, val, type FROM stored_response ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"amount", "1.00", "1"},
                                                   {"code", "AUTH", "2"}}));
  EXPECT_EQ(db.value("SELECT userid FROM terminal"), "11");
  EXPECT_FALSE(db.has_table("terminal_temp"));
}

// The steps before a failing one stay done, and the next start resumes after them.
TEST_P(MigrateFrom, NextStartResumesAfterTheLastCompletedStep) {
  const DbTarget path = target("m0.db");
  build(path, 0);
  // The view takes the name that only step 1.8 needs for its copy, so the seven steps before it
  // run through and the last one fails.
  RawDb(path).exec("CREATE VIEW stored_trans_meta_temp AS SELECT 1 AS h_ttid");
  bool ok = true;
  std::string err;
  open_logged(path, &ok, &err);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.rfind("Failed to update schema version to 1.8 (copy to temp): ", 0), 0u) << err;
  {
    RawDb db(path);
    EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.7");
    EXPECT_EQ(db.value("SELECT auth_type FROM \"user\""), "0");
    // The id comes from step 1.5, so it must already be stored although the start as a whole
    // failed.
    EXPECT_NE(db.value("SELECT val FROM misc WHERE key = 'db_id'"), "<none>");
    // Removes the obstacle. The block then closes this connection before the store starts again.
    db.exec("DROP VIEW stored_trans_meta_temp");
  }
  const std::string again = open_logged(path, &ok, &err);
  ASSERT_TRUE(ok) << err;
  // The second start must find 1.7 and run the last step alone. Repeating an earlier one would
  // rebuild tables that are already in their new form.
  EXPECT_FALSE(has(again, "Updating DB from v1.0 to v1.1")) << again;
  EXPECT_FALSE(has(again, "Setting DB schema version: 1.7")) << again;
  EXPECT_TRUE(has(again, "Setting DB schema version: 1.8")) << again;
  EXPECT_EQ(RawDb(path).value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
}

TEST_P(MigrateFrom, FailedIdStepKeepsVersion14) {
  const DbTarget path = target("m4.db");
  build(path, 4);
  // Version 1.4 has no id yet. Putting one in beforehand makes the insert of step 1.5 collide with
  // an existing key, so the step fails and the version must stay at 1.4.
  RawDb(path).exec("INSERT INTO misc (key, val) VALUES ('db_id', '5')");
  bool ok = true;
  std::string err;
  open_logged(path, &ok, &err);
  EXPECT_FALSE(ok);
  EXPECT_EQ(err.rfind("Failed to update schema version to 1.5: Could not add db_id: ", 0), 0u)
      << err;
  EXPECT_EQ(RawDb(path).value("SELECT val FROM misc WHERE key = 'schema'"), "1.4");
}

// Both drivers matter here because the rollback of table changes is up to the database.
STORE_TEST_ON_BOTH_DRIVERS(MigrateFrom);

}  // namespace
}  // namespace h::testing
