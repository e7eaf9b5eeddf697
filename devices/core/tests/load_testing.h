#pragma once
// Small helpers for the EMV configuration record tests.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kbase/list.h"
#include "kdevices/kd_load.h"

namespace kd_test {

using LoadPtr = std::unique_ptr<KD_load_t, decltype(&KD_load_destroy)>;
inline LoadPtr make_load() { return LoadPtr(KD_load_create(), &KD_load_destroy); }

// Takes a returned list and frees it; NULL reads as no list at all.
struct StrList {
  bool present = false;
  std::vector<std::string> items;
};
inline StrList take(K_str_list_t* list) {
  StrList out;
  out.present = list != nullptr;
  for (size_t i = 0; i < K_str_list_count(list); ++i)
    out.items.push_back(K_str_list_get_nth(list, i));
  K_str_list_destroy(list);
  return out;
}
inline std::vector<uint64_t> take(K_u64_list_t* list) {
  std::vector<uint64_t> out;
  for (size_t i = 0; i < K_u64_list_count(list); ++i) {
    uint64_t v = 0;
    K_u64_list_get_nth(list, i, &v);
    out.push_back(v);
  }
  K_u64_list_destroy(list);
  return out;
}

// NULL as "(null)" so that expectations can compare texts.
inline std::string text(const char* s) { return s ? s : "(null)"; }

}  // namespace kd_test
