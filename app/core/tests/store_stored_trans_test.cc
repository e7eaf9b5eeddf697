// Stored transactions: storing with encrypted values and a wrapped key that the private key
// opens, the store's declines, updates, tab loads, removals, the upload lock and the deletion of
// stored responses.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/crypto/enc_dict.h"
#include "core/store/stored_trans.h"
#include "core/tests/store_testing.h"
#include "core/util/user_id.h"
#include "kbase/buf.h"
#include "kbase/codec.h"
#include "kcard/cardtype.h"

namespace h::testing::stored_trans_jobs {
namespace {

// Runs the stored transaction jobs against an open store and reads their effect straight from the
// tables. `txn` or `sale` builds a transaction, `run` passes it with one job through a single SQL
// transaction, and the `RawDb` in `db_` prepares rows beforehand and reads them afterwards.
// Outcomes come back by two ways: committed rows, and the dictionaries of the transaction itself,
// which still hold the reason after a failed job. Encrypted values are proved by opening them:
// `KeyPair::unwrap` recovers the key from "e_id", and `open_value` decrypts a value with it. The
// clock stands at `kNow`, so times are compared exactly.
constexpr int64_t kNow = 1800000000;
constexpr uint32_t kUser = 11;
constexpr char kPan[] = "4111111111111111";
// Contains the card number and a holder name, so a search of the stored rows for either one would
// also reveal leaked track data.
constexpr char kTrack[] = "%B4111111111111111^CARD/TEST^3012101?";

using Pairs = std::map<std::string, std::string>;
using Job = int (*)(K_sql_trans_t*, h_txn_t*, char*, size_t);

// Decodes through a library buffer and copies the bytes out before destroying it. Bad input marks
// the test as failed but does not end it, since a function with a return value cannot use ASSERT.
std::vector<uint8_t> unb64(const std::string& s) {
  K_buf_t* b = K_buf_create(64);
  EXPECT_TRUE(K_base64_decode(s.c_str(), s.size(), b)) << s;
  std::vector<uint8_t> out(K_buf_data(b), K_buf_data(b) + K_buf_len(b));
  K_buf_destroy(b);
  return out;
}

// A test RSA key pair: the public key as PEM for the store, the private key to open values.
class KeyPair {
 public:
  // Writes the public half as PEM into a memory BIO. `p` points into the BIO's own storage, so the
  // text has to be copied to `pem_` before `BIO_free`.
  KeyPair() : key_(EVP_RSA_gen(2048)) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key_);
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    pem_.assign(p, n);
    BIO_free(bio);
  }
  ~KeyPair() { EVP_PKEY_free(key_); }
  const std::string& pem() const { return pem_; }

  // The per-transaction key of an "e_id" value "VEILSTRAND|<id>|<base64>".
  std::vector<uint8_t> unwrap(const std::string& e_id, const std::string& keyid) const {
    // For key id "K7" the prefix is 14 characters long, and what follows it is the base64 of the
    // RSA ciphertext.
    const std::string prefix = "VEILSTRAND|" + keyid + "|";
    EXPECT_EQ(e_id.rfind(prefix, 0), 0u) << e_id;
    std::vector<uint8_t> in = unb64(e_id.substr(prefix.size()));
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key_, nullptr);
    // Goes in as the capacity of `out` and comes back as the length of the plaintext. A 2048-bit
    // key yields less than 256 bytes, so 512 is ample.
    size_t n = 512;
    std::vector<uint8_t> out(n);
    // The order matters: the context must be initialised for decryption before the padding is set,
    // and the digest is accepted only once the padding is OAEP. The settings have to match those
    // the store wraps with, or the decryption fails.
    bool ok = EVP_PKEY_decrypt_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
              EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) > 0 &&
              EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()) > 0;
    EVP_PKEY_CTX_free(ctx);
    EXPECT_TRUE(ok);
    // A failed decryption returns an empty vector, which no caller can mistake for a key.
    out.resize(ok ? n : 0);
    return out;
  }

 private:
  EVP_PKEY* key_;
  std::string pem_;
};

// The clear bytes of an encrypted value under `key`.
std::string open_value(const std::vector<uint8_t>& key, const std::string& value) {
  EXPECT_EQ(key.size(), kAesKeyLen);
  // The check above only records the failure. Without this return, a span of fixed length would be
  // laid over a vector that may be shorter and read past its end.
  if (key.size() != kAesKeyLen) return "";
  std::vector<uint8_t> plain;
  EXPECT_TRUE(aes256cbc_decrypt(std::span<const uint8_t, kAesKeyLen>(key.data(), kAesKeyLen),
                                unb64(value), &plain)
                  .ok());
  return std::string(plain.begin(), plain.end());
}

// One pair serves all tests in the process: it is generated at the first call, which the language
// makes thread-safe for a local static, and stays alive until the process ends.
const KeyPair& keys() {
  static const KeyPair* k = new KeyPair();
  return *k;
}

