// The "sqlite" driver: one database file, read/write connections in WAL mode.

#include <sqlite3.h>
#include <strings.h>

#include <cctype>
#include <charconv>
#include <memory>
#include <string>
#include <unordered_map>

#include "sql/conn_string.h"
#include "sql/driver.h"

namespace k::sql {
namespace {

// Opens one sqlite file and runs statements on it behind the Driver, Connection and Statement
// interfaces. make_sqlite_driver only checks the settings; connect opens the file, sets up the
// handle and gives it to a SqliteConnection. Its prepare takes an idle statement from the
// StatementCache or parses a new one, and the SqliteStatement hands it back when destroyed.
// Connection and statements share the cache, so a statement can outlive its connection. Failures
// pass through db_error, which turns sqlite's code into a K_SQL one and keeps its message.
constexpr int kDefaultBusyTimeoutMs = 5000;
// Idle prepared statements a connection keeps, each under its text.
constexpr size_t kCachedStatements = 64;

int map_code(int rc) {
  // The low byte is the primary code, so extended codes land in the same case:
  // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19, SQLITE_CONSTRAINT.
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return K_SQL_BUSY;
    case SQLITE_CONSTRAINT:
      // Compares the full code, as only the extended part tells a duplicate key from other
      // constraints. This works because connect turns extended codes on.
      if (rc == SQLITE_CONSTRAINT_PRIMARYKEY || rc == SQLITE_CONSTRAINT_UNIQUE)
        return K_SQL_DUPLICATE;
      return K_SQL_CONSTRAINT;
    case SQLITE_READONLY:
      return K_SQL_READONLY;
    case SQLITE_IOERR:
      return K_SQL_IOERR;
    case SQLITE_FULL:
      return K_SQL_FULL;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return K_SQL_CORRUPT;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return K_SQL_CONNFAIL;
    case SQLITE_ERROR:
    case SQLITE_TOOBIG:
      return K_SQL_BADQUERY;
    case SQLITE_RANGE:
    case SQLITE_MISUSE:
      return K_SQL_INVALID_USE;
    default:
      return K_SQL_FAILURE;
  }
}

// The connection's last error as a Status. sqlite's texts name tables and columns, never values.
Status db_error(sqlite3* db, int rc) {
  // Without a handle there is no connection to ask, so the text comes from the code alone.
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return error(map_code(rc), msg ? msg : sqlite3_errstr(rc));
}

// Tells by the first word, in either case, whether the statement may insert, update or delete
// rows. "with" counts because a common table expression can stand before such a statement; the
// SqliteStatement constructor sorts out those that only read.
bool first_keyword_changes_rows(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && (std::isspace(static_cast<unsigned char>(sql[i])) || sql[i] == '(')) ++i;
  size_t j = i;
  while (j < sql.size() && std::isalpha(static_cast<unsigned char>(sql[j]))) ++j;
  std::string_view word = sql.substr(i, j - i);
  // The lengths must match too, so a longer word that merely starts with "insert" does not count.
  for (const char* w : {"insert", "update", "delete", "replace", "with"})
    if (word.size() == std::char_traits<char>::length(w) &&
        strncasecmp(word.data(), w, word.size()) == 0)
      return true;
  return false;
}

// A connection's prepared statements kept for the next prepare of the same text, so that the
// statements a job runs every time are parsed once per connection. A statement is either idle
// here or owned by one SqliteStatement; schema changes are met by sqlite's own re-prepare.
class StatementCache {
 public:
  // Copying is ruled out because two caches holding the same pointers would finalize them twice.
  StatementCache() = default;
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { close(); }

  // The idle statement prepared from `key`, now the caller's; null when there is none.
  sqlite3_stmt* take(std::string_view key) {
    if (closed_) return nullptr;
    auto it = idle_.find(std::string(key));
    if (it == idle_.end()) return nullptr;
    sqlite3_stmt* stmt = it->second.stmt;
    // Taking removes the entry, so a second prepare of the same text while this statement is in
    // use finds nothing and parses its own.
    idle_.erase(it);
    return stmt;
  }

