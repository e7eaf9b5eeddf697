// Standin and tab prohibit reasons, and merging chip data into the card entry.
#include "core/results/standin_tab.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/txn/merch_access.h"
#include "kbase/handles.hpp"
#include "kcard/card.h"
#include "kcard/cardtype.h"
#include "kcard/classify.h"
#include "ktlv/tlv.h"

namespace {

// Works out which reasons forbid approving a card in standin or on a tab, and merges new chip data
// into the card entry. The card library supplies the raw reasons as bits; compute_mask collects
// the bits that the merchant's allowances, country and processor excuse, and apply_mask removes
// them. Reasons that no allowance may excuse are therefore added only after the mask has been
// applied. The chip data merge is separate and works on decrypted text, which SecretText wipes.
constexpr uint32_t kCountryCanada = 124;
constexpr uint32_t kEntryChip = 0x1;
constexpr uint32_t kChipDebitMask =
    KC_STORE_RESULT_ODA_NOTPERFORMED | KC_STORE_RESULT_ONLINEPIN |
    KC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN | KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED |
    KC_STORE_RESULT_CVM_UNRECOGNIZED;
constexpr uint32_t kDebitMask = KC_STORE_RESULT_ONLINEPIN | KC_STORE_RESULT_NOTCREDIT;
constexpr uint32_t kOutsideCanadaMask =
    KC_STORE_RESULT_ELECTRON | KC_STORE_RESULT_CONTACTLESS | KC_STORE_RESULT_SERVICE_2;

#define TXN_DEBUG(txn, ...) h_logging_log(H_LOG_DEBUG, (txn)->log_id, H_LOGID_TRAN, __VA_ARGS__)

const char* yes_no(bool b) { return b ? "yes" : "no"; }

struct Allowances {
  bool emv_pin;
  bool debit;
  bool no_oda;
};

Allowances allowances(const h_txn_t* txn) {
  return {h::merch::has_flag(txn, "emvpin_standin_allowed"),
          h::merch::has_flag(txn, "debit_standin_allowed"),
          h::merch::has_flag(txn, "emvoda_none_standin_allowed")};
}

// Builds the mask from independent grants and lets the processor veto them at the end. With log
// false it has no side effects, so standin_allow_mask can ask for the same mask without writing
// the debug lines.
uint32_t compute_mask(const h_txn_t* txn, const Allowances& a, bool log) {
  const bool debit_type = (txn->card_type & KC_CARDTYPE_ALLDEBIT) != 0;
  uint32_t mask = 0;
  if (txn->entry_flags & kEntryChip) {
    if (a.emv_pin) {
      mask = KC_STORE_RESULT_ONLINEPIN;
      if (log) TXN_DEBUG(txn, "Adding to Standin allow mask: KC_STORE_RESULT_ONLINEPIN");
    }
    if (a.no_oda) {
      mask |= KC_STORE_RESULT_ODA_NOTPERFORMED;
      if (log) TXN_DEBUG(txn, "Adding to Standin allow mask: KC_STORE_RESULT_ODA_NOTPERFORMED");
    }
    if (debit_type && a.debit) {
      // The plain assignment loses nothing, since kChipDebitMask already contains both bits that
      // the branches above can set.
      mask = kChipDebitMask;
      if (log)
        TXN_DEBUG(txn,
                  "Adding to Standin allow mask: "
                  "KC_STORE_RESULT_ODA_NOTPERFORMED|KC_STORE_RESULT_ONLINEPIN|"
                  "KC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN|"
                  "KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED|KC_STORE_RESULT_CVM_UNRECOGNIZED");
    }
  }
  // Applies to every entry method. A chip debit card with debit allowed thus ends up with
  // kChipDebitMask plus KC_STORE_RESULT_NOTCREDIT, a swiped one with kDebitMask alone.
  if (debit_type && a.debit) {
    mask |= kDebitMask;
    if (log) TXN_DEBUG(txn, "Adding to Standin allow mask: KC_STORE_RESULT_ONLINEPIN");
  }
  if (h::merch::country_code(txn) != kCountryCanada) {
    mask |= kOutsideCanadaMask;
    if (log)
      TXN_DEBUG(txn,
                "Adding to Standin allow mask: "
                "KC_STORE_RESULT_ELECTRON|KC_STORE_RESULT_CONTACTLESS|KC_STORE_RESULT_SERVICE_2");
  }
  const char* proc = h::merch::processor_for(txn, txn->card_type);
  if (proc && h::iequals(proc, "spdh")) {
    // Has to stay the last step, because it cancels all the grants above, including those for
    // merchants outside Canada.
    mask = 0;
    if (log) TXN_DEBUG(txn, "Clearing Standin allow mask: Processor does not allow exceptions");
  }
  return mask;
}

uint32_t apply_mask(const h_txn_t* txn, uint32_t reasons, uint32_t mask, const char* what) {
  if (mask == 0) return reasons;
  // Clears only the excused bits: reasons 6 with mask 2 leave 4, which still prohibits. Zero means
  // that no reason is left.
  uint32_t after = reasons & ~mask;
  TXN_DEBUG(txn, "Applying Standin allow mask to %s prohibit reasons, orig: %llu, mask: %llu, new: %llu",
            what, static_cast<unsigned long long>(reasons), static_cast<unsigned long long>(mask),
            static_cast<unsigned long long>(after));
  return after;
}

using TlvSet = k::DictPtr;

// Frees a decrypted copy after wiping it.
struct SecretText {
  // Owned by this object and released with free. An instance must not be copied, since both
  // destructors would then free the same text. The wipe covers the text up to its terminating
  // zero.
  char* p = nullptr;
  ~SecretText() {
    if (p) {
      OPENSSL_cleanse(p, std::strlen(p));
      std::free(p);
    }
  }
};

}  // namespace