// Opens the store for each test and keeps a second, raw connection beside it. Transactions made
// through `txn` belong to the fixture, so tests never free them.
class StoredTrans : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip inside the base `SetUp` returns only from that function, so without this check the
    // rest would run with no database to use.
    if (IsSkipped()) return;
    configure(target().ini());
    std::string err;
    ASSERT_TRUE(open(&err)) << err;
    db_ = std::make_unique<RawDb>(target());
    // Rows hold the converted user id, while a transaction carries `kUser` itself. Rows inserted
    // by hand must use `uid_`, or the jobs would not find them.
    uid_ = h_user_id_to_db(kUser);
  }
  void TearDown() override {
    // Also runs after a skipped `SetUp`, when the list is empty and `db_` is null. The raw
    // connection is closed before the base class tears down what it is connected to.
    for (h_txn_t* t : txns_) h_txn_destroy(t);
    db_.reset();
    StoreTest::TearDown();
  }

  // Inserts the user's key under the id 'K7', the one the tests pass to `unwrap`. It does not
  // replace an earlier record, so a test that needs another key deletes the old one first.
  void key_record(const std::string& type = "RSA-AES", const std::string& pem = keys().pem()) {
    db_->exec(
        "INSERT INTO stored_keys (userid, pubkey, pubkeyid, pubkey_type, next_pull_ts) "
        "VALUES (?, ?, 'K7', ?, 0)",
        {K_sql_int64(uid_), K_sql_text(pem.c_str()), K_sql_text(type.c_str())});
  }

  // The dictionary is handed over to the transaction and not freed here. The transaction itself is
  // put on `txns_`, which is not locked, so call this from the test's main thread only.
  h_txn_t* txn(h_action_t action, const Pairs& request) {
    K_hash_dict_t* d = K_hash_dict_create_request();
    for (const auto& [k, v] : request) K_hash_dict_insert(d, k.c_str(), v.c_str());
    h_txn_t* t = h_txn_create_taking(nullptr, d, nullptr);
    t->action = action;
    t->user_id = kUser;
    txns_.push_back(t);
    return t;
  }

  // Carries both values through the single `void*` argument of `K_sql_trans_process`, which takes
  // a plain function and therefore no lambda with captures.
  struct Run {
    h_txn_t* txn;
    Job job;
  };
  // Runs `job` in one SQL transaction; its code, the error text in `err_`.
  int run(h_txn_t* t, Job job) {
    Run r{t, job};
    // Clears the text of an earlier run, so that a failure message never shows a stale reason.
    err_[0] = '\0';
    return K_sql_trans_process(
        db_conn_pool(),
        [](K_sql_trans_t* trans, void* arg, char* e, size_t n) {
          auto* r = static_cast<Run*>(arg);
          return r->job(trans, r->txn, e, n);
        },
        &r, 1, err_, sizeof err_);
  }

  // Runs the update job on stored transaction `id`.
  int update(h_txn_t* t, int64_t id) {
    update_id_ = id;
    return run(t, [](K_sql_trans_t* tr, h_txn_t* x, char* e, size_t n) {
      return stored_trans_update_data(tr, x, update_id_, e, n);
    });
  }

  // A stored transaction `id` of the user, of `type`, with `amount` cents and `pairs`.
  void stored(int64_t id, int type, int64_t amount, const Pairs& pairs, int64_t last_send = 0) {
    db_->exec(
        "INSERT INTO stored_trans_meta (h_ttid, userid, stored_ts, last_send_ts, amount, "
        "type) VALUES (?, ?, ?, ?, ?, ?)",
        {K_sql_int64(id), K_sql_int64(uid_), K_sql_int64(kNow), K_sql_int64(last_send),
         K_sql_int64(amount), K_sql_int64(type)});
    for (const auto& [k, v] : pairs)
      db_->exec("INSERT INTO stored_trans (h_ttid, userid, key, val) VALUES (?, ?, ?, ?)",
                {K_sql_int64(id), K_sql_int64(uid_), K_sql_text(k.c_str()), K_sql_text(v.c_str())});
  }

  // An unknown id gives an empty map. Two rows with the same key would merge into one entry, so
  // the size counts distinct keys, not rows.
  Pairs pairs_of(int64_t id) {
    Pairs out;
    for (const auto& r :
         db_->rows("SELECT key, val FROM stored_trans WHERE h_ttid = ?", {K_sql_int64(id)}))
      out[r[0]] = r[1];
    return out;
  }
  std::string meta(int64_t id, const char* column) {
    // A column name cannot be bound as an SQL parameter, so it is joined into the text; the id is
    // bound.
    return db_->value(std::string("SELECT ") + column + " FROM stored_trans_meta WHERE h_ttid = ?",
                      {K_sql_int64(id)});
  }
  std::string count(const std::string& table) {
    return db_->value("SELECT COUNT(*) FROM " + table);
  }
  static std::string verbiage(h_txn_t* t) {
    const char* v = dict_value(t->response, "verbiage");
    // An absent entry is a null pointer, from which a `std::string` must not be built.
    return v ? v : "";
  }
  static std::string result(h_txn_t* t, const char* key) {
    const char* v = dict_value(t->db_result, key);
    // The marker keeps a missing key apart from one that is present with an empty value.
    return v ? v : "<none>";
  }

  // A standin sale with card data on a device.
  h_txn_t* sale() {
    h_txn_t* t = txn(H_ACTION_STANDIN, {{"action", "sale"},
                                        {"amount", "5.00"},
                                        {"laneid", "3"},
                                        {"device_model", "M1"},
                                        {"h_ttid", "H9"},
                                        {"error", "x"},
                                        {"simulate_toreversal", "yes"},
                                        {"ordernum", "77"}});
    t->card_type = KC_CARDTYPE_VISA;
    t->card_class = H_CARDCLASS_CREDIT;
    // Kept apart from the request amount of 5.00; the store adds the two, giving "6.00" in the
    // pairs and 600 cents in the meta row.
    t->tip = "1.00";
    t->resp_extra.reset(K_hash_dict_create(4, K_HASH_DICT_REQUEST));
    K_hash_dict_insert(t->resp_extra.get(), "rcpt_merch_name", "Shop");
    // The extras repeat card data on purpose of the test: of these only the last four digits of
    // the account may be stored, and neither track nor code.
    K_hash_dict_insert(t->resp_extra.get(), "account", kPan);
    K_hash_dict_insert(t->resp_extra.get(), "trackdata", kTrack);
    K_hash_dict_insert(t->resp_extra.get(), "cv", "9876");
    // Every entry here must end up encrypted, except the device's own "e_id". That name is needed
    // for the wrapped key, so the device's value is expected under "e_e_id".
    t->card_entry.reset(h_enc_dict_create());
    for (const auto& [k, v] : Pairs{{"account", kPan},
                                    {"trackdata", kTrack},
                                    {"cv", "9876"},
                                    {"zip", "32789"},
                                    {"pin", "A1B2C3D4E5F6A7B8"},
                                    {"icc", "9F0206000000000500"},
                                    {"e_id", "DEVICE|abc"}})
      h_enc_dict_insert(t->card_entry.get(), k.c_str(), v.c_str());
    return t;
  }

  // A member, so time is already fixed when `SetUp` runs. The exact checks of `stored_ts` and the
  // one-second boundary of the upload lock depend on it.
  support::TestWallClock clock_{kNow};
  std::unique_ptr<RawDb> db_;
  int64_t uid_ = 0;
  char err_[256] = "";
  static inline int64_t update_id_ = 0;
  // Owning pointers: `TearDown` destroys them, and a test may read a transaction until then.
  std::vector<h_txn_t*> txns_;
};