  // Takes `stmt` back, rewound and unbound, or finalizes it when it cannot be kept.
  void give_back(std::string key, sqlite3_stmt* stmt) {
    // The reset ends a run that was left halfway, which would otherwise keep its locks; clearing
    // the bindings keeps one user's values from reaching the next.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    // One idle statement is kept per text. If two with the same text were in use, the first one
    // back is stored and the second finalized.
    if (closed_ || idle_.count(key)) {
      sqlite3_finalize(stmt);
      return;
    }
    // Makes room before inserting, so the map never grows past kCachedStatements.
    if (idle_.size() >= kCachedStatements) evict_oldest();
    idle_.emplace(std::move(key), Entry{stmt, ++uses_});
  }

  // Finalizes the idle statements; statements given back later are finalized at once.
  void close() {
    for (auto& [key, e] : idle_) sqlite3_finalize(e.stmt);
    idle_.clear();
    // Statements still in use hold the cache through their shared_ptr and come back after this;
    // the flag makes give_back finalize them instead of storing them.
    closed_ = true;
  }

 private:
  struct Entry {
    sqlite3_stmt* stmt;
    uint64_t returned;  // when it was last given back
  };

  // Drops the entry with the lowest return number by a scan of the map. The map must not be empty,
  // which give_back ensures by calling this only when it is full.
  void evict_oldest() {
    auto oldest = idle_.begin();
    for (auto it = idle_.begin(); it != idle_.end(); ++it)
      if (it->second.returned < oldest->second.returned) oldest = it;
    sqlite3_finalize(oldest->second.stmt);
    idle_.erase(oldest);
  }

  std::unordered_map<std::string, Entry> idle_;
  // A running count of returns, used as a clock: with entries numbered 3, 7 and 5, the one
  // numbered 3 is evicted first.
  uint64_t uses_ = 0;
  bool closed_ = false;
};

// Statements that change the schema run once; they are not kept.
bool changes_schema(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  // The length is checked before comparing, since a string_view has no NUL to stop strncasecmp at
  // its end.
  for (const char* w : {"create", "drop", "alter"})
    if (sql.size() - i >= std::char_traits<char>::length(w) &&
        strncasecmp(sql.data() + i, w, std::char_traits<char>::length(w)) == 0)
      return true;
  return false;
}

