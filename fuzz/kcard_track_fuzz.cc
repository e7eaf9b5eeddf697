// Track data: any text in any mode either fails with a message and no card, or gives a card
// whose texts fit their fields and whose accessors all answer.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kbase/hash_dict.h"
#include "kcard/binranges.h"
#include "kcard/card.h"
#include "kcard/classify.h"

namespace {

// Built once and shared by all later runs. Unlike a set made per input, it is never changed after
// the lambda returns.
const KC_binranges_t* ranges() {
  static KC_binranges_t* set = [] {
    KC_binranges_t* s = nullptr;
    KC_binranges_create(&s, "4:13-19:VISA\n5:16:MC:1\n6011:16:DISC\n34:15:AMEX\n7:16:GIFT",
                        "4:16:VISA:2", "id,cardtype,fallback_allowed\nA0000000031010,VISA,yes\n",
                        nullptr, 0);
    KC_binranges_set_supports_interac(s, true);
    return s;
  }();
  return set;
}

// Calls the accessors on a card that was created successfully and checks what they return. It ends
// by clearing the sensitive data, so afterwards the caller can do little but destroy the card.
void exercise(KC_card_t* card) {
  const char* texts[] = {KC_card_account(card), KC_card_track1(card), KC_card_track2(card),
                         KC_card_expdate(card), KC_card_cardholdername(card),
                         KC_card_svccode(card), KC_card_language(card),
                         KC_card_parse_warnings(card)};
  // A null text means the card lacks that field and is accepted; only texts that exist are held to
  // 255 characters.
  for (const char* t : texts)
    if (t && std::strlen(t) > 255) std::abort();
  // An expiry date, when there is one, is exactly four characters, so the "12/29" that the request
  // may carry must not come back in that form.
  if (const char* e = KC_card_expdate(card); e && std::strlen(e) != 4) std::abort();
  std::free(KC_card_account_masked(card, 'X', 6, 4));
  KC_card_account_last4(card);
  std::free(KC_store_result_to_str(KC_card_can_standin(card)));
  KC_card_clear_sensitive(card);
  // Clearing has to come last, since the earlier checks need the data it removes.
  if (KC_card_account(card) || KC_card_track2(card)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The low three bits are the mode of the direct call, and the higher ones shape only the request
  // below. A first byte of 0x4A gives mode 2, the e_trackdata key and an expiry date, but no pin
  // or rfid.
  const unsigned mode = data[0] & 7;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  text = text.c_str();

  // Starts as a non-null dummy, so a failure that leaves the pointer untouched is caught by the
  // check.
  KC_card_t* card = reinterpret_cast<KC_card_t*>(1);
  char err[256];
  KC_result_t r =
      KC_card_create_trackdata_flags(&card, ranges(), text.c_str(), mode, err, sizeof err);
  if ((r == KC_RESULT_SUCCESS) != (card != nullptr)) std::abort();
  if (card) exercise(card);
  KC_card_destroy(card);

  // The same text now takes the longer way, as a field of a request, where it can meet a pin, an
  // rfid flag or a separate expiry date.
  K_hash_dict_t* req = K_hash_dict_create_request();
  K_hash_dict_insert(req, data[0] & 8 ? "e_trackdata" : "trackdata", text.c_str());
  if (data[0] & 16) K_hash_dict_insert(req, "pin", "1234");
  if (data[0] & 32) K_hash_dict_insert(req, "rfid", "yes");
  if (data[0] & 64) K_hash_dict_insert(req, "expdate", "12/29");
  r = KC_card_create(&card, ranges(), req, "UTC", err, sizeof err);
  if ((r == KC_RESULT_SUCCESS) != (card != nullptr)) std::abort();
  if (card) exercise(card);
  KC_card_destroy(card);
  K_hash_dict_destroy(req);
  return 0;
}