// Follows one sale through the whole store: the answer in the transaction, the meta row, the clear
// pairs, the encrypted ones, and last a search for card data left in clear.
TEST_P(StoredTrans, StoredValuesOpenWithThePrivateKeyAndCarryNoTrailingNul) {
  key_record();
  h_txn_t* t = sale();
  ASSERT_EQ(run(t, stored_trans_store_data), 0) << err_;

  const std::string ttid = dict_value(t->response, "ttid");
  ASSERT_EQ(ttid[0], 'H');
  EXPECT_EQ(t->ttid, ttid);
  EXPECT_STREQ(dict_value(t->response, "timestamp"), std::to_string(kNow).c_str());
  // The store's id is "H" and the row id in decimal, so "H12" belongs to row 12.
  const int64_t id = std::stoll(ttid.substr(1));
  EXPECT_EQ(meta(id, "amount"), "600");  // the amount and the tip
  EXPECT_EQ(meta(id, "type"), "1");
  EXPECT_EQ(meta(id, "last_send_ts"), "0");
  EXPECT_EQ(meta(id, "stored_ts"), std::to_string(kNow));
  EXPECT_EQ(result(t, "pubkey"), "<none>");

  // Indexing this map inserts an empty entry for a missing key. Absence is therefore tested with
  // `count`, on keys that have not been indexed before.
  Pairs p = pairs_of(id);
  for (const char* clear : {"amount", "laneid", "device_model", "ordernum", "action"})
    EXPECT_EQ(p.count(clear), 1u) << clear;
  EXPECT_EQ(p["amount"], "6.00");
  EXPECT_EQ(p["examount"], "1.00");
  EXPECT_EQ(p["h_cardtype"], "VISA");
  EXPECT_EQ(p["h_cardclass"], "CREDIT");
  EXPECT_EQ(p["h_rcpt_merch_name"], "Shop");
  // Of 4111111111111111 only the last four digits remain in clear.
  EXPECT_EQ(p["h_account"], "1111");
  EXPECT_EQ(p.count("h_trackdata"), 0u);
  EXPECT_EQ(p.count("h_cv"), 0u);
  EXPECT_EQ(p["priority"], "low");
  EXPECT_EQ(p.count("h_ttid"), 0u);
  EXPECT_EQ(p.count("error"), 0u);
  EXPECT_EQ(p.count("e_error"), 0u);
  EXPECT_EQ(p.count("simulate_toreversal"), 0u);
  EXPECT_EQ(p.count("e_simulate_toreversal"), 0u);
  EXPECT_EQ(p["e_e_id"], "DEVICE|abc");

  const std::vector<uint8_t> key = keys().unwrap(p["e_id"], "K7");
  const std::map<std::string, std::string> secret = {
      {"account", kPan}, {"trackdata", kTrack},       {"cv", "9876"},
      {"zip", "32789"},  {"pin", "A1B2C3D4E5F6A7B8"}, {"icc", "9F0206000000000500"}};
  // Each secret must be missing under its plain name and present under "e_", and must decrypt with
  // the one key that came out of "e_id".
  for (const auto& [k, v] : secret) {
    EXPECT_EQ(p.count(k), 0u) << k;
    ASSERT_EQ(p.count("e_" + k), 1u) << k;
    // Exactly the value's bytes: no NUL after them.
    EXPECT_EQ(open_value(key, p["e_" + k]), v) << k;
  }
  for (const auto& [k, v] : p) {
    EXPECT_EQ(v.find(kPan), std::string::npos) << k;
    EXPECT_EQ(v.find("CARD/TEST"), std::string::npos) << k;
    // Compared as a whole value, because four digits in a row can turn up by chance inside base64
    // text.
    EXPECT_NE(v, "9876") << k;
  }
}

