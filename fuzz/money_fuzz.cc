// Money and decimal texts from clients: reading must never crash, and whatever reads as cents
// must write back to a text that reads as the same cents.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kbase/money.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  unsigned prec = data[0] % 20;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  int64_t v = 0;
  (void)K_atofi_prec(text.c_str(), prec, &v);
  (void)K_money_valid(text.c_str());
  int64_t cents = 0;
  if (K_money_to_cents(text.c_str(), &cents)) {
    if (!K_money_valid(text.c_str())) std::abort();
    char buf[K_MONEY_TEXT_MAX];
    if (K_money_from_cents(cents, buf, sizeof buf) == 0) std::abort();
    int64_t back = 0;
    if (!K_money_to_cents(buf, &back) || back != cents) std::abort();
    char norm[K_MONEY_TEXT_MAX];
    if (!K_money_normalize(text.c_str(), norm, sizeof norm) || std::string(norm) != buf)
      std::abort();
  }
  return 0;
}
