// The loaders of stored load data into an EMV record: the first byte picks the loader (capks
// CSV, cardparams CSV, termparams text), the rest is the text. A load never fails badly, a
// refusal always has its code and text, and what a load records keeps the record's rules.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flows/device/load_data.h"
#include "kbase/list.h"

namespace {

// Every RID with keys has 10 characters and each key has its three parts.
void check_capks(const KD_load_t* load) {
  K_str_list_t* rids = KD_load_capks_rids(load);
  for (size_t i = 0; rids && i < K_str_list_count(rids); ++i) {
    const char* rid = K_str_list_get_nth(rids, i);
    if (std::strlen(rid) != 10) std::abort();
    K_str_list_t* idx = KD_loaddata_capk_key_indexes(load, rid);
    for (size_t j = 0; idx && j < K_str_list_count(idx); ++j) {
      const char* k = K_str_list_get_nth(idx, j);
      if (!KD_load_capk_modulus(load, rid, k) || !KD_load_capk_exponent(load, rid, k) ||
          !KD_load_capk_checksum(load, rid, k))
        std::abort();
    }
    K_str_list_destroy(idx);
  }
  K_str_list_destroy(rids);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the loaders take NUL-terminated text
  KD_load_t* load = KD_load_create();
  h::load::Error err;
  bool ok = false;
  switch (data[0] % 3) {
    case 0:
      ok = h::load::capks(load, text.c_str(), &err);
      check_capks(load);
      break;
    case 1: {
      std::string aids;
      ok = h::load::cardparams(load, text.c_str(), &aids, &err);
      if (ok && aids.rfind("AIDs: ", 0) != 0) std::abort();
      break;
    }
    default: {
      bool cashback = false;
      ok = h::load::termparams(load, text.c_str(), &cashback, &err);
      // Only the terminal parameter keys reach the record, all of them global.
      if (ok && KD_load_get_rids(load)) std::abort();
      break;
    }
  }
  if (!ok && (err.code == 0 || err.text.empty())) std::abort();
  KD_load_destroy(load);
  return 0;
}
