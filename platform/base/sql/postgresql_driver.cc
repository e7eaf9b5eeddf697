// The "postgresql" driver: connections to a server through libpq, statements prepared per
// connection, rows read one at a time.

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sql/driver.h"
#include "sql/postgresql.h"

namespace k::sql {
namespace {

constexpr const char* kSavepoint = "k_stmt";
constexpr const char* kGroupSavepoint = "k_group";
// Prepared statements a connection keeps before it lets go of those no statement uses.
constexpr size_t kPreparedCap = 512;

// Type oids of the server's catalog that change how a column reads.
constexpr Oid kBoolOid = 16, kByteaOid = 17, kInt8Oid = 20, kInt2Oid = 21, kInt4Oid = 23,
              kOidOid = 26, kFloat4Oid = 700, kFloat8Oid = 701;

struct ResultFree {
  void operator()(PGresult* r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ResultFree>;
struct ConnFree {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PgPtr = std::unique_ptr<PGconn, ConnFree>;

bool starts_with(const char* s, const char* prefix) {
  return s && std::strncmp(s, prefix, std::strlen(prefix)) == 0;
}

bool failed(const PGresult* r) {
  ExecStatusType st = PQresultStatus(r);
  return st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR;
}

// "?" marks become $1, $2 ... outside quotes and comments. Fails on text that holds no
// statement at all.
Status number_marks(std::string_view sql, std::string* out, size_t* marks) {
  out->clear();
  out->reserve(sql.size() + 16);
  *marks = 0;
  bool content = false;
  size_t i = 0;
  auto copy_until = [&](size_t end) {
    out->append(sql.substr(i, end - i));
    i = end;
  };
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'' || c == '"') {
      // E'...' takes backslash escapes; elsewhere a doubled quote is read as two strings.
      const bool escapes = c == '\'' && i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e');
      size_t j = i + 1;
      while (j < sql.size() && sql[j] != c) j += (escapes && sql[j] == '\\') ? 2 : 1;
      copy_until(std::min(j + 1, sql.size()));
      content = true;
    } else if (c == '-' && next == '-') {
      size_t j = sql.find('\n', i);
      copy_until(j == std::string_view::npos ? sql.size() : j);
    } else if (c == '/' && next == '*') {
      size_t j = i + 2;
      // Block comments nest.
      for (int depth = 1; j < sql.size() && depth > 0; ++j) {
        const std::string_view pair = sql.substr(j, 2);
        if (pair == "/*" || pair == "*/") {
          depth += pair == "/*" ? 1 : -1;
          ++j;
        }
      }
      copy_until(std::min(j, sql.size()));
    } else if (c == '?') {
      out->append("$" + std::to_string(++*marks));
      ++i;
      content = true;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c)) && c != ';') content = true;
      out->push_back(c);
      ++i;
    }
  }
  if (!content) return error(K_SQL_BADQUERY, "empty statement");
  return Status::OK();
}

// Hex-format bytea ("\x4142") as its bytes.
std::string unhex(std::string_view text) {
  std::string out;
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x') return std::string(text);
  out.reserve((text.size() - 2) / 2);
  auto nibble = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
  };
  for (size_t i = 2; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1])));
  return out;
}

struct Prepared {
  std::string name;
  std::string sql, pg_sql;  // the text as given, and with $n marks
  Result desc;              // parameters and columns, as the server described them
};

class PgStatement;

class PgConnection final : public Connection {
 public:
  explicit PgConnection(PgPtr pg) : pg_(std::move(pg)) {}
  ~PgConnection() override;

  Status prepare(std::string_view sql, std::unique_ptr<Statement>* out) override;
  Status begin(bool write) override {
    settle();
    release_pending_ = false;
    group_ = Group::kNone;
    sent_ = false;
    begin_sql_ = write ? "BEGIN ISOLATION LEVEL SERIALIZABLE" : "BEGIN";
    return exec(begin_sql_);
  }

