// Chip card data: the input, as BER-TLV hex or as raw text, is the "icc" of a request, and its
// second half the final chip data of the update; every request either fails with no card or
// gives a card that takes any update.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "kbase/hash_dict.h"
#include "kcard/binranges.h"
#include "kcard/card.h"
#include "kcard/classify.h"

namespace {

const KC_binranges_t* ranges() {
  static KC_binranges_t* set = [] {
    KC_binranges_t* s = nullptr;
    KC_binranges_create(&s, "4:13-19:VISA\n5:16:MC:1\n6011:16:DISC\n34:15:AMEX", nullptr,
                        "id,cardtype,display_name,commondebit_always_debit\n"
                        "A000000003,VISA,Visa,\nA0000000042203,DEBIT,Debit,yes\n"
                        "A000000025,AMEX,,\n",
                        nullptr, 0);
    KC_binranges_set_supports_debit(s, true);
    return s;
  }();
  return set;
}

std::string hex(const uint8_t* p, size_t n) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  ++data;
  --size;
  size_t half = flags & 1 ? size / 2 : size;
  std::string icc = flags & 2 ? std::string(reinterpret_cast<const char*>(data), half)
                              : hex(data, half);
  icc = icc.c_str();
  std::string final_icc = hex(data + half, size - half);

  K_hash_dict_t* req = K_hash_dict_create_request();
  K_hash_dict_insert(req, "icc", icc.c_str());
  if (flags & 4) K_hash_dict_insert(req, "partial_read", "true");
  if (flags & 8) K_hash_dict_insert(req, "rfid", "1");
  if (flags & 16) K_hash_dict_insert(req, "pinbypass", "yes");
  if (flags & 32) K_hash_dict_insert(req, "e_trackdata", ";411111XXXXXX1111=2912101?|00");
  if (flags & 64) K_hash_dict_insert(req, "pin", "1");

  KC_card_t* card = reinterpret_cast<KC_card_t*>(1);
  char err[256];
  KC_result_t r = KC_card_create(&card, ranges(), req, nullptr, err, sizeof err);
  if ((r == KC_RESULT_SUCCESS) != (card != nullptr)) std::abort();
  if (card) {
    KC_card_emv_update_icc(card, flags & 128 ? ranges() : nullptr, final_icc.c_str());
    std::free(KC_store_result_to_str(KC_card_can_standin(card)));
    KC_card_is_common_debit(card);
    KC_card_rcpt(card);
  }
  KC_card_destroy(card);
  K_hash_dict_destroy(req);
  return 0;
}
