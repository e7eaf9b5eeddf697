#pragma once
// Helpers of the store's end-to-end tests: a TLS client that can also come from ::1, one-shot
// STX requests, HMAC proofs from the openssl command, and direct access to halvani.db with its
// older schemas written out here as SQL of their own.

#include <ctime>
#include <string>
#include <vector>

#include "e2e_testing.h"
#include "kbase/sql.h"

namespace e2e {

// A TLS client to `host` (an IPv4 or IPv6 loopback address) on a loop of its own.
class Peer {
 public:
  Peer(const char* host, int port) {
    char err[256] = "";
    el_ = K_event_loop_create(1);
    ctx_ = K_tls_ctx_client_create(false, err, sizeof err);
    K_tls_ctx_set_verify(ctx_, K_TLS_VERIFY_NONE);
    const int family = std::string(host).find(':') == std::string::npos ? K_IO_NET_IPV4
                                                                         : K_IO_NET_IPV6;
    io_ = K_io_tcp_client(host, port, family, err, sizeof err);
    if (!el_ || !ctx_ || !io_) return;
    K_io_tls_client_add(io_, ctx_, "localhost", err, sizeof err);
    K_io_add_to_loop(io_, el_, on_event, this);
    loop_ = std::thread([this] { K_event_loop_run(el_); });
  }
  ~Peer() {
    K_io_destroy(io_);
    if (el_) K_event_loop_finish(el_);
    if (loop_.joinable()) loop_.join();
    K_event_loop_destroy(el_);
    K_tls_ctx_destroy(ctx_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // Waits for the handshake (or the end of the connection): true when it is up.
  bool connected() {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kGuard, [&] { return connected_ || closed_; });
    return connected_;
  }
  // Waits until the server has closed the connection.
  bool closed() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, kGuard, [&] { return closed_; });
  }
  bool send(const std::string& bytes) {
    return connected() && K_io_write(io_, bytes.data(), bytes.size()) == K_IO_OK;
  }
  // Everything that came back once `n` whole STX frames have (or the connection ended).
  std::string text(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kGuard, [&] { return stx_frames(in_).size() >= n || closed_; });
    return in_;
  }
  // The first `n` STX replies (fewer when the connection ends first).
  std::vector<StxReply> replies(size_t n) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, kGuard, [&] { return stx_frames(in_).size() >= n || closed_; });
    std::vector<StxReply> out;
    for (const std::string& f : stx_frames(in_)) out.push_back(parse_stx(f));
    return out;
  }

 private:
  static void on_event(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* self = static_cast<Peer*>(arg);
    std::lock_guard<std::mutex> lk(self->mu_);
    if (event == K_EVENT_CONNECTED) {
      self->connected_ = true;
    } else if (event == K_EVENT_READ) {
      K_buf_t* b = K_buf_create(0);
      K_io_read(io, b);
      self->in_.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
      K_buf_destroy(b);
    } else if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) {
      self->closed_ = true;
    }
    self->cv_.notify_all();
  }

  K_event_loop_t* el_ = nullptr;
  K_tls_ctx_t* ctx_ = nullptr;
  K_io_t* io_ = nullptr;
  std::thread loop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string in_;
  bool connected_ = false;
  bool closed_ = false;
};

// One request on a connection of its own; an empty reply when none came.
inline StxReply ask(int port, const std::string& body, const char* host = "127.0.0.1") {
  Peer p(host, port);
  if (!p.send(stx_frame("R", body))) return {};
  std::vector<StxReply> r = p.replies(1);
  return r.empty() ? StxReply{} : r[0];
}

// HMAC-SHA256 in hex from the openssl command, on its own.
inline std::string hmac_hex(const std::string& key, const std::string& msg) {
  TempDir dir;
  write_file(dir.file("msg"), msg);
  const std::string out =
      run_command("openssl dgst -sha256 -hmac '" + key + "' -r " + dir.file("msg"));
  return out.substr(0, out.find(' '));
}

// The lines of a request signed with `secret` (h_action first, then `rest`).
inline std::string signed_body(const std::string& secret, const std::string& action,
                               const std::string& rest) {
  const std::string id = "M1", seq = "7", ts = std::to_string(std::time(nullptr));
  return "h_action=" + action + "\r\nh_id=" + id + "\r\nh_req_sequence=" + seq +
         "\r\nh_req_timestamp=" + ts + "\r\n" + rest +
         "h_req_hmacsha256=" + hmac_hex(secret, action + id + seq + ts) + "\r\n";
}