  // A group that opens the transaction needs no savepoint: its undo is the transaction's,
  // begun again. Any other takes one, sent with the group's first statement.
  Status group_begin() override {
    settle();
    group_ = sent_ ? Group::kSavepointDue : Group::kFromStart;
    return Status::OK();
  }
  Status group_end(bool keep) override {
    settle();
    const Group g = group_;
    group_ = Group::kNone;
    if (keep || !in_transaction()) return Status::OK();
    switch (g) {
      case Group::kSavepointOpen:
        // Savepoints of statements prepared inside the group go with it.
        release_pending_ = false;
        return exec((std::string("ROLLBACK TO SAVEPOINT ") + kGroupSavepoint +
                     "; RELEASE SAVEPOINT " + kGroupSavepoint)
                        .c_str());
      case Group::kFromStart:
        if (!sent_) return Status::OK();
        if (Status s = exec("ROLLBACK"); !s.ok()) return s;
        sent_ = false;
        release_pending_ = false;
        return exec(begin_sql_);
      default:
        return Status::OK();  // the group sent nothing
    }
  }
  Status commit() override {
    settle();
    if (PQtransactionStatus(pg_.get()) == PQTRANS_INERROR)
      return error(K_SQL_FAILURE, "the transaction failed earlier");
    Result r;
    if (Status s = exec("COMMIT", &r); !s.ok()) return s;
    // A transaction the server had already failed answers COMMIT with ROLLBACK.
    if (std::strcmp(PQcmdStatus(r.get()), "ROLLBACK") == 0)
      return error(K_SQL_FAILURE, "the server rolled the transaction back");
    return Status::OK();
  }
  Status rollback() override {
    settle();
    if (!in_transaction()) return Status::OK();
    return exec("ROLLBACK");
  }
  bool in_transaction() const override {
    PGTransactionStatusType t = PQtransactionStatus(pg_.get());
    return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || (t == PQTRANS_ACTIVE && in_tx_);
  }
  bool broken() const override { return PQstatus(pg_.get()) == CONNECTION_BAD; }

  PGconn* pg() const { return pg_.get(); }

  // Runs `sql` without values; its result in `out` when asked.
  Status exec(const char* sql, Result* out = nullptr) {
    Result r(PQexec(pg_.get(), sql));
    if (!r || failed(r.get())) return result_error(pg_.get(), r.get());
    if (out) *out = std::move(r);
    return Status::OK();
  }

  // The statement whose rows the server is still sending: it takes them all before the
  // connection runs anything else.
  void set_active(PgStatement* st) {
    in_tx_ = in_transaction();
    active_ = st;
  }
  void clear_active(const PgStatement* st) {
    if (active_ == st) active_ = nullptr;
  }
  void settle();

  // Inside a transaction, a failing statement must not fail the whole transaction: it runs
  // under a savepoint that is rolled back when it fails.
  // The savepoint of a statement that succeeded is released with the next one's opening, in
  // the same round trip; the end of the transaction releases the last.
  Status open_savepoint(bool* opened) {
    *opened = false;
    if (!in_transaction()) {
      release_pending_ = false;
      return Status::OK();
    }
    const std::string sql = (release_pending_ ? std::string("RELEASE SAVEPOINT ") + kSavepoint +
                                                    "; SAVEPOINT "
                                              : std::string("SAVEPOINT ")) +
                            kSavepoint;
    release_pending_ = false;
    if (Status s = exec(sql.c_str()); !s.ok()) return s;
    *opened = true;
    return Status::OK();
  }

