#pragma once
// Helpers of the card library tests: owning handles, data dictionaries and BER-TLV hex.

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>

#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kcard/binranges.h"
#include "kcard/card.h"
#include "kcard/classify.h"

namespace kctest {

struct SetDeleter {
  void operator()(KC_binranges_t* s) const { KC_binranges_destroy(s); }
};
struct CardDeleter {
  void operator()(KC_card_t* c) const { KC_card_destroy(c); }
};
using SetPtr = std::unique_ptr<KC_binranges_t, SetDeleter>;
using CardPtr = std::unique_ptr<KC_card_t, CardDeleter>;
using DictPtr = k::DictPtr;

// Takes a malloc'ed text (NULL gives "<null>").
inline std::string take(char* text) {
  if (!text) return "<null>";
  std::string s(text);
  std::free(text);
  return s;
}

inline std::string str(const char* text) { return text ? text : "<null>"; }

// A request dictionary (keys without regard to case) of the given pairs.
inline DictPtr dict(std::initializer_list<std::pair<const char*, std::string>> pairs) {
  DictPtr d(K_hash_dict_create_request());
  for (const auto& [k, v] : pairs) K_hash_dict_insert(d.get(), k, v.c_str());
  return d;
}

inline std::string value(const K_hash_dict_t* d, const char* key) {
  return str(d ? K_hash_dict_get(d, key) : nullptr);
}

// A set from texts; fails the test on error.
inline SetPtr make_set(const char* ranges, const char* pclevel = nullptr,
                       const char* raids = nullptr) {
  KC_binranges_t* s = nullptr;
  char err[256] = "";
  KC_result_t r = KC_binranges_create(&s, ranges, pclevel, raids, err, sizeof err);
  if (r != KC_RESULT_SUCCESS) std::fprintf(stderr, "set failed: %d %s\n", int(r), err);
  return SetPtr(s);
}

// One primitive BER-TLV of a value given in hex (values under 128 bytes).
inline std::string tlv(const std::string& tag, const std::string& hex_value) {
  char len[3];
  std::snprintf(len, sizeof len, "%02X", unsigned(hex_value.size() / 2));
  return tag + len + hex_value;
}

// The hex of the characters of a text.
inline std::string hex_of(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02X", c);
    out += b;
  }
  return out;
}

// A card from a data dictionary; the result code and error text go to the out arguments.
inline CardPtr create(const KC_binranges_t* set, const K_hash_dict_t* data, KC_result_t* result,
                      std::string* error = nullptr, const char* tz = "UTC") {
  KC_card_t* c = reinterpret_cast<KC_card_t*>(1);
  char err[256] = "stale";
  *result = KC_card_create(&c, set, data, tz, err, sizeof err);
  if (error) *error = err;
  return CardPtr(c);
}

}  // namespace kctest
