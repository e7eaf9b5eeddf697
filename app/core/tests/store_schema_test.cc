// Opening the store: a new database and its fifteen tables, the schema version check, and the
// settings that make opening fail.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/tests/store_testing.h"

namespace h::testing {
namespace {

// Checks what opening the store does to a database, and which databases and settings it refuses. A
// test passes ini text to `configure`, calls `open`, and then looks at the pools, the error text
// or the log. `RawDb` reaches the same database past the store, either to prepare it before
// opening or to read what is left after `db_deinit`. The pools are shared state reached through
// free functions, so a test that opens the store successfully twice closes it in between.
class Store : public StoreTest {};

// The tables of schema 1.8, in creation order, with their columns in order.
struct TableCase {
  const char* table;
  std::vector<std::string> columns;
};
// Compared element by element with what the database reports, so a new, renamed or moved table or
// column in the store has to be changed here in the same position.
const std::vector<TableCase> kSchema18 = {
    {"kelvara", {"id", "host"}},
    {"mcommand", {"kelvaraid", "command", "data", "next_pull_ts"}},
    {"user",
     {"id", "auth_type", "username", "profile_id", "kelvaraid", "password_hash", "next_pull_ts",
      "last_seen_ts"}},
    {"command", {"userid", "command", "data"}},
    {"terminal",
     {"sid", "loadid", "loas", "userid", "next_loadid_ts", "next_e2e_ts", "next_dt_ts",
      "last_open_ts"}},
    {"tcommand", {"sid", "command", "data"}},
    {"loadid_info", {"userid", "loas_hash", "loadid", "load_config"}},
    {"ld", {"loadid", "command", "data"}},
    {"ld_meta", {"loadid", "last_use_ts"}},
    {"stored_keys", {"userid", "pubkey", "pubkeyid", "pubkey_type", "next_pull_ts"}},
    {"stored_trans", {"h_ttid", "userid", "key", "val"}},
    {"stored_trans_meta",
     {"h_ttid", "userid", "stored_ts", "last_send_ts", "amount", "type", "proc_retry_cnt"}},
    {"stored_response", {"h_ttid", "userid", "key", "val", "type"}},
    {"stored_response_meta", {"h_ttid", "ttid", "userid", "stored_ts"}},
    {"misc", {"key", "val"}},
};

TEST_P(Store, FreshStartCreatesTheFifteenTablesOfSchema18InTheDataDirectory) {
  configure(target().ini());
  std::string err;
  ASSERT_TRUE(open(&err)) << err;
  ASSERT_NE(db_conn_pool(), nullptr);
  EXPECT_EQ(db_ro_conn_pool(), nullptr);
  EXPECT_NE(db_thread_pool(), nullptr);
  // Closing first means that the checks below read what was persisted, not what an open pool still
  // holds.
  db_deinit();

  RawDb db(target());
  std::vector<std::string> expected;
  for (const TableCase& t : kSchema18) expected.push_back(t.table);
  EXPECT_EQ(db.tables(), expected);
  for (const TableCase& t : kSchema18) {
    SCOPED_TRACE(t.table);
    EXPECT_EQ(db.columns(t.table), t.columns);
  }
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
  const std::string id = db.value("SELECT val FROM misc WHERE key = 'db_id'");
  ASSERT_FALSE(id.empty());
  // Only digits are allowed, so a minus sign fails here before the range check below.
  EXPECT_EQ(id.find_first_not_of("0123456789"), std::string::npos) << id;
  // Parsed as unsigned on purpose of the check: 9223372036854775808 stays above the limit and
  // fails, where a signed parse would clamp it to INT64_MAX and pass.
  EXPECT_LE(std::strtoull(id.c_str(), nullptr, 10), uint64_t(INT64_MAX));
  // The rows `schema` and `db_id` are all that a new database holds in `misc`.
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM misc"), "2");

  const std::string l = log();
  if (sqlite()) {
    EXPECT_TRUE(has(l, "DB type: 'sqlite', connection string: 'path=" + default_db() +
                           ";integrity_check=yes'"))
        << l;
  } else {
    EXPECT_TRUE(has(l, "DB type: 'postgresql', connection string: '" + target().conn + "'")) << l;
    EXPECT_FALSE(has(l, target().password)) << "the password is never logged";
  }
  EXPECT_TRUE(has(l, "DB ID: '" + id + "'")) << l;
}

// A row added between two opens tells a kept database from a recreated one: if the second open
// built the tables anew, host "h" under id 7 would be gone.
TEST_P(Store, ReopeningKeepsTheDatabaseAndItsId) {
  configure(target().ini());
  ASSERT_TRUE(open());
  db_deinit();
  std::string first;
  {
    RawDb db(target());
    first = db.value("SELECT val FROM misc WHERE key = 'db_id'");
    db.exec("INSERT INTO kelvara (id, host) VALUES (?, ?)", {K_sql_int64(7), K_sql_text("h")});
  }
  ASSERT_TRUE(open());
  db_deinit();
  RawDb db(target());
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'db_id'"), first);
  EXPECT_EQ(db.value("SELECT host FROM kelvara WHERE id = 7"), "h");
}

// The connection string alone decides: three connections without it give no read-only pool, while
// the string with a count of 0 still gives one.
TEST_P(Store, ReadOnlyPoolOnlyWithItsConnectionString) {
  configure(target().ini("num_ro_conns=3\n"));
  ASSERT_TRUE(open());
  EXPECT_EQ(db_ro_conn_pool(), nullptr);
  db_deinit();

  configure(target().ini("ro_connection=\"" + target().conn + "\"\nnum_ro_conns=0\n"));
  std::string err;
  ASSERT_TRUE(open(&err)) << err;
  ASSERT_NE(db_ro_conn_pool(), nullptr);
  EXPECT_TRUE(K_sql_connpool_is_read_only(db_ro_conn_pool()));
  EXPECT_FALSE(K_sql_connpool_is_read_only(db_conn_pool()));
}

// The version the database says it has, and what opening makes of it.
struct VersionCase {
  const char* schema;
  bool ok;
  const char* message;  // the error, or a log line when it opens
};
// The same major number with an equal or higher minor opens; a higher major is refused. Major 0
// and a negative minor parse as numbers but are invalid, while text that is not two numbers joined
// by one dot counts as malformed.
constexpr VersionCase kVersions[] = {
    {"1.8", true, "Detected DB schema version: 1.8"},
    {"1.9", true, "Using DB with newer but compatible schema"},
    {"2.0", false, "DB Schema 2.0 is not compatible with application schema 1.8"},
    {"3.1", false, "DB Schema 3.1 is not compatible with application schema 1.8"},
    {"0.9", false, "Invalid DB schema version 0.9"},
    {"1.-1", false, "Invalid DB schema version 1.-1"},
    {"1", false, "Failed to determine schema version: version (1) malformed"},
    {"1.2.3", false, "Failed to determine schema version: version (1.2.3) malformed"},
    {"one.two", false, "Failed to determine schema version: version (one.two) malformed"},
    {"", false, "Failed to determine schema version: "},
};

TEST_P(Store, SchemaVersionDecidesWhetherTheDatabaseOpens) {
  for (const VersionCase& c : kVersions) {
    SCOPED_TRACE(c.schema);
    // The distance of `c` from the start of the array is its row number, so the names run from
    // "v0.db" to "v9.db" and no case sees the database of another.
    const DbTarget path = target(std::string("v") + std::to_string(&c - kVersions) + ".db");
    {
      RawDb db(path);
      db.create_schema(8);
      // Needs the `schema` row that `create_schema` has just written; on a missing row the UPDATE
      // would change nothing and the case would test something else.
      db.exec("UPDATE misc SET val = ? WHERE key = 'schema'", {K_sql_text(c.schema)});
    }
    configure(path.ini());
    std::string err;
    EXPECT_EQ(open(&err), c.ok) << err;
    if (c.ok) {
      EXPECT_TRUE(has(log(), c.message)) << log();
    } else {
      // `rfind` with position 0 can match only at the start, so this tests a prefix and leaves
      // room for driver detail after it.
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
      EXPECT_EQ(db_conn_pool(), nullptr) << "a refused database stays closed";
      EXPECT_EQ(db_thread_pool(), nullptr);
    }
    // Runs for refused databases too, where there is nothing to close; the store has to be shut
    // before the raw connection below reads the version back.
    db_deinit();
    RawDb db(path);
    EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), c.schema)
        << "opening never rewrites a version it does not migrate";
  }
}