class SqliteStatement final : public Statement {
 public:
  // `cache` (null: none) gets the statement back under `key` when this ends.
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt, std::string sql,
                  std::shared_ptr<StatementCache> cache, std::string key)
      : db_(db), stmt_(stmt), sql_(std::move(sql)), cache_(std::move(cache)), key_(std::move(key)) {
    // Both tests are needed. BEGIN IMMEDIATE and CREATE are not read-only yet change no rows, and
    // a WITH that only selects passes the keyword test but is read-only.
    changes_rows_ = !sqlite3_stmt_readonly(stmt_) && first_keyword_changes_rows(sql_);
  }
  // Ends ownership of the statement: it goes to the cache, which may keep it, or is finalized here
  // when there is no cache.
  ~SqliteStatement() override {
    if (cache_)
      cache_->give_back(std::move(key_), stmt_);
    else
      sqlite3_finalize(stmt_);
  }

  size_t param_count() const override {
    return static_cast<size_t>(sqlite3_bind_parameter_count(stmt_));
  }
  Status bind_null(size_t index) override {
    return bound(index, [&](int i) { return sqlite3_bind_null(stmt_, i); });
  }
  Status bind_int64(size_t index, int64_t value) override {
    return bound(index, [&](int i) { return sqlite3_bind_int64(stmt_, i, value); });
  }
  Status bind_text(size_t index, std::string_view text) override {
    return bound(index, [&](int i) {
      // A null pointer would bind NULL, so empty text passes "" instead. SQLITE_TRANSIENT makes
      // sqlite copy the bytes, so the caller's buffer need not outlive the call.
      return sqlite3_bind_text64(stmt_, i, text.empty() ? "" : text.data(), text.size(),
                                 SQLITE_TRANSIENT, SQLITE_UTF8);
    });
  }
  Status bind_blob(size_t index, std::span<const uint8_t> bytes) override {
    return bound(index, [&](int i) {
      // As with text, a null data pointer would bind NULL; a zeroblob of length 0 keeps an empty
      // blob distinct.
      if (bytes.empty()) return sqlite3_bind_zeroblob(stmt_, i, 0);
      return sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
    });
  }

  // Moves to the next row, or ends the run with *row false. A failure also leaves *row false and
  // rewinds the statement, so it can be run again.
  Status step(bool* row) override {
    *row = false;
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      *row = true;
      return Status::OK();
    }
    if (rc == SQLITE_DONE) {
      // sqlite3_changes64 belongs to the connection and keeps the count of the last insert, update
      // or delete. It is read right at the end of the run, and other statements report 0 rather
      // than a count left by an earlier one.
      changes_ = changes_rows_ ? static_cast<uint64_t>(sqlite3_changes64(db_)) : 0;
      return Status::OK();
    }
    // The Status is built before the reset, while the connection still holds this failure's
    // message.
    Status s = db_error(db_, rc);
    sqlite3_reset(stmt_);
    return s;
  }
  void reset() override { sqlite3_reset(stmt_); }

  size_t column_count() const override { return static_cast<size_t>(sqlite3_column_count(stmt_)); }
  const char* column_name(size_t col) const override {
    return sqlite3_column_name(stmt_, static_cast<int>(col));
  }
  // The kind belongs to the value in the current row, not to the column's declared type, so it can
  // differ from row to row.
  Kind column_kind(size_t col) override {
    switch (sqlite3_column_type(stmt_, static_cast<int>(col))) {
      case SQLITE_INTEGER:
        return Kind::kInteger;
      case SQLITE_FLOAT:
        return Kind::kFloat;
      case SQLITE_TEXT:
        return Kind::kText;
      case SQLITE_BLOB:
        return Kind::kBlob;
      default:
        return Kind::kNull;
    }
  }
  int64_t column_int64(size_t col) override {
    return sqlite3_column_int64(stmt_, static_cast<int>(col));
  }
  std::string_view column_text(size_t col) override {
    // The text is fetched before its length, because this call may convert the value and
    // sqlite3_column_bytes must measure the converted form.
    const unsigned char* p = sqlite3_column_text(stmt_, static_cast<int>(col));
    if (!p) return {};
    return {reinterpret_cast<const char*>(p),
            static_cast<size_t>(sqlite3_column_bytes(stmt_, static_cast<int>(col)))};
  }
  std::span<const uint8_t> column_blob(size_t col) override {
    const void* p = sqlite3_column_blob(stmt_, static_cast<int>(col));
    // sqlite gives a null pointer for a zero-length blob as well as for NULL; column_kind tells
    // them apart.
    if (!p) return {};
    return {static_cast<const uint8_t*>(p),
            static_cast<size_t>(sqlite3_column_bytes(stmt_, static_cast<int>(col)))};
  }

  uint64_t changes() const override { return changes_; }
  bool changes_rows() const override { return changes_rows_; }
  const std::string& sql() const override { return sql_; }

 private:
  template <typename F>
  Status bound(size_t index, F&& bind) {
    // Indexes count from 0 here and from 1 in sqlite: with two parameters, 0 and 1 become 1 and 2,
    // and 2 is refused.
    if (index >= param_count())
      return error(K_SQL_INVALID_USE, "bind index " + std::to_string(index) + " out of range");
    // A new value starts the statement over, as a fresh run would see it.
    sqlite3_reset(stmt_);
    int rc = bind(static_cast<int>(index) + 1);
    return rc == SQLITE_OK ? Status::OK() : db_error(db_, rc);
  }

  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::string sql_;
  std::shared_ptr<StatementCache> cache_;
  std::string key_;
  bool changes_rows_ = false;
  uint64_t changes_ = 0;
};

