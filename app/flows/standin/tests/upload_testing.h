#pragma once
// The upload tests' fixture: a user checked online against the simulator (so that the password
// cache holds it) with the simulator's standin key on file, transactions stored through the
// storing job, an upload run to its end, and the store's rows and the simulator's requests to
// look at. Stored values are opened with the test's copy of the standin private key.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <map>
#include <string>
#include <vector>

#include "core/store/store.h"
#include "core/store/stored_trans.h"
#include "core/util/user_id.h"
#include "flows/server/chkpwd.h"
#include "flows/tests/flows_testing.h"
#include "kbase/buf.h"
#include "kbase/codec.h"

namespace h::flowtest {

inline constexpr char kUser[] = "u1";
inline constexpr char kPassword[] = "Upl0ad-Pass-Secret";
inline constexpr char kLogLevels[] = "level=CRIT|ERROR|WARN|INFO|CONN|KEL_DETAIL|FLOW\n";

// Stored types.
enum class Stored { kStandin = 1, kTab = 2, kPassthrough = 3, kQueued = 4 };

using Pairs = std::map<std::string, std::string>;

class UploadTest : public FlowTest {
 protected:
  explicit UploadTest(sqldrivers::Driver driver = sqldrivers::Driver::kSqlite) : FlowTest(driver) {}
  void SetUp() override {
    FlowTest::SetUp();
    script_secrets_.push_back({"password", kPassword});
  }

  // The simulator (`scenario`, with kUser's password) and the link, standin on with `standin`
  // settings; then kUser checked online with its key record on file.
  void open(paysim::Scenario scenario = {}, const std::string& standin = "") {
    scenario.users = {{kUser, kPassword}};
    start_sim(scenario);
    open_link(std::string(kLogLevels) + "[standin]\nenabled=yes\n" + standin);
    const Reply r = run_request(
        std::string("h_action=txnrequest;action=sale;username=") + kUser + ";password=" + kPassword,
        h_create_state_machine_chkpwd());
    ASSERT_NE(r.result, H_ERRCODE_KELVARA_AUTH_ERROR);
    const std::string id =
        db().value("SELECT \"id\" FROM \"user\" WHERE \"username\" = ?", {K_sql_text(kUser)});
    ASSERT_TRUE(h_user_id_from_str(id.c_str(), &user_)) << id;
    ASSERT_TRUE(pwd_keystore_has_pwd(user_));
    db().exec(
        "INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) VALUES "
        "(?, ?, ?, 'rsa-aes', ?)",
        {K_sql_int64(h_user_id_to_db(user_)), K_sql_text(server_->standin_public_pem().c_str()),
         K_sql_text(server_->standin_key_id().c_str()), K_sql_int64(4000000000)});
    chkpwd_requests_ = server_->requests().size();
  }

  // Stores a transaction of kUser with `request` (and the secret card's tracks when `swiped`)
  // through the storing job; its id.
  int64_t store(Stored type, const Pairs& request, bool swiped = false) {
    K_hash_dict_t* d = K_hash_dict_create_request();
    for (const auto& [k, v] : request) K_hash_dict_insert(d, k.c_str(), v.c_str());
    h_txn_t* t = h_txn_create_taking(nullptr, d, nullptr);
    t->action = type == Stored::kTab           ? H_ACTION_TAB
                : type == Stored::kPassthrough ? H_ACTION_PASSTHROUGH
                                               : H_ACTION_TXNREQUEST;
    if (type == Stored::kQueued) t->flags |= H_FLAG_DENYLISTQUEUE;
    t->user_id = user_;
    if (swiped) {
      t->card_entry.reset(h_enc_dict_create());
      h_enc_dict_insert(t->card_entry.get(), "trackdata", support::kSecretCard.trackdata().c_str());
    }
    char err[256] = "";
    const int rc = K_sql_trans_process(
        db_conn_pool(),
        [](K_sql_trans_t* trans, void* arg, char* e, size_t n) {
          return stored_trans_store_data(trans, static_cast<h_txn_t*>(arg), e, n);
        },
        t, 5, err, sizeof err);
    EXPECT_TRUE(K_sql_result_is_success(rc)) << err;
    const std::string ttid = t->ttid;
    h_txn_destroy(t);
    EXPECT_EQ(ttid.rfind('H', 0), 0u) << ttid;
    return ttid.size() > 1 ? std::stoll(ttid.substr(1)) : 0;
  }
  int64_t sale(const std::string& ordernum) {
    return store(Stored::kStandin, {{"action", "sale"}, {"amount", "5.00"}, {"ordernum", ordernum}},
                 true);
  }

  // One upload, as the upload timer starts it, run to its end.
  void upload() {
    const uint64_t before = h_txn_running_cnt();
    sm_store_tran_upload_starter(el_, K_EVENT_OTHER, nullptr, el_);
    run_until([&] { return h_txn_running_cnt() == before; }, "the upload to end");
  }

