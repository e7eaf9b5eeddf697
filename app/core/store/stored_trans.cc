// Stored transactions and stored responses in the SQL store, and the encryption of stored values.

#include "core/store/stored_trans.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>
#include <condition_variable>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/crypto/enc_dict.h"
#include "core/log/logging.h"
#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/store/store.h"
#include "core/util/user_id.h"
#include "core/vocab/vocab.h"
#include "kbase/codec.h"
#include "kbase/csv.h"
#include "kbase/hash_dict.h"
#include "kbase/money.h"
#include "kbase/wall_clock.hpp"
#include "kcard/card.h"
#include "kcard/cardtype.h"

namespace {

// How long a send keeps a stored transaction locked, compared in stored_trans_verify_unlocked with
// the wall clock's now minus "last_send_ts". Sent at 1000, it is refused at 1599 and accepted
// again at 1600.
constexpr int64_t kUploadLock = 600;
constexpr int kIdAttempts = 16;
constexpr char kSymkey[] = "symkey";
constexpr char kWrapPrefix[] = "VEILSTRAND|";

// Pairs that go into "stored_trans" readable, under their own names. A key missing from this list
// is encrypted and stored with an "e_" prefix, so leaving one out hides its value rather than
// exposing it. An entry ending in "*" matches by prefix, see stored_trans_clear_key.
constexpr const char* kClearKeys[] = {"accttype",
                                      "action",
                                      "action_trans",
                                      "action_admin",
                                      "action_sys",
                                      "action_su",
                                      "admin",
                                      "advancedeposit",
                                      "amount",
                                      "cardpresent",
                                      "capturecardtype",
                                      "cardholdername",
                                      "cashbackamount",
                                      "clerkid",
                                      "comments",
                                      "custref",
                                      "debtrepayment",
                                      "examount",
                                      "expdate",
                                      "goods",
                                      "healthcare",
                                      "laneid",
                                      "language",
                                      "noshow",
                                      "nsf",
                                      "ordernum",
                                      "origtype",
                                      "pclevel",
                                      "priority",
                                      "ptrannum",
                                      "recurring",
                                      "rfid",
                                      "sequenceid",
                                      "serialnum",
                                      "sid",
                                      "stationid",
                                      "surchargeamount",
                                      "tax",
                                      "timeout",
                                      "timestamp",
                                      "ttid",
                                      "voidorigtype",
                                      "device_*",
                                      "h_*"};

// Request keys that may overwrite a stored pair. Each of them must also be in kClearKeys:
// stored_trans_update_data looks the pair up under its plain name and writes the value
// unencrypted, so a key stored as "e_..." would not be found and would be inserted in the clear.
constexpr const char* kUpdatable[] = {"amount",    "cashbackamount",  "clerkid",  "comments",
                                      "custref",   "examount",        "ordernum", "ptrannum",
                                      "stationid", "surchargeamount", "tax"};

bool starts_with_ci(const char* s, const char* p) { return strncasecmp(s, p, strlen(p)) == 0; }
// The length test comes first because s + n - m would point before the string when the suffix is
// the longer one.
bool ends_with_ci(const char* s, const char* p) {
  size_t n = strlen(s), m = strlen(p);
  return n >= m && strcasecmp(s + n - m, p) == 0;
}
bool empty(const char* s) { return !s || !*s; }

// Writes `msg` when the buffer is still empty; returns `rc`.
int fail(char* err, size_t errlen, const char* msg, int rc) {
  // The first message wins: a text the SQL layer has already written is more exact than `msg`. The
  // buffer must therefore hold a terminated string on entry. The returned code is never 0, so
  // callers can return it directly as their failure.
  if (err && errlen && !*err) snprintf(err, errlen, "%s", msg);
  return rc ? rc : K_SQL_FAILURE;
}
// Folds the SQL layer's codes into "0 or an error". K_SQL_NOROWS counts as success here, so a
// place where missing rows matter has to look at the row list or the change count instead.
int code(int rc) { return K_sql_result_is_success(rc) || rc == K_SQL_NOROWS ? 0 : rc; }

int64_t user_of(const h_txn_t* txn) { return h_user_id_to_db(txn->user_id); }

int run(K_sql_trans_t* trans, const char* sql, std::initializer_list<K_sql_value_t> args, char* err,
        size_t errlen, uint64_t* changes = nullptr) {
  return code(K_sql_exec(trans, sql, args.size() ? args.begin() : nullptr, args.size(), changes,
                         err, errlen));
}

struct StmtFree {
  void operator()(K_sql_stmt_t* st) const { K_sql_stmt_destroy(st); }
};
using Stmt = std::unique_ptr<K_sql_stmt_t, StmtFree>;

using Row = std::vector<std::string>;

// Every row of a query (NULL reads as empty); 0 or the failing code.
int query(K_sql_trans_t* trans, K_sql_connpool_t* pool, const char* sql,
          std::initializer_list<K_sql_value_t> args, std::vector<Row>* rows, char* err,
          size_t errlen) {
  // Uses the transaction when there is one and the pool only when `trans` is NULL, so a caller
  // inside a transaction may pass NULL for the pool.
  K_sql_stmt_t* raw = nullptr;
  int rc = trans ? K_sql_stmt_create(trans, sql, &raw, err, errlen)
                 : K_sql_stmt_create_pool(pool, sql, &raw, err, errlen);
  // Takes ownership before the result is checked, so that the early returns below also destroy the
  // statement.
  Stmt st(raw);
  // code() turns K_SQL_NOROWS into 0, which here would read as a query that ran. Any result but
  // K_SQL_SUCCESS from creating or binding must end as an error, hence the fallback to
  // K_SQL_FAILURE.
  if (rc != K_SQL_SUCCESS) return code(rc) ? code(rc) : K_SQL_FAILURE;
  size_t i = 0;
  for (const K_sql_value_t& v : args) {
    rc = K_sql_stmt_bind(st.get(), i++, v);
    if (rc != K_SQL_SUCCESS) return code(rc) ? code(rc) : K_SQL_FAILURE;
  }
  while ((rc = K_sql_stmt_fetch(st.get(), err, errlen)) == K_SQL_SUCCESS) {
    Row row;
    for (size_t c = 0; c < K_sql_stmt_column_count(st.get()); ++c) {
      int64_t n = 0;
      // Text is tried first, then an integer, which is written in decimal: a bigint 42 arrives as
      // "42" and to_i64 turns it back. A caller cannot tell NULL from an empty text.
      const char* t = K_sql_stmt_get_text(st.get(), c, nullptr);
      if (t) {
        row.emplace_back(t);
      } else if (K_sql_stmt_get_int64(st.get(), c, &n)) {
        row.push_back(std::to_string(n));
      } else {
        row.emplace_back();
      }
    }
    rows->push_back(std::move(row));
  }
  // K_SQL_NOROWS is the normal end of the fetch loop. After an error in mid-read `rows` keeps what
  // was fetched so far, so callers test the code before they look at the rows.
  return rc == K_SQL_NOROWS ? 0 : (code(rc) ? code(rc) : K_SQL_FAILURE);
}

// An empty cell, which is how NULL arrives from query(), gives 0.
int64_t to_i64(const std::string& s) { return strtoll(s.c_str(), nullptr, 10); }

const char* req(const h_txn_t* txn, const char* key) { return h::dict_value(txn->request, key); }

K_hash_dict_t* ensure(h::Dict& d) {
  if (!d) d.reset(K_hash_dict_create(16, K_HASH_DICT_REQUEST));
  return d.get();
}

void result_put(h_txn_t* txn, const char* key, const char* value) {
  K_hash_dict_insert(ensure(txn->db_result), key, value);
}

// Records a refusal to store as data in "db_result" and returns a failure code, which makes
// stored_trans_store_data undo its statement group. The reason lives in the dictionary and not in
// the database, so the undo does not remove it.
int decline(h_txn_t* txn, const char* why) {
  result_put(txn, "stored_decline", "yes");
  result_put(txn, "stored_decline_verbiage", why);
  return K_SQL_FAILURE;
}

// Refuses the request itself: the result is set on the transaction and the error buffer stays
// untouched. `why` goes through "%s" so that a percent sign in it is not read as a format.
int invalid(h_txn_t* txn, const char* why) {
  h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "%s", why);
  return K_SQL_FAILURE;
}

