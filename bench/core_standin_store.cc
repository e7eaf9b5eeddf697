// Standin stores per second: the storing job (every value outside the clear list encrypted
// under a fresh AES key, the key wrapped with the merchant's RSA-2048 public key), each store one
// committed SQL transaction, beside the database's plain insert loop: the same rows through the
// database's own client (sqlite3, libpq), statements prepared once per writer, one transaction
// per stored sale, nothing encrypted; on 1 and 8 writer threads, each writer a connection of its
// own. Each figure is the median of five rounds, the store and the plain loop taking turns in
// short slices within a round; the ratio is the median of the rounds' own ratios. On sqlite (a
// file under /tmp, default synchronous mode) and on a PostgreSQL cluster with fsync on in a
// directory under /tmp (the same file system), started with scripts/pg-test-cluster for the run
// unless HALVANI_BENCH_PG names a connection file of one. Goals: at least 0.8x the plain loop on
// both databases with 1 and 8 writers; sqlite with 8 writers at least 1000 stores/s; PostgreSQL
// at least 0.5x sqlite with one writer and 1.0x with eight.

#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/store/store.h"
#include "core/txn/txn.h"
#include "core/util/user_id.h"
#include "core_store_bench.h"
#include "kbase/wall_clock.hpp"

namespace {

constexpr uint32_t kUserId = 0x5eed4321;
constexpr int kStoresPerWriter8 = 400;  // 3200 stores in the 8-writer runs
constexpr int kStoresOneWriter = 600;

using Clock = std::chrono::steady_clock;

std::string rsa2048_public_pem() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  if (key && bio && PEM_write_bio_PUBKEY(bio, key) > 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// The PostgreSQL login: connection=, username=, password= lines of a connection file.
struct PgLogin {
  std::string connection, username, password;
  bool ok() const { return !connection.empty(); }
};

PgLogin read_login(const std::string& file) {
  PgLogin l;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "connection") l.connection = v;
    if (k == "username") l.username = v;
    if (k == "password") l.password = v;
  }
  return l;
}

// A cluster with fsync on for the run, or the one HALVANI_BENCH_PG names.
class PgCluster {
 public:
  PgCluster() {
    const char* named = getenv("HALVANI_BENCH_PG");
    if (named && *named) {
      login_ = read_login(named);
      return;
    }
    char tmpl[] = "/tmp/halvani-store-bench-pg-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    const std::string cmd = std::string(HALVANI_SOURCE_DIR "/scripts/pg-test-cluster start ") +
                            dir_ + " --fsync >/dev/null";
    if (system(cmd.c_str()) == 0) login_ = read_login(dir_ + "/connection");
  }
  ~PgCluster() {
    if (dir_.empty()) return;
    const std::string cmd =
        std::string(HALVANI_SOURCE_DIR "/scripts/pg-test-cluster stop ") + dir_ + " >/dev/null";
    if (system(cmd.c_str()) != 0)
      fprintf(stderr, "could not stop the cluster in %s\n", dir_.c_str());
  }
  const PgLogin& login() const { return login_; }

 private:
  std::string dir_;
  PgLogin login_;
};

// Runs one statement on a pool of its own; false with the message on stderr.
bool admin_exec(const PgLogin& l, const std::string& sql) {
  K_sql_connpool_t* pool = nullptr;
  char err[512] = "";
  int rc = K_sql_connpool_create(&pool, "postgresql", l.connection.c_str(), l.username.c_str(),
                                 l.password.c_str(), 1, 0, false, err, sizeof err);
  if (rc == K_SQL_SUCCESS)
    rc = K_sql_connpool_exec(pool, sql.c_str(), nullptr, 0, nullptr, err, sizeof err);
  K_sql_connpool_destroy(pool);
  if (!K_sql_result_is_success(rc)) fprintf(stderr, "%s: %s\n", sql.c_str(), err);
  return K_sql_result_is_success(rc);
}

