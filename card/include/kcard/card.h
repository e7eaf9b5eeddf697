#pragma once
// KC_card_t: one card as a device or the user gave it (chip data, swiped or encrypted tracks,
// or a keyed account), parsed, validated and classified. The caller owns a card and frees it
// with KC_card_destroy, which wipes its memory. A card has no lock: one thread at a time.
//
// Data dictionaries are K_hash_dict_t records with the keys "icc", "trackdata", "e_trackdata",
// "account", "e_account", "e_datafieldmasked", "expdate", "cardholdername", "rfid", "pin",
// "ksn", "language", ... Error texts name fields, never card data.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kcard/binranges.h"
#include "kcard/cardtype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KC_card_s KC_card_t;

// Where the data came from and what was wrong with it.
typedef uint32_t KC_card_feature_t;
enum {
  KC_CARD_FEATURE_CHIP = 0x1,
  KC_CARD_FEATURE_ICC = 0x2,
  KC_CARD_FEATURE_CONTACTLESS = 0x4,
  KC_CARD_FEATURE_PINBYPASS = 0x8,
  KC_CARD_FEATURE_KEYED = 0x10,
  KC_CARD_FEATURE_TRACK1 = 0x20,
  KC_CARD_FEATURE_TRACK2 = 0x40,
  KC_CARD_FEATURE_EXPIRED = 0x80,
  KC_CARD_FEATURE_MOD10_FAILED = 0x100,
  KC_CARD_FEATURE_ACCOUNT_MISMATCH = 0x200,
  KC_CARD_FEATURE_EXPDATE_MISMATCH = 0x400,
  KC_CARD_FEATURE_ENCRYPTED = 0x800,
  KC_CARD_FEATURE_MASKED = 0x1000,
  KC_CARD_FEATURE_FALLBACK = 0x2000,
  KC_CARD_FEATURE_FALLBACK_ALLOWED = 0x4000,
  KC_CARD_FEATURE_OFFLINE_APPROVED = 0x8000,
  KC_CARD_FEATURE_DISCRETIONARY = 0x10000,
};

// Mode bits of KC_card_parse_track.
enum {
  KC_CARD_TRACK_MASKED = 0x1,
  KC_CARD_TRACK_ENCRYPTED = 0x2,  // the text before the first '|' is the masked track
  KC_CARD_TRACK_LONG_TRACK2 = 0x4,  // no 38-character limit on track 2
};

typedef enum {
  KC_ACCOUNT_TYPE_NONE = 0,
  KC_ACCOUNT_TYPE_CHEQUING = 1,
  KC_ACCOUNT_TYPE_SAVINGS = 2,
  KC_ACCOUNT_TYPE_FLASH = 3,  // contactless
} KC_account_type_t;

// --- creating and destroying ---------------------------------------------------------------

// A new card from a data dictionary, typed against `set` (may be NULL); `tz` names the time
// zone of the expiry check (NULL: local time). Returns 0 with *out set, else the failure's
// KC_result_t with *out NULL.
KC_EXPORT KC_result_t KC_card_create(KC_card_t** out, const KC_binranges_t* set,
                                     const K_hash_dict_t* data, const char* tz, char* errbuf,
                                     size_t errlen) KC_NOEXCEPT;
// A new card from track text (masked or, with the flags, any mode) or from an account. These
// cards carry no receipt keys and get no expiry check.
KC_EXPORT KC_result_t KC_card_create_trackdata(KC_card_t** out, const KC_binranges_t* set,
                                               const char* track, bool masked, char* errbuf,
                                               size_t errlen) KC_NOEXCEPT;
KC_EXPORT KC_result_t KC_card_create_trackdata_flags(KC_card_t** out, const KC_binranges_t* set,
                                                     const char* track, unsigned mode,
                                                     char* errbuf, size_t errlen) KC_NOEXCEPT;
KC_EXPORT KC_result_t KC_card_create_account(KC_card_t** out, const KC_binranges_t* set,
                                             const char* account, bool masked, char* errbuf,
                                             size_t errlen) KC_NOEXCEPT;
// Frees the card with its meta and receipt keys, wiping its memory. NULL does nothing.
KC_EXPORT void KC_card_destroy(KC_card_t* card) KC_NOEXCEPT;
// Zeroes the account (both forms), both tracks and both service codes; all else stays.
KC_EXPORT void KC_card_clear_sensitive(KC_card_t* card) KC_NOEXCEPT;

// --- parsers (used by the create calls) ----------------------------------------------------

// Track 1 and/or track 2 with or without sentinels. 0, or 5 when no track could be kept; a
// track that fails beside a good one becomes the card's warning.
KC_EXPORT KC_result_t KC_card_parse_track(KC_card_t* card, const char* text, unsigned mode,
                                          char* errbuf, size_t errlen) KC_NOEXCEPT;
