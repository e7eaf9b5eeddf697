#pragma once
// What the application decides a card by: type (with debit forcing), level, language, chip and
// fallback, the reasons against standin storage and tabs, entry mode, Interac account type and
// the receipt keys of chip transactions. The create calls of kcard/card.h run these; they are
// exported for callers that rebuild a card's view. `data` is the card's data dictionary, or
// NULL for none.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kcard/binranges.h"
#include "kcard/card.h"

#ifdef __cplusplus
extern "C" {
#endif

// Reasons why a card may not be stored for standin (or used for a tab); 0 allows.
typedef uint32_t KC_store_result_t;
enum {
  KC_STORE_RESULT_NOTALLOWED = 0x1,
  KC_STORE_RESULT_ODA_NOTPERFORMED = 0x2,
  KC_STORE_RESULT_ONLINEPIN = 0x4,
  KC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN = 0x8,
  KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED = 0x10,
  KC_STORE_RESULT_CVM_FAILED = 0x20,
  KC_STORE_RESULT_CVM_UNRECOGNIZED = 0x40,
  KC_STORE_RESULT_ELECTRON = 0x80,
  KC_STORE_RESULT_CONTACTLESS = 0x100,
  KC_STORE_RESULT_FALLBACK = 0x200,
  KC_STORE_RESULT_SERVICE_2 = 0x400,
  KC_STORE_RESULT_NOTCREDIT = 0x800,
  KC_STORE_RESULT_ICC_DATA_MISSING = 0x1000,
  KC_STORE_RESULT_SDA_FAILED = 0x2000,
  KC_STORE_RESULT_DDA_FAILED = 0x4000,
  KC_STORE_RESULT_CDA_FAILED = 0x8000,
  KC_STORE_RESULT_SDA_SELECTED = 0x10000,
  KC_STORE_RESULT_APP_EXPIRED = 0x20000,
  KC_STORE_RESULT_APP_NOTEFFECTIVE = 0x40000,
  KC_STORE_RESULT_EXCEPTION_FILE = 0x80000,
  KC_STORE_RESULT_SERVICE_NOTALLOWED = 0x100000,
  KC_STORE_RESULT_PIN_TRYLIMIT = 0x200000,
  KC_STORE_RESULT_OFFLINE_LIMIT = 0x400000,
  KC_STORE_RESULT_CARD_EXPIRED = 0x800000,
};

// Sets the card type, meta and, for credit types, the purchase-card level.
KC_EXPORT void KC_card_determine_cardtype(KC_card_t* card, const KC_binranges_t* set,
                                          const K_hash_dict_t* data) KC_NOEXCEPT;
// Sets the language ("en", "es", "fr") when the card has none yet.
KC_EXPORT void KC_card_determine_language(KC_card_t* card, const K_hash_dict_t* data) KC_NOEXCEPT;
// Marks a card with an AID, or a swiped one with service code 2xx or 6xx, as a chip card.
KC_EXPORT void KC_card_determine_chipcard(KC_card_t* card) KC_NOEXCEPT;
// Sets FALLBACK ("emv_fallback") and FALLBACK_ALLOWED (a swiped chip card whose type allows it).
KC_EXPORT void KC_card_determine_emv_fallback(KC_card_t* card, const KC_binranges_t* set,
                                              const K_hash_dict_t* data) KC_NOEXCEPT;
// Adds the card-derived standin reasons when the chip gave none.
KC_EXPORT void KC_card_determine_disallow_standin(KC_card_t* card,
                                                  const K_hash_dict_t* data) KC_NOEXCEPT;
// Sets "rcpt_entry_mode".
KC_EXPORT void KC_card_determine_enty_mode(KC_card_t* card) KC_NOEXCEPT;
// The account type of an Interac card ("accounttype" of the data, or flash when contactless).
KC_EXPORT void KC_card_determine_acct_type(KC_card_t* card, const K_hash_dict_t* data) KC_NOEXCEPT;
// The AID of a contactless magnetic-stripe Discover card from "icc_nonemv".
KC_EXPORT void KC_card_determine_msd_aid(KC_card_t* card, const K_hash_dict_t* data) KC_NOEXCEPT;
// The form factor of a contactless magnetic-stripe Amex card from "icc_nonemv".
KC_EXPORT void KC_card_determine_msd_form_factor(KC_card_t* card,
                                                 const K_hash_dict_t* data) KC_NOEXCEPT;
// Sets "rcpt_emv_form_factor" from a parsed tag set (text view) for contactless VISA, MC and
// AMEX cards.
KC_EXPORT void KC_card_parse_icc_receipt_formfactor(KC_card_t* card,
                                                    const K_hash_dict_t* tlv) KC_NOEXCEPT;
// Whether `aid` begins with one of the US common debit AIDs.
KC_EXPORT bool KC_card_is_uscommondebit(const char* aid) KC_NOEXCEPT;

// Takes the final chip data (BER-TLV hex) after the EMV exchange: refreshes the verification
// result, cryptogram, TVR-derived reasons and receipt keys, and retypes the card when `set` is
// given. Reasons that did not come from the TVR stay. 1 for a NULL card or text, 6 when the TLV
// or the TVR cannot be read, else 0.
KC_EXPORT KC_result_t KC_card_emv_update_icc(KC_card_t* card, const KC_binranges_t* set,
                                             const char* icc) KC_NOEXCEPT;

// A new text (caller frees) of the reasons' texts joined by "; ".
KC_EXPORT char* KC_store_result_to_str(KC_store_result_t reasons) KC_NOEXCEPT;

#ifdef __cplusplus
}
#endif
