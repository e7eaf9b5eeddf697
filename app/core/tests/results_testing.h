#pragma once
// Test fixture of the transaction helpers and results: transactions made from request pairs, a
// merchant record double installed through the merchant access table, and small readers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/txn/merch_access.h"
#include "flows/merchant/merchinfo.h"
#include "core/txn/txn.h"
#include "helpers_testing.h"

namespace h::testing {

using Pairs = std::initializer_list<std::pair<const char*, const char*>>;

inline h::Dict make_dict(Pairs pairs) {
  h::Dict d(K_hash_dict_create_request());
  for (const auto& [k, v] : pairs) K_hash_dict_insert(d.get(), k, v);
  return d;
}

// A merchant record of the fixture's own; a transaction points at it through `merchinfo`.
class TxnFixture : public ::testing::Test {
 protected:
  // The merchant data count as loaded.
  void SetUp() override { merch_.loaded = true; }
  void TearDown() override {
    for (h_txn_t* t : txns_) {
      t->merchinfo = nullptr;
      h_txn_destroy(t);
    }
  }

  // A transaction of the request pairs, pointing at merch_.
  h_txn_t* txn(Pairs request) {
    h::Dict d = make_dict(request);
    h_txn_t* t = h_txn_create(nullptr, d.get(), nullptr);
    h_merchinfo_destroy(t->merchinfo);  // the empty record every transaction starts with
    t->merchinfo = &merch_;
    txns_.push_back(t);
    return t;
  }

  static std::string get(const h::Dict& d, const char* key) {
    const char* v = d ? K_hash_dict_get(d.get(), key) : nullptr;
    return v ? v : "<absent>";
  }
  static std::string entry(const h_txn_t* t, const char* key) {
    return take(h_enc_dict_get_direct(t->card_entry.get(), key));
  }
  static void put_entry(h_txn_t* t, Pairs pairs) {
    for (const auto& [k, v] : pairs) h_enc_dict_insert(t->card_entry.get(), k, v);
  }
  static void put(h::Dict& d, Pairs pairs) {
    if (!d) d.reset(K_hash_dict_create_request());
    for (const auto& [k, v] : pairs) K_hash_dict_insert(d.get(), k, v);
  }
  // Keys of `d` beginning with `prefix`, in order.
  static std::vector<std::string> keys_with(const h::Dict& d, const std::string& prefix) {
    std::vector<std::string> out;
    size_t pos = 0;
    const char* k = nullptr;
    const char* v = nullptr;
    while (d && K_hash_dict_next(d.get(), &pos, &k, &v))
      if (std::string(k).rfind(prefix, 0) == 0) out.emplace_back(k);
    return out;
  }

  h_merchinfo_t merch_;
  std::vector<h_txn_t*> txns_;
};

}  // namespace h::testing
