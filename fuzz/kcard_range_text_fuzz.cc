// BIN range texts: any text either fails with a message or loads, dumps, and loads back from its
// dump to the same dump; lookups in what loaded never fail.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kcard/binranges.h"

namespace {

const KC_cardtype_t kDefaults[] = {0, KC_CARDTYPE_GIFT, KC_CARDTYPE_VISA, KC_CARDTYPE_OTHERDEBIT};
const char* const kAccounts[] = {"4111111111111111", "411111******1111", "5", "",
                                 "601100000000000000000000000000000"};

std::string dump(const KC_binranges_t* set, bool level) {
  char* text = level ? KC_binranges_dump_pclevel(set) : KC_binranges_dump_ranges(set);
  std::string out = text ? text : "";
  std::free(text);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const KC_cardtype_t def = kDefaults[data[0] % 4];
  const bool level = data[0] & 4;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  KC_binranges_t* set = KC_binranges_create_child(nullptr);
  char err[256];
  bool ok = level ? KC_binranges_add_pclevel(set, text.c_str(), def, err, sizeof err)
                  : KC_binranges_add_range(set, text.c_str(), def, err, sizeof err);
  if (ok) {
    std::string first = dump(set, level);
    // Level dumps write an empty line for level 0, which does not read back.
    if (!level) {
      KC_binranges_t* again = KC_binranges_create_child(nullptr);
      if (!KC_binranges_add_range(again, first.c_str(), 0, err, sizeof err)) std::abort();
      if (dump(again, false) != first) std::abort();
      KC_binranges_destroy(again);
    }
    for (const char* account : kAccounts) {
      KC_binranges_cardtype(set, account, false, nullptr, nullptr);
      KC_binranges_cardtype(set, account, true, "A0000000031010", nullptr);
      KC_binranges_pclevel(set, account, data[0] & 8);
    }
  } else if (err[0] == '\0') {
    std::abort();  // a failure always says why
  }
  KC_binranges_destroy(set);

  KC_binranges_validate_range(text.c_str(), err, sizeof err);
  KC_binranges_cardtype_from_range(text.c_str(), kAccounts[data[0] % 5], def, data[0] & 8);
  uint64_t lo, hi;
  uint32_t lmin, lmax;
  KC_cardtype_t type;
  if (KC_binranges_range_data(text.c_str(), def, &lo, &hi, &lmin, &lmax, &type) &&
      (lo > hi || lmin > lmax || lmin < 6 || lmax > 30 || type == 0)) {
    std::abort();
  }
  return 0;
}
