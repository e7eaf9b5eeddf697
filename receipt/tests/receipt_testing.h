#pragma once
// Helpers of the receipt tests: transaction data from key/value lists, attributes, and the
// blocks of a result in their order.

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "krcpt/rcpt.h"

namespace rcpt_test {

using Dict = k::DictPtr;

using Text = k::TextPtr;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Transaction data as the core hands it over: a request dictionary (keys without case).
inline Dict data(std::initializer_list<std::pair<const char*, const char*>> kv) {
  Dict d(K_hash_dict_create_request());
  for (const auto& [k, v] : kv) K_hash_dict_insert(d.get(), k, v);
  return d;
}

inline void set(const Dict& d, const char* key, const char* value) {
  K_hash_dict_insert(d.get(), key, value);
}

inline K_rcpt_attrs_t attrs(K_rcpt_lang_t cust, K_rcpt_lang_t merch, uint32_t country,
                            uint32_t currency, uint32_t industry) {
  K_rcpt_attrs_t a{};
  a.cust_lang = cust;
  a.merch_lang = merch;
  a.country = country;
  a.currency = currency;
  a.industry = industry;
  a.tz = "UTC";
  return a;
}

// English, United States, dollars, both copies.
inline K_rcpt_attrs_t us_attrs(uint32_t industry = 0) { return attrs(0, 0, 840, 840, industry); }

// Every key and value of the result in insertion order.
inline Pairs blocks(const K_hash_dict_t* d) {
  Pairs out;
  size_t pos = 0;
  const char *k, *v;
  while (K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
  return out;
}

inline std::vector<std::string> keys(const K_hash_dict_t* d) {
  std::vector<std::string> out;
  for (auto& [k, v] : blocks(d)) out.push_back(k);
  return out;
}

inline std::string block(const K_hash_dict_t* d, const char* key) {
  const char* v = K_hash_dict_get(d, key);
  return v ? v : "";
}

// The lines of a plain block.
inline std::vector<std::string> lines(const std::string& text, const std::string& sep = "\r\n") {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + sep.size();
  }
}

inline std::string spaces(size_t n) { return std::string(n, ' '); }

}  // namespace rcpt_test
