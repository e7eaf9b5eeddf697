#pragma once
// The core benchmarks' store: Halvani's settings, logging and store opened in process from a
// configuration text, a user with its standin key, and standin sales stored through the storing
// job as the flow stores them.

#include <stdint.h>
#include <stdio.h>

#include <fstream>
#include <string>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/store/store.h"
#include "core/store/stored_trans.h"
#include "core/txn/txn.h"
#include "core/util/user_id.h"
#include "kbase/wall_clock.hpp"

namespace bench {

inline constexpr char kTrack[] = "%B4012000033330026^BENCH/CARD^30121011234500567890?";

// Writes `ini` as `dir`/halvani.ini, then starts settings, logging and the store from it; ""
// or what failed.
inline std::string open_store(const std::string& dir, const std::string& ini) {
  const std::string file = dir + "/halvani.ini";
  std::ofstream(file) << ini;
  char buf[512] = "";
  if (!h_settings_init(file.c_str()) || !h_logging_init(nullptr, buf, sizeof buf) ||
      !db_init(buf, sizeof buf))
    return std::string("store: ") + buf;
  return "";
}

inline void close_store() {
  db_deinit();
  h_logging_deinit();
  h_settings_destroy();
}

// The user "bench" of server `kelvaraid` with the rsa-aes standin key `pem`; "" or what failed.
inline std::string add_standin_user(uint32_t user, int64_t kelvaraid, const std::string& pem,
                                    const std::string& key_id) {
  char err[256] = "";
  const K_sql_value_t row[] = {K_sql_int64(h_user_id_to_db(user)), K_sql_int64(kelvaraid),
                               K_sql_int64(k::wall_clock().now())};
  const K_sql_value_t key[] = {K_sql_int64(h_user_id_to_db(user)), K_sql_text(pem.c_str()),
                               K_sql_text(key_id.c_str())};
  if (!K_sql_result_is_success(K_sql_connpool_exec(
          db_conn_pool(),
          "INSERT INTO \"user\" (\"id\", \"auth_type\", \"username\", \"profile_id\", "
          "\"kelvaraid\", \"password_hash\", \"next_pull_ts\", \"last_seen_ts\") VALUES (?, 0, "
          "'bench', '', ?, '', 0, ?)",
          row, 3, nullptr, err, sizeof err)) ||
      !K_sql_result_is_success(K_sql_connpool_exec(
          db_conn_pool(),
          "INSERT INTO \"stored_keys\" (\"userid\", \"pubkey\", \"pubkeyid\", \"pubkey_type\", "
          "\"next_pull_ts\") VALUES (?, ?, ?, 'rsa-aes', 0)",
          key, 3, nullptr, err, sizeof err)))
    return std::string("user: ") + err;
  return "";
}

// A swiped standin sale of 5.00 by `user` with `ordernum`, stored in one SQL transaction; false
// (with the message on stderr) when it did not commit.
inline bool store_standin_sale(uint32_t user, uint64_t ordernum) {
  K_hash_dict_t* d = K_hash_dict_create_request();
  K_hash_dict_insert(d, "action", "sale");
  K_hash_dict_insert(d, "amount", "5.00");
  K_hash_dict_insert(d, "ordernum", std::to_string(ordernum).c_str());
  h_txn_t* t = h_txn_create_taking(nullptr, d, nullptr);
  t->action = H_ACTION_TXNREQUEST;
  t->user_id = user;
  t->card_entry.reset(h_enc_dict_create());
  h_enc_dict_insert(t->card_entry.get(), "trackdata", kTrack);
  char err[256] = "";
  const int rc = K_sql_trans_process(
      db_conn_pool(),
      [](K_sql_trans_t* trans, void* arg, char* e, size_t len) {
        return stored_trans_store_data(trans, static_cast<h_txn_t*>(arg), e, len);
      },
      t, 5, err, sizeof err);
  h_txn_destroy(t);
  if (!K_sql_result_is_success(rc)) fprintf(stderr, "store: %s\n", err);
  return K_sql_result_is_success(rc);
}

}  // namespace bench