// Two equal sales must not be recognisable as equal from their rows. The second half looks at the
// cause: within one transaction the key stays the same, yet encrypting the same number twice gives
// different text.
TEST_P(StoredTrans, TheSameClearTextStoredTwiceDiffers) {
  key_record();
  h_txn_t* a = sale();
  h_txn_t* b = sale();
  ASSERT_EQ(run(a, stored_trans_store_data), 0) << err_;
  ASSERT_EQ(run(b, stored_trans_store_data), 0) << err_;
  Pairs pa = pairs_of(std::stoll(a->ttid.substr(1)));
  Pairs pb = pairs_of(std::stoll(b->ttid.substr(1)));
  EXPECT_NE(a->ttid, b->ttid);
  EXPECT_NE(pa["e_account"], pb["e_account"]);

  // One transaction keeps its key; each value gets a fresh IV.
  uint8_t* k1 = enc_get_txn_symkey(a);
  uint8_t* k2 = enc_get_txn_symkey(a);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(memcmp(k1, k2, kAesKeyLen), 0);
  // Ties the two ways to the key together: the copy held by the transaction and the one the
  // private key recovers from the stored row.
  EXPECT_EQ(std::vector<uint8_t>(k1, k1 + kAesKeyLen), keys().unwrap(pa["e_id"], "K7"));
  char* v1 = enc_val(H_STORED_KEY_RSA_AES, k1, kAesKeyLen, kPan);
  char* v2 = enc_val(H_STORED_KEY_RSA_AES, k1, kAesKeyLen, kPan);
  EXPECT_STRNE(v1, v2);
  free(v1);
  free(v2);
  free(k1);
  free(k2);
}

// Keys come wrapped ahead from a stock or are made by the store itself: either way each store
// has a key of its own, the one its "e_id" opens to.
TEST_P(StoredTrans, EveryStoreHasAKeyOfItsOwnThatItsWrappedKeyOpens) {
  key_record();
  std::set<std::vector<uint8_t>> seen;
  // Enough rounds to go on drawing keys well after the first one, with `seen` remembering each key
  // across all of them.
  for (int i = 0; i < 24; ++i) {
    h_txn_t* t = sale();
    ASSERT_EQ(run(t, stored_trans_store_data), 0) << err_;
    Pairs p = pairs_of(std::stoll(t->ttid.substr(1)));
    uint8_t* k = enc_get_txn_symkey(t);
    ASSERT_TRUE(k);
    const std::vector<uint8_t> key(k, k + kAesKeyLen);
    free(k);
    EXPECT_EQ(keys().unwrap(p["e_id"], "K7"), key) << i;
    EXPECT_EQ(open_value(key, p["e_account"]), kPan) << i;
    // `insert` reports false in `second` when the set already holds the key, which is how reuse
    // shows.
    EXPECT_TRUE(seen.insert(key).second) << "key used twice at store " << i;
  }
}