// An empty string stands for a failed encoding, since the encoder's NULL cannot be held in a
// std::string.
std::string b64(const uint8_t* p, size_t n) {
  char* t = K_base64_encode(p, n);
  std::string s = t ? t : "";
  free(t);
  return s;
}

// Removes every key of `d` for which `drop` holds.
template <typename Pred>
void remove_keys(K_hash_dict_t* d, Pred drop) {
  // The names are collected first and removed afterwards, because removing entries during the walk
  // would disturb the position K_hash_dict_next keeps in `pos`. The inner loop repeats the removal
  // until none is left, which covers a key held more than once.
  std::vector<std::string> gone;
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v))
    if (drop(k)) gone.emplace_back(k);
  for (const std::string& g : gone)
    while (K_hash_dict_remove(d, g.c_str())) {
    }
}

void merge_into(K_hash_dict_t* dst, const K_hash_dict_t* src, const char* prefix = "") {
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  while (src && K_hash_dict_next(src, &pos, &k, &v))
    K_hash_dict_insert(dst, (std::string(prefix) + k).c_str(), v);
}

// The pairs to store, in the clear (steps a-e of storing).
k::DictPtr pairs_to_store(h_txn_t* txn) {
  // Works on a copy: the removals and additions below must not show up in the request, which other
  // steps still read.
  k::DictPtr d(txn->request ? K_hash_dict_duplicate(txn->request.get())
                            : K_hash_dict_create_request());
  K_hash_dict_t* p = d.get();
  if (txn->no_chip_reader) K_hash_dict_insert(p, "emv_fallback", "nochipterm");
  const bool passthrough = txn->action == H_ACTION_PASSTHROUGH;
  if (!passthrough) {
    merge_into(p, txn->term_info.get());
    if (txn->card_entry) {
      k::DictPtr card(h_enc_dict_to_unenc(txn->card_entry.get()));
      merge_into(p, card.get());
    }
  }
  // Runs after the request, terminal and card pairs are merged and before anything else is added.
  // A client that sends its own "h_cardtype" or "h_proc" thus cannot have it stored as if it had
  // been derived here; the "h_" pairs that remain come from kel_extra and the steps below.
  remove_keys(p, [](const char* k) { return starts_with_ci(k, "h_") || !strcasecmp(k, "error"); });
  merge_into(p, txn->kel_extra.get());
  if (!passthrough) {
    const char* type = txn->card_type ? KC_cardtype_to_str((KC_cardtype_t)txn->card_type) : "";
    if (!empty(type)) K_hash_dict_insert(p, "h_cardtype", type);
    const char* cls = txn->card_class ? h_cardclass_to_str((h_cardclass_t)txn->card_class) : "";
    if (!empty(cls)) K_hash_dict_insert(p, "h_cardclass", cls);
    if (txn->card && !empty(KC_card_expdate(txn->card)))
      K_hash_dict_insert(p, "h_expdate", KC_card_expdate(txn->card));
    // The processor is looked up by card type, so without merchant information or a known type
    // there is no "h_proc" pair.
    const char* proc = txn->merchinfo && !empty(type) ? h_txn_get_merch_proc(txn, type) : nullptr;
    if (!empty(proc)) K_hash_dict_insert(p, "h_proc", proc);
    if (txn->mac_ms_required) K_hash_dict_insert(p, "h_mac_ms_required", "true");
    if (txn->mac_dukpt_required) K_hash_dict_insert(p, "h_mac_dukpt_required", "true");
    char* last4 = h_txn_get_account_last4(txn);
    if (!empty(last4)) K_hash_dict_insert(p, "h_last4", last4);
    free(last4);
    if (!txn->tip.empty()) K_hash_dict_insert(p, "examount", txn->tip.c_str());
    if (!txn->cashback.empty()) K_hash_dict_insert(p, "cashbackamount", txn->cashback.c_str());
    // The computed total is written only when it is positive. At zero or below no amount is added
    // here, and one that the request carried stays as it was sent.
    int64_t total = h_txn_calc_amount_num(txn);
    if (total > 0) {
      char buf[K_MONEY_TEXT_MAX];
      K_money_from_cents(total, buf, sizeof buf);
      K_hash_dict_insert(p, "amount", buf);
    }
    // The "h_" copies stay in the clear: no account but its last four, no track or code.
    size_t rpos = 0;
    const char *rk = nullptr, *rv = nullptr;
    while (txn->resp_extra && K_hash_dict_next(txn->resp_extra.get(), &rpos, &rk, &rv)) {
      if (!strcasecmp(rk, "trackdata") || !strcasecmp(rk, "cv")) continue;
      std::string v = rv ? rv : "";
      // An account "123456789" is stored as "6789"; one of four characters or fewer is kept whole.
      if (!strcasecmp(rk, "account") && v.size() > 4) v = v.substr(v.size() - 4);
      K_hash_dict_insert(p, (std::string("h_") + rk).c_str(), v.c_str());
    }
  }
  // Outside the branch above, so these last two changes apply to passthrough requests too.
  K_hash_dict_insert(p, "priority", "low");
  K_hash_dict_remove(p, "simulate_toreversal");
  return d;
}

struct KeyFree {
  // Wipes the key before the memory goes back to the heap. It clears exactly kAesKeyLen bytes, so
  // a SymKey may own nothing but a malloc'd buffer of that size.
  void operator()(uint8_t* k) const {
    if (k) OPENSSL_cleanse(k, h::kAesKeyLen);
    free(k);
  }
};
using SymKey = std::unique_ptr<uint8_t, KeyFree>;

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// The public key of a PEM text, with a reference for the caller; NULL when it does not read.
// Decoding a PEM key costs more than the RSA encryption itself, and every store wraps its key
// with one of a few merchant keys: the decoded keys are kept, a bounded number of them.
struct DecodedKeys {
  // Guards `kept`. It is held for the lookup and for the insertion, but not while a PEM text is
  // decoded.
  std::mutex mu;
  std::map<std::string, std::unique_ptr<EVP_PKEY, PkeyFree>> kept;
};

