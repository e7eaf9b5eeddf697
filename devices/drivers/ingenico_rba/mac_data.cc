// The MAC data encoding and the E2E key package split.

#include "drivers/ingenico_rba/mac_data.h"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>

#include "drivers/ingenico_rba/messages.h"
#include "kbase/codec.h"
#include "kbase/json.h"

namespace kd::rba {

namespace {

// Prepares operation arguments as text for the terminal. encode_mac_data turns plain data, or a
// JSON array of plain and encrypted elements, into Base64 runs with marked parts, using the
// helpers here to read members leniently and append the encoded text. split_key_package cuts a key
// package into name and value pairs. Both keep no state between calls and write their result
// through `out`.
void add_base64(std::string_view bytes, std::string* out) {
  char* text = K_base64_encode(bytes.data(), bytes.size());
  if (text != nullptr) *out += text;
  std::free(text);
}

std::string member(const K_json_node_t* obj, const char* key) {
  const char* v = K_json_object_value_string(obj, key);
  return v != nullptr ? v : "";
}

// Takes the flag as a JSON boolean or as the text "true" in either case; a missing member counts
// as not encrypted.
bool encrypted(const K_json_node_t* obj) {
  bool flag = false;
  if (K_json_object_value_bool(obj, "encrypted", &flag)) return flag;
  return strcasecmp(member(obj, "encrypted").c_str(), "true") == 0;
}

struct MacPart {
  const char* type;
  char mark;
  const char* from;  // the member whose value is written
};
constexpr MacPart kMacParts[] = {{"account", ':', "masked"},
                                 {"track2", '!', "data"},
                                 {"service_code", '#', "data"},
                                 {"expdate", '$', "data"}};

}  // namespace

bool encode_mac_data(const char* data, bool enhanced, std::string* out) {
  if (data == nullptr || data[0] == '\0') return false;
  out->clear();
  if (!enhanced) {
    add_base64(data, out);
    return true;
  }
  K_json_node_t* root = K_json_parse(data, std::strlen(data), nullptr, 0, nullptr, nullptr);
  if (root == nullptr || K_json_node_type(root) != K_JSON_ARRAY) {
    K_json_node_destroy(root);
    return false;
  }
  // Neighbouring plain elements are collected here and encoded as one run, since encoding them one
  // by one would put padding between them. A plain "AB" followed by an encrypted track2 with data
  // "X" gives "QUI=!WA==!".
  std::string pending;
  bool ok = true;
  for (size_t i = 0; ok && i < K_json_node_size(root); ++i) {
    const K_json_node_t* el = K_json_node_child(root, i, nullptr);
    if (!encrypted(el)) {
      pending += member(el, "data");
      continue;
    }
    // The plain run goes out before the encrypted part to keep the order of the array.
    add_base64(pending, out);
    pending.clear();
    const std::string type = member(el, "type");
    const MacPart* part = nullptr;
    for (const MacPart& p : kMacParts) {
      if (strcasecmp(type.c_str(), p.type) == 0) part = &p;
    }
    // An unknown type fails the whole encoding; `out` may then hold a partial text that the caller
    // must not use.
    if (part == nullptr) {
      ok = false;
      break;
    }
    *out += part->mark;
    add_base64(member(el, part->from), out);
    *out += part->mark;
  }
  if (ok) add_base64(pending, out);
  K_json_node_destroy(root);
  return ok;
}

bool split_key_package(const char* package,
                       std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  if (package == nullptr || package[0] == '\0') return false;
  for (std::string_view part : split(package, '|')) {
    const std::vector<std::string_view> pieces = split(part, ':');
    // Only parts with exactly one colon are kept: "A:1|B|C:2:3" gives just the pair A and 1, and
    // the result is still true.
    if (pieces.size() == 2) out->emplace_back(std::string(pieces[0]), std::string(pieces[1]));
  }
  return true;
}

}  // namespace kd::rba
