// The merchant record's loaders on stored or server texts: the first byte picks the loader
// (getperms CSV, cardparams CSV, termparams text), the rest is the text. A load never fails
// badly, and what a cardparams load records stays within its own invariants.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "flows/merchant/merchinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();  // the loaders take NUL-terminated text
  h_merchinfo_t* m = h_merchinfo_create();
  std::string err;
  bool ok = false;
  switch (data[0] % 3) {
    case 0:
      ok = h::merchinfo::load_getperms(m, text.c_str(), &err);
      break;
    case 1:
      ok = h::merchinfo::load_cardparams(m, text.c_str(), &err);
      // Every typed set is part of the card types, and a loaded record has a card class.
      if (ok && (m->card_classes == 0 || ((m->mac_types | m->dukpt_mac_types | m->standin_types |
                                           m->emv_contact_types | m->emv_contactless_types) &
                                          ~m->card_types) != 0))
        std::abort();
      break;
    default:
      ok = h::merchinfo::load_termparams(m, text.c_str(), &err);
      if (ok && (m->language.empty() || m->language.size() > 3 || m->currency_code == 0 ||
                 m->country_code == 0))
        std::abort();
      break;
  }
  if (!ok && err.empty()) std::abort();
  h_merchinfo_destroy(m);
  return 0;
}
