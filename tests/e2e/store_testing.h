#pragma once
// Helpers of the store's end-to-end tests: a TLS client that can also come from ::1, one-shot
// STX requests, HMAC proofs from the openssl command, and direct access to halvani.db with its
// older schemas written out here as SQL of their own.

#include <ctime>
#include <string>
#include <vector>

#include "../support/sql_drivers.h"
#include "e2e_testing.h"
#include "kbase/sql.h"

namespace e2e {

// A TLS client that reads its replies as STX frames.
class Peer : public TlsClient {
 public:
  Peer(const char* host, int port) : TlsClient(port, host) {}

  // Everything that came back once `n` whole STX frames have (or the connection ended).
  std::string text(size_t n) {
    return wait([n](const std::string& in) { return stx_frames(in).size() >= n; });
  }
  // The first `n` STX replies (fewer when the connection ends first).
  std::vector<StxReply> replies(size_t n) {
    std::vector<StxReply> out;
    for (const std::string& f : stx_frames(text(n))) out.push_back(parse_stx(f));
    return out;
  }
};

// One request on a connection of its own; an empty reply when none came.
inline StxReply ask(int port, const std::string& body, const char* host = "127.0.0.1") {
  Peer p(host, port);
  if (!p.send(stx_frame("R", body))) return {};
  std::vector<StxReply> r = p.replies(1);
  return r.empty() ? StxReply{} : r[0];
}

// Stops the process as a service manager does, and expects a clean exit.
inline void stop(Halvani& h) {
  h.process().signal(SIGTERM);
  EXPECT_EQ(h.process().wait_exit(), 0);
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

// The store's database as another program sees it: the sqlite file at `path`, or the test's
// schema on the PostgreSQL test cluster.
class Db {
 public:
  explicit Db(const std::string& path) : sqlite_(true) { open("sqlite", "path=" + path, nullptr, nullptr); }
  explicit Db(const sqldrivers::TestDb& db) : sqlite_(db.sqlite()) {
    open(db.type(), db.conn(), db.username(), db.password());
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
  bool sqlite() const { return sqlite_; }

 private:
  void open(const char* type, const std::string& conn, const char* user, const char* password) {
    char err[512] = "";
    K_sql_connpool_create(&pool_, type, conn.c_str(), user, password, 1, 0, false, err,
                          sizeof err);
    EXPECT_NE(pool_, nullptr) << err;
  }

  bool sqlite_;
  K_sql_connpool_t* pool_ = nullptr;
};

// `sql` in the column types of the database: PostgreSQL's VARCHAR stops at 10485760, so there
// every VARCHAR(n) is TEXT.
inline std::string in_types_of(const Db& db, std::string sql) {
  if (db.sqlite()) return sql;
  for (size_t at; (at = sql.find("VARCHAR(")) != std::string::npos;)
    sql.replace(at, sql.find(')', at) + 1 - at, "TEXT COLLATE \"C\"");
  return sql;
}

// A database of schema 1.0 or 1.3 in the forms those versions had, with a row in the tables
// whose form later versions change. Times are recent, so the first clean-up keeps the rows.
inline void write_old_database(Db& db, int minor) {
  const bool v13 = minor >= 3;
  const std::string now = std::to_string(std::time(nullptr));
  const char* tables[] = {
      "CREATE TABLE kelvara (id SMALLINT NOT NULL, host VARCHAR(128), PRIMARY KEY (id))",
      "CREATE TABLE \"user\" (id INT NOT NULL, username VARCHAR(128), kelvaraid SMALLINT NOT NULL, "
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
  for (const char* t : tables) db.exec(in_types_of(db, t));
  if (v13) {
    db.exec(in_types_of(db, "CREATE TABLE mcommand (kelvaraid SMALLINT NOT NULL, command VARCHAR(32) NOT NULL, "
            "data VARCHAR(524288000), next_pull_ts BIGINT, PRIMARY KEY (kelvaraid, command))"));
    db.exec(in_types_of(db, "CREATE TABLE terminal (sid VARCHAR(64) NOT NULL, loadid VARCHAR(128), "
            "loas VARCHAR(8192), userid INT, next_loadid_ts BIGINT, next_e2e_ts BIGINT, "
            "next_dt_ts BIGINT, last_open_ts BIGINT, PRIMARY KEY (sid))"));
    db.exec(in_types_of(db, "CREATE TABLE stored_response (h_ttid BIGINT NOT NULL, userid INT NOT NULL, "
            "key VARCHAR(32) NOT NULL, val VARCHAR(65536), type BIGINT NOT NULL, "
            "PRIMARY KEY (h_ttid, userid, key, type))"));
    db.exec("INSERT INTO mcommand VALUES (1, 'bins', 'cached', 0)");
    db.exec("INSERT INTO terminal (sid, loadid, userid, last_open_ts) VALUES ('SID', 'L', 5, " +
            now + ")");
    db.exec("INSERT INTO stored_response VALUES (9, 5, 'code', 'AUTH', 2)");
  } else {
    db.exec(in_types_of(db, "CREATE TABLE mcommand (kelvaraid SMALLINT NOT NULL, command VARCHAR(32) NOT NULL, "
            "data VARCHAR(65536), PRIMARY KEY (kelvaraid, command))"));
    db.exec(in_types_of(db, "CREATE TABLE terminal (sid VARCHAR(64) NOT NULL, loadid VARCHAR(128), "
            "loas VARCHAR(8192), next_loadid_ts BIGINT, next_e2e_ts BIGINT, next_dt_ts BIGINT, "
            "last_open_ts BIGINT, PRIMARY KEY (sid))"));
    db.exec(in_types_of(db, "CREATE TABLE stored_response (h_ttid BIGINT NOT NULL, userid INT NOT NULL, "
            "key VARCHAR(32) NOT NULL, val VARCHAR(65536), PRIMARY KEY (h_ttid, userid, key))"));
    db.exec("INSERT INTO mcommand VALUES (1, 'bins', 'cached')");
    db.exec("INSERT INTO terminal (sid, loadid, last_open_ts) VALUES ('SID', 'L', " + now + ")");
    db.exec("INSERT INTO stored_response VALUES (9, 5, 'code', 'AUTH')");
  }
  db.exec("INSERT INTO \"user\" VALUES (5, 'alice', 1, 'hash', 0, " + now + ")");
  db.exec("INSERT INTO stored_response_meta VALUES (9, 123, 5, " + now + ")");
  db.exec("INSERT INTO misc VALUES ('schema', '1." + std::to_string(minor) + "')");
}

}  // namespace e2e