DecodedKeys& decoded_keys() {
  // Built on first use, which the language makes thread-safe. KeyStock's constructor calls this
  // function so that the map is destroyed after the stock's thread has been joined.
  static DecodedKeys keys;
  return keys;
}

// The caller owns one reference to the result and must give it back with EVP_PKEY_free, whether
// the key came from the map or was decoded just now.
EVP_PKEY* public_key(const char* pem) {
  constexpr size_t kKept = 32;
  auto& [mu, kept] = decoded_keys();
  {
    std::lock_guard lk(mu);
    auto it = kept.find(pem);
    if (it != kept.end()) {
      // The extra reference is taken under the lock. Without it another thread could clear the map
      // and free the key before this caller uses it.
      EVP_PKEY_up_ref(it->second.get());
      return it->second.get();
    }
  }
  BIO* bio = BIO_new_mem_buf(pem, -1);
  EVP_PKEY* pk = bio ? PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr) : nullptr;
  BIO_free(bio);
  if (!pk) return nullptr;
  std::lock_guard lk(mu);
  // When 32 keys are held the whole map is dropped rather than one entry chosen. Keys still in use
  // survive through their callers' references and are decoded again at the next request.
  if (kept.size() >= kKept) kept.clear();
  // Two threads may have decoded the same text at once. The second finds the entry present, leaves
  // it alone and returns its own copy, which carries just the caller's reference.
  auto [it, added] = kept.try_emplace(pem);
  if (added) {
    // The map needs a reference of its own besides the caller's. If that fails the new entry is
    // erased, since a later hit would otherwise hand out its null pointer.
    if (EVP_PKEY_up_ref(pk))
      it->second.reset(pk);
    else
      kept.erase(it);
  }
  return pk;
}

}  // namespace

bool stored_trans_clear_key(const char* key) {
  if (empty(key)) return false;
  for (const char* c : kClearKeys) {
    size_t n = strlen(c);
    // For "device_*" n is 8 and the first 7 characters are compared, so "device_x" and "DEVICE_"
    // both match. Entries without a star must match in full, ignoring case.
    if (c[n - 1] == '*' ? strncasecmp(key, c, n - 1) == 0 : strcasecmp(key, c) == 0) return true;
  }
  return false;
}

// Encrypts one value and returns it as base64 text that the caller frees. NULL covers an empty
// text as well as a wrong key type, a wrong key length and a failed encryption, so a caller that
// must tell these apart has to check the text beforehand.
char* enc_val(int type, const uint8_t* key, size_t key_len, const char* text) {
  if (!key || empty(text) || type != H_STORED_KEY_RSA_AES || key_len != h::kAesKeyLen)
    return nullptr;
  std::vector<uint8_t> out;
  // The span has a fixed extent, so its length must equal kAesKeyLen; the test above guarantees
  // that.
  std::span<const uint8_t, h::kAesKeyLen> k(key, h::kAesKeyLen);
  if (!h::aes256cbc_encrypt(k, std::span(reinterpret_cast<const uint8_t*>(text), strlen(text)),
                            &out)
           .ok())
    return nullptr;
  return K_base64_encode(out.data(), out.size());
}

namespace {

// Keeps `key` as the transaction's key, encrypted in memory like its card data.
void keep_symkey(h_txn_t* txn, const uint8_t* key) {
  if (!txn->symkey) txn->symkey.reset(h_enc_dict_create());
  std::string text = b64(key, h::kAesKeyLen);
  h_enc_dict_insert(txn->symkey.get(), kSymkey, text.c_str());
  // The base64 text is the key in another spelling, so it is wiped as the key itself would be.
  OPENSSL_cleanse(text.data(), text.size());
}

}  // namespace

// Gives the transaction's one AES key: the first call draws and keeps it, later calls return the
// same bytes. Values encrypted later, such as chip data, thus stay readable with the key wrapped
// in "e_id". It needs `rsa_aes_key`, which store_data sets. The caller owns the buffer and should
// hold it in a SymKey so that it gets wiped.
uint8_t* enc_get_txn_symkey(h_txn_t* txn) {
  if (!txn || !txn->rsa_aes_key) return nullptr;
  SymKey key(static_cast<uint8_t*>(malloc(h::kAesKeyLen)));
  if (!key) return nullptr;
  char* kept = txn->symkey ? h_enc_dict_get_direct(txn->symkey.get(), kSymkey) : nullptr;
  if (kept) {
    K_buf_t* b = K_buf_create(64);
    // A kept key that does not decode to the exact length ends in NULL, not in a new key: a
    // replacement would not match the wrapping that may already be stored.
    bool ok = K_base64_decode(kept, strlen(kept), b) && K_buf_len(b) == h::kAesKeyLen;
    if (ok) memcpy(key.get(), K_buf_data(b), h::kAesKeyLen);
    K_buf_destroy(b);
    OPENSSL_cleanse(kept, strlen(kept));
    free(kept);
    return ok ? key.release() : nullptr;
  }
  if (!h::random_bytes(std::span(key.get(), h::kAesKeyLen))) return nullptr;
  keep_symkey(txn, key.get());
  return key.release();
}

