#pragma once
// The interface between the pool and a database driver. One Connection (and its Statements) is
// used by one thread at a time; the pool guarantees it. Every failing Status carries a K_SQL_
// result code.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "kbase/sql.h"
#include "kbase/status.h"

namespace k::sql {

// What a column of the current row holds.
enum class Kind { kNull, kInteger, kFloat, kText, kBlob };

class Statement {
 public:
  virtual ~Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  virtual size_t param_count() const = 0;
  // `index` counts "?" marks from 0. Values are copied.
  virtual Status bind_null(size_t index) = 0;
  virtual Status bind_int64(size_t index, int64_t value) = 0;
  virtual Status bind_text(size_t index, std::string_view text) = 0;
  virtual Status bind_blob(size_t index, std::span<const uint8_t> bytes) = 0;

  // Runs to the next row (*row true) or to the end (*row false).
  virtual Status step(bool* row) = 0;
  // Rewinds for another run; bindings stay.
  virtual void reset() = 0;

  virtual size_t column_count() const = 0;
  virtual const char* column_name(size_t col) const = 0;
  virtual Kind column_kind(size_t col) = 0;
  virtual int64_t column_int64(size_t col) = 0;
  virtual std::string_view column_text(size_t col) = 0;
  virtual std::span<const uint8_t> column_blob(size_t col) = 0;

  // Rows changed by the last run that ended.
  virtual uint64_t changes() const = 0;
  // True for INSERT, UPDATE and DELETE: statements for which "no row changed" is worth telling.
  virtual bool changes_rows() const = 0;
  // The prepared text, with its "?" marks.
  virtual const std::string& sql() const = 0;

 protected:
  Statement() = default;
};

class Connection {
 public:
  virtual ~Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  virtual Status prepare(std::string_view sql, std::unique_ptr<Statement>* out) = 0;
  // `write` takes the write lock at once, so that a busy database is met before the job runs.
  virtual Status begin(bool write) = 0;
  virtual Status commit() = 0;
  virtual Status rollback() = 0;
  // True while a transaction is open (also one a statement opened by hand).
  virtual bool in_transaction() const = 0;
  // True once the link to the database is lost: the pool opens a new connection in its place.
  virtual bool broken() const { return false; }
  // The statements up to group_end stand or fall together (K_sql_trans_group_begin); inside a
  // group no statement needs an undo of its own. group_end undoes the group unless `keep`.
  virtual Status group_begin() = 0;
  virtual Status group_end(bool keep) = 0;

 protected:
  Connection() = default;
};

enum class ColumnType { kInt16, kInt32, kInt64, kText };

struct DriverConfig {
  std::string conn_str;
  std::string username;
  std::string password;
  bool read_only = false;
};

class Driver {
 public:
  virtual ~Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // The servers a connection can go to, counted from 0; the pool picks one per open.
  virtual size_t host_count() const { return 1; }
  // Opens one connection to server `host`. `first` is the pool's first open, which runs the
  // driver's checks.
  virtual Status connect(bool first, size_t host, std::unique_ptr<Connection>* out) = 0;
  // The column type of the table builder in this driver's SQL.
  virtual std::string column_type(ColumnType type, size_t max_len) const = 0;

 protected:
  Driver() = default;
};

// The driver for `type` (ASCII case ignored) with its connection string checked.
Status make_driver(std::string_view type, const DriverConfig& config, std::unique_ptr<Driver>* out);

// One driver per file; each exposes its factory here.
Status make_sqlite_driver(const DriverConfig& config, std::unique_ptr<Driver>* out);
Status make_postgresql_driver(const DriverConfig& config, std::unique_ptr<Driver>* out);

// A Status with `code` and its table text, followed by ": detail" when detail is not empty.
Status error(int code, std::string_view detail = {});

}  // namespace k::sql
