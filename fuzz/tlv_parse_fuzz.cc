// Fuzzes the TLV layer: the input as hex text through both parse views, and as raw bytes
// through the parser reader and (hex-encoded) the parse, with the encoders and the log
// description on every set that parses. A set that parses must encode, and its encoding must
// parse back to a set that encodes the same top-level TLVs (their order may change: repeated
// tags are grouped).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ktlv/tlv.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string output(const K_hash_dict_t* set) {
  char* s = K_tlv_output_tlv(0, set, nullptr, 0);
  check(s != nullptr);
  std::string out(s);
  std::free(s);
  return out;
}

std::string hex_of(const uint8_t* data, size_t size) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[data[i] >> 4];
    hex += kDigits[data[i] & 0xF];
  }
  return hex;
}

// The top-level TLVs of hex text written by the encoder, each as "TAG=VALUE", sorted.
std::vector<std::string> top_level(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  K_parser_t* p = K_parser_create(bytes.data(), bytes.size());
  std::vector<std::string> out;
  char tag[K_TLV_TAG_TEXT_SIZE];
  K_parser_t* value = nullptr;
  while (K_tlv_parser_read_tag(p, tag, sizeof tag, &value)) {
    out.push_back(std::string(tag) + "=" +
                  hex_of(K_parser_current(value), K_parser_remaining(value)));
    K_parser_destroy(value);
  }
  check(K_parser_remaining(p) == 0);
  K_parser_destroy(p);
  std::sort(out.begin(), out.end());
  return out;
}

void exercise(const std::string& hex) {
  char err[256];
  if (K_hash_dict_t* text = K_tlv_parse_tlv_text(hex.c_str(), err, sizeof err)) {
    K_hash_dict_destroy(text);
  }
  K_hash_dict_t* set = K_tlv_parse_tlv(hex.c_str(), err, sizeof err);
  if (!set) {
    check(err[0] != '\0');
    return;
  }
  const std::string once = output(set);
  K_hash_dict_t* again = K_tlv_parse_tlv(once.c_str(), err, sizeof err);
  check(again != nullptr);
  check(top_level(output(again)) == top_level(once));

  K_buf_t* buf = K_buf_create(0);
  check(K_tlv_describe(set, buf));
  check(K_tlv_dump_tags_hex(set, buf));
  K_buf_destroy(buf);
  for (const char* pattern : {"71!|72!", "5A|57|9F02", "70!"}) {
    char* s = K_tlv_output_tlv_pattern(0, set, pattern, nullptr, 0);
    check(s != nullptr);
    std::free(s);
  }
  check(K_tlv_merge(again, set));
  (void)output(again);
  (void)K_tlv_tag_remove(again, "70");
  (void)K_tlv_tag_insert_binary(again, "71", "9F180400000001", nullptr, 0);
  (void)output(again);
  K_hash_dict_destroy(again);
  K_hash_dict_destroy(set);
}

void read_tlvs(K_parser_t* p, int depth) {
  char tag[K_TLV_TAG_TEXT_SIZE];
  K_parser_t* value = nullptr;
  while (K_tlv_parser_read_tag(p, tag, sizeof tag, &value)) {
    if (depth < 8 && K_tlv_tag_type(tag) == K_TLV_TAG_CONSTRUCTED) read_tlvs(value, depth + 1);
    K_parser_destroy(value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  exercise(std::string(reinterpret_cast<const char*>(data), size).c_str());

  K_parser_t* p = K_parser_create(data, size);
  read_tlvs(p, 0);
  K_parser_destroy(p);

  exercise(hex_of(data, size));
  return 0;
}