class SqliteConnection final : public Connection {
 public:
  // Takes over the handle, which may be null after a failed open; closing a null handle does
  // nothing.
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    // Idle statements are finalized first. sqlite3_close_v2 then puts off the real close until
    // statements still in use are finalized too.
    cache_->close();
    sqlite3_close_v2(db_);
  }

  Status prepare(std::string_view sql, std::unique_ptr<Statement>* out) override {
    out->reset();
    // The key is the text exactly as passed in, so a different spacing or case is a different
    // statement.
    if (sqlite3_stmt* stmt = cache_->take(sql)) {
      *out =
          std::make_unique<SqliteStatement>(db_, stmt, sqlite3_sql(stmt), cache_, std::string(sql));
      return Status::OK();
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return db_error(db_, rc);
    // Text holding only spaces or comments parses without an error but yields no statement.
    if (!stmt) return error(K_SQL_BADQUERY, "empty statement");
    std::string text(sql.substr(0, static_cast<size_t>(tail - sql.data())));
    // Only spaces and semicolons may follow the first statement: "SELECT 1; ;" passes and "SELECT
    // 1; SELECT 2" is refused.
    for (std::string_view rest(tail, sql.size() - text.size()); !rest.empty();
         rest.remove_prefix(1)) {
      if (!std::isspace(static_cast<unsigned char>(rest.front())) && rest.front() != ';') {
        // Running only the first of several statements would drop the others unseen.
        sqlite3_finalize(stmt);
        return error(K_SQL_BADQUERY, "more than one statement");
      }
    }
    // Decided before `text` is moved away in the next step. With a null cache the statement is
    // finalized at its end instead of kept.
    std::shared_ptr<StatementCache> cache = changes_schema(text) ? nullptr : cache_;
    *out = std::make_unique<SqliteStatement>(db_, stmt, std::move(text), std::move(cache),
                                             std::string(sql));
    return Status::OK();
  }

  // BEGIN IMMEDIATE takes the write lock at once, so a busy database shows here and not at the
  // first write. A plain BEGIN takes no lock until something is read or written.
  Status begin(bool write) override { return exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  Status commit() override { return exec("COMMIT"); }
  Status rollback() override {
    // Some failures end the transaction by themselves; there is nothing left to roll back then.
    if (!in_transaction()) return Status::OK();
    return exec("ROLLBACK");
  }
  bool in_transaction() const override { return !sqlite3_get_autocommit(db_); }
  // sqlite undoes a failed statement alone at no cost; a group's undo is a savepoint of its own.
  Status group_begin() override { return exec("SAVEPOINT k_group"); }
  Status group_end(bool keep) override {
    // A failure that ended the whole transaction left nothing to undo.
    if (!in_transaction()) return Status::OK();
    // ROLLBACK TO undoes the group's work but leaves the savepoint open, so the RELEASE below is
    // needed in both cases.
    if (!keep) {
      if (Status s = exec("ROLLBACK TO k_group"); !s.ok()) return s;
    }
    return exec("RELEASE k_group");
  }

  // Runs one statement to its end; kept prepared like any other.
  Status exec(const char* sql) {
    std::unique_ptr<Statement> st;
    if (Status s = prepare(sql, &st); !s.ok()) return s;
    // Rows are stepped over and dropped until step clears `row`. On each way out, `st` gives its
    // statement back.
    for (bool row = true; row;)
      if (Status s = st->step(&row); !s.ok()) return s;
    return Status::OK();
  }
  sqlite3* db() const { return db_; }

 private:
  sqlite3* db_;
  // Shared with the statements, which may return theirs after the connection is gone.
  std::shared_ptr<StatementCache> cache_ = std::make_shared<StatementCache>();
};

class SqliteDriver final : public Driver {
 public:
  SqliteDriver(std::string path, bool integrity_check, int busy_timeout_ms, bool read_only)
      : path_(std::move(path)),
        integrity_check_(integrity_check),
        busy_timeout_ms_(busy_timeout_ms),
        read_only_(read_only) {}

  Status connect(bool first, size_t, std::unique_ptr<Connection>* out) override {
    out->reset();
    // NOMUTEX turns off sqlite's own locking of the handle, so one connection must not be used by
    // two threads at once.
    int flags = SQLITE_OPEN_NOMUTEX |
                (read_only_ ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db, flags, nullptr);
    // Wrapped before the check because a failed open can still leave a handle to close; from here
    // each return closes it unless `conn` is handed over.
    auto conn = std::make_unique<SqliteConnection>(db);
    if (rc != SQLITE_OK) return opened_badly(db_error(db, rc));
    // Without this, sqlite reports a plain SQLITE_CONSTRAINT and map_code could not find
    // duplicates.
    sqlite3_extended_result_codes(db, 1);
    // Set before the first statement, so that switching to WAL can already wait for another
    // connection's lock.
    sqlite3_busy_timeout(db, busy_timeout_ms_);
    // The first statement reads the header, so a file that is no database fails here.
    if (Status s = read_only_ ? query_rows(db, "PRAGMA schema_version", nullptr) : set_wal(db);
        !s.ok())
      return opened_badly(s);
    // Reads through the whole database, so it is done only for the connection marked as first.
    if (first && integrity_check_) {
      if (Status s = check_integrity(db); !s.ok()) return opened_badly(s);
    }
    *out = std::move(conn);
    return Status::OK();
  }

  // Gives the SQL type for a column. sqlite does not enforce the length in VARCHAR(n); max_len 40
  // gives "VARCHAR(40)" and nothing more.
  std::string column_type(ColumnType type, size_t max_len) const override {
    switch (type) {
      case ColumnType::kInt16:
        return "SMALLINT";
      case ColumnType::kInt32:
        // Not "INTEGER": a one-column INTEGER key would become the row id and fill itself in.
        return "INT";
      case ColumnType::kInt64:
        return "BIGINT";
      case ColumnType::kText:
        return "VARCHAR(" + std::to_string(max_len) + ")";
    }
    return "BLOB";
  }

 private:
  // Adds the path to the message and keeps the code, so callers can still tell a busy file from a
  // corrupt one.
  Status opened_badly(const Status& s) const {
    return Status(s.code(), "Failed to open database '" + path_ + "': " + s.message());
  }

  // Runs `sql` and collects the first column of its rows (up to a few) into `rows`.
  static Status query_rows(sqlite3* db, const char* sql, std::string* rows, int* nrows = nullptr) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return db_error(db, rc);
    int n = 0;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Only the first three rows are kept but all are counted: rows a, b, c, d give "a; b; c" and
      // a count of 4.
      if (rows && n < 3) {
        const unsigned char* t = sqlite3_column_text(stmt, 0);
        if (n) *rows += "; ";
        *rows += t ? reinterpret_cast<const char*>(t) : "";
      }
      ++n;
    }
    // Taken before the finalize, while the error still belongs to this statement.
    Status s = rc == SQLITE_DONE ? Status::OK() : db_error(db, rc);
    sqlite3_finalize(stmt);
    if (nrows) *nrows = n;
    return s;
  }

  static Status set_wal(sqlite3* db) {
    std::string mode;
    if (Status s = query_rows(db, "PRAGMA journal_mode=WAL", &mode); !s.ok()) return s;
    if (strcasecmp(mode.c_str(), "wal") != 0)
      return error(K_SQL_CONNFAIL, "cannot use WAL mode (journal mode '" + mode + "')");
    return Status::OK();
  }

  Status check_integrity(sqlite3* db) const {
    std::string rows;
    int n = 0;
    if (Status s = query_rows(db, "PRAGMA integrity_check", &rows, &n); !s.ok())
      return error(K_SQL_CORRUPT, "integrity check failed: " + s.message());
    // A sound database answers with the single row "ok"; otherwise the rows describe the problems
    // and go into the message.
    if (n != 1 || rows != "ok") return error(K_SQL_CORRUPT, "integrity check failed: " + rows);
    return Status::OK();
  }

  std::string path_;
  bool integrity_check_;
  int busy_timeout_ms_;
  bool read_only_;
};