  // A prepared statement's run under its savepoint, both sent in one round trip: the pending
  // release, the savepoint and the statement go out as one pipeline, ended by a sync that
  // end_pipeline() takes once the statement's results are read. *opened tells whether the
  // statement runs under a savepoint; without a transaction it is sent alone.
  Status send_prepared(const std::string& name, const std::vector<const char*>& values,
                       const std::vector<int>& lengths, const std::vector<int>& formats,
                       bool* opened) {
    *opened = false;
    const int n = static_cast<int>(values.size());
    if (!in_transaction()) {
      release_pending_ = false;
      if (!PQsendQueryPrepared(pg_.get(), name.c_str(), n, values.data(), lengths.data(),
                               formats.data(), 0))
        return send_error();
      return Status::OK();
    }
    sent_ = true;
    // Inside a group the statement needs no savepoint of its own; the group's goes out with its
    // first statement.
    const bool own = group_ == Group::kNone;
    const char* savepoint = own ? kSavepoint
                            : group_ == Group::kSavepointDue ? kGroupSavepoint
                                                             : nullptr;
    if (!savepoint) {
      if (!PQsendQueryPrepared(pg_.get(), name.c_str(), n, values.data(), lengths.data(),
                               formats.data(), 0))
        return send_error();
      return Status::OK();
    }
    if (group_ == Group::kSavepointDue) group_ = Group::kSavepointOpen;
    if (!PQenterPipelineMode(pg_.get())) return send_error();
    pipelined_ = true;
    const bool release = release_pending_;
    release_pending_ = false;
    const std::string release_sql = std::string("RELEASE SAVEPOINT ") + kSavepoint;
    const std::string open_sql = std::string("SAVEPOINT ") + savepoint;
    bool sent =
        (!release ||
         PQsendQueryParams(pg_.get(), release_sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr,
                           0)) &&
        PQsendQueryParams(pg_.get(), open_sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) &&
        PQsendQueryPrepared(pg_.get(), name.c_str(), n, values.data(), lengths.data(),
                            formats.data(), 0) &&
        PQpipelineSync(pg_.get());
    if (!sent) {
      Status s = send_error();
      end_pipeline();
      return s;
    }
    // The release and the savepoint answer first; when one failed, the server skipped the
    // statement.
    Status s;
    for (int i = release ? 2 : 1; i > 0; --i) {
      Result r(PQgetResult(pg_.get()));
      if (!r || failed(r.get())) {
        if (s.ok()) s = result_error(pg_.get(), r.get());
      }
      if (r) Result(PQgetResult(pg_.get()));  // the command's end
    }
    if (!s.ok()) {
      for (Result r(PQgetResult(pg_.get())); r; r.reset(PQgetResult(pg_.get()))) {
      }
      end_pipeline();
      return s;
    }
    *opened = own;
    return Status::OK();
  }

  // Takes the sync that ends a pipeline of send_prepared, once the statement's results are
  // read, and leaves pipeline mode.
  void end_pipeline() {
    if (!pipelined_) return;
    pipelined_ = false;
    for (int nulls = 0; nulls < 2 && PQstatus(pg_.get()) != CONNECTION_BAD;) {
      Result r(PQgetResult(pg_.get()));
      if (!r) {
        ++nulls;
        continue;
      }
      if (PQresultStatus(r.get()) == PGRES_PIPELINE_SYNC) break;
    }
    for (int tries = 0; tries < 2 && !PQexitPipelineMode(pg_.get()); ++tries)
      Result(PQgetResult(pg_.get()));
  }

  Status send_error() {
    return error(PQstatus(pg_.get()) == CONNECTION_BAD ? K_SQL_CONNFAIL : K_SQL_FAILURE,
                 client_text(pg_.get()));
  }

  Status close_savepoint(bool ok) {
    if (ok) {
      release_pending_ = true;
      return Status::OK();
    }
    return exec((std::string("ROLLBACK TO SAVEPOINT ") + kSavepoint + "; RELEASE SAVEPOINT " +
                 kSavepoint)
                    .c_str());
  }

  // The prepared form of `sql`, `pg_sql` with $n marks, made once per connection.
  Status prepared(std::string_view sql, std::string pg_sql, std::shared_ptr<Prepared>* out,
                  bool fresh = false);

 private:
  void trim_cache();

  PgPtr pg_;
  PgStatement* active_ = nullptr;
  bool in_tx_ = false;  // whether a transaction was open when the active statement was sent
  bool release_pending_ = false;  // the last statement's savepoint is still open
  bool pipelined_ = false;        // in pipeline mode until the sync of send_prepared is taken
  // The group open on the connection: none, one that began with the transaction, one whose
  // savepoint goes out with its first statement, one whose savepoint is open.
  enum class Group { kNone, kFromStart, kSavepointDue, kSavepointOpen };
  Group group_ = Group::kNone;
  bool sent_ = false;  // a statement went to the server since the transaction began
  const char* begin_sql_ = "BEGIN";
  uint64_t next_name_ = 0;
  std::unordered_map<std::string, std::shared_ptr<Prepared>> cache_;  // by the text as given
};

class PgStatement final : public Statement {
 public:
  PgStatement(PgConnection* conn, std::shared_ptr<Prepared> prep)
      : conn_(conn), prep_(std::move(prep)) {
    values_.resize(param_count());
  }
  ~PgStatement() override { reset(); }

