#pragma once
// Helpers of the store tests: a configuration directory with halvani.ini and the log, direct
// access to the store's database beside it (a pool of its own), and databases built in the forms
// of older schema versions. Every store test runs on both drivers: on sqlite a database is a file,
// on postgresql a schema of the test cluster.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../../../tests/support/sql_drivers.h"
#include "../../../tests/support/wall_clock.h"

#include "core/logging.h"
#include "core/settings.h"
#include "core/store/schema.h"
#include "core/store/store.h"
#include "kbase/sql.h"
#include "settings_testing.h"

namespace h::testing {

// Where a database of a test is: its driver, connection string and login.
struct DbTarget {
  sqldrivers::Driver driver = sqldrivers::Driver::kSqlite;
  std::string conn;
  std::string username, password;
  bool default_file = false;  // sqlite's default file: halvani.ini names no connection

  bool sqlite() const { return driver == sqldrivers::Driver::kSqlite; }
  // The [db] section that opens this database, followed by `extra` settings.
  std::string ini(const std::string& extra = "") const {
    std::string s = "[db]\n";
    if (!sqlite()) {
      s += "type = postgresql\nusername = " + username + "\npassword = " + password + "\n";
    }
    if (!default_file) s += "connection = \"" + conn + "\"\n";
    return s + extra;
  }
};

// A database opened on a pool of its own, as another program would see it.
class RawDb {
 public:
  explicit RawDb(const DbTarget& target) : driver_(target.driver) {
    char err[512] = "";
    EXPECT_EQ(K_sql_connpool_create(&pool_, sqldrivers::type_name(target.driver),
                                    target.conn.c_str(), target.username.c_str(),
                                    target.password.c_str(), 1, 0, false, err, sizeof err),
              K_SQL_SUCCESS)
        << err;
  }
  ~RawDb() { K_sql_connpool_destroy(pool_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  K_sql_connpool_t* pool() { return pool_; }

  // Runs one statement; its code.
  int exec(const std::string& sql, const std::vector<K_sql_value_t>& args = {}) {
    char err[256] = "";
    int rc = K_sql_connpool_exec(pool_, sql.c_str(), args.empty() ? nullptr : args.data(),
                                 args.size(), nullptr, err, sizeof err);
    EXPECT_TRUE(K_sql_result_is_success(rc)) << sql << ": " << err;
    return rc;
  }

  // Every row of a query, each column as text ("<null>" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::vector<K_sql_value_t>& args = {}) {
    std::vector<std::vector<std::string>> out;
    char err[256] = "";
    K_sql_stmt_t* st = nullptr;
    int rc = K_sql_stmt_create_pool(pool_, sql.c_str(), &st, err, sizeof err);
    EXPECT_EQ(rc, K_SQL_SUCCESS) << sql << ": " << err;
    for (size_t i = 0; rc == K_SQL_SUCCESS && i < args.size(); ++i)
      K_sql_stmt_bind(st, i, args[i]);
    while (rc == K_SQL_SUCCESS && K_sql_stmt_fetch(st, err, sizeof err) == K_SQL_SUCCESS) {
      std::vector<std::string> row;
      for (size_t c = 0; c < K_sql_stmt_column_count(st); ++c) {
        const char* v = K_sql_stmt_get_text(st, c, nullptr);
        row.push_back(v ? v : "<null>");
      }
      out.push_back(row);
    }
    K_sql_stmt_destroy(st);
    return out;
  }

  // The first column of the first row, or "<none>".
  std::string value(const std::string& sql, const std::vector<K_sql_value_t>& args = {}) {
    auto r = rows(sql, args);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

  // The tables in creation order.
  std::vector<std::string> tables() {
    std::vector<std::string> t;
    for (auto& r : rows(sqldrivers::tables_sql(driver_))) t.push_back(r[0]);
    return t;
  }
  bool has_table(const std::string& table) {
    for (const std::string& t : tables())
      if (t == table) return true;
    return false;
  }

  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> c;
    for (auto& r : rows(sqldrivers::columns_sql(driver_), {K_sql_text(table.c_str())}))
      c.push_back(r[0]);
    return c;
  }

  // Creates the fifteen tables in their 1.`minor` forms with the "misc" rows of that version.
  void create_schema(int minor) {
    char err[256] = "";
    int rc = K_sql_trans_process(
        pool_,
        [](K_sql_trans_t* t, void* arg, char* e, size_t n) {
          return h::store::create_schema(t, *static_cast<int*>(arg), e, n);
        },
        &minor, 1, err, sizeof err);
    ASSERT_TRUE(K_sql_result_is_success(rc)) << err;
  }

 private:
  sqldrivers::Driver driver_;
  K_sql_connpool_t* pool_ = nullptr;
};

// A configuration directory whose halvani.ini the test writes; logging goes to its "logs"
// directory without time prefixes. The store is closed at the end.
class StoreFixture : public ::testing::Test {
 protected:
  explicit StoreFixture(sqldrivers::Driver driver = sqldrivers::Driver::kSqlite)
      : driver_(driver), main_(driver) {}
  void SetUp() override { SQL_DRIVER_SKIP_WITHOUT_CLUSTER(main_); }
  void TearDown() override {
    db_deinit();
    h_logging_deinit();
    h_settings_destroy();
    db_set_kelvara_id_source(nullptr);
  }