namespace {

struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

// A context set up for OAEP encryption under the key of `pem`, kept by the thread for its next
// wrap under the same key (setting one up costs as much as the encryption); null when the key
// does not read.
EVP_PKEY_CTX* oaep_context(const char* pem) {
  // One map per thread, because an EVP_PKEY_CTX holds the state of an operation and must not be
  // used by two threads at once; it also needs no lock. The map owns the returned context, and a
  // later call on this thread may clear the map, so the pointer must not be kept.
  constexpr size_t kKept = 8;
  thread_local std::map<std::string, PkeyCtx> kept;
  auto it = kept.find(pem);
  if (it != kept.end()) return it->second.get();
  EVP_PKEY* pk = public_key(pem);
  PkeyCtx ctx(pk ? EVP_PKEY_CTX_new(pk, nullptr) : nullptr);
  // The context holds its own reference to the key, so the one from public_key is returned here.
  // EVP_PKEY_free accepts NULL, which covers a PEM text that did not read.
  EVP_PKEY_free(pk);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
    return nullptr;
  if (kept.size() >= kKept) kept.clear();
  return kept.emplace(pem, std::move(ctx)).first->second.get();
}

// The RSA encryption of a key under `pem`, in base64; "" when it failed.
std::string oaep_wrap(const char* pem, const uint8_t* key, size_t key_len) {
  EVP_PKEY_CTX* ctx = oaep_context(pem);
  std::vector<uint8_t> out;
  size_t n = 0;
  // The first call has no output buffer and only asks for the largest possible size. The second
  // encrypts and sets `n` to the length really written, to which the buffer is then cut.
  bool ok = ctx && EVP_PKEY_encrypt(ctx, nullptr, &n, key, key_len) > 0;
  if (ok) {
    out.resize(n);
    ok = EVP_PKEY_encrypt(ctx, out.data(), &n, key, key_len) > 0;
    out.resize(n);
  }
  return ok ? b64(out.data(), out.size()) : std::string();
}

// Fresh keys wrapped ahead of their use under the merchant keys that stores use, so that the
// RSA encryption runs on a thread of its own rather than inside the storing transaction. A key
// leaves the stock once, to one store; a store that finds none makes its own.
class KeyStock {
 public:
  static KeyStock& instance() {
    static KeyStock stock;
    return stock;
  }
  // The decoded keys its thread uses outlive it.
  KeyStock() { decoded_keys(); }
  ~KeyStock() {
    {
      // The flag is set under the mutex. Otherwise it could change between the worker's test of
      // its condition and its going to sleep, and the wake-up would be lost.
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    // Joined after the lock is released, since the worker needs the mutex to wake up and see the
    // flag.
    if (worker_.joinable()) worker_.join();
  }

  // A fresh key in `key` and its wrapping under `pem` in `wrapped`; false when the stock holds
  // none for `pem` yet. Either way the stock for `pem` is filled up behind.
  bool take(const std::string& pem, uint8_t* key, std::string* wrapped) {
    std::unique_lock lk(mu_);
    // The thread starts with the first store that asks, so a process that stores nothing has none.
    // The new thread blocks on the mutex until this call lets go of it.
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    auto it = stock_.find(pem);
    // The first request for a merchant key only registers it with an empty stock, which the worker
    // then sees as short. The caller gets false and wraps a key itself rather than wait.
    if (it == stock_.end()) {
      if (stock_.size() >= kPems) stock_.clear();
      stock_.try_emplace(pem);
      cv_.notify_one();
      return false;
    }
    const bool found = !it->second.empty();
    if (found) {
      Ready& r = it->second.front();
      // The key is copied out and its entry removed under the same lock, so two stores cannot
      // receive the same key. Removing the entry also wipes the stock's copy.
      memcpy(key, r.key.data(), h::kAesKeyLen);
      *wrapped = std::move(r.wrapped);
      it->second.pop_front();
    }
    // Wakes the worker to replace the key just taken, or to go on filling an empty stock.
    cv_.notify_one();
    return found;
  }

 private:
  static constexpr size_t kDepth = 16;  // keys kept ready per merchant key
  static constexpr size_t kPems = 8;

  struct Ready {
    std::array<uint8_t, h::kAesKeyLen> key{};
    std::string wrapped;
    Ready() = default;
    Ready(Ready&&) = default;
    // Moving a Ready copies the bytes of its array, so the moved-from object still holds the key.
    // Its destructor wipes that copy too.
    ~Ready() { OPENSSL_cleanse(key.data(), key.size()); }
  };

  // The merchant key whose stock is lowest, when one is below its depth.
  const std::string* short_stock() const {
    // The caller must hold the mutex, and the result points into `stock_`, so it is good only as
    // long as the lock is held. With stocks of 16, 3 and 9 the one with 3 is picked; with all at
    // 16 the result is null and the worker sleeps.
    const std::string* pick = nullptr;
    size_t least = kDepth;
    for (const auto& [pem, ready] : stock_)
      if (ready.size() < least) {
        least = ready.size();
        pick = &pem;
      }
    return pick;
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [this] { return stop_ || short_stock(); });
      if (stop_) return;
      // A copy, because take() may clear the map while the lock is released below, and the key
      // text with it.
      const std::string pem = *short_stock();
      // The random draw and the RSA encryption run unlocked; otherwise a storing transaction would
      // wait in take() for the very work this thread is meant to spare it.
      lk.unlock();
      Ready r;
      if (h::random_bytes(r.key)) r.wrapped = oaep_wrap(pem.c_str(), r.key.data(), r.key.size());
      lk.lock();
      // Looked up again, as the entry may have gone in the meantime. In that case the finished key
      // is dropped, and wiped by its destructor.
      auto it = stock_.find(pem);
      // Empty when the random draw or the encryption failed. An empty stock left in place would be
      // the shortest again at once, and the loop would retry it without a pause.
      if (r.wrapped.empty()) {
        // A key that does not encrypt gets no stock: its stores fail on their own.
        if (it != stock_.end() && it->second.empty()) stock_.erase(it);
        continue;
      }
      if (it != stock_.end() && it->second.size() < kDepth) it->second.push_back(std::move(r));
    }
  }

  // Guards `stop_`, `stock_` and the start of `worker_`.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, std::deque<Ready>> stock_;  // by the merchant key's PEM text
  std::thread worker_;
};

}  // namespace

// Builds the text of the "e_id" pair: the prefix, the public key's id, a bar and the RSA-encrypted
// key in base64, so id "7" gives "VEILSTRAND|7|" and then the base64. store_data puts the same
// form together itself for a key from the stock, so the two must change together. The caller frees
// the result.
char* stored_trans_wrap_key(const char* pubkey_pem, const char* pubkeyid, const uint8_t* key,
                            size_t key_len) {
  if (empty(pubkey_pem) || !key) return nullptr;
  const std::string wrapped = oaep_wrap(pubkey_pem, key, key_len);
  if (wrapped.empty()) return nullptr;
  return strdup((std::string(kWrapPrefix) + (pubkeyid ? pubkeyid : "") + "|" + wrapped).c_str());
}

int stored_key_load(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  std::vector<Row> rows;
  int rc = query(trans, nullptr,
                 "SELECT \"pubkey\", \"pubkeyid\", \"pubkey_type\" FROM \"stored_keys\" WHERE "
                 "\"userid\" = ?",
                 {K_sql_int64(user_of(txn))}, &rows, errbuf, errlen);
  if (rc) return fail(errbuf, errlen, "Failed to load standin keys", rc);
  // A row with any of its three columns empty counts as no key at all, since both wrapping a key
  // and naming it in "e_id" depend on them.
  if (rows.empty() || rows[0][0].empty() || rows[0][1].empty() || rows[0][2].empty())
    return fail(errbuf, errlen, "Failed to load standin keys", K_SQL_FAILURE);
  result_put(txn, "pubkey", rows[0][0].c_str());
  result_put(txn, "pubkeyid", rows[0][1].c_str());
  result_put(txn, "pubkey_type", rows[0][2].c_str());
  return 0;
}

namespace {

// Loads the merchant's public key, claims an id with the meta row, encrypts the pairs, wraps the
// AES key and inserts all pairs at once. It may return with some statements done; the group that
// stored_trans_store_data opens around it undoes them.
int store_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  if (stored_key_load(trans, txn, errbuf, errlen))
    return decline(txn, "No standin encryption key on file");
  // Reads a value and removes it, so that the key columns stored_key_load left in "db_result" do
  // not remain among the transaction's results.
  auto take = [&](const char* k) {
    const char* v = h::dict_value(txn->db_result, k);
    std::string s = v ? v : "";
    K_hash_dict_remove(txn->db_result.get(), k);
    return s;
  };
  const std::string pubkey = take("pubkey"), pubkeyid = take("pubkeyid"),
                    type = take("pubkey_type");
  if (strcasecmp(type.c_str(), "rsa-aes") != 0)
    return decline(txn, "Unsupported standin key found");
  if (pubkey.empty()) return decline(txn, "Invalid offline key data");
  // Must be set before enc_get_txn_symkey is called, which returns NULL without it.
  txn->rsa_aes_key = 1;