namespace h {

uint32_t standin_allow_mask(const h_txn_t* txn) {
  return txn ? compute_mask(txn, allowances(txn), false) : 0;
}

}  // namespace h

// The mask is computed once and used for both results, so standin and tab excuse the same reasons.
void h_validate_standin_tab(h_txn_t* txn) {
  if (!txn) return;
  const Allowances a = allowances(txn);
  TXN_DEBUG(txn, "Standin allows: EMV PIN = %s, Debit = %s, No ODA = %s", yes_no(a.emv_pin),
            yes_no(a.debit), yes_no(a.no_oda));
  const uint32_t mask = compute_mask(txn, a, true);

  txn->standin_prohibit = apply_mask(txn, KC_card_can_standin(txn->card), mask, "standin");
  // A MAC requirement or a card type outside the merchant's standin types rules out standin only;
  // tab_prohibit is not affected.
  if (txn->mac_ms_required || txn->mac_dukpt_required ||
      (txn->card_type & h::merch::standin_types(txn)) == 0) {
    // Replaces the masked reasons instead of joining them, and comes after the mask so that no
    // allowance can remove it.
    txn->standin_prohibit = KC_STORE_RESULT_NOTALLOWED;
    TXN_DEBUG(txn, "Disallowing standin because MACing required or not standin allowed card type");
  }
  txn->tab_prohibit = apply_mask(txn, KC_card_can_tab(txn->card), mask, "tab");
  // Expiry is added after masking for the same reason, and here to both results.
  if (KC_card_features(txn->card) & KC_CARD_FEATURE_EXPIRED) {
    txn->standin_prohibit |= KC_STORE_RESULT_CARD_EXPIRED;
    txn->tab_prohibit |= KC_STORE_RESULT_CARD_EXPIRED;
    TXN_DEBUG(txn, "Adding expired flag to standin prohibit reasons because card is expired");
  }
}

void h_merge_icc(h_txn_t* txn, const char* tlv_hex) {
  if (!txn || !tlv_hex || !*tlv_hex) return;
  if (!txn->card_entry) txn->card_entry.reset(h_enc_dict_create());
  h_enc_dict_t* entry = txn->card_entry.get();
  SecretText old{h_enc_dict_get_direct(entry, "icc")};
  // "yes" only says that the card is a chip card: the first real chip data replace it.
  if (!old.p || !*old.p || h_settings_truth(old.p)) {
    h_enc_dict_insert(entry, "icc", tlv_hex);
    return;
  }
  char err[128] = "";
  TlvSet merged(K_tlv_parse_tlv(old.p, err, sizeof err));
  // The new text is parsed only if the stored one was, so err still holds the first failure's
  // message.
  TlvSet added(merged ? K_tlv_parse_tlv(tlv_hex, err, sizeof err) : nullptr);
  // The merge changes only the parsed copy. The stored entry is not written until the output below
  // has succeeded, which keeps the old value intact on every failure path.
  if (!merged || !added || !K_tlv_merge(merged.get(), added.get())) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to merge ICC data: %s", err);
    return;
  }
  SecretText out{K_tlv_output_tlv(0, merged.get(), err, sizeof err)};
  if (!out.p) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to merge ICC data: %s", err);
    return;
  }
  h_enc_dict_insert(entry, "icc", out.p);
}