// The store opened as Halvani opens it, with one user and its standin key; `db` is a [db]
// section (empty: sqlite in the run's directory).
class Store {
 public:
  Store(const std::string& db, const std::string& pubkey) {
    char tmpl[] = "/tmp/halvani-store-bench-XXXXXX";
    dir_ = mkdtemp(tmpl) ? tmpl : "";
    error_ = bench::open_store(dir_,
                               "[halvani]\nport=8123\n[logging]\nlevel=CRIT|ERROR\n"
                               "[standin]\nenabled=yes\n" +
                                   (db.empty() ? std::string("[db]\n") : db) + "num_conns=8\n");
    if (!error_.empty()) return;
    h_txn_init();
    error_ = bench::add_standin_user(kUserId, 1, pubkey, "bench-key");
  }
  ~Store() {
    h_txn_deinit();
    bench::close_store();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& error() const { return error_; }

  // One swiped standin sale through the storing job; false when it did not commit.
  bool store() { return bench::store_standin_sale(kUserId, ++ordernum_); }

  // The rows of one stored transaction, as the plain insert writes them again.
  std::vector<std::pair<std::string, std::string>> stored_rows() {
    std::vector<std::pair<std::string, std::string>> rows;
    K_sql_stmt_t* st = nullptr;
    if (K_sql_stmt_create_pool(db_conn_pool(),
                               "SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"h_ttid\" = "
                               "(SELECT MIN(\"h_ttid\") FROM \"stored_trans_meta\")",
                               &st, nullptr, 0) == K_SQL_SUCCESS)
      while (K_sql_stmt_fetch(st, nullptr, 0) == K_SQL_SUCCESS)
        rows.emplace_back(K_sql_stmt_get_text(st, 0, nullptr), K_sql_stmt_get_text(st, 1, nullptr));
    K_sql_stmt_destroy(st);
    return rows;
  }

  // The sqlite file of a store opened on sqlite.
  std::string sqlite_path() const { return dir_ + "/data/halvani.db"; }

 private:
  std::string dir_, error_;
  std::atomic<uint64_t> ordernum_{0};
};

using Rows = std::vector<std::pair<std::string, std::string>>;

constexpr char kMetaSql[] =
    "INSERT INTO \"stored_trans_meta\" (\"h_ttid\", \"userid\", \"stored_ts\", \"last_send_ts\", "
    "\"amount\", \"type\") VALUES (?, ?, ?, 0, ?, 1)";

// The stored sale's pairs in one statement, with `mark(n)` the n-th value's placeholder.
template <typename Mark>
std::string rows_sql(size_t rows, Mark mark) {
  std::string sql = "INSERT INTO \"stored_trans\" (\"h_ttid\", \"userid\", \"key\", \"val\") VALUES ";
  for (size_t i = 0, n = 1; i < rows; ++i, n += 4)
    sql += (i ? ", (" : "(") + mark(n) + ", " + mark(n + 1) + ", " + mark(n + 2) + ", " +
           mark(n + 3) + ")";
  return sql;
}

// One writer of the plain loop on sqlite: its own connection to the store's file, set up as the
// store's driver sets up its own.
class SqliteWriter {
 public:
  SqliteWriter(const std::string& path, const Rows& rows) : rows_(rows) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
      return;
    sqlite3_busy_timeout(db_, 5000);
    const std::string sql = rows_sql(rows.size(), [](size_t) { return std::string("?"); });
    ok_ = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_, kMetaSql, -1, &meta_, nullptr) == SQLITE_OK &&
          sqlite3_prepare_v2(db_, sql.c_str(), -1, &pairs_, nullptr) == SQLITE_OK;
  }
  ~SqliteWriter() {
    sqlite3_finalize(meta_);
    sqlite3_finalize(pairs_);
    sqlite3_close_v2(db_);
  }
  SqliteWriter(const SqliteWriter&) = delete;
  SqliteWriter& operator=(const SqliteWriter&) = delete;

  bool insert() {
    if (!ok_) return false;
    const int64_t id = K_sql_timerand_id64(), user = h_user_id_to_db(kUserId);
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
      return false;
    sqlite3_bind_int64(meta_, 1, id);
    sqlite3_bind_int64(meta_, 2, user);
    sqlite3_bind_int64(meta_, 3, k::wall_clock().now());
    sqlite3_bind_int64(meta_, 4, 500);
    bool ok = sqlite3_step(meta_) == SQLITE_DONE;
    sqlite3_reset(meta_);
    for (size_t i = 0; i < rows_.size(); ++i) {
      const int n = static_cast<int>(i * 4);
      sqlite3_bind_int64(pairs_, n + 1, id);
      sqlite3_bind_int64(pairs_, n + 2, user);
      sqlite3_bind_text(pairs_, n + 3, rows_[i].first.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(pairs_, n + 4, rows_[i].second.c_str(), -1, SQLITE_STATIC);
    }
    ok = ok && sqlite3_step(pairs_) == SQLITE_DONE;
    sqlite3_reset(pairs_);
    const char* end = ok ? "COMMIT" : "ROLLBACK";
    ok = sqlite3_exec(db_, end, nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    if (!ok) fprintf(stderr, "plain sqlite insert: %s\n", sqlite3_errmsg(db_));
    return ok;
  }

 private:
  const Rows& rows_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt *meta_ = nullptr, *pairs_ = nullptr;
  bool ok_ = false;
};

// The keyword=value pairs of a Halvani connection string ("host=...;port=...;dbname=...").
std::map<std::string, std::string> conn_pairs(const std::string& conn) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < conn.size()) {
    size_t end = conn.find(';', pos);
    if (end == std::string::npos) end = conn.size();
    const std::string item = conn.substr(pos, end - pos);
    const size_t eq = item.find('=');
    if (eq != std::string::npos) out[item.substr(0, eq)] = item.substr(eq + 1);
    pos = end + 1;
  }
  return out;
}