  const int64_t user = user_of(txn);
  const int64_t now = k::wall_clock().now();
  int64_t id = 0;
  int rc = 0;
  uint64_t added = 0;
  // An id taken already adds no row (a failed statement would end the group): another is drawn.
  for (int i = 0; i < kIdAttempts && !rc && !added; ++i) {
    id = K_sql_timerand_id64();
    rc = run(trans,
             "INSERT INTO \"stored_trans_meta\" (\"h_ttid\", \"userid\", \"stored_ts\", "
             "\"last_send_ts\", \"amount\", \"type\") VALUES (?, ?, ?, 0, ?, ?) ON CONFLICT "
             "DO NOTHING",
             {K_sql_int64(id), K_sql_int64(user), K_sql_int64(now),
              K_sql_int64(h_txn_calc_amount_num(txn)), K_sql_int64(h_txn_stored_tran_type(txn))},
             errbuf, errlen, &added);
  }
  if (rc || !added) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to insert stored transaction meta data");
    return K_SQL_FAILURE;
  }
  char ttid[32];
  // The client sees the id with a leading "H": 42 becomes "H42". Code that needs the number skips
  // that first character.
  snprintf(ttid, sizeof ttid, "H%lld", (long long)id);
  txn->ttid = ttid;
  K_hash_dict_insert(ensure(txn->response), "ttid", ttid);
  K_hash_dict_insert(ensure(txn->response), "timestamp", std::to_string(now).c_str());

  k::DictPtr clear = pairs_to_store(txn);
  // A transaction that has no key yet takes a fresh one wrapped ahead, when there is one.
  std::string ready;
  SymKey key;
  // Only a transaction without a key may draw from the stock, because the wrapping in `ready` fits
  // no key but the one it came with. A transaction that already has a key keeps it and has it
  // wrapped below.
  if (!txn->symkey) {
    SymKey fresh(static_cast<uint8_t*>(malloc(h::kAesKeyLen)));
    if (fresh && KeyStock::instance().take(pubkey, fresh.get(), &ready)) {
      // Kept on the transaction so that a later chip data update encrypts under this same key.
      keep_symkey(txn, fresh.get());
      key = std::move(fresh);
    }
  }
  if (!key) key.reset(enc_get_txn_symkey(txn));
  if (!key) return decline(txn, "Key encryption failed");
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t pos = 0;
  const char *k = nullptr, *v = nullptr;
  // Three ways to store a pair: "amount" goes in as it is, "account" becomes "e_account" with its
  // value encrypted, and a request's own "e_id" becomes "e_e_id" with its value unchanged. That
  // last name keeps it apart from the "e_id" pair added below, which holds this store's wrapped
  // key.
  while (K_hash_dict_next(clear.get(), &pos, &k, &v)) {
    if (stored_trans_clear_key(k)) {
      pairs.emplace_back(k, v ? v : "");
    } else if (ends_with_ci(k, "e_id")) {
      pairs.emplace_back(std::string("e_") + k, v ? v : "");
    } else {
      char* e = enc_val(H_STORED_KEY_RSA_AES, key.get(), h::kAesKeyLen, v);
      pairs.emplace_back(std::string("e_") + k, e ? e : "");
      free(e);
    }
  }
  // A non-empty `ready` means that the key came from the stock, already wrapped under this same
  // public key.
  if (!ready.empty()) {
    pairs.emplace_back("e_id", kWrapPrefix + pubkeyid + "|" + ready);
  } else {
    char* wrapped =
        stored_trans_wrap_key(pubkey.c_str(), pubkeyid.c_str(), key.get(), h::kAesKeyLen);
    if (!wrapped) return decline(txn, "Key encryption failed");
    pairs.emplace_back("e_id", wrapped);
    free(wrapped);
  }

  std::string sql =
      "INSERT INTO \"stored_trans\" (\"h_ttid\", \"userid\", \"key\", \"val\") VALUES ";
  // The bound texts point into the strings of `pairs`, so `pairs` must not grow or change from
  // here until the statement has run. Two pairs give two groups of placeholders and eight
  // arguments, in the order id, user, key, value.
  std::vector<K_sql_value_t> args;
  args.reserve(pairs.size() * 4);
  for (size_t i = 0; i < pairs.size(); ++i) {
    sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
    args.push_back(K_sql_int64(id));
    args.push_back(K_sql_int64(user));
    args.push_back(K_sql_text(pairs[i].first.c_str()));
    args.push_back(K_sql_text(pairs[i].second.c_str()));
  }
  rc = code(K_sql_exec(trans, sql.c_str(), args.data(), args.size(), nullptr, errbuf, errlen));
  if (rc) {
    h_txn_set_result(txn, H_ERRCODE_DBFAILURE, "Failed to insert stored transaction data");
    return rc;
  }
  return 0;
}

}  // namespace

// The store's statements stand or fall together: one undo for all of them.
int stored_trans_store_data(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  if (int rc = K_sql_trans_group_begin(trans, errbuf, errlen); rc != K_SQL_SUCCESS) return rc;
  const int rc = store_data(trans, txn, errbuf, errlen);
  // The group is kept only when the whole store succeeded. The undo gets no error buffer, so it
  // cannot overwrite the message of the failure that caused it.
  const int end = K_sql_trans_group_end(trans, rc == 0, nullptr, 0);
  if (rc) return rc;
  return code(end);
}

// Replaces the encrypted chip data of a transaction stored earlier by this same `txn`. Without
// chip data or a ttid there is nothing to do and the result is 0; the same holds when no "e_icc"
// row exists, as the update then changes no row.
int store_trans_data_update_icc(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const char* ttid = h::dict_value(txn->response, "ttid");
  char* icc = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), "icc") : nullptr;
  int rc = 0;
  if (!empty(icc) && !empty(ttid) && strlen(ttid) > 1) {
    // The key must be the one whose wrapping was stored as "e_id", which is why it comes from the
    // transaction and not from the stock.
    SymKey key(enc_get_txn_symkey(txn));
    char* e = key ? enc_val(H_STORED_KEY_RSA_AES, key.get(), h::kAesKeyLen, icc) : nullptr;
    if (!e) {
      rc = fail(errbuf, errlen, "Failed to encrypt chip data", K_SQL_FAILURE);
    } else {
      rc = run(
          trans,
          "UPDATE \"stored_trans\" SET \"val\" = ? WHERE \"h_ttid\" = ? AND \"userid\" = ? "
          "AND \"key\" = 'e_icc'",
          {K_sql_text(e), K_sql_int64(strtoll(ttid + 1, nullptr, 10)), K_sql_int64(user_of(txn))},
          errbuf, errlen);
      free(e);
    }
  }
  if (icc) OPENSSL_cleanse(icc, strlen(icc));
  free(icc);
  return rc;
}