// Keyed data ("e_account", "e_datafieldmasked" or "account", "expdate", "cardholdername"):
// 0, 2, 5, 7 or 8.
KC_EXPORT KC_result_t KC_card_parse_keyed(KC_card_t* card, const K_hash_dict_t* data,
                                          char* errbuf, size_t errlen) KC_NOEXCEPT;
// "expdate" as MMYY, with '/', '\' and '-' allowed between: 0 or 8.
KC_EXPORT KC_result_t KC_card_parse_keyed_expdate(KC_card_t* card, const K_hash_dict_t* data,
                                                  char* errbuf, size_t errlen) KC_NOEXCEPT;
// An account as keyed (spaces removed, 8 to 40 characters): 0, 2 or 7.
KC_EXPORT KC_result_t KC_card_parse_account(KC_card_t* card, const char* text, bool masked,
                                            char* errbuf, size_t errlen) KC_NOEXCEPT;
// Chip data ("icc" as BER-TLV hex, with "e_trackdata", "partial_read", "pinbypass" and
// "language"): 0, 3, 4, 5 or 6.
KC_EXPORT KC_result_t KC_card_parse_icc(KC_card_t* card, const KC_binranges_t* set,
                                        const K_hash_dict_t* data, char* errbuf,
                                        size_t errlen) KC_NOEXCEPT;
// The AID from a parsed tag set (text view of the TLV library): tags 4F, 84, 9F06. 0, 3 or 4.
KC_EXPORT KC_result_t KC_card_parse_icc_aid(KC_card_t* card, const K_hash_dict_t* tlv,
                                            char* errbuf, size_t errlen) KC_NOEXCEPT;

// --- validators ----------------------------------------------------------------------------

// False when the expiry is set and not MMYY with a month of 1 to 12; sets EXPIRED for a month
// before the current one in `tz`.
KC_EXPORT bool KC_card_validate_expdate(KC_card_t* card, const char* tz) KC_NOEXCEPT;
// Sets MOD10_FAILED when a clear account fails the Luhn check.
KC_EXPORT void KC_card_validate_mod10(KC_card_t* card) KC_NOEXCEPT;
// Sets ACCOUNT_MISMATCH and EXPDATE_MISMATCH when track 1 and track 2 disagree.
KC_EXPORT void KC_card_validate_mismatch(KC_card_t* card) KC_NOEXCEPT;

// --- accessors -----------------------------------------------------------------------------
// Texts belong to the card; an empty text gives NULL, and so does a NULL card.

KC_EXPORT const char* KC_card_account(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_account_track1(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_track1(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_track2(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_svccode(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_svccode_track1(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_expdate(const KC_card_t* card) KC_NOEXCEPT;  // MMYY
KC_EXPORT const char* KC_card_expdate_track1(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_cardholdername(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_language(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const char* KC_card_parse_warnings(const KC_card_t* card) KC_NOEXCEPT;
// The AID in hexadecimal; "" (not NULL) when the card has none.
KC_EXPORT const char* KC_card_emv_aid(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT KC_cardtype_t KC_card_cardtype(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT int KC_card_pclevel(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT KC_account_type_t KC_card_account_type(const KC_card_t* card) KC_NOEXCEPT;
// Cardholder verification: 0 none, 1 signature, 2 PIN by card, 3 PIN and signature, 4 no
// verification, 5 online PIN, 6 skipped, 7 on the consumer's device.
KC_EXPORT int KC_card_emv_cvm(const KC_card_t* card) KC_NOEXCEPT;
// Cryptogram: 0 none, 1 AAC, 2 TC, 3 ARQC.
KC_EXPORT int KC_card_emv_cryptogram_type(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT KC_card_feature_t KC_card_features(const KC_card_t* card) KC_NOEXCEPT;
// The matched range's meta and the receipt keys; owned by the card, NULL when none.
KC_EXPORT const K_hash_dict_t* KC_card_meta(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT const K_hash_dict_t* KC_card_rcpt(const KC_card_t* card) KC_NOEXCEPT;
// The KC_store_result_t reasons against standin storage and tabs; 0 allows, 1 for NULL.
KC_EXPORT uint32_t KC_card_can_standin(const KC_card_t* card) KC_NOEXCEPT;
KC_EXPORT uint32_t KC_card_can_tab(const KC_card_t* card) KC_NOEXCEPT;
// Whether the card's AID is a US common debit AID.
KC_EXPORT bool KC_card_is_common_debit(const KC_card_t* card) KC_NOEXCEPT;

// A new text (caller frees): the account with the characters from `keep_first` up to the last
// `keep_last` replaced by `fill`; unchanged when nothing lies between; NULL without account.
KC_EXPORT char* KC_card_account_masked(const KC_card_t* card, char fill, size_t keep_first,
                                       size_t keep_last) KC_NOEXCEPT;
// The last four characters of the account (all of a shorter one); NULL without account.
KC_EXPORT const char* KC_card_account_last4(const KC_card_t* card) KC_NOEXCEPT;

#ifdef __cplusplus
}
#endif
