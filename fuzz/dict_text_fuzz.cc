// The key=value text form of stored dictionaries and of the "h_rcpt" receipt options: parsing
// never fails badly, and what parses comes back unchanged through writing and parsing again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/helpers.h"
#include "kbase/handles.hpp"

namespace {

using Dict = k::DictPtr;

std::string pairs_of(const K_hash_dict_t* d) {
  std::string out;
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(d, &pos, &k, &v)) {
    out += std::to_string(std::string(k).size()) + ":" + k + "=";
    out += std::to_string(std::string(v).size()) + ":" + v + ";";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the parser takes NUL-terminated text
  Dict first(h_dict_deserialize(text.c_str()));
  if (!first) return 0;
  char* written = h_dict_serialize(first.get());
  if (!written) std::abort();
  Dict second(h_dict_deserialize(written));
  std::free(written);
  if (!second || pairs_of(first.get()) != pairs_of(second.get())) std::abort();
  return 0;
}