// Checks that the id in the request belongs to this user and has the expected kind: a stored
// response, a tab (type 2) for a tab action, otherwise type 1 or 3. A bad or unknown id sets the
// transaction's result, while an SQL error leaves its text in `errbuf`. `id` may be NULL when only
// the check matters.
int stored_trans_verify_h_ttid(K_sql_trans_t* trans, h_txn_t* txn, int64_t* id, bool response,
                               char* errbuf, size_t errlen) {
  int kind = 0;
  char why[256] = "";
  int64_t uttid = h_txn_get_uttid(txn, &kind, why, sizeof why);
  // `kind` is 1 for an id that parsed; any other value is itself the result code to report, with
  // its reason in `why`.
  if (kind != 1) {
    h_txn_set_result(txn, kind, "%s", why);
    return K_SQL_FAILURE;
  }
  const char* sql =
      response ? "SELECT \"h_ttid\" FROM \"stored_response_meta\" WHERE \"h_ttid\" = ? AND "
                 "\"userid\" = ?"
      : txn->action == H_ACTION_TAB
          ? "SELECT \"h_ttid\" FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND \"userid\" = ? "
            "AND \"type\" = 2"
          : "SELECT \"h_ttid\" FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND \"userid\" = ? "
            "AND \"type\" IN (1, 3)";
  std::vector<Row> rows;
  int rc = query(trans, nullptr, sql, {K_sql_int64(uttid), K_sql_int64(user_of(txn))}, &rows,
                 errbuf, errlen);
  if (rc) return fail(errbuf, errlen, "Failed to verify ttid", rc);
  if (rows.empty()) return invalid(txn, "ttid not found for user");
  if (id) *id = uttid;
  return 0;
}

namespace {

// The stored pair `key` of transaction `id`; false when there is none.
int stored_pair(K_sql_trans_t* trans, int64_t id, int64_t user, const char* key, bool* found,
                std::string* value, char* err, size_t errlen) {
  // The return value is the SQL code alone; whether the pair exists is told by `found`. `value` is
  // left as it was when there is no pair.
  std::vector<Row> rows;
  int rc = query(trans, nullptr,
                 "SELECT \"val\" FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"userid\" = ? "
                 "AND \"key\" = ?",
                 {K_sql_int64(id), K_sql_int64(user), K_sql_text(key)}, &rows, err, errlen);
  *found = !rc && !rows.empty();
  if (*found) *value = rows[0][0];
  return rc;
}

int set_pair(K_sql_trans_t* trans, int64_t id, int64_t user, const char* key, const char* value,
             bool exists, char* err, size_t errlen) {
  // `exists` must come from a stored_pair call just before. It selects an insert for a missing
  // pair, a delete for a stored pair that gets an empty value, and an update otherwise. The value
  // is written as given, so this is for clear keys only.
  if (!exists)
    return run(trans,
               "INSERT INTO \"stored_trans\" (\"h_ttid\", \"userid\", \"key\", \"val\") VALUES "
               "(?, ?, ?, ?)",
               {K_sql_int64(id), K_sql_int64(user), K_sql_text(key), K_sql_text(value)}, err,
               errlen);
  if (empty(value))
    return run(trans,
               "DELETE FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND \"userid\" = ? AND "
               "\"key\" = ?",
               {K_sql_int64(id), K_sql_int64(user), K_sql_text(key)}, err, errlen);
  return run(trans,
             "UPDATE \"stored_trans\" SET \"val\" = ? WHERE \"h_ttid\" = ? AND \"userid\" = ? "
             "AND \"key\" = ?",
             {K_sql_text(value), K_sql_int64(id), K_sql_int64(user), K_sql_text(key)}, err, errlen);
}

int meta_amount(K_sql_trans_t* trans, int64_t id, int64_t user, int64_t* amount, char* err,
                size_t errlen) {
  std::vector<Row> rows;
  int rc = query(trans, nullptr,
                 "SELECT \"amount\" FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND "
                 "\"userid\" = ?",
                 {K_sql_int64(id), K_sql_int64(user)}, &rows, err, errlen);
  if (rc) return rc;
  // Unlike query(), reports a missing row as K_SQL_NOROWS, so that an id without a meta row is not
  // mistaken for an amount of 0.
  if (rows.empty()) return K_SQL_NOROWS;
  *amount = to_i64(rows[0][0]);
  return 0;
}

// The tab increments "h_up_amount", "h_up_examount", "h_up_tax" turned into new totals in the
// request. 0, K_SQL_FAILURE with a result, or an SQL error.
int apply_increments(K_sql_trans_t* trans, h_txn_t* txn, int64_t id, char* err, size_t errlen) {
  static constexpr const char* kInc[][2] = {
      {"h_up_amount", "amount"}, {"h_up_examount", "examount"}, {"h_up_tax", "tax"}};
  char why[128];
  // All increments are checked before the first is applied. The second loop writes "amount",
  // "examount" and "tax" into the request, and the test for those keys would then refuse the next
  // increment of the same request.
  for (const auto& inc : kInc) {
    const char* v = req(txn, inc[0]);
    if (!v) continue;
    if (req(txn, "amount") || req(txn, "examount") || req(txn, "tax")) {
      snprintf(why, sizeof why, "%s cannnot be used with amount/examount/tax", inc[0]);
      return invalid(txn, why);
    }
    if (txn->action != H_ACTION_TAB) {
      snprintf(why, sizeof why, "%s can only be used with tabs", inc[0]);
      return invalid(txn, why);
    }
    int64_t cents = 0;
    // Only an unreadable or zero increment is refused here; a new amount below one cent is refused
    // later, in stored_trans_update_data.
    if (!K_money_to_cents(v, &cents) || cents == 0) {
      snprintf(why, sizeof why, "%s cannnot be $0", inc[0]);
      return invalid(txn, why);
    }
  }
  const int64_t user = user_of(txn);
  for (const auto& inc : kInc) {
    const char* v = req(txn, inc[0]);
    if (!v) continue;
    int64_t add = 0, base = 0;
    K_money_to_cents(v, &add);
    int rc = 0;
    // The running amount is taken from the meta row, in cents; the other two come from their
    // stored pairs as money text. A missing or unreadable pair counts as 0.
    if (!strcmp(inc[1], "amount")) {
      rc = meta_amount(trans, id, user, &base, err, errlen);
    } else {
      bool found = false;
      std::string stored;
      rc = stored_pair(trans, id, user, inc[1], &found, &stored, err, errlen);
      if (!rc && found && !stored.empty() && !K_money_to_cents(stored.c_str(), &base)) base = 0;
    }
    if (rc) return fail(err, errlen, "Failed to update amount", rc);
    char buf[K_MONEY_TEXT_MAX];
    // A stored tax of 2.00 with an "h_up_tax" of 0.50 gives 200 + 50 = 250 cents. The new total
    // goes into the request, from where stored_trans_update_data writes it like one the client had
    // sent.
    K_money_from_cents(base + add, buf, sizeof buf);
    K_hash_dict_insert(ensure(txn->request), inc[1], buf);
  }
  return 0;
}

}  // namespace

