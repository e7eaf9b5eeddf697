#pragma once
// Helpers of the store tests: a configuration directory with halvani.ini and the log, direct
// access to a database file beside the store (a pool of its own), and databases built in the
// forms of older schema versions.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/logging.h"
#include "core/settings.h"
#include "core/store/schema.h"
#include "core/store/store.h"
#include "kbase/sql.h"
#include "settings_testing.h"

namespace h::testing {

// A database file opened on a pool of its own, as another program would see it.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    const std::string conn = "path=" + path;
    char err[256] = "";
    EXPECT_EQ(K_sql_connpool_create(&pool_, "sqlite", conn.c_str(), nullptr, nullptr, 1, 0, false,
                                    err, sizeof err),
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

  std::vector<std::string> tables() {
    std::vector<std::string> t;
    for (auto& r : rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"))
      t.push_back(r[0]);
    return t;
  }

  std::vector<std::string> columns(const std::string& table) {
    std::vector<std::string> c;
    for (auto& r : rows("SELECT name FROM pragma_table_info(?)", {K_sql_text(table.c_str())}))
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
  K_sql_connpool_t* pool_ = nullptr;
};

// A configuration directory whose halvani.ini the test writes; logging goes to its "logs"
// directory without time prefixes. The store is closed at the end.
class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    db_deinit();
    h_logging_deinit();
    h_settings_destroy();
    h::store::TEST_set_clock(nullptr);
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

  TempDir dir_;
  std::string ini_ = dir_.file("halvani.ini");
};

}  // namespace h::testing
