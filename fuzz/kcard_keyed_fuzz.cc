// Keyed card data: lines of the input fill the request's keyed fields; every request either
// fails with a code and no card or gives a card.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbase/hash_dict.h"
#include "kcard/binranges.h"
#include "kcard/card.h"

namespace {

// The order matters: the input's first line fills the first key, the second line the second, and
// so on, so moving an entry changes what existing inputs mean.
const char* const kKeys[] = {"account", "e_account", "e_datafieldmasked", "expdate",
                             "cardholdername", "e_datafield", "action", "accounttype"};

// Built on the first call and kept for the life of the process, so all runs share one set and it
// is not destroyed.
const KC_binranges_t* ranges() {
  static KC_binranges_t* set = [] {
    KC_binranges_t* s = nullptr;
    KC_binranges_create(&s, "4:13-19:VISA\n5:16:MC:1\n6:16:GIFT", nullptr, nullptr, nullptr, 0);
    return s;
  }();
  return set;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // Cuts the text at its first zero byte, so that its length agrees with what the calls taking C
  // strings see.
  text = text.c_str();
  K_hash_dict_t* req = K_hash_dict_create_request();
  size_t key = 0, start = 0;
  // An empty line uses up its key without inserting it: "A\n\nB" sets account to A, leaves
  // e_account out and sets e_datafieldmasked to B. Lines after the eighth are ignored.
  while (start <= text.size() && key < sizeof kKeys / sizeof kKeys[0]) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string field = text.substr(start, end - start);
    if (!field.empty()) K_hash_dict_insert(req, kKeys[key], field.c_str());
    ++key;
    // When no newline was found, end is the text size, so start passes it and the loop stops.
    start = end + 1;
  }
  // A non-null start value makes the check below meaningful: a failing create has to set the
  // pointer to null itself.
  KC_card_t* card = reinterpret_cast<KC_card_t*>(1);
  char err[256];
  KC_result_t r = KC_card_create(&card, ranges(), req, "UTC", err, sizeof err);
  if ((r == KC_RESULT_SUCCESS) != (card != nullptr)) std::abort();
  if (card) {
    const char* account = KC_card_account(card);
    if (!account || std::strlen(account) < 8 || std::strlen(account) > 40) std::abort();
    std::free(KC_card_account_masked(card, '*', 0, 4));
  }
  KC_card_destroy(card);

  // The same pointer is reused after its card was destroyed, so this call has to set it on failure
  // too, since it is destroyed again below. The lowest bit of size chooses the flag.
  if (KC_card_create_account(&card, ranges(), text.c_str(), size & 1, err, sizeof err) ==
      KC_RESULT_SUCCESS) {
    KC_card_account_last4(card);
  }
  KC_card_destroy(card);
  K_hash_dict_destroy(req);
  return 0;
}