// Applies the request's changes to a stored transaction whose id the caller has already verified.
// The increments come first, because the steps after them read the totals from the request.
// "updated" in "db_result" starts as "false" and turns "true" once an amount or pair is written.
int stored_trans_update_data(K_sql_trans_t* trans, h_txn_t* txn, int64_t id, char* errbuf,
                             size_t errlen) {
  result_put(txn, "updated", "false");
  if (int rc = apply_increments(trans, txn, id, errbuf, errlen)) return rc;
  const int64_t user = user_of(txn);
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to update transaction data", rc);
  };
  // The amount is kept twice: in cents in the meta row, written here, and as text in the "amount"
  // pair, written by the loop below. Both have to change together.
  if (const char* amount = req(txn, "amount")) {
    int64_t cents = 0;
    if (!K_money_to_cents(amount, &cents) || cents < 1)
      return invalid(txn, "Amount cannot be <= $0");
    if (int rc = run(trans,
                     "UPDATE \"stored_trans_meta\" SET \"amount\" = ? WHERE \"h_ttid\" = ? AND "
                     "\"userid\" = ?",
                     {K_sql_int64(cents), K_sql_int64(id), K_sql_int64(user)}, errbuf, errlen))
      return sql_fail(rc);
    result_put(txn, "updated", "true");
  }
  for (const char* key : kUpdatable) {
    const char* v = req(txn, key);
    if (!v) continue;
    bool found = false;
    std::string stored;
    if (int rc = stored_pair(trans, id, user, key, &found, &stored, errbuf, errlen))
      return sql_fail(rc);
    // An empty value asks for the pair to be removed, so with no stored pair there is nothing to
    // do. For a stored pair set_pair does the delete.
    if (!found && !*v) continue;
    if (int rc = set_pair(trans, id, user, key, v, found, errbuf, errlen)) return sql_fail(rc);
    result_put(txn, "updated", "true");
  }
  // "action_trans" is read only when "action" is missing or empty.
  const char* action = req(txn, "action");
  if (empty(action)) action = req(txn, "action_trans");
  if (!empty(action) && (!strcasecmp(action, "force") || !strcasecmp(action, "preauthcomplete"))) {
    bool found = false;
    std::string stored;
    if (int rc = stored_pair(trans, id, user, "action", &found, &stored, errbuf, errlen))
      return sql_fail(rc);
    // A stored preauthorization that is being forced or completed becomes a sale; any other stored
    // action stays as it is.
    if (found && !strcasecmp(stored.c_str(), "preauth")) {
      if (int rc = set_pair(trans, id, user, "action", "sale", true, errbuf, errlen))
        return sql_fail(rc);
    }
  }
  return 0;
}

// Copies the stored pairs into "db_result" just as they are in the table: encrypted ones keep
// their "e_" names and values, and nothing is decrypted.
int stored_trans_load_data(K_sql_trans_t* trans, h_txn_t* txn, int64_t id, char* errbuf,
                           size_t errlen) {
  std::vector<Row> rows;
  int rc = query(trans, nullptr,
                 "SELECT \"key\", \"val\" FROM \"stored_trans\" WHERE \"h_ttid\" = ? AND "
                 "\"userid\" = ?",
                 {K_sql_int64(id), K_sql_int64(user_of(txn))}, &rows, errbuf, errlen);
  if (rc) return fail(errbuf, errlen, "Failed to load transactiond data", rc);
  for (const Row& r : rows) {
    if (starts_with_ci(r[0].c_str(), "rcpt_") && strcasecmp(r[0].c_str(), "rcpt_user_notes"))
      continue;
    result_put(txn, r[0].c_str(), r[1].c_str());
  }
  return 0;
}

// Verifies the tab, applies the request's changes, then loads the pairs, so that the loaded data
// already has the new totals. The verification looks for type 2 rows only when the transaction's
// action is H_ACTION_TAB.
int stored_trans_tab_load(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  int64_t id = 0;
  int rc = stored_trans_verify_h_ttid(trans, txn, &id, false, errbuf, errlen);
  if (!rc) rc = stored_trans_update_data(trans, txn, id, errbuf, errlen);
  if (!rc) {
    // The flag belongs to an update's answer and not to the tab's data, so it goes before the
    // stored pairs are loaded into the same dictionary.
    K_hash_dict_remove(txn->db_result.get(), "updated");
    rc = stored_trans_load_data(trans, txn, id, errbuf, errlen);
  }
  int64_t amount = 0;
  if (!rc) rc = meta_amount(trans, id, user_of(txn), &amount, errbuf, errlen);
  if (rc) return fail(errbuf, errlen, "Failed to load tab data", rc);
  // The amount comes from the meta row, and a tab that is still at 0 cannot be turned into a sale.
  if (amount == 0) return invalid(txn, "Amount not set or is $0");
  result_put(txn, "action", "sale");
  return 0;
}

namespace {

// Runs `sql` with the id and the user bound.
int run_on(K_sql_trans_t* trans, const char* sql, int64_t id, const h_txn_t* txn, char* err,
           size_t errlen) {
  return run(trans, sql, {K_sql_int64(id), K_sql_int64(user_of(txn))}, err, errlen);
}

// Deletes the rows of `id` and the user from `table`, one of this file's fixed table names.
int delete_rows(K_sql_trans_t* trans, const char* table, int64_t id, const h_txn_t* txn, char* err,
                size_t errlen) {
  // A table name cannot be a bound parameter, so it becomes part of the statement text; the id and
  // the user are still bound.
  const std::string sql =
      std::string("DELETE FROM \"") + table + "\" WHERE \"h_ttid\" = ? AND \"userid\" = ?";
  return run_on(trans, sql.c_str(), id, txn, err, errlen);
}

// The id of the request's "h_ttid"; false with the result set when it does not parse.
bool request_id(h_txn_t* txn, int64_t* id) {
  // Parses the id without looking it up, in contrast to stored_trans_verify_h_ttid.
  int kind = 0;
  char why[256] = "";
  *id = h_txn_get_uttid(txn, &kind, why, sizeof why);
  if (kind == 1) return true;
  h_txn_set_result(txn, kind, "%s", why);
  return false;
}

}  // namespace

int stored_trans_tab_delete(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  int64_t id = 0;
  if (!request_id(txn, &id)) return K_SQL_FAILURE;
  int rc = run_on(trans,
                  "DELETE FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND \"userid\" = ? "
                  "AND \"type\" = 2",
                  id, txn, errbuf, errlen);
  if (!rc) rc = delete_rows(trans, "stored_trans", id, txn, errbuf, errlen);
  return rc ? fail(errbuf, errlen, "Failed to remove tab", rc) : 0;
}

