// halvani.db as the real process makes and migrates it: a fresh start, older schemas, a schema
// of the next major version, and a migration step that fails half-way.

#include <filesystem>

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

void stop(Halvani& h) {
  h.process().signal(SIGTERM);
  EXPECT_EQ(h.process().wait_exit(), 0);
}

TEST(StoreDatabase, FreshStartCreatesTheFifteenTablesOfSchema18) {
  Halvani h;
  ASSERT_TRUE(h.start()) << h.process().err();
  ASSERT_TRUE(logged(h, "DB ID: '"));
  stop(h);
  const std::string path = dir_of(h) + "/data/halvani.db";
  ASSERT_TRUE(std::filesystem::exists(path));
  Db db(path);
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
  std::vector<std::vector<std::string>> tables = db.rows(
      "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  const std::vector<std::vector<std::string>> expected = {
      {"command"}, {"kelvara"}, {"ld"}, {"ld_meta"}, {"loadid_info"},
      {"mcommand"}, {"misc"}, {"stored_keys"}, {"stored_response"}, {"stored_response_meta"},
      {"stored_trans"}, {"stored_trans_meta"}, {"tcommand"}, {"terminal"}, {"user"}};
  EXPECT_EQ(tables, expected);
}

TEST(StoreDatabase, OlderSchemaMigratesWithItsLogLinesAndData) {
  Halvani h;
  const std::string data = dir_of(h) + "/data";
  std::filesystem::create_directories(data);
  write_old_database(data + "/halvani.db", 0);
  ASSERT_TRUE(h.start()) << h.process().err();
  ASSERT_TRUE(logged(h, "DB ID: '")) << h.process().out();
  const std::string out = h.process().out();
  for (const char* line : {"Updating DB from v1.0 to v1.1", "Updating DB from v1.1 to v1.2",
                           "Updating DB from v1.2 to v1.3", "Updating DB from v1.3 to v1.4",
                           "Setting DB schema version: 1.8"})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  stop(h);
  Db db(data + "/halvani.db");
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.8");
  EXPECT_NE(db.value("SELECT val FROM misc WHERE key = 'db_id'"), "<none>");
  EXPECT_EQ(db.rows("SELECT id, auth_type, username, profile_id FROM user"),
            (std::vector<std::vector<std::string>>{{"5", "0", "alice", "<null>"}}));
  EXPECT_EQ(db.rows("SELECT key, val, type FROM stored_response"),
            (std::vector<std::vector<std::string>>{{"code", "AUTH", "2"}}));
  EXPECT_EQ(db.rows("SELECT sid, userid FROM terminal"),
            (std::vector<std::vector<std::string>>{{"SID", "<null>"}}));
  EXPECT_EQ(db.value("SELECT COUNT(*) FROM mcommand"), "0");
}

TEST(StoreDatabase, NextMajorSchemaStopsTheStart) {
  Halvani h;
  const std::string data = dir_of(h) + "/data";
  std::filesystem::create_directories(data);
  write_old_database(data + "/halvani.db", 3);
  Db(data + "/halvani.db").exec("UPDATE misc SET val = '2.0' WHERE key = 'schema'");
  // The client port may take a connection before the database refuses to open.
  h.start();
  EXPECT_EQ(h.process().wait_exit(), 2);
  EXPECT_NE(h.process().err().find(
                "Halvani cannot start: DB Schema 2.0 is not compatible with application schema "
                "1.8"),
            std::string::npos)
      << h.process().err();
  EXPECT_EQ(Db(data + "/halvani.db").value("SELECT val FROM misc WHERE key = 'schema'"), "2.0");
}

// Step 1.4 drops and recreates the cached commands, then fails on its copy of the stored
// responses: the database stays 1.3, the cached commands with it.
TEST(StoreDatabase, StepFailingHalfWayLeavesThePreviousVersionAndItsData) {
  Halvani h;
  const std::string data = dir_of(h) + "/data";
  std::filesystem::create_directories(data);
  write_old_database(data + "/halvani.db", 3);
  Db(data + "/halvani.db")
      .exec("CREATE VIEW stored_response_temp AS SELECT 1 AS h_ttid, 1 AS userid, 'k' AS key, "
            "'v' AS val, 0 AS type");
  // The client port may take a connection before the database refuses to open.
  h.start();
  EXPECT_EQ(h.process().wait_exit(), 2);
  EXPECT_NE(h.process().err().find("Failed to update schema version to 1.4 (copy to temp)"),
            std::string::npos)
      << h.process().err();
  Db db(data + "/halvani.db");
  EXPECT_EQ(db.value("SELECT val FROM misc WHERE key = 'schema'"), "1.3");
  EXPECT_EQ(db.rows("SELECT kelvaraid, command, data FROM mcommand"),
            (std::vector<std::vector<std::string>>{{"1", "bins", "cached"}}));
  EXPECT_EQ(db.rows("SELECT key, val, type FROM stored_response"),
            (std::vector<std::vector<std::string>>{{"code", "AUTH", "2"}}));
  EXPECT_EQ(db.value("SELECT userid FROM terminal"), "5");
}

}  // namespace
}  // namespace e2e