// One writer of the plain loop on PostgreSQL: its own libpq connection, both statements
// prepared once, BEGIN, two executions and COMMIT per stored sale.
class PgWriter {
 public:
  PgWriter(const PgLogin& l, const std::string& schema, const Rows& rows) : rows_(rows) {
    auto kv = conn_pairs(l.connection);
    const char* keys[] = {"host", "port", "dbname", "user", "password", nullptr};
    const char* vals[] = {kv["host"].c_str(), kv["port"].c_str(), kv["dbname"].c_str(),
                          l.username.c_str(), l.password.c_str(), nullptr};
    pg_ = PQconnectdbParams(keys, vals, 0);
    if (PQstatus(pg_) != CONNECTION_OK) return;
    const std::string sql =
        rows_sql(rows.size(), [](size_t n) { return "$" + std::to_string(n); });
    std::string meta = kMetaSql;
    for (int n = 1; n <= 4; ++n) meta.replace(meta.find('?'), 1, "$" + std::to_string(n));
    ok_ = command("SET search_path TO " + schema) && prepare("meta", meta) &&
          prepare("pairs", sql);
  }
  ~PgWriter() { PQfinish(pg_); }
  PgWriter(const PgWriter&) = delete;
  PgWriter& operator=(const PgWriter&) = delete;

  bool insert() {
    if (!ok_) return false;
    const std::string id = std::to_string(K_sql_timerand_id64()),
                      user = std::to_string(h_user_id_to_db(kUserId)),
                      now = std::to_string(k::wall_clock().now());
    const char* meta[] = {id.c_str(), user.c_str(), now.c_str(), "500"};
    std::vector<const char*> pairs;
    for (const auto& [k, v] : rows_) pairs.insert(pairs.end(), {id.c_str(), user.c_str(), k.c_str(), v.c_str()});
    bool ok = command("BEGIN") && run("meta", meta, 4) &&
              run("pairs", pairs.data(), static_cast<int>(pairs.size()));
    ok = command(ok ? "COMMIT" : "ROLLBACK") && ok;
    if (!ok) fprintf(stderr, "plain PostgreSQL insert: %s\n", PQerrorMessage(pg_));
    return ok;
  }

 private:
  bool done(PGresult* r) {
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool command(const std::string& sql) { return done(PQexec(pg_, sql.c_str())); }
  bool prepare(const char* name, const std::string& sql) {
    return done(PQprepare(pg_, name, sql.c_str(), 0, nullptr));
  }
  bool run(const char* name, const char* const* values, int n) {
    return done(PQexecPrepared(pg_, name, n, values, nullptr, nullptr, 0));
  }

  const Rows& rows_;
  PGconn* pg_ = nullptr;
  bool ok_ = false;
};

using Writers = std::vector<std::function<bool()>>;

// Seconds for each of `writers` doing `each` calls, or -1 when one failed.
double seconds(const Writers& writers, int each) {
  std::atomic<bool> failed{false};
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (const auto& fn : writers)
    threads.emplace_back([&] {
      for (int i = 0; i < each && !failed; ++i)
        if (!fn()) failed = true;
    });
  for (std::thread& t : threads) t.join();
  return failed ? -1 : std::chrono::duration<double>(Clock::now() - t0).count();
}

constexpr int kRounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double store = 0, plain = 0, ratio = 0;
};

// Where the plain loop writes: the store's sqlite file, or a PostgreSQL login and schema.
struct Target {
  const PgLogin* pg = nullptr;
  std::string schema;
};

