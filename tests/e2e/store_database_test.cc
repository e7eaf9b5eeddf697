// The store's database as the real process makes and migrates it: a fresh start, older schemas,
// a schema of the next major version, and a migration step that fails half-way; on PostgreSQL,
// what stops the start.

#include <algorithm>
#include <filesystem>
#include <memory>

#include "store_testing.h"

namespace e2e {
namespace {

std::string dir_of(const Halvani& h) {
  return std::filesystem::path(h.ini_path()).parent_path().string();
}

bool logged(Halvani& h, const std::string& line) {
  return h.process().wait_output(
      [&](const std::string& out, const std::string&) { return out.find(line) != std::string::npos; });
}

// Each case runs on sqlite (the default file in the data directory) and on postgresql (a schema
// of the test cluster, named in a [db] section).
class StoreDatabase : public testing::TestWithParam<sqldrivers::Driver> {
 protected:
  StoreDatabase() : pg_(GetParam()) {}
  void SetUp() override { SQL_DRIVER_SKIP_WITHOUT_CLUSTER(pg_); }
  bool sqlite() const { return pg_.sqlite(); }

  std::unique_ptr<Halvani> make() { return std::make_unique<Halvani>("", "", pg_.ini_section()); }
  // The database the process opens; for sqlite its data directory is made first.
  std::unique_ptr<Db> db(const Halvani& h) {
    if (!sqlite()) return std::make_unique<Db>(pg_);
    const std::string data = dir_of(h) + "/data";
    std::filesystem::create_directories(data);
    return std::make_unique<Db>(data + "/halvani.db");
  }