// The stock of wrapped keys serves stores of several threads at once, never one key twice.
TEST_P(StoredTrans, StoresOfSeveralThreadsEachHaveAKeyOfTheirOwn) {
  key_record();
  constexpr int kThreads = 4, kEach = 6;
  std::vector<h_txn_t*> txns;
  // All transactions are built before the first thread starts, since `sale` appends to the
  // unlocked `txns_`.
  for (int i = 0; i < kThreads * kEach; ++i) txns.push_back(sale());
  // Starts at -1 so that a transaction no thread has processed cannot pass for a success, which is
  // 0.
  std::vector<int> codes(txns.size(), -1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kThreads; ++w)
    threads.emplace_back([&, w] {
      // Each thread has its own slice, so no two write the same element: with six per thread,
      // thread 1 takes 6 to 11.
      for (int i = w * kEach; i < (w + 1) * kEach; ++i) {
        // A buffer per call replaces the fixture's `err_`, which `run` would share between the
        // threads.
        char e[256] = "";
        codes[i] = K_sql_trans_process(
            db_conn_pool(),
            [](K_sql_trans_t* trans, void* arg, char* err, size_t n) {
              return stored_trans_store_data(trans, static_cast<h_txn_t*>(arg), err, n);
            },
            txns[i], 5, e, sizeof e);
      }
    });
  // The results are read only after every thread has ended, so `codes` and the transactions need
  // no lock.
  for (std::thread& t : threads) t.join();
  std::set<std::vector<uint8_t>> seen;
  for (size_t i = 0; i < txns.size(); ++i) {
    ASSERT_EQ(codes[i], 0) << i;
    Pairs p = pairs_of(std::stoll(txns[i]->ttid.substr(1)));
    uint8_t* k = enc_get_txn_symkey(txns[i]);
    ASSERT_TRUE(k);
    const std::vector<uint8_t> key(k, k + kAesKeyLen);
    free(k);
    EXPECT_EQ(keys().unwrap(p["e_id"], "K7"), key) << i;
    EXPECT_TRUE(seen.insert(key).second) << "key used twice at store " << i;
  }
}