// Covers a database that has its tables but lacks one of the two `misc` rows, then one whose
// `db_id` row exists with an empty value. The last has its own error, distinct from a failed read.
TEST_P(Store, MissingSchemaRowOrDbIdRefusesTheDatabase) {
  struct Case {
    const char* remove;
    const char* message;
  };
  const Case cases[] = {{"schema", "Failed to determine schema version: "},
                        {"db_id", "Failed to read DB ID: "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.remove);
    const DbTarget path = target(std::string("no_") + c.remove + ".db");
    {
      RawDb db(path);
      db.create_schema(8);
      db.exec("DELETE FROM misc WHERE key = ?", {K_sql_text(c.remove)});
    }
    configure(path.ini());
    std::string err;
    EXPECT_FALSE(open(&err));
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
  }

  const DbTarget path = target("empty_id.db");
  {
    RawDb db(path);
    db.create_schema(8);
    db.exec("UPDATE misc SET val = '' WHERE key = 'db_id'");
  }
  configure(path.ini());
  std::string err;
  EXPECT_FALSE(open(&err));
  EXPECT_EQ(err, "DB ID is empty");
}

TEST_P(Store, SettingsThatCannotOpenAStore) {
  // A SQLite file starts with a fixed header text, so 4096 bytes of "x" exist as a file but cannot
  // be opened as a database.
  write_file(dir_.file("garbage.db"), std::string(4096, 'x'));
  // Blocks the default location: with neither type nor connection set, the store tries to create
  // its data directory at this path and fails.
  write_file(dir_.file("data"), "a file where the data directory belongs");
  struct Case {
    std::string db_section;
    const char* message;  // the start of the error
    const char* also = "";  // a part of it further on
  };
  std::vector<Case> cases = {
      {"type=other\n", "db.connection cannot be empty"},
      {"type=\nconnection=\n", "Failed to create data directory for Halvani database"},
      {"type=nosuchdriver\nconnection=x\n", ""},
  };
  const DbTarget t = target();
  // A distinctive value, so that finding it in the log at the end can only come from the cases
  // that use it.
  const std::string kWrong = "not-the-password-7f3a";
  if (sqlite()) {
    cases.push_back({"connection=\"path=" + dir_.file("garbage.db") + ";integrity_check=yes\"\n", ""});
  } else {
    DbTarget utf8 = t;
    const size_t db = utf8.conn.find(";dbname=halvani");
    // Stops before the insert: `npos` plus the 15 characters searched for would wrap around to 14
    // and put the suffix in the middle of the string.
    ASSERT_NE(db, std::string::npos) << utf8.conn;
    // Turns `dbname=halvani` into `dbname=halvani_utf8`, the database whose encoding the store
    // must reject.
    utf8.conn.insert(db + std::string(";dbname=halvani").size(), "_utf8");
    DbTarget wrong = t;
    wrong.password = kWrong;
    // A password inside the connection string is refused as such, before any login, and the error
    // points to the separate setting.
    cases.push_back({"type=postgresql\nconnection=\"" + t.conn + ";password=" + kWrong + "\"\n",
                     "Bad connection string: ", "use db.password"});
    // `substr(5)` cuts the leading "[db]" and its newline, which the loop below puts back in front
    // of each case.
    cases.push_back({utf8.ini().substr(5), "Connection failed: database encoding must be SQL_ASCII (is UTF8)"});
    cases.push_back({wrong.ini().substr(5), "Connection failed: ", "password authentication failed"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.db_section);
    configure("[db]\n" + c.db_section);
    std::string err;
    EXPECT_FALSE(open(&err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    EXPECT_NE(err.find(c.also), std::string::npos) << err;
    EXPECT_EQ(db_conn_pool(), nullptr);
  }
  EXPECT_FALSE(has(log(), kWrong)) << "no password reaches the log";
}

// An unknown flag, a negative timeout and one that is not a number do not stop the store from
// opening. The query at the end shows that the pool also works with them.
TEST_P(Store, ConnectionFlagsAndTimeoutsAreAccepted) {
  configure(target().ini("conn_flags=prespawn|no_autoretry_query|bogus\nnum_conns=3\n"
                         "to_reconnect=5\nto_idle=-1\nto_fallback=x\n"));
  std::string err;
  ASSERT_TRUE(open(&err)) << err;
  char e[128];
  EXPECT_TRUE(K_sql_result_is_success(K_sql_connpool_exec(
      db_conn_pool(), "SELECT COUNT(*) FROM misc", nullptr, 0, nullptr, e, sizeof e)));
}

// The first four calls run before this test has opened anything, and the second `db_deinit` runs
// on a store already closed; neither may crash or leave a pool behind.
TEST_P(Store, ClosedStoreAndRepeatedCloseAreHarmless) {
  db_deinit();
  db_cleanup();
  db_cleanup_run();
  db_stall_check();
  EXPECT_EQ(db_conn_pool(), nullptr);
  configure(target().ini());
  ASSERT_TRUE(open());
  db_deinit();
  db_deinit();
  EXPECT_EQ(db_conn_pool(), nullptr);
}

// `TEST_P` bodies run only for the parameters a suite is instantiated with, so the tests above
// depend on this line.
STORE_TEST_ON_BOTH_DRIVERS(Store);

}  // namespace
}  // namespace h::testing
