#pragma once
// The SQL drivers the database tests run on, and a database of its own for each test: a file in
// a fresh directory for sqlite; for postgresql a fresh schema on the test cluster that
// HALVANI_TEST_PG describes, dropped at the end. Without HALVANI_TEST_PG the postgresql cases
// skip with a message (ctest always sets it); with it, an unreachable cluster fails them.
//
// HALVANI_TEST_PG names a file of "connection=", "username=" and "password=" lines, as
// scripts/pg-test-cluster writes it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "files_ports.h"
#include "kbase/sql.h"

namespace sqldrivers {

enum class Driver { kSqlite, kPostgresql };

inline const std::vector<Driver>& all() {
  static const std::vector<Driver> drivers = {Driver::kSqlite, Driver::kPostgresql};
  return drivers;
}

inline const char* type_name(Driver d) { return d == Driver::kSqlite ? "sqlite" : "postgresql"; }

// For INSTANTIATE_TEST_SUITE_P: the cases read "All/Suite.Test/sqlite".
inline std::string param_name(const testing::TestParamInfo<Driver>& info) {
  return type_name(info.param);
}

// Driver-neutral catalogue queries: the tables in creation order, the columns of the table bound
// to "?" in table order, every index by name.
inline std::string tables_sql(Driver d) {
  return d == Driver::kSqlite
             ? "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"
             : "SELECT c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
               "WHERE n.nspname = current_schema() AND c.relkind = 'r' ORDER BY c.oid";
}
inline std::string columns_sql(Driver d) {
  return d == Driver::kSqlite
             ? "SELECT name FROM pragma_table_info(?)"
             : "SELECT column_name FROM information_schema.columns WHERE table_schema = "
               "current_schema() AND table_name = ? ORDER BY ordinal_position";
}
inline std::string indexes_sql(Driver d) {
  return d == Driver::kSqlite ? "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"
                              : "SELECT indexname FROM pg_indexes WHERE schemaname = "
                                "current_schema() ORDER BY indexname";
}

struct PgLogin {
  std::string connection, username, password;
};

// The login of a connection file as scripts/pg-test-cluster writes it; false when it cannot be
// read.
inline bool read_pg_login(const std::string& file, PgLogin* out) {
  std::ifstream in(file);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "connection") out->connection = value;
    if (key == "username") out->username = value;
    if (key == "password") out->password = value;
  }
  return true;
}

// The test cluster's login; false when HALVANI_TEST_PG is unset. A named file that cannot be
// read fails the test.
inline bool pg_login(PgLogin* out) {
  const char* file = getenv("HALVANI_TEST_PG");
  if (!file || !*file) return false;
  EXPECT_TRUE(read_pg_login(file, out)) << "HALVANI_TEST_PG names " << file
                                        << ", which cannot be read";
  EXPECT_FALSE(out->connection.empty()) << file << " has no connection line";
  return true;
}

// One test's database. Check skip() first: true for postgresql without a cluster.
class TestDb {
 public:
  explicit TestDb(Driver d) : driver_(d) {
    if (d == Driver::kSqlite) {
      dir_ = std::make_unique<support::TempDir>("ksql");
      conn_ = "path=" + file("test.db");
      return;
    }
    if (!pg_login(&login_)) {
      skip_ = true;
      return;
    }
    std::random_device rd;
    std::uniform_int_distribution<uint64_t> draw;
    char name[40];
    snprintf(name, sizeof name, "kt_%016llx", static_cast<unsigned long long>(draw(rd)));
    schema_ = name;
    base_conn_ = login_.connection;
    conn_ = base_conn_ + ";schema=" + schema_;
    ok_ = admin_exec("CREATE SCHEMA " + schema_);
  }
  ~TestDb() {
    if (!schema_.empty() && ok_) admin_exec("DROP SCHEMA " + schema_ + " CASCADE");
  }
  TestDb(const TestDb&) = delete;
  TestDb& operator=(const TestDb&) = delete;

  bool skip() const { return skip_; }
  Driver driver() const { return driver_; }
  bool sqlite() const { return driver_ == Driver::kSqlite; }
  const char* type() const { return type_name(driver_); }
  // The connection string of this test's database.
  const std::string& conn() const { return conn_; }
  // The cluster's connection string without the schema.
  const std::string& base_conn() const { return base_conn_; }
  const std::string& schema() const { return schema_; }
  const char* username() const { return sqlite() ? nullptr : login_.username.c_str(); }
  const char* password() const { return sqlite() ? nullptr : login_.password.c_str(); }
  // A file in the test's directory (sqlite only).
  std::string file(const std::string& name) const {
    return (dir_ ? dir_->path() : std::string()) + "/" + name;
  }

  // A [db] section of halvani.ini that opens this database ("" for sqlite: the default file).
  std::string ini_section() const {
    if (sqlite()) return "";
    return "[db]\ntype = postgresql\nconnection = \"" + conn_ + "\"\nusername = " +
           login_.username + "\npassword = " + login_.password + "\n";
  }

  std::string tables_sql() const { return sqldrivers::tables_sql(driver_); }
  std::string columns_sql() const { return sqldrivers::columns_sql(driver_); }
  std::string indexes_sql() const { return sqldrivers::indexes_sql(driver_); }
  const char* blob_type() const { return sqlite() ? "BLOB" : "BYTEA"; }

  // Runs one statement as the cluster's superuser, outside the test's schema, on one pool the
  // whole test program shares (a connection costs the server a process).
  bool admin_exec(const std::string& sql) const {
    struct Admin {
      K_sql_connpool_t* pool = nullptr;
      char err[512] = "";
      int rc;
      explicit Admin(const PgLogin& login)
          : rc(K_sql_connpool_create(&pool, "postgresql", login.connection.c_str(),
                                     login.username.c_str(), login.password.c_str(), 1, 0, false,
                                     err, sizeof err)) {}
      ~Admin() { K_sql_connpool_destroy(pool); }
    };
    static Admin admin(login_);
    char err[512] = "";
    int rc = admin.rc;
    if (rc == K_SQL_SUCCESS)
      rc = K_sql_connpool_exec(admin.pool, sql.c_str(), nullptr, 0, nullptr, err, sizeof err);
    EXPECT_TRUE(K_sql_result_is_success(rc)) << sql << ": " << (admin.err[0] ? admin.err : err);
    return K_sql_result_is_success(rc);
  }

 private:
  Driver driver_;
  bool skip_ = false;
  bool ok_ = false;
  std::unique_ptr<support::TempDir> dir_;  // sqlite only
  std::string conn_, base_conn_, schema_;
  PgLogin login_;
};

// The message a skipped postgresql case gives.
inline const char* kNoCluster =
    "HALVANI_TEST_PG is not set: the postgresql cases need the test cluster (run them through "
    "ctest, or start scripts/pg-test-cluster and point HALVANI_TEST_PG at its connection file)";

}  // namespace sqldrivers

// In a fixture's SetUp: skips a postgresql case without a cluster.
#define SQL_DRIVER_SKIP_WITHOUT_CLUSTER(db) \
  do {                                      \
    if ((db).skip()) GTEST_SKIP() << sqldrivers::kNoCluster; \
  } while (0)