// halvani.db as another program sees it.
class Db {
 public:
  explicit Db(const std::string& path) {
    char err[256] = "";
    K_sql_connpool_create(&pool_, "sqlite", ("path=" + path).c_str(), nullptr, nullptr, 1, 0,
                          false, err, sizeof err);
    EXPECT_NE(pool_, nullptr) << err;
  }
  ~Db() { K_sql_connpool_destroy(pool_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql) {
    char err[256] = "";
    EXPECT_TRUE(K_sql_result_is_success(
        K_sql_connpool_exec(pool_, sql.c_str(), nullptr, 0, nullptr, err, sizeof err)))
        << sql << ": " << err;
  }
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    char err[256] = "";
    K_sql_stmt_t* st = nullptr;
    if (K_sql_stmt_create_pool(pool_, sql.c_str(), &st, err, sizeof err) != K_SQL_SUCCESS) {
      ADD_FAILURE() << sql << ": " << err;
      return out;
    }
    while (K_sql_stmt_fetch(st, err, sizeof err) == K_SQL_SUCCESS) {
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
  std::string value(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

 private:
  K_sql_connpool_t* pool_ = nullptr;
};

// A database of schema 1.0 or 1.3 in the forms those versions had, with a row in the tables
// whose form later versions change. Times are recent, so the first clean-up keeps the rows.
inline void write_old_database(const std::string& path, int minor) {
  Db db(path);
  const bool v13 = minor >= 3;
  const std::string now = std::to_string(std::time(nullptr));
  const char* tables[] = {
      "CREATE TABLE kelvara (id SMALLINT NOT NULL, host VARCHAR(128), PRIMARY KEY (id))",
      "CREATE TABLE user (id INT NOT NULL, username VARCHAR(128), kelvaraid SMALLINT NOT NULL, "
      "password_hash VARCHAR(256), next_pull_ts BIGINT, last_seen_ts BIGINT, "
      "PRIMARY KEY (id, kelvaraid))",
      "CREATE TABLE command (userid INT NOT NULL, command VARCHAR(32) NOT NULL, "
      "data VARCHAR(65536), PRIMARY KEY (userid, command))",
      "CREATE TABLE tcommand (sid VARCHAR(64) NOT NULL, command VARCHAR(32) NOT NULL, "
      "data VARCHAR(65536), PRIMARY KEY (sid, command))",
      "CREATE TABLE loadid_info (userid INT NOT NULL, loas_hash VARCHAR(128) NOT NULL, "
      "loadid VARCHAR(128) NOT NULL, load_config VARCHAR(1024), "
      "PRIMARY KEY (userid, loas_hash, loadid))",
      "CREATE TABLE ld (loadid VARCHAR(128) NOT NULL, command VARCHAR(32) NOT NULL, "
      "data VARCHAR(65536), PRIMARY KEY (loadid, command))",
      "CREATE TABLE ld_meta (loadid VARCHAR(128) NOT NULL, last_use_ts BIGINT, "
      "PRIMARY KEY (loadid))",
      "CREATE TABLE stored_keys (userid INT NOT NULL, pubkey VARCHAR(10240), "
      "pubkeyid VARCHAR(64), pubkey_type VARCHAR(64), next_pull_ts BIGINT, PRIMARY KEY (userid))",
      "CREATE TABLE stored_trans (h_ttid BIGINT NOT NULL, userid INT NOT NULL, "
      "key VARCHAR(32) NOT NULL, val VARCHAR(65536), PRIMARY KEY (h_ttid, userid, key))",
      "CREATE TABLE stored_trans_meta (h_ttid BIGINT NOT NULL, userid INT NOT NULL, "
      "stored_ts BIGINT, last_send_ts BIGINT, amount BIGINT, type BIGINT, "
      "PRIMARY KEY (h_ttid, userid))",
      "CREATE TABLE stored_response_meta (h_ttid BIGINT NOT NULL, ttid BIGINT, "
      "userid INT NOT NULL, stored_ts BIGINT, PRIMARY KEY (h_ttid, userid))",
      "CREATE TABLE misc (key VARCHAR(32) NOT NULL, val VARCHAR(256), PRIMARY KEY (key))",
  };
  for (const char* t : tables) db.exec(t);
  if (v13) {
    db.exec("CREATE TABLE mcommand (kelvaraid SMALLINT NOT NULL, command VARCHAR(32) NOT NULL, "
            "data VARCHAR(524288000), next_pull_ts BIGINT, PRIMARY KEY (kelvaraid, command))");
    db.exec("CREATE TABLE terminal (sid VARCHAR(64) NOT NULL, loadid VARCHAR(128), "
            "loas VARCHAR(8192), userid INT, next_loadid_ts BIGINT, next_e2e_ts BIGINT, "
            "next_dt_ts BIGINT, last_open_ts BIGINT, PRIMARY KEY (sid))");
    db.exec("CREATE TABLE stored_response (h_ttid BIGINT NOT NULL, userid INT NOT NULL, "
            "key VARCHAR(32) NOT NULL, val VARCHAR(65536), type BIGINT NOT NULL, "
            "PRIMARY KEY (h_ttid, userid, key, type))");
    db.exec("INSERT INTO mcommand VALUES (1, 'bins', 'cached', 0)");
    db.exec("INSERT INTO terminal (sid, loadid, userid, last_open_ts) VALUES ('SID', 'L', 5, " +
            now + ")");
    db.exec("INSERT INTO stored_response VALUES (9, 5, 'code', 'AUTH', 2)");
  } else {
    db.exec("CREATE TABLE mcommand (kelvaraid SMALLINT NOT NULL, command VARCHAR(32) NOT NULL, "
            "data VARCHAR(65536), PRIMARY KEY (kelvaraid, command))");
    db.exec("CREATE TABLE terminal (sid VARCHAR(64) NOT NULL, loadid VARCHAR(128), "
            "loas VARCHAR(8192), next_loadid_ts BIGINT, next_e2e_ts BIGINT, next_dt_ts BIGINT, "
            "last_open_ts BIGINT, PRIMARY KEY (sid))");
    db.exec("CREATE TABLE stored_response (h_ttid BIGINT NOT NULL, userid INT NOT NULL, "
            "key VARCHAR(32) NOT NULL, val VARCHAR(65536), PRIMARY KEY (h_ttid, userid, key))");
    db.exec("INSERT INTO mcommand VALUES (1, 'bins', 'cached')");
    db.exec("INSERT INTO terminal (sid, loadid, last_open_ts) VALUES ('SID', 'L', " + now + ")");
    db.exec("INSERT INTO stored_response VALUES (9, 5, 'code', 'AUTH')");
  }
  db.exec("INSERT INTO user VALUES (5, 'alice', 1, 'hash', 0, " + now + ")");
  db.exec("INSERT INTO stored_response_meta VALUES (9, 123, 5, " + now + ")");
  db.exec("INSERT INTO misc VALUES ('schema', '1." + std::to_string(minor) + "')");
}

}  // namespace e2e
