#pragma once
// Request dictionaries for the validator tests, written as "key=value;key=value".

#include <string.h>

#include <memory>
#include <string>
#include <string_view>

#include "core/validate.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"

namespace h_test {

using Dict = k::DictPtr;

// Pairs separated by ';', each split at its first '='. `flags` as for K_hash_dict_create.
inline Dict request(std::string_view pairs, unsigned flags = K_HASH_DICT_REQUEST) {
  Dict d(K_hash_dict_create(16, flags));
  size_t pos = 0;
  while (pos < pairs.size()) {
    size_t end = pairs.find(';', pos);
    if (end == std::string_view::npos) end = pairs.size();
    std::string_view pair = pairs.substr(pos, end - pos);
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (!key.empty())
      K_hash_dict_insert_len(d.get(), key.data(), key.size(), value.data(), value.size());
    pos = end + 1;
  }
  return d;
}

inline void set(const Dict& d, std::string_view key, std::string_view value) {
  K_hash_dict_insert_len(d.get(), key.data(), key.size(), value.data(), value.size());
}

// The validator's answer: "" when the request passes, else the refusal.
inline std::string refusal(const K_hash_dict_t* d) {
  char msg[1024];
  if (ac_validate(d, msg, sizeof msg)) return "";
  return msg[0] ? std::string(msg) : std::string("(refused without a message)");
}
inline std::string refusal(const Dict& d) { return refusal(d.get()); }

}  // namespace h_test