  // Writes halvani.ini with `sections` after the required ones, loads it and starts logging.
  void configure(const std::string& sections = "") {
    const std::string ini = "[payment_server]\nhost=a.example\nport=443\n[halvani]\nport=8123\n"
                            "[logging]\ntime_prefix=\"\"\n" +
                            sections;
    write_file(ini_, ini);
    ASSERT_TRUE(h_settings_init(ini_.c_str()));
    h_logging_deinit();
    char err[256] = "";
    ASSERT_TRUE(h_logging_init(nullptr, err, sizeof err)) << err;
  }

  bool open(std::string* error = nullptr) {
    char err[512] = "";
    bool ok = db_init(err, sizeof err);
    if (error) *error = err;
    return ok;
  }

  std::string log() {
    h_logging_flush(-1);
    return read_file(dir_.file("logs/halvani.log"));
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }

  std::string default_db() const { return dir_.file("data/halvani.db"); }
  bool sqlite() const { return main_.sqlite(); }

  // The store's database: for sqlite the default file (`name` empty) or the file `name` beside
  // halvani.ini; for postgresql a schema of its own for each name.
  DbTarget target(const std::string& name = "") {
    DbTarget t;
    t.driver = driver_;
    if (sqlite()) {
      t.default_file = name.empty();
      t.conn = "path=" + (name.empty() ? default_db() : dir_.file(name));
      return t;
    }
    const sqldrivers::TestDb* db = &main_;
    if (!name.empty()) {
      auto& slot = others_[name];
      if (!slot) slot = std::make_unique<sqldrivers::TestDb>(driver_);
      db = slot.get();
    }
    t.conn = db->conn();
    t.username = db->username();
    t.password = db->password();
    return t;
  }

  sqldrivers::Driver driver_;
  sqldrivers::TestDb main_;
  std::map<std::string, std::unique_ptr<sqldrivers::TestDb>> others_;

  TempDir dir_;
  std::string ini_ = dir_.file("halvani.ini");
};

// The same, once per driver: the parameter.
class StoreTest : public ::testing::WithParamInterface<sqldrivers::Driver>, public StoreFixture {
 protected:
  StoreTest() : StoreFixture(GetParam()) {}
};

}  // namespace h::testing

// Runs the store suite `suite` on both drivers.
#define STORE_TEST_ON_BOTH_DRIVERS(suite)                                          \
  INSTANTIATE_TEST_SUITE_P(All, suite, ::testing::ValuesIn(sqldrivers::all()), \
                           sqldrivers::param_name)
