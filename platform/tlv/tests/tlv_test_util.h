#pragma once
// Owning wrappers and a hex helper for the TLV tests.

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kbase/handles.hpp"
#include "ktlv/tlv.h"

namespace tlvtest {

using Set = k::DictPtr;

using Buf = k::BufPtr;

using Parser = k::ParserPtr;

// Parses hex text that the test knows to be valid; an empty Set on failure.
inline Set parse(const char* hex) { return Set(K_tlv_parse_tlv(hex, nullptr, 0)); }

// The text K_tlv_output_tlv gives, "<null>" when it gives NULL.
inline std::string output(const K_hash_dict_t* set, const char* pattern = nullptr) {
  char* s = pattern ? K_tlv_output_tlv_pattern(0, set, pattern, nullptr, 0)
                    : K_tlv_output_tlv(0, set, nullptr, 0);
  if (!s) return "<null>";
  std::string out(s);
  std::free(s);
  return out;
}

inline std::string buf_text(K_buf_t* b) { return std::string(K_buf_cstr(b), K_buf_len(b)); }

// Upper-case hex of a buffer's bytes.
inline std::string buf_hex(const K_buf_t* b) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < K_buf_len(b); ++i) {
    out += kDigits[K_buf_data(b)[i] >> 4];
    out += kDigits[K_buf_data(b)[i] & 0xF];
  }
  return out;
}

// Bytes of hex text written by a test.
inline std::vector<uint8_t> bytes(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Every value of the set as "TAG=VALUE" in enumeration order.
inline std::vector<std::string> listing(const K_hash_dict_t* set) {
  std::vector<std::string> out;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(set, &pos, &key, &value)) out.push_back(std::string(key) + "=" + value);
  return out;
}

}  // namespace tlvtest