// Three reasons to decline: no key, a key of an unsupported type, and a key of the right type
// whose PEM cannot be used. The last is spelled "rsa-aes" and still gets as far as the encryption,
// so the type is matched without regard to case.
TEST_P(StoredTrans, DeclinesStoreNothing) {
  struct Case {
    const char* type;  // nullptr: no key record
    std::string pem;
    const char* verbiage;
  } cases[] = {
      {nullptr, "", "No standin encryption key on file"},
      {"rsa", keys().pem(), "Unsupported standin key found"},
      {"rsa-aes", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
       "Key encryption failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbiage);
    // Removes the record of the previous case, which would otherwise answer for this one.
    db_->exec("DELETE FROM stored_keys");
    if (c.type) key_record(c.type, c.pem);
    h_txn_t* t = sale();
    EXPECT_EQ(run(t, stored_trans_store_data), K_SQL_FAILURE);
    // The reason is kept in the transaction's own dictionary, so it outlives the failed SQL
    // transaction, while both tables must stay empty.
    EXPECT_EQ(result(t, "stored_decline"), "yes");
    EXPECT_EQ(result(t, "stored_decline_verbiage"), c.verbiage);
    EXPECT_EQ(count("stored_trans_meta"), "0");
    EXPECT_EQ(count("stored_trans"), "0");
  }
}

TEST_P(StoredTrans, EncValRefusesWhatItCannotEncrypt) {
  const uint8_t key[kAesKeyLen] = {1};
  EXPECT_EQ(enc_val(H_STORED_KEY_RSA_AES, nullptr, kAesKeyLen, "x"), nullptr);
  EXPECT_EQ(enc_val(H_STORED_KEY_RSA_AES, key, 16, "x"), nullptr);
  EXPECT_EQ(enc_val(H_STORED_KEY_RSA_AES, key, kAesKeyLen, ""), nullptr);
  EXPECT_EQ(enc_val(2, key, kAesKeyLen, "x"), nullptr);
  char* v = enc_val(H_STORED_KEY_RSA_AES, key, kAesKeyLen, "x");
  ASSERT_NE(v, nullptr);
  // The result is the IV followed by the ciphertext: one byte of text is padded to a full block of
  // 16.
  EXPECT_EQ(unb64(v).size(), kAesIvLen + 16);
  // The size above would be the same with a NUL after the "x", so only decrypting shows that there
  // is none.
  EXPECT_EQ(open_value(std::vector<uint8_t>(key, key + kAesKeyLen), v), "x");
  free(v);
  h_txn_t* t = txn(H_ACTION_STANDIN, {});
  EXPECT_EQ(enc_get_txn_symkey(t), nullptr);  // no rsa-aes key loaded
}

// Decides which keys may be stored unencrypted. Case does not matter, and "device_" counts as a
// prefix: "device_anything" is clear, but plain "device" is not.
TEST_P(StoredTrans, ClearKeyList) {
  for (const char* k : {"amount", "AMOUNT", "laneid", "device_anything", "h_last4", "ttid"})
    EXPECT_TRUE(stored_trans_clear_key(k)) << k;
  for (const char* k : {"account", "trackdata", "cv", "zip", "pin", "icc", "device", "e_id"})
    EXPECT_FALSE(stored_trans_clear_key(k)) << k;
}

// The "h_up_" values are increments: 10.00 and 5.00 make 15.00, and a tax not stored yet counts as
// zero, so 0.25 stays 0.25. The request is rewritten with the new totals.
TEST_P(StoredTrans, TabIncrementAddsToTheStoredAmounts) {
  stored(5, 2, 1000, {{"amount", "10.00"}, {"examount", "1.00"}, {"action", "tab"}});
  h_txn_t* t = txn(H_ACTION_TAB, {{"h_ttid", "H5"}, {"h_up_amount", "5.00"}, {"h_up_tax", "0.25"}});
  ASSERT_EQ(update(t, 5), 0) << err_;
  EXPECT_STREQ(dict_value(t->request, "amount"), "15.00");
  EXPECT_STREQ(dict_value(t->request, "tax"), "0.25");
  // 1500 and not 1525: the tax is kept in its pair and not added to the meta amount.
  EXPECT_EQ(meta(5, "amount"), "1500");
  Pairs p = pairs_of(5);
  EXPECT_EQ(p["amount"], "15.00");
  EXPECT_EQ(p["tax"], "0.25");
  EXPECT_EQ(p["examount"], "1.00");
  EXPECT_EQ(result(t, "updated"), "true");
}

// Increments and absolute amounts exclude each other, increments of tax belong to tabs, and no
// update may bring the amount to zero or below. Messages are compared in full, spelling included,
// so a changed text in the store must be changed here too.
TEST_P(StoredTrans, UpdateErrors) {
  struct Case {
    h_action_t action;
    Pairs request;
    const char* verbiage;
  } cases[] = {
      {H_ACTION_TAB,
       {{"h_up_amount", "1.00"}, {"tax", "1.00"}},
       "h_up_amount cannnot be used with amount/examount/tax"},
      {H_ACTION_TAB,
       {{"h_up_examount", "1.00"}, {"amount", "1.00"}},
       "h_up_examount cannnot be used with amount/examount/tax"},
      {H_ACTION_STANDIN, {{"h_up_tax", "1.00"}}, "h_up_tax can only be used with tabs"},
      {H_ACTION_TAB, {{"h_up_amount", "0.00"}}, "h_up_amount cannnot be $0"},
      {H_ACTION_TAB, {{"amount", "0.00"}}, "Amount cannot be <= $0"},
      {H_ACTION_STANDIN, {{"amount", "-1.00"}}, "Amount cannot be <= $0"},
  };
  // One row serves all cases, which works because each refused update must leave its amount at
  // 1000.
  stored(5, 2, 1000, {{"amount", "10.00"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verbiage);
    h_txn_t* t = txn(c.action, c.request);
    EXPECT_EQ(update(t, 5), K_SQL_FAILURE);
    EXPECT_EQ(t->result, H_ERRCODE_INVALID_PARAM);
    EXPECT_EQ(verbiage(t), c.verbiage);
    EXPECT_EQ(meta(5, "amount"), "1000");
  }
}

// A value replaces a stored key or adds a missing one, an empty value deletes the key, and a key
// that is not updatable is ignored without an error.
TEST_P(StoredTrans, UpdatableKeysAreReplacedInsertedOrDeleted) {
  stored(6, 1, 500,
         {{"amount", "5.00"},
          {"clerkid", "c1"},
          {"comments", "old"},
          {"action", "preauth"},
          {"e_account", "sealed"}});
  h_txn_t* t = txn(H_ACTION_STANDIN, {{"clerkid", "c2"},
                                      {"comments", ""},
                                      {"custref", "r9"},
                                      {"stationid", ""},
                                      {"account", "4111"},
                                      {"action", "force"}});
  ASSERT_EQ(update(t, 6), 0) << err_;
  Pairs p = pairs_of(6);
  EXPECT_EQ(p["clerkid"], "c2");
  EXPECT_EQ(p.count("comments"), 0u);
  EXPECT_EQ(p["custref"], "r9");
  EXPECT_EQ(p.count("stationid"), 0u);
  EXPECT_EQ(p.count("account"), 0u);  // not updatable
  EXPECT_EQ(p["e_account"], "sealed");
  EXPECT_EQ(p["action"], "sale");  // a stored preauth completed with force
  EXPECT_EQ(result(t, "updated"), "true");

  // Deleting a key that is not there succeeds but changes nothing, so the job returns 0 and
  // reports "false".
  h_txn_t* none = txn(H_ACTION_STANDIN, {{"stationid", ""}});
  ASSERT_EQ(update(none, 6), 0);
  EXPECT_EQ(result(none, "updated"), "false");
}

// An id alone is not enough: the row must belong to the user and its type must fit the action, 2
// for a tab and 1 for a standin. With `response` set the stored responses are searched instead, so
// H8 is found as a transaction but not as a response.
TEST_P(StoredTrans, IdCheckFindsOnlyTheUsersTransactionsOfTheRightType) {
  stored(7, 2, 100, {});
  stored(8, 1, 100, {});
  db_->exec(
      "INSERT INTO stored_response_meta (h_ttid, ttid, userid, stored_ts) VALUES (9, 77, ?, 0)",
      {K_sql_int64(uid_)});
  struct Case {
    h_action_t action;
    const char* h_ttid;
    bool response;
    int result;  // 0: found
    const char* verbiage;
  } cases[] = {
      {H_ACTION_TAB, "H7", false, 0, ""},
      {H_ACTION_TAB, "H8", false, H_ERRCODE_INVALID_PARAM, "ttid not found for user"},
      {H_ACTION_STANDIN, "H8", false, 0, ""},
      {H_ACTION_STANDIN, "H7", false, H_ERRCODE_INVALID_PARAM, "ttid not found for user"},
      {H_ACTION_STANDIN, "H9", true, 0, ""},
      {H_ACTION_STANDIN, "H8", true, H_ERRCODE_INVALID_PARAM, "ttid not found for user"},
      {H_ACTION_STANDIN, "", false, H_ERRCODE_MISSING_PARAM, "Missing parameter: ttid/h_ttid"},
      {H_ACTION_STANDIN, "8", false, H_ERRCODE_INVALID_PARAM,
       "Invalid parameter: ttid/h_ttid is not a Halvani ttid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.h_ttid) + (c.response ? " response" : ""));
    h_txn_t* t = txn(c.action, {{"h_ttid", c.h_ttid}});
    int64_t id = 0;
    // The check also needs an output pointer and a flag, which `Run` has no room for, hence a
    // carrier of its own.
    struct Arg {
      h_txn_t* t;
      int64_t* id;
      bool response;
    } arg{t, &id, c.response};
    char err[256] = "";
    int rc = K_sql_trans_process(
        db_conn_pool(),
        [](K_sql_trans_t* tr, void* a, char* e, size_t n) {
          auto* x = static_cast<Arg*>(a);
          return stored_trans_verify_h_ttid(tr, x->t, x->id, x->response, e, n);
        },
        &arg, 1, err, sizeof err);
    if (c.result == 0) {
      EXPECT_EQ(rc, 0) << err;
      // `c.h_ttid + 1` steps over the "H", so "H7" must yield 7.
      EXPECT_EQ(id, std::stoll(c.h_ttid + 1));
    } else {
      EXPECT_EQ(rc, K_SQL_FAILURE);
      EXPECT_EQ(t->result, c.result);
      EXPECT_EQ(verbiage(t), c.verbiage);
    }
  }
  // Another user's transaction is not found.
  db_->exec("UPDATE stored_trans_meta SET userid = 99 WHERE h_ttid = 8");
  h_txn_t* t = txn(H_ACTION_STANDIN, {{"h_ttid", "H8"}});
  EXPECT_EQ(run(t,
                [](K_sql_trans_t* tr, h_txn_t* x, char* e, size_t n) {
                  int64_t i = 0;
                  return stored_trans_verify_h_ttid(tr, x, &i, false, e, n);
                }),
            K_SQL_FAILURE);
  EXPECT_EQ(verbiage(t), "ttid not found for user");
}

// The lock ends exactly at 600 seconds: a transaction sent 599 seconds ago is locked, one sent 600
// ago is free. One never sent has 0 and is free, and a tab is not locked even within the time.
TEST_P(StoredTrans, UploadLockHoldsForTenMinutes) {
  struct Case {
    int64_t last_send;
    h_action_t action;
    bool locked;
  } cases[] = {
      {0, H_ACTION_STANDIN, false},         {kNow - 300, H_ACTION_STANDIN, true},
      {kNow - 599, H_ACTION_STANDIN, true}, {kNow - 600, H_ACTION_STANDIN, false},
      {kNow - 300, H_ACTION_TAB, false},
  };
  int64_t id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(kNow - c.last_send);
    // The id is raised first, so each case has a row of its own, from 21 on.
    stored(++id, 1, 100, {}, c.last_send);
    h_txn_t* t = txn(c.action, {});
    char err[128] = "";
    // Both with an SQL transaction and directly on the pool.
    EXPECT_EQ(stored_trans_verify_unlocked(nullptr, t, id, err, sizeof err),
              c.locked ? K_SQL_FAILURE : 0)
        << err;
    if (c.locked) {
      EXPECT_EQ(t->result, H_ERRCODE_INVALID_PARAM);
      EXPECT_EQ(verbiage(t), "ttid currently locked");
    }
    // A fresh transaction, so that the second call does not start from the result the first one
    // left behind.
    h_txn_t* u = txn(c.action, {});
    struct Arg {
      h_txn_t* t;
      int64_t id;
    } arg{u, id};
    EXPECT_EQ(K_sql_trans_process(
                  db_conn_pool(),
                  [](K_sql_trans_t* tr, void* a, char* e, size_t n) {
                    auto* x = static_cast<Arg*>(a);
                    return stored_trans_verify_unlocked(tr, x->t, x->id, e, n);
                  },
                  &arg, 1, err, sizeof err),
              c.locked ? K_SQL_FAILURE : 0);
  }
}

// Loading first applies the increments, so the amount handed out is 10.00 plus 2.50. A tab is
// loaded as a sale, the encrypted account passes through unopened, and of the two receipt fields
// only the user's notes are kept.
TEST_P(StoredTrans, TabLoadUpdatesAndLoadsForClosing) {
  stored(30, 2, 1000,
         {{"amount", "10.00"},
          {"action", "tab"},
          {"rcpt_merch_name", "Shop"},
          {"rcpt_user_notes", "n"},
          {"e_account", "sealed"}});
  h_txn_t* t = txn(H_ACTION_TAB, {{"h_ttid", "H30"}, {"h_up_amount", "2.50"}});
  ASSERT_EQ(run(t, stored_trans_tab_load), 0) << err_;
  EXPECT_EQ(result(t, "action"), "sale");
  EXPECT_EQ(result(t, "amount"), "12.50");
  EXPECT_EQ(result(t, "e_account"), "sealed");
  EXPECT_EQ(result(t, "rcpt_user_notes"), "n");
  EXPECT_EQ(result(t, "rcpt_merch_name"), "<none>");
  EXPECT_EQ(result(t, "updated"), "<none>");

  // The meta amount is zero and there is no "amount" pair, so nothing could be charged and the
  // load has to fail.
  stored(31, 2, 0, {{"action", "tab"}});
  h_txn_t* z = txn(H_ACTION_TAB, {{"h_ttid", "H31"}});
  EXPECT_EQ(run(z, stored_trans_tab_load), K_SQL_FAILURE);
  EXPECT_EQ(verbiage(z), "Amount not set or is $0");
}

// Converting keeps the row and turns type 2 into 1 and the action into "sale", while deleting
// removes the meta row and its pairs.
TEST_P(StoredTrans, TabDeleteAndConvert) {
  stored(40, 2, 100, {{"action", "tab"}, {"amount", "1.00"}});
  stored(41, 2, 100, {{"action", "tab"}, {"amount", "1.00"}});
  h_txn_t* conv = txn(H_ACTION_TAB, {{"h_ttid", "H40"}});
  ASSERT_EQ(run(conv, stored_trans_tab_convert), 0) << err_;
  EXPECT_EQ(meta(40, "type"), "1");
  EXPECT_EQ(pairs_of(40)["action"], "sale");

  h_txn_t* del = txn(H_ACTION_TAB, {{"h_ttid", "H41"}});
  ASSERT_EQ(run(del, stored_trans_tab_delete), 0) << err_;
  EXPECT_EQ(db_->value("SELECT COUNT(*) FROM stored_trans_meta WHERE h_ttid = 41"), "0");
  EXPECT_TRUE(pairs_of(41).empty());
  // "action" and "amount" of the converted tab, untouched by the deletion of H41.
  EXPECT_EQ(pairs_of(40).size(), 2u);  // the other one stays

  // The prefix is right but no number follows, so the request is refused as an invalid parameter.
  h_txn_t* bad = txn(H_ACTION_TAB, {{"h_ttid", "Hx"}});
  EXPECT_EQ(run(bad, stored_trans_tab_delete), K_SQL_FAILURE);
  EXPECT_EQ(bad->result, H_ERRCODE_INVALID_PARAM);
}

// A response can be named by the server's ttid or by the stored id. Rows 50 and 51 have the server
// ids 1050 and 1051, so each way removes one of them.
TEST_P(StoredTrans, ResponseDeletedByServerOrStoredId) {
  for (int64_t id : {50, 51}) {
    db_->exec(
        "INSERT INTO stored_response_meta (h_ttid, ttid, userid, stored_ts) VALUES "
        "(?, ?, ?, 0)",
        {K_sql_int64(id), K_sql_int64(id + 1000), K_sql_int64(uid_)});
    db_->exec(
        "INSERT INTO stored_response (h_ttid, userid, key, val, type) VALUES "
        "(?, ?, 'code', 'AUTH', 2)",
        {K_sql_int64(id), K_sql_int64(uid_)});
  }
  h_txn_t* by_server = txn(H_ACTION_STANDIN, {{"ttid", "1050"}});
  ASSERT_EQ(run(by_server, del_tran_resp), 0) << err_;
  h_txn_t* by_h = txn(H_ACTION_STANDIN, {{"h_ttid", "H51"}});
  ASSERT_EQ(run(by_h, del_tran_resp), 0) << err_;
  // Both tables must be empty, so the values went together with their meta rows.
  EXPECT_EQ(count("stored_response_meta"), "0");
  EXPECT_EQ(count("stored_response"), "0");

  // The same request as the first, now without a match: deleting twice is an error, not a silent
  // success.
  h_txn_t* gone = txn(H_ACTION_STANDIN, {{"ttid", "1050"}});
  EXPECT_EQ(run(gone, del_tran_resp), K_SQL_FAILURE);
}

STORE_TEST_ON_BOTH_DRIVERS(StoredTrans);

}  // namespace
}  // namespace h::testing::stored_trans_jobs