  size_t param_count() const override {
    return static_cast<size_t>(PQnparams(prep_->desc.get()));
  }
  Status bind_null(size_t index) override {
    return bound(index, std::nullopt, false);
  }
  Status bind_int64(size_t index, int64_t value) override {
    return bound(index, std::to_string(value), false);
  }
  Status bind_text(size_t index, std::string_view text) override {
    // Values go as C strings: a NUL would cut the text short without a word.
    if (text.find('\0') != std::string_view::npos)
      return error(K_SQL_INVALID_USE, "text holding a NUL byte");
    return bound(index, std::string(text), false);
  }
  Status bind_blob(size_t index, std::span<const uint8_t> bytes) override {
    std::string copy;
    if (!bytes.empty()) copy.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return bound(index, std::move(copy), true);
  }

  Status step(bool* row) override {
    *row = false;
    row_.reset();
    decoded_.clear();
    if (!started_) {
      if (Status s = start(); !s.ok()) return s;
    }
    for (;;) {
      Result r = next();
      if (!r) return finished_status();
      switch (PQresultStatus(r.get())) {
        case PGRES_SINGLE_TUPLE:
          row_ = std::move(r);
          decoded_.assign(column_count(), std::nullopt);
          *row = true;
          return Status::OK();
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
          tag_ = PQcmdStatus(r.get());
          // sqlite counts changed rows only; a SELECT's row count is no change.
          changes_ = changes_rows() ? std::strtoull(PQcmdTuples(r.get()), nullptr, 10) : 0;
          drain(false);
          return finished_status();
        default: {
          Status s = result_error(conn_->pg(), r.get());
          const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
          drain(false);
          // A table changed under a kept plan: prepare it again, once.
          if (!retried_ && !rows_seen_ && state && std::strcmp(state, "0A000") == 0 &&
              std::strstr(s.message().c_str(), "cached plan") != nullptr) {
            retried_ = true;
            started_ = false;
            if (Status p = conn_->prepared(prep_->sql, prep_->pg_sql, &prep_, true); !p.ok())
              return p;
            if (Status p = start(); !p.ok()) return p;
            continue;
          }
          return s;
        }
      }
    }
  }

  void reset() override {
    drain(false);
    spilled_.clear();
    row_.reset();
    decoded_.clear();
    started_ = false;
    rows_seen_ = false;
    retried_ = false;
    end_status_ = Status::OK();
  }

  size_t column_count() const override {
    return static_cast<size_t>(PQnfields(prep_->desc.get()));
  }
  const char* column_name(size_t col) const override {
    return PQfname(prep_->desc.get(), static_cast<int>(col));
  }
  Kind column_kind(size_t col) override {
    if (!row_ || col >= column_count() || PQgetisnull(row_.get(), 0, static_cast<int>(col)))
      return Kind::kNull;
    switch (PQftype(row_.get(), static_cast<int>(col))) {
      case kBoolOid:
      case kInt2Oid:
      case kInt4Oid:
      case kInt8Oid:
      case kOidOid:
        return Kind::kInteger;
      case kFloat4Oid:
      case kFloat8Oid:
        return Kind::kFloat;
      case kByteaOid:
        return Kind::kBlob;
      default:
        return Kind::kText;
    }
  }
  int64_t column_int64(size_t col) override {
    std::string_view t = column_text(col);
    int64_t v = 0;
    std::from_chars(t.data(), t.data() + t.size(), v);
    return v;
  }
  std::string_view column_text(size_t col) override {
    if (!row_ || col >= column_count()) return {};
    const int c = static_cast<int>(col);
    if (PQgetisnull(row_.get(), 0, c)) return {};
    std::string_view raw(PQgetvalue(row_.get(), 0, c),
                         static_cast<size_t>(PQgetlength(row_.get(), 0, c)));
    const Oid type = PQftype(row_.get(), c);
    if (type != kByteaOid && type != kBoolOid) return raw;
    // Bytes and truth values read as sqlite gives them: the bytes themselves, 1 and 0.
    if (!decoded_[col]) decoded_[col] = type == kBoolOid ? (raw == "t" ? "1" : "0") : unhex(raw);
    return *decoded_[col];
  }
  std::span<const uint8_t> column_blob(size_t col) override {
    std::string_view t = column_text(col);
    return {reinterpret_cast<const uint8_t*>(t.data()), t.size()};
  }

  uint64_t changes() const override { return changes_; }
  bool changes_rows() const override {
    for (const char* w : {"INSERT", "UPDATE", "DELETE", "MERGE"})
      if (starts_with(tag_.c_str(), w)) return true;
    return false;
  }
  const std::string& sql() const override { return prep_->sql; }