// Stores and plain inserts per second on the store of `db`, by writer count: medians of
// kRounds rounds.
std::map<int, Figures> measure(const std::string& db, const Target& target,
                               const std::string& pubkey, std::string* error) {
  std::map<int, Figures> out;
  Store s(db, pubkey);
  if (!s.error().empty()) {
    *error = s.error();
    return out;
  }
  if (!s.store()) {
    *error = "the storing job failed";
    return out;
  }
  const Rows rows = s.stored_rows();
  const std::string path = s.sqlite_path();
  auto plain = [&]() -> std::function<bool()> {
    if (target.pg) {
      auto w = std::make_shared<PgWriter>(*target.pg, target.schema, rows);
      return [w] { return w->insert(); };
    }
    auto w = std::make_shared<SqliteWriter>(path, rows);
    return [w] { return w->insert(); };
  };
  auto store = [&]() -> std::function<bool()> { return [&] { return s.store(); }; };
  // A round takes turns in short slices, so that the store and the plain loop meet the same
  // load of the machine; the ratio is the median of the rounds' ratios.
  constexpr int kSlices = 4;
  for (int writers : {1, 8}) {
    const int each = (writers == 1 ? kStoresOneWriter : kStoresPerWriter8) / kSlices;
    Writers stores, plains;
    for (int w = 0; w < writers; ++w) {
      stores.push_back(store());
      plains.push_back(plain());
    }
    std::vector<double> store_rates, plain_rates, ratios;
    for (int round = 0; round < kRounds; ++round) {
      double store_s = 0, plain_s = 0;
      for (int slice = 0; slice < kSlices && store_s >= 0 && plain_s >= 0; ++slice) {
        const double a = seconds(stores, each), b = seconds(plains, each);
        store_s = a < 0 ? -1 : store_s + a;
        plain_s = b < 0 ? -1 : plain_s + b;
      }
      if (store_s <= 0 || plain_s <= 0) {
        *error = "a store or a plain insert failed";
        return {};
      }
      const double calls = double(writers) * each * kSlices;
      store_rates.push_back(calls / store_s);
      plain_rates.push_back(calls / plain_s);
      ratios.push_back(plain_s / store_s);
    }
    out[writers] = {median(store_rates), median(plain_rates), median(ratios)};
  }
  return out;
}

void BM_StandinStoresBesidePlainInserts(benchmark::State& state) {
  const std::string pubkey = rsa2048_public_pem();
  std::map<int, Figures> lite, pg;
  for (auto _ : state) {
    std::string err;
    lite = measure("", Target{}, pubkey, &err);
    if (!err.empty()) {
      state.SkipWithError(("sqlite: " + err).c_str());
      return;
    }
    PgCluster cluster;
    if (!cluster.login().ok()) {
      fprintf(stderr, "no PostgreSQL cluster: its figures are left out\n");
      continue;
    }
    char schema[40];
    snprintf(schema, sizeof schema, "bench_%d", static_cast<int>(getpid()));
    const PgLogin& l = cluster.login();
    if (!admin_exec(l, std::string("CREATE SCHEMA ") + schema)) continue;
    pg = measure("[db]\ntype=postgresql\nconnection=\"" + l.connection + ";schema=" + schema +
                     "\"\nusername=" + l.username + "\npassword=" + l.password + "\n",
                 Target{&l, schema}, pubkey, &err);
    admin_exec(l, std::string("DROP SCHEMA ") + schema + " CASCADE");
    if (!err.empty()) fprintf(stderr, "postgresql: %s\n", err.c_str());
  }
  for (int w : {1, 8}) {
    const std::string n = std::to_string(w);
    state.counters["sqlite_stores_per_s_" + n] = lite[w].store;
    state.counters["sqlite_ratio_to_plain_" + n] = lite[w].ratio;
    fprintf(stderr, "sqlite, %d writer(s): %.0f stores/s, plain insert %.0f/s, ratio %.2f\n", w,
            lite[w].store, lite[w].plain, lite[w].ratio);
    if (pg.empty()) continue;
    state.counters["pg_stores_per_s_" + n] = pg[w].store;
    state.counters["pg_ratio_to_plain_" + n] = pg[w].ratio;
    state.counters["pg_ratio_to_sqlite_" + n] = lite[w].store > 0 ? pg[w].store / lite[w].store : 0;
    fprintf(stderr,
            "postgresql, %d writer(s): %.0f stores/s, plain insert %.0f/s, ratio %.2f; "
            "to sqlite %.2f\n",
            w, pg[w].store, pg[w].plain, pg[w].ratio,
            lite[w].store > 0 ? pg[w].store / lite[w].store : 0);
  }
}
BENCHMARK(BM_StandinStoresBesidePlainInserts)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