// Accepts either case. For other text it returns false and leaves *out as it was.
bool parse_yes_no(const std::string& v, bool* out) {
  if (strcasecmp(v.c_str(), "yes") == 0) return *out = true, true;
  if (strcasecmp(v.c_str(), "no") == 0) return *out = false, true;
  return false;
}

}  // namespace

Status make_sqlite_driver(const DriverConfig& config, std::unique_ptr<Driver>* out) {
  out->reset();
  ConnParams params;
  if (Status s = parse_conn_string(config.conn_str, &params); !s.ok()) return s;
  std::string path;
  bool integrity = false;
  int busy_ms = kDefaultBusyTimeoutMs;
  for (const auto& [key, value] : params) {
    if (key == "path") {
      path = value;
    } else if (key == "integrity_check") {
      if (!parse_yes_no(value, &integrity))
        return error(K_SQL_BADCONNSTR, "integrity_check must be yes or no");
    } else if (key == "busy_timeout") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), busy_ms);
      // Refuses trailing text such as "500ms", numbers too big for int and negative ones. 0 is
      // allowed and means no waiting.
      if (ec != std::errc() || end != value.data() + value.size() || busy_ms < 0)
        return error(K_SQL_BADCONNSTR, "busy_timeout must be milliseconds");
    } else {
      return error(K_SQL_BADCONNSTR, "unknown key '" + key + "'");
    }
  }
  if (path.empty()) return error(K_SQL_BADCONNSTR, "path is missing");
  *out = std::make_unique<SqliteDriver>(std::move(path), integrity, busy_ms, config.read_only);
  return Status::OK();
}

}  // namespace k::sql