  // Takes every result the server still has for this run, so that the connection is free.
  void spill() { drain(true); }

 private:
  Status bound(size_t index, std::optional<std::string> value, bool binary) {
    if (index >= param_count())
      return error(K_SQL_INVALID_USE, "bind index " + std::to_string(index) + " out of range");
    reset();
    values_[index] = Value{std::move(value), binary};
    return Status::OK();
  }

  Status start() {
    conn_->settle();
    started_ = true;
    changes_ = 0;
    tag_.clear();
    std::vector<const char*> values(values_.size());
    std::vector<int> lengths(values_.size()), formats(values_.size());
    for (size_t i = 0; i < values_.size(); ++i) {
      const Value& v = values_[i];
      values[i] = v.bytes ? v.bytes->c_str() : nullptr;
      lengths[i] = v.bytes ? static_cast<int>(v.bytes->size()) : 0;
      formats[i] = v.binary ? 1 : 0;
    }
    if (Status s = conn_->send_prepared(prep_->name, values, lengths, formats, &savepoint_);
        !s.ok()) {
      savepoint_ = false;
      return s;
    }
    // Rows come one by one: a single value may be hundreds of megabytes.
    PQsetSingleRowMode(conn_->pg());
    live_ = true;
    failed_ = false;
    conn_->set_active(this);
    return Status::OK();
  }

  // The next result of the run: those spilled first, then the server's.
  Result next() {
    if (!spilled_.empty()) {
      Result r = std::move(spilled_.front());
      spilled_.pop_front();
      return r;
    }
    return live_ ? take() : nullptr;
  }

  Result take() {
    Result r(PQgetResult(conn_->pg()));
    if (!r) {
      end_server(!failed_);
      return nullptr;
    }
    if (failed(r.get())) failed_ = true;
    if (PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) rows_seen_ = true;
    return r;
  }

  // Reads the run's results to their end, keeping them when `keep`.
  void drain(bool keep) {
    while (live_) {
      Result r = take();
      if (r && keep) spilled_.push_back(std::move(r));
    }
  }

  void end_server(bool ok) {
    live_ = false;
    conn_->clear_active(this);
    conn_->end_pipeline();
    if (savepoint_) {
      savepoint_ = false;
      if (Status s = conn_->close_savepoint(ok); !s.ok() && end_status_.ok()) end_status_ = s;
    }
  }

  Status finished_status() {
    Status s = std::move(end_status_);
    end_status_ = Status::OK();
    return s;
  }

  struct Value {
    std::optional<std::string> bytes;
    bool binary = false;
  };

  PgConnection* conn_;
  std::shared_ptr<Prepared> prep_;
  std::vector<Value> values_;

  bool started_ = false;  // the current run was sent
  bool live_ = false;     // the server still sends results of it
  bool failed_ = false;
  bool savepoint_ = false;
  bool rows_seen_ = false;
  bool retried_ = false;
  Status end_status_;
  std::deque<Result> spilled_;
  Result row_;
  std::vector<std::optional<std::string>> decoded_;
  std::string tag_;
  uint64_t changes_ = 0;
};

PgConnection::~PgConnection() { settle(); }

void PgConnection::settle() {
  if (active_) active_->spill();
}

Status PgConnection::prepare(std::string_view sql, std::unique_ptr<Statement>* out) {
  out->reset();
  std::shared_ptr<Prepared> prep;
  if (auto it = cache_.find(std::string(sql)); it != cache_.end()) {
    prep = it->second;
  } else {
    std::string pg_sql;
    size_t marks = 0;
    if (Status s = number_marks(sql, &pg_sql, &marks); !s.ok()) return s;
    if (Status s = prepared(sql, std::move(pg_sql), &prep); !s.ok()) return s;
  }
  *out = std::make_unique<PgStatement>(this, std::move(prep));
  return Status::OK();
}