  sqldrivers::TestDb pg_;
};

TEST_P(StoreDatabase, FreshStartCreatesTheFifteenTablesOfSchema18) {
  std::unique_ptr<Halvani> h = make();
  ASSERT_TRUE(h->start()) << h->process().err();
  ASSERT_TRUE(logged(*h, "DB ID: '"));
  stop(*h);
  if (sqlite()) {
    ASSERT_TRUE(std::filesystem::exists(dir_of(*h) + "/data/halvani.db"));
  }
  std::unique_ptr<Db> d = db(*h);
  EXPECT_EQ(d->value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
  std::vector<std::vector<std::string>> tables = d->rows(pg_.tables_sql());
  std::sort(tables.begin(), tables.end());
  const std::vector<std::vector<std::string>> expected = {
      {"command"}, {"kelvara"}, {"ld"}, {"ld_meta"}, {"loadid_info"},
      {"mcommand"}, {"misc"}, {"stored_keys"}, {"stored_response"}, {"stored_response_meta"},
      {"stored_trans"}, {"stored_trans_meta"}, {"tcommand"}, {"terminal"}, {"user"}};
  EXPECT_EQ(tables, expected);
}

TEST_P(StoreDatabase, OlderSchemaMigratesWithItsLogLinesAndData) {
  std::unique_ptr<Halvani> h = make();
  write_old_database(*db(*h), 0);
  ASSERT_TRUE(h->start()) << h->process().err();
  ASSERT_TRUE(logged(*h, "DB ID: '")) << h->process().out();
  const std::string out = h->process().out();
  for (const char* line : {"Updating DB from v1.0 to v1.1", "Updating DB from v1.1 to v1.2",
                           "Updating DB from v1.2 to v1.3", "Updating DB from v1.3 to v1.4",
                           "Setting DB schema version: 1.8"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  stop(*h);
  std::unique_ptr<Db> d = db(*h);
  EXPECT_EQ(d->value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
  EXPECT_NE(d->value("SELECT val FROM misc WHERE key = 'db_id'"), "<none>");
  EXPECT_EQ(d->rows("SELECT id, auth_type, username, profile_id FROM \"user\""),
            (std::vector<std::vector<std::string>>{{"5", "0", "alice", "<null>"}}));
  EXPECT_EQ(d->rows("SELECT key, val, type FROM stored_response"),
            (std::vector<std::vector<std::string>>{{"code", "AUTH", "2"}}));
  EXPECT_EQ(d->rows("SELECT sid, userid FROM terminal"),
            (std::vector<std::vector<std::string>>{{"SID", "<null>"}}));
  EXPECT_EQ(d->value("SELECT COUNT(*) FROM mcommand"), "0");
}

TEST_P(StoreDatabase, NextMajorSchemaStopsTheStart) {
  std::unique_ptr<Halvani> h = make();
  {
    std::unique_ptr<Db> d = db(*h);
    write_old_database(*d, 3);
    d->exec("UPDATE misc SET val = '2.0' WHERE key = 'schema'");
  }
  // The client port may take a connection before the database refuses to open.
  h->start();
  EXPECT_EQ(h->process().wait_exit(), 2);
  EXPECT_NE(h->process().err().find(
                "Halvani cannot start: DB Schema 2.0 is not compatible with application schema "
                "1.8"),
            std::string::npos)
      << h->process().err();
  EXPECT_EQ(db(*h)->value("SELECT val FROM misc WHERE key = 'schema'"), "2.0");
}

// Step 1.4 drops and recreates the cached commands, then fails on its copy of the stored
// responses: the database stays 1.3, the cached commands with it.
TEST_P(StoreDatabase, StepFailingHalfWayLeavesThePreviousVersionAndItsData) {
  std::unique_ptr<Halvani> h = make();
  {
    std::unique_ptr<Db> d = db(*h);
    write_old_database(*d, 3);
    d->exec("CREATE VIEW stored_response_temp AS SELECT 1 AS h_ttid, 1 AS userid, 'k' AS key, "
            "'v' AS val, 0 AS type");
  }
  // The client port may take a connection before the database refuses to open.
  h->start();
  EXPECT_EQ(h->process().wait_exit(), 2);
  EXPECT_NE(h->process().err().find("Failed to update schema version to 1.4 (copy to temp)"),
            std::string::npos)
      << h->process().err();
  std::unique_ptr<Db> d = db(*h);
  EXPECT_EQ(d->value("SELECT val FROM misc WHERE key = 'schema'"), "1.3");
  EXPECT_EQ(d->rows("SELECT kelvaraid, command, data FROM mcommand"),
            (std::vector<std::vector<std::string>>{{"1", "bins", "cached"}}));
  EXPECT_EQ(d->rows("SELECT key, val, type FROM stored_response"),
            (std::vector<std::vector<std::string>>{{"code", "AUTH", "2"}}));
  EXPECT_EQ(d->value("SELECT userid FROM terminal"), "5");
}

INSTANTIATE_TEST_SUITE_P(All, StoreDatabase, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

// What stops a start on the PostgreSQL test cluster, and that no password reaches the output.
class StorePostgresql : public testing::Test {
 protected:
  void SetUp() override {
    SQL_DRIVER_SKIP_WITHOUT_CLUSTER(pg_);
    ASSERT_TRUE(sqldrivers::pg_login(&login_));
  }
  // Starts with a [db] section of `connection` and `password`; the exit code and the output.
  int start_failing(const std::string& connection, const std::string& password,
                    std::string* output) {
    Halvani h("", "",
              "[db]\ntype = postgresql\nconnection = \"" + connection + "\"\nusername = " +
                  login_.username + "\npassword = " + password + "\n");
    h.start();
    const int rc = h.process().wait_exit();
    *output = h.process().err() + h.process().out() + h.log();
    return rc;
  }

  sqldrivers::TestDb pg_{sqldrivers::Driver::kPostgresql};
  sqldrivers::PgLogin login_;
};

TEST_F(StorePostgresql, PasswordInTheConnectionStringStopsTheStartUnlogged) {
  std::string out;
  EXPECT_EQ(start_failing(pg_.conn() + ";password=x-in-conn-9f", login_.password, &out), 2);
  EXPECT_NE(out.find("Halvani cannot start: Bad connection string"), std::string::npos) << out;
  EXPECT_NE(out.find("use db.password"), std::string::npos) << out;
  EXPECT_EQ(out.find("x-in-conn-9f"), std::string::npos) << out;
}

TEST_F(StorePostgresql, Utf8DatabaseStopsTheStartWithItsEncoding) {
  std::string conn = pg_.base_conn();
  const size_t at = conn.find(";dbname=halvani");
  ASSERT_NE(at, std::string::npos) << conn;
  conn.insert(at + std::string(";dbname=halvani").size(), "_utf8");
  std::string out;
  EXPECT_EQ(start_failing(conn, login_.password, &out), 2);
  EXPECT_NE(out.find("database encoding must be SQL_ASCII (is UTF8)"), std::string::npos) << out;
}

TEST_F(StorePostgresql, WrongPasswordStopsTheStartWithTheServersAnswerAndNoPassword) {
  std::string out;
  EXPECT_EQ(start_failing(pg_.conn(), "wrong-pw-5c1d", &out), 2);
  EXPECT_NE(out.find("password authentication failed for user \"" + login_.username + "\""),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("wrong-pw-5c1d"), std::string::npos) << out;
  EXPECT_EQ(out.find(login_.password), std::string::npos) << out;
}

// Two processes started at once on one empty schema: one creates the tables, the other takes
// them as its database, whichever comes first.
TEST_F(StorePostgresql, TwoProcessesStartedTogetherOnOneEmptySchemaBothStart) {
  Halvani a("", "", pg_.ini_section());
  Halvani b("", "", pg_.ini_section());
  ASSERT_TRUE(a.launch());
  ASSERT_TRUE(b.launch());
  const bool a_up = a.wait_started();
  const bool b_up = b.wait_started();
  EXPECT_TRUE(a_up) << a.process().err();
  EXPECT_TRUE(b_up) << b.process().err();
  for (Halvani* h : {&a, &b}) {
    if (h->process().ended()) continue;
    EXPECT_TRUE(logged(*h, "DB ID: '")) << h->process().out();
    stop(*h);
  }
  Db d(pg_);
  EXPECT_EQ(d.rows("SELECT key FROM misc ORDER BY key"),
            (std::vector<std::vector<std::string>>{{"db_id"}, {"schema"}}));
  // Both run on the one database the first made.
  const std::string id_line =
      "DB ID: '" + d.value("SELECT val FROM misc WHERE key = 'db_id'") + "'";
  for (Halvani* h : {&a, &b})
    EXPECT_NE(h->process().out().find(id_line), std::string::npos) << h->process().out();
}

}  // namespace
}  // namespace e2e