// The tab keeps its id and its stored pairs. Type 1 is what stored_trans_verify_h_ttid accepts
// outside tab actions, so the transaction is found as an ordinary stored one from then on.
int stored_trans_tab_convert(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  int64_t id = 0;
  if (!request_id(txn, &id)) return K_SQL_FAILURE;
  int rc = run_on(trans,
                  "UPDATE \"stored_trans_meta\" SET \"type\" = 1 WHERE \"h_ttid\" = ? AND "
                  "\"userid\" = ? AND \"type\" = 2",
                  id, txn, errbuf, errlen);
  // The tab's own "action" pair gives way to the sale's.
  bool found = false;
  std::string stored;
  if (!rc) rc = stored_pair(trans, id, user_of(txn), "action", &found, &stored, errbuf, errlen);
  // `found` decides between updating the tab's "action" pair and inserting one where the tab had
  // none.
  if (!rc) rc = set_pair(trans, id, user_of(txn), "action", "sale", found, errbuf, errlen);
  return rc ? fail(errbuf, errlen, "Failed to convert tab to stored transaction", rc) : 0;
}

int stored_trans_verify_unlocked(K_sql_trans_t* trans, h_txn_t* txn, int64_t id, char* errbuf,
                                 size_t errlen) {
  if (txn->action != H_ACTION_STANDIN) return 0;
  std::vector<Row> rows;
  int rc = query(trans, trans ? nullptr : db_conn_pool(),
                 "SELECT \"last_send_ts\" FROM \"stored_trans_meta\" WHERE \"h_ttid\" = ? AND "
                 "\"userid\" = ?",
                 {K_sql_int64(id), K_sql_int64(user_of(txn))}, &rows, errbuf, errlen);
  if (rc) return fail(errbuf, errlen, "Failed to verify ttid lock status", rc);
  // store_data writes 0 as the time of the last send, so 0 means not sent yet and does not lock. A
  // missing row is read the same way.
  const int64_t sent = rows.empty() ? 0 : to_i64(rows[0][0]);
  if (sent != 0 && k::wall_clock().now() - sent < kUploadLock)
    return invalid(txn, "ttid currently locked");
  return 0;
}

int del_tran_resp(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const int64_t user = user_of(txn);
  auto sql_fail = [&](int rc) {
    return fail(errbuf, errlen, "Failed to delete transaction response", rc);
  };
  const char* server = req(txn, "ttid");
  // A ttid made only of digits is the server's and is mapped to the id of the stored response,
  // which is put into the request as "h_ttid". When it is not numeric or matches no response, the
  // "h_ttid" that the request already has is used.
  if (!empty(server) && strspn(server, "0123456789") == strlen(server)) {
    std::vector<Row> rows;
    if (int rc = query(trans, nullptr,
                       "SELECT \"h_ttid\" FROM \"stored_response_meta\" WHERE \"ttid\" = ? AND "
                       "\"userid\" = ?",
                       {K_sql_int64(strtoll(server, nullptr, 10)), K_sql_int64(user)}, &rows,
                       errbuf, errlen))
      return sql_fail(rc);
    if (!rows.empty())
      K_hash_dict_insert(ensure(txn->request), "h_ttid", ("H" + rows[0][0]).c_str());
  }
  int64_t id = 0;
  if (int rc = stored_trans_verify_h_ttid(trans, txn, &id, true, errbuf, errlen)) return rc;
  // Both deletes run in the caller's transaction, so it is the caller's rollback that brings the
  // meta row back if the second one fails.
  int rc = delete_rows(trans, "stored_response_meta", id, txn, errbuf, errlen);
  if (!rc) rc = delete_rows(trans, "stored_response", id, txn, errbuf, errlen);
  return rc ? sql_fail(rc) : 0;
}

namespace {

// The first cell of the first row of a query on the store's pool into *out; false without a row.
// An SQL error is logged at WARN and reads as no row.
bool pool_value(const h_txn_t* txn, const char* what, const char* sql,
                std::initializer_list<K_sql_value_t> args, std::string* out) {
  // Reads through the pool and outside any transaction, so it does not see changes that an open
  // transaction has yet to commit.
  std::vector<Row> rows;
  char err[256] = "";
  if (int rc = query(nullptr, db_conn_pool(), sql, args, &rows, err, sizeof err)) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to load %s: %s", what,
                  err[0] ? err : K_sql_result_to_str(rc));
    return false;
  }
  if (rows.empty() || rows[0].empty()) return false;
  *out = rows[0][0];
  return true;
}

// The device's stored card parameters: terminal LOAs -> their hash -> the user's load id ->
// its "cardparams" row. Empty when any step finds nothing.
std::string device_cardparams(const h_txn_t* txn) {
  std::string loas, loadid, data;
  if (!pool_value(txn, "terminal load", "SELECT \"loas\" FROM \"terminal\" WHERE \"sid\" = ?",
                  {K_sql_text(txn->dev_serial.c_str())}, &loas))
    return "";
  // "loadid_info" is looked up by the hash of the terminal's LOA text and not by the text itself.
  // The hash is a C string that has to be freed here.
  char* hash = h_sha256(loas.c_str());
  const std::string loas_hash = hash ? hash : "";
  free(hash);
  if (!pool_value(txn, "load id",
                  "SELECT \"loadid\" FROM \"loadid_info\" WHERE \"userid\" = ? AND "
                  "\"loas_hash\" = ?",
                  {K_sql_int64(user_of(txn)), K_sql_text(loas_hash.c_str())}, &loadid) ||
      loadid.empty())
    return "";
  if (!pool_value(txn, "load data",
                  "SELECT \"data\" FROM \"ld\" WHERE \"loadid\" = ? AND \"command\" = ?",
                  {K_sql_text(loadid.c_str()), K_sql_text("cardparams")}, &data))
    return "";
  return data;
}

}  // namespace

// Fills "gift_binrange" and "cardparams" in "db_result" as far as they can be found. The result is
// true in either case, so a caller learns of missing data from the missing keys.
bool load_bins(h_txn_t* txn) {
  K_hash_dict_t* out = ensure(txn->db_result);
  std::string text;
  if (pool_value(txn, "card parameters",
                 "SELECT \"data\" FROM \"command\" WHERE \"userid\" = ? AND \"command\" = ?",
                 {K_sql_int64(user_of(txn)), K_sql_text("cardparams")}, &text) &&
      !text.empty()) {
    // A text that does not parse leaves the pointer null, which counts as zero rows below;
    // unique_ptr does not call its deleter for null.
    std::unique_ptr<K_csv_t, decltype(&K_csv_destroy)> csv(
        K_csv_parse(text.c_str(), text.size(), ',', '"', K_CSV_HEADER, nullptr, 0), K_csv_destroy);
    std::string gift;
    const size_t rows = csv ? K_csv_get_numrows(csv.get()) : 0;
    for (size_t row = 0; row < rows; ++row) {
      const char* cell = K_csv_get_cell(csv.get(), "gift_binrange", row);
      if (empty(cell)) continue;
      // The line break goes between ranges only: cells "A", "" and "B" give "A", a line break and
      // "B".
      if (!gift.empty()) gift += '\n';
      gift += cell;
    }
    if (!gift.empty()) K_hash_dict_insert(out, "gift_binrange", gift.c_str());
  }
  // Looked up separately from the user's own "cardparams" above: this one depends on the device's
  // serial number and is passed on as whole text, without being parsed.
  const std::string cardparams = device_cardparams(txn);
  if (!cardparams.empty()) K_hash_dict_insert(out, "cardparams", cardparams.c_str());
  return true;
}