Status PgConnection::prepared(std::string_view sql, std::string pg_sql,
                              std::shared_ptr<Prepared>* out, bool fresh) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end() && !fresh) {
    *out = it->second;
    return Status::OK();
  }
  settle();
  if (!in_transaction()) trim_cache();
  auto prep = std::make_shared<Prepared>();
  prep->name = "k" + std::to_string(++next_name_);
  prep->sql = std::string(sql);
  prep->pg_sql = std::move(pg_sql);
  bool savepoint = false;
  if (Status s = open_savepoint(&savepoint); !s.ok()) return s;
  Result r(PQprepare(pg_.get(), prep->name.c_str(), prep->pg_sql.c_str(), 0, nullptr));
  Status s;
  if (!r || failed(r.get())) s = result_error(pg_.get(), r.get());
  if (s.ok()) {
    prep->desc.reset(PQdescribePrepared(pg_.get(), prep->name.c_str()));
    if (!prep->desc || failed(prep->desc.get())) s = result_error(pg_.get(), prep->desc.get());
  }
  if (savepoint) {
    if (Status c = close_savepoint(s.ok()); !c.ok() && s.ok()) s = c;
  }
  if (!s.ok()) return s;
  cache_[prep->sql] = prep;
  *out = std::move(prep);
  return Status::OK();
}

void PgConnection::trim_cache() {
  if (cache_.size() < kPreparedCap) return;
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->second.use_count() == 1) {
      exec(("DEALLOCATE " + it->second->name).c_str()).ok();
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

class PgDriver final : public Driver {
 public:
  PgDriver(PgParams params, bool read_only)
      : params_(std::move(params.libpq)),
        hosts_(std::move(params.hosts)),
        ports_(std::move(params.ports)),
        schema_(std::move(params.schema)),
        read_only_(read_only) {}

  size_t host_count() const override { return std::max<size_t>(hosts_.size(), 1); }

  // The pool chooses the server, so libpq gets one host (and its port) at a time.
  Status connect(bool, size_t host, std::unique_ptr<Connection>* out) override {
    out->reset();
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    if (host < hosts_.size()) {
      keys.push_back("host");
      values.push_back(hosts_[host].c_str());
    }
    if (!ports_.empty()) {
      keys.push_back("port");
      values.push_back(ports_[ports_.size() == 1 ? 0 : host].c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // expand_dbname 0: a dbname is a name, never a second connection string.
    PgPtr pg(PQconnectdbParams(keys.data(), values.data(), 0));
    if (!pg || PQstatus(pg.get()) != CONNECTION_OK)
      return error(K_SQL_CONNFAIL, client_text(pg.get()));
    PQsetNoticeProcessor(pg.get(), [](void*, const char*) {}, nullptr);
    // Text is kept byte for byte, whatever its encoding: only a SQL_ASCII database does that.
    const char* enc = PQparameterStatus(pg.get(), "server_encoding");
    if (!enc || std::strcmp(enc, "SQL_ASCII") != 0)
      return error(K_SQL_CONNFAIL, std::string("database encoding must be SQL_ASCII (is ") +
                                       (enc ? enc : "unknown") + ")");
    auto conn = std::make_unique<PgConnection>(std::move(pg));
    std::string setup;
    if (!schema_.empty()) {
      char* ident = PQescapeIdentifier(conn->pg(), schema_.c_str(), schema_.size());
      if (!ident) return error(K_SQL_CONNFAIL, client_text(conn->pg()));
      setup = std::string("SET search_path TO ") + ident + ";";
      PQfreemem(ident);
    }
    if (read_only_) setup += "SET default_transaction_read_only TO on;";
    if (!setup.empty()) {
      if (Status s = conn->exec(setup.c_str()); !s.ok()) return error(K_SQL_CONNFAIL, s.message());
    }
    *out = std::move(conn);
    return Status::OK();
  }

  std::string column_type(ColumnType type, size_t) const override {
    switch (type) {
      case ColumnType::kInt16:
        return "SMALLINT";
      case ColumnType::kInt32:
        return "INTEGER";
      case ColumnType::kInt64:
        return "BIGINT";
      case ColumnType::kText:
        // No length: VARCHAR stops far below the largest cached command. "C" orders bytes as
        // sqlite does.
        return "TEXT COLLATE \"C\"";
    }
    return "BYTEA";
  }

 private:
  std::vector<std::pair<std::string, std::string>> params_;  // libpq's keywords and values
  std::vector<std::string> hosts_, ports_;
  std::string schema_;
  bool read_only_;
};


}  // namespace

Status make_postgresql_driver(const DriverConfig& config, std::unique_ptr<Driver>* out) {
  out->reset();
  PgParams params;
  if (Status s = parse_postgresql_conn(config, &params); !s.ok()) return s;
  *out = std::make_unique<PgDriver>(std::move(params), config.read_only);
  return Status::OK();
}

}  // namespace k::sql
