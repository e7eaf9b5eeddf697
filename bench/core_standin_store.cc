// Standin stores per second: the storing job (every value outside the clear list encrypted
// under a fresh AES key, the key wrapped with the merchant's RSA-2048 public key), each store one
// committed SQL transaction, beside a plain insert of the same rows without any encryption work,
// on 1 and 8 writer threads. On sqlite (a file under /tmp, default synchronous mode) and on a
// PostgreSQL cluster with fsync on in a directory under /tmp (the same file system), started
// with scripts/pg-test-cluster for the run unless HALVANI_BENCH_PG names a connection file of
// one. Goals: sqlite with 8 writers at least 1000 stores/s and 0.5x its plain insert; PostgreSQL
// at least 0.5x sqlite with one writer and 1.0x with eight.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

  // The same meta row and pairs in one committed SQL transaction, nothing encrypted.
  bool plain_insert(const std::vector<std::pair<std::string, std::string>>& rows) {
    struct Job {
      const std::vector<std::pair<std::string, std::string>>* rows;
    } job{&rows};
    char err[256] = "";
    const int rc = K_sql_trans_process(
        db_conn_pool(),
        [](K_sql_trans_t* trans, void* arg, char* e, size_t len) {
          const auto& rows = *static_cast<Job*>(arg)->rows;
          const int64_t id = K_sql_timerand_id64();
          const int64_t user = h_user_id_to_db(kUserId);
          const K_sql_value_t meta[] = {K_sql_int64(id), K_sql_int64(user),
                                        K_sql_int64(k::wall_clock().now()), K_sql_int64(500)};
          int rc = K_sql_exec(trans,
                              "INSERT INTO \"stored_trans_meta\" (\"h_ttid\", \"userid\", "
                              "\"stored_ts\", \"last_send_ts\", \"amount\", \"type\") VALUES (?, "
                              "?, ?, 0, ?, 1)",
                              meta, 4, nullptr, e, len);
          if (!K_sql_result_is_success(rc)) return rc;
          std::string sql =
              "INSERT INTO \"stored_trans\" (\"h_ttid\", \"userid\", \"key\", \"val\") VALUES ";
          std::vector<K_sql_value_t> args;
          for (size_t i = 0; i < rows.size(); ++i) {
            sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
            args.insert(args.end(),
                        {K_sql_int64(id), K_sql_int64(user), K_sql_text(rows[i].first.c_str()),
                         K_sql_text(rows[i].second.c_str())});
          }
          rc = K_sql_exec(trans, sql.c_str(), args.data(), args.size(), nullptr, e, len);
          return K_sql_result_is_success(rc) ? 0 : rc;
        },
        &job, 5, err, sizeof err);
    if (!K_sql_result_is_success(rc)) fprintf(stderr, "plain insert: %s\n", err);
    return K_sql_result_is_success(rc);
  }

 private:
  std::string dir_, error_;
  std::atomic<uint64_t> ordernum_{0};
};

// `writers` threads doing `each` calls of `fn`; calls per second, or 0 when one failed.
template <typename Fn>
double rate(int writers, int each, Fn fn) {
  std::atomic<bool> failed{false};
  const Clock::time_point t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&] {
      for (int i = 0; i < each && !failed; ++i)
        if (!fn()) failed = true;
    });
  for (std::thread& t : threads) t.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return failed ? 0 : writers * each / s;
}

struct Figures {
  double store = 0, plain = 0;
};

// Stores and plain inserts per second on the store of `db`, by writer count.
std::map<int, Figures> measure(const std::string& db, const std::string& pubkey,
                               std::string* error) {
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
  const auto rows = s.stored_rows();
  for (int writers : {1, 8}) {
    const int each = writers == 1 ? kStoresOneWriter : kStoresPerWriter8;
    Figures& f = out[writers];
    f.store = rate(writers, each, [&] { return s.store(); });
    f.plain = rate(writers, each, [&] { return s.plain_insert(rows); });
  }
  return out;
}

void BM_StandinStoresBesidePlainInserts(benchmark::State& state) {
  const std::string pubkey = rsa2048_public_pem();
  std::map<int, Figures> lite, pg;
  for (auto _ : state) {
    std::string err;
    lite = measure("", pubkey, &err);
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
                 pubkey, &err);
    admin_exec(l, std::string("DROP SCHEMA ") + schema + " CASCADE");
    if (!err.empty()) fprintf(stderr, "postgresql: %s\n", err.c_str());
  }
  for (int w : {1, 8}) {
    const std::string n = std::to_string(w);
    state.counters["sqlite_stores_per_s_" + n] = lite[w].store;
    state.counters["sqlite_ratio_to_plain_" + n] =
        lite[w].plain > 0 ? lite[w].store / lite[w].plain : 0;
    fprintf(stderr, "sqlite, %d writer(s): %.0f stores/s, plain insert %.0f/s, ratio %.2f\n", w,
            lite[w].store, lite[w].plain, lite[w].plain > 0 ? lite[w].store / lite[w].plain : 0);
    if (pg.empty()) continue;
    state.counters["pg_stores_per_s_" + n] = pg[w].store;
    state.counters["pg_ratio_to_sqlite_" + n] = lite[w].store > 0 ? pg[w].store / lite[w].store : 0;
    fprintf(stderr,
            "postgresql, %d writer(s): %.0f stores/s, plain insert %.0f/s, ratio %.2f; "
            "to sqlite %.2f\n",
            w, pg[w].store, pg[w].plain, pg[w].plain > 0 ? pg[w].store / pg[w].plain : 0,
            lite[w].store > 0 ? pg[w].store / lite[w].store : 0);
  }
}
BENCHMARK(BM_StandinStoresBesidePlainInserts)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
