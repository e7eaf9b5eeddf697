// The card rebuilt from the card entry, and the merchant's own BIN ranges.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "core/log/logging.h"
#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/txn/merch_access.h"
#include "kcard/card.h"

namespace {

// Each account helper rebuilds the card from the card entry, takes one text from it and lets the
// card go on return, so nothing is kept between calls and each call decrypts and parses again. The
// BIN range function instead fills a new set from the merchant's data: two lists from db_result,
// then flags from the card class bits. A list that does not load costs only that list, while a set
// that cannot be created ends the call.
struct CardFree {
  void operator()(KC_card_t* c) const { KC_card_destroy(c); }
};
using Card = std::unique_ptr<KC_card_t, CardFree>;

// Debit and EBT span two class bits each and are tested with a non-zero AND, so one bit of the
// pair is enough: classes 0x90 turns on Interac (0x80) and EBT (0x10) but not debit.
constexpr uint32_t kClassDebit = 0x4 | 0x8;
constexpr uint32_t kClassEbt = 0x10 | 0x20;
constexpr uint32_t kClassInterac = 0x80;

// The card of the card entry; the decrypted copy is freed before returning.
Card card_of(const h_txn_t* txn) {
  if (!txn || !txn->card_entry) return nullptr;
  h::Dict plain(h_enc_dict_to_unenc(txn->card_entry.get()));
  KC_card_t* card = nullptr;
  if (!plain || KC_card_create(&card, nullptr, plain.get(), nullptr, nullptr, 0) != 0) return nullptr;
  return Card(card);
}

char* copy(std::string_view s) {
  // malloc rather than new, because callers release the text with free(). The view need not be
  // terminated, so the end mark is added by hand.
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace

char* h_txn_get_account(const h_txn_t* txn) {
  Card card = card_of(txn);
  const char* account = KC_card_account(card.get());
  return account ? copy(account) : nullptr;
}

char* h_txn_get_account_last4(const h_txn_t* txn) {
  Card card = card_of(txn);
  const char* account = KC_card_account(card.get());
  if (!account) return nullptr;
  std::string_view a(account);
  // An account of four characters or fewer is returned whole, since size() - 4 would wrap around
  // below four; "123456789" gives substr(5), "6789".
  return copy(a.size() > 4 ? a.substr(a.size() - 4) : a);
}

char* h_txn_get_account_masked(const h_txn_t* txn) {
  Card card = card_of(txn);
  return card ? KC_card_account_masked(card.get(), 'X', 0, 4) : nullptr;
}

int h_txn_get_merchant_bins(const h_txn_t* txn, KC_binranges_t** out, char* errbuf,
                            size_t errlen) {
  // Cleared before the other checks, so a caller that passes no transaction still gets NULL.
  if (out) *out = nullptr;
  if (!txn || !out) return 0;
  KC_binranges_t* set = nullptr;
  if (KC_binranges_create(&set, nullptr, nullptr, nullptr, errbuf, errlen) != 0 || !set) return 0;
  // Load failures are written here and go to the log only; `errbuf` is kept for a set that cannot
  // be created.
  char err[256] = "";
  const char* gift = h::dict_value(txn->db_result, "gift_binrange");
  // An absent or empty list is no failure and logs nothing. The add functions return false on
  // failure, whereas KC_binranges_create returns 0 on success.
  if (gift && *gift && !KC_binranges_add_range(set, gift, KC_CARDTYPE_GIFT, err, sizeof err)) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN,
                  "Failed to load merchant gift bin ranges: %s", err);
    h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "gift_binrange:\n%s", gift);
  }
  const char* raids = h::dict_value(txn->db_result, "cardparams");
  if (raids && *raids && !KC_binranges_add_raid(set, raids, err, sizeof err)) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to load merchant AID list: %s",
                  err);
    h_logging_log(H_LOG_DEBUG, txn->log_id, H_LOGID_TRAN, "AID list:\n%s", raids);
  }
  const uint32_t classes = h::merch::card_classes(txn);
  if (classes & kClassDebit) KC_binranges_set_supports_debit(set, true);
  if (classes & kClassInterac) KC_binranges_set_supports_interac(set, true);
  if (classes & kClassEbt) KC_binranges_set_supports_ebt(set, true);
  *out = set;
  return 1;
}