  // The simulator's requests after the password check.
  std::vector<paysim::Request> uploads() {
    std::vector<paysim::Request> all = server_->requests();
    return std::vector<paysim::Request>(all.begin() + std::min(chkpwd_requests_, all.size()),
                                        all.end());
  }
  static std::map<std::string, std::string> pairs(const paysim::Request& r) {
    return std::map<std::string, std::string>(r.pairs.begin(), r.pairs.end());
  }
  // The requests of `ordernum`, in order.
  std::vector<Pairs> sent(const std::string& ordernum) {
    std::vector<Pairs> out;
    for (const paysim::Request& r : uploads()) {
      Pairs p = pairs(r);
      if (p["ordernum"] == ordernum) out.push_back(p);
    }
    return out;
  }

  h::testing::RawDb& db() {
    if (!db_) db_ = std::make_unique<h::testing::RawDb>(target());
    return *db_;
  }
  // The row of a stored transaction: last_send_ts and proc_retry_cnt; empty once it is gone.
  std::vector<std::string> meta(int64_t id) {
    auto rows = db().rows(
        "SELECT \"last_send_ts\", COALESCE(\"proc_retry_cnt\", 0) FROM \"stored_trans_meta\" WHERE "
        "\"h_ttid\" = ?",
        {K_sql_int64(id)});
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }
  bool stored(int64_t id) { return !meta(id).empty(); }
  // The kept reply of `id` (pairs of type 2), the kept request (type 1) and the mapped ttid.
  Pairs kept_reply(int64_t id) { return kept(id, 2); }
  Pairs kept_request(int64_t id) { return kept(id, 1); }
  Pairs kept(int64_t id, int type) {
    Pairs out;
    for (auto& r : db().rows("SELECT \"key\", \"val\" FROM \"stored_response\" WHERE "
                             "\"h_ttid\" = ? AND \"type\" = ?",
                             {K_sql_int64(id), K_sql_int64(type)}))
      out[r[0]] = r[1];
    return out;
  }
  std::string mapped_ttid(int64_t id) {
    return db().value("SELECT \"ttid\" FROM \"stored_response_meta\" WHERE \"h_ttid\" = ?",
                      {K_sql_int64(id)});
  }

  // The clear text of the stored value `key` ("e_" + key) of an uploaded request, opened with
  // the private key of the standin key: RSA-OAEP (SHA-1) for the wrapped key in "e_id", then
  // AES-256-CBC with the IV in front.
  static std::string open_value(const Pairs& req, const std::string& key) {
    auto wrap = req.find("e_id");
    auto value = req.find("e_" + key);
    if (wrap == req.end() || value == req.end()) return "<none>";
    const std::string& w = wrap->second;
    const size_t bar = w.rfind('|');
    std::vector<uint8_t> wrapped = unb64(w.substr(bar + 1)), sym(512);
    FILE* f = fopen(standin_key_file().c_str(), "r");
    EVP_PKEY* pk = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
    if (f) fclose(f);
    EVP_PKEY_CTX* ctx = pk ? EVP_PKEY_CTX_new(pk, nullptr) : nullptr;
    size_t n = sym.size();
    const bool unwrapped =
        ctx && EVP_PKEY_decrypt_init(ctx) > 0 &&
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
        EVP_PKEY_decrypt(ctx, sym.data(), &n, wrapped.data(), wrapped.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pk);
    if (!unwrapped || n != 32) return "<unwrap failed>";
    const std::vector<uint8_t> in = unb64(value->second);
    if (in.size() <= 16) return "<short value>";
    std::vector<uint8_t> out(in.size() + 16);
    int len = 0, tail = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, sym.data(), in.data()) == 1 &&
                    EVP_DecryptUpdate(c, out.data(), &len, in.data() + 16,
                                      static_cast<int>(in.size() - 16)) == 1 &&
                    EVP_DecryptFinal_ex(c, out.data() + len, &tail) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok ? std::string(out.begin(), out.begin() + len + tail) : "<decrypt failed>";
  }

  uint32_t user_ = 0;
  size_t chkpwd_requests_ = 0;

 private:
  static std::vector<uint8_t> unb64(const std::string& s) {
    K_buf_t* b = K_buf_create(64);
    std::vector<uint8_t> out;
    if (K_base64_decode(s.c_str(), s.size(), b))
      out.assign(K_buf_data(b), K_buf_data(b) + K_buf_len(b));
    K_buf_destroy(b);
    return out;
  }

  std::unique_ptr<h::testing::RawDb> db_;
};

// The same on both SQL drivers: the parameter.
class UploadOnBothDrivers : public ::testing::WithParamInterface<sqldrivers::Driver>,
                            public UploadTest {
 protected:
  UploadOnBothDrivers() : UploadTest(GetParam()) {}
};

}  // namespace h::flowtest
