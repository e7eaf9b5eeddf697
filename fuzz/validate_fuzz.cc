// Request validation over arbitrary key/value dictionaries: it must never crash, must answer the
// same with and without an error buffer, and must leave the request as it was.
//
// Input: a control byte, an API row byte, then "key=value" records separated by '\n' (or by 0x1E
// when control bit 0x2 is set, so values may hold line feeds). Control bit 0x1 builds a
// case-sensitive dictionary instead of a request dictionary; bit 0x4 puts the action and
// sub-action of the chosen API row first, so the fuzzer reaches every schema.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/api_id.h"
#include "core/validate.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"

namespace {

void insert(K_hash_dict_t* d, std::string_view key, std::string_view value) {
  K_hash_dict_insert_len(d, key.data(), key.size(), value.data(), value.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t control = data[0];
  const uint8_t row = data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);

  k::DictPtr req(K_hash_dict_create(8, (control & 0x1) ? 0 : K_HASH_DICT_REQUEST));
  if (control & 0x4) {
    auto apis = h_api_table();
    const h_api_t& api = apis[row % apis.size()];
    insert(req.get(), "h_action", h_action_to_str(api.action));
    if (api.sub_key) insert(req.get(), api.sub_key, api.sub_value);
  }
  const char sep = (control & 0x2) ? '\x1e' : '\n';
  while (!rest.empty()) {
    size_t end = rest.find(sep);
    std::string_view record = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    size_t eq = record.find('=');
    if (eq == 0 || record.empty()) continue;
    insert(req.get(), record.substr(0, eq),
           eq == std::string_view::npos ? std::string_view() : record.substr(eq + 1));
  }

  const size_t keys = K_hash_dict_count(req.get());
  char msg[256];
  memset(msg, 'x', sizeof msg);
  int ok = ac_validate(req.get(), msg, sizeof msg);
  if (ok != 0 && ok != 1) std::abort();
  if (!memchr(msg, '\0', sizeof msg)) std::abort();
  if ((ok == 1) != (msg[0] == '\0')) std::abort();
  if (ac_validate(req.get(), nullptr, 0) != ok) std::abort();
  char tiny[1];
  if (ac_validate(req.get(), tiny, sizeof tiny) != ok || tiny[0] != '\0') std::abort();
  if (K_hash_dict_count(req.get()) != keys) std::abort();
  return 0;
}
