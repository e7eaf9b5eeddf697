// The exported card object calls: creation, parsers, validators, classifiers and accessors.

#include <string.h>

#include <memory>
#include <new>

#include "api_util.h"
#include "card_impl.h"
#include "kcard/card.h"
#include "kcard/classify.h"
#include "ktlv/tlv.h"

namespace {

using kc::Card;

// Lets the early returns and exceptions of the create calls release a half-built card through the
// same wiping and dictionary cleanup as a finished one.
struct CardDeleter {
  void operator()(KC_card_t* card) const { KC_card_destroy(card); }
};
using CardPtr = std::unique_ptr<KC_card_t, CardDeleter>;

KC_result_t invalid(char* errbuf, size_t errlen) {
  k::copy_text("Invalid use", errbuf, errlen);
  return KC_RESULT_INVALIDUSE;
}

// Reports a parse result: the code, and the message or an emptied buffer.
KC_result_t finish(const k::Status& s, char* errbuf, size_t errlen) {
  k::copy_text(s.ok() ? std::string_view() : std::string_view(s.message()), errbuf, errlen);
  // The status code is cast straight to the public enum, so every k::Status that reaches here must
  // carry a KC_result_t value.
  return KC_result_t(s.code());
}

// Shares its code with invalid(), so a caller can tell the two apart by the message alone.
KC_result_t out_of_memory(char* errbuf, size_t errlen) {
  k::copy_text("out of memory", errbuf, errlen);
  return KC_RESULT_INVALIDUSE;
}

// Returns null when either the card or its receipt dictionary can't be allocated, which leaves
// callers a single check. The braces value-initialise the card before any parser writes to it.
CardPtr new_card(bool with_receipt) {
  CardPtr card(new (std::nothrow) KC_card_t{});
  if (card && with_receipt) {
    card->rep.rcpt = K_hash_dict_create(16, 0);
    if (!card->rep.rcpt) card.reset();
  }
  return card;
}

// Expands to an expression that needs a parameter named card in scope. A null card and an empty
// field both give null, and the pointer otherwise refers to the card's own buffer.
#define KC_TEXT_FIELD(field) \
  (card && card->rep.field[0] ? static_cast<const char*>(card->rep.field) : nullptr)

// What every create call runs after the parse of its source.
void classify_without_request(Card& c, const kc::BinRanges* set) {
  // Null takes the place of the request data that KC_card_create passes. Expiry validation, EMV
  // fallback, account type and the two msd steps are not run on this path.
  kc::determine_cardtype(c, set, nullptr);
  kc::validate_mod10(c);
  kc::validate_mismatch(c);
  kc::determine_language(c, nullptr);
  kc::determine_chipcard(c);
  kc::determine_disallow_standin(c, nullptr);
  kc::determine_entry_mode(c);
}

// Shared body of the track and account create calls. The output is nulled before the arguments are
// checked, so every failure with a valid out leaves null there, and ownership passes to the caller
// only after classification has finished.
KC_result_t create_from_text(KC_card_t** out, const KC_binranges_t* set, const char* text,
                             bool keyed, unsigned mode, char* errbuf, size_t errlen) noexcept {
  if (out) *out = nullptr;
  if (!out || !text || !*text) return invalid(errbuf, errlen);
  // The function is noexcept, so an allocation failure escaping from here would end the process;
  // it is turned into a result code instead.
  try {
    CardPtr card = new_card(false);
    if (!card) return out_of_memory(errbuf, errlen);
    Card& c = card->rep;
    // Keyed text uses just the masked bit of mode; track text receives the whole value.
    k::Status s = keyed ? kc::parse_keyed_account(c, text, mode & KC_CARD_TRACK_MASKED, false)
                        : kc::parse_track(c, text, mode);
    if (!s.ok()) return finish(s, errbuf, errlen);
    classify_without_request(c, set ? &set->rep : nullptr);
    *out = card.release();
    return finish(k::Status::OK(), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return out_of_memory(errbuf, errlen);
  }
}

}  // namespace

extern "C" {

// Builds a card from one request dictionary: pick a source, parse it, settle the expiry date, then
// classify. The card stays in a CardPtr until the end, so any error return frees it and the caller
// sees null in out. The range set is optional.
KC_EXPORT KC_result_t KC_card_create(KC_card_t** out, const KC_binranges_t* binranges,
                                     const K_hash_dict_t* data, const char* tz, char* errbuf,
                                     size_t errlen) noexcept {
  if (out) *out = nullptr;
  if (!out || !data) return invalid(errbuf, errlen);
  try {
    const kc::BinRanges* set = binranges ? &binranges->rep : nullptr;
    CardPtr card = new_card(true);
    if (!card) return out_of_memory(errbuf, errlen);
    Card& c = card->rep;
    // Set ahead of parsing, so the flag is already in features when the parsers and classifiers
    // run.
    if (kc::dict_true(data, "rfid")) c.features |= KC_CARD_FEATURE_CONTACTLESS;

    k::Status s;
    // The order is the precedence: a request with both icc and trackdata goes to parse_icc, and
    // the account keys are considered only when none of the other three sources is present.
    if (kc::dict_has(data, "icc")) {
      s = kc::parse_icc(c, set, data);
    } else if (kc::dict_has(data, "trackdata")) {
      s = kc::parse_track(c, kc::dict_value(data, "trackdata"), 0);
    } else if (kc::dict_has(data, "e_trackdata")) {
      s = kc::parse_track(c, kc::dict_value(data, "e_trackdata"), KC_CARD_TRACK_ENCRYPTED);
    } else if (kc::dict_has(data, "account") || kc::dict_has(data, "e_account") ||
               kc::dict_has(data, "e_datafield")) {
      s = kc::parse_keyed(c, data);
    } else {
      s = kc::card_error(KC_RESULT_NO_ACCOUNT, "No account data");
    }
    if (!s.ok()) return finish(s, errbuf, errlen);

    kc::validate_mod10(c);
    kc::validate_mismatch(c);
    // The request's date is used when the source supplied none, or when the masked and encrypted
    // feature test holds, in which case it can replace a parsed one. Otherwise the source's date
    // stands and the request's is ignored. At most seven characters are passed on, so "2030-12-31"
    // arrives as "2030-12".
    if ((!c.expdate[0] || c.has(KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED)) &&
        kc::dict_has(data, "expdate")) {
      s = kc::parse_keyed_expdate_value(c, kc::dict_value(data, "expdate").substr(0, 7));
      if (!s.ok()) return finish(s, errbuf, errlen);
    }
    // Must come before the expiry check, which reads cardtype to decide whether a bad date is
    // fatal.
    kc::determine_cardtype(c, set, data);
    if (!kc::validate_expdate(c, tz)) {
      // A bad date rejects the card only when its type is known and is not KC_CARDTYPE_GIFT. For
      // type 0 or a gift card, creation goes on without a date.
      if (c.cardtype != 0 && c.cardtype != KC_CARDTYPE_GIFT) {
        return finish(kc::card_error(KC_RESULT_EXPDATE, "Expdate invalid format"), errbuf,
                      errlen);
      }
      // Both copies are cleared, so KC_card_expdate and KC_card_expdate_track1 return null
      // afterwards instead of the rejected value.
      explicit_bzero(c.expdate, sizeof c.expdate);
      explicit_bzero(c.expdate_track1, sizeof c.expdate_track1);
    }
    kc::determine_language(c, data);
    kc::determine_chipcard(c);
    kc::determine_emv_fallback(c, set, data);
    kc::determine_disallow_standin(c, data);
    kc::determine_entry_mode(c);
    kc::determine_acct_type(c, data);
    kc::determine_msd_aid(c, data);
    kc::determine_msd_form_factor(c, data);
    *out = card.release();
    return finish(k::Status::OK(), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return out_of_memory(errbuf, errlen);
  }
}

// Offers the masked bit as a bool; KC_card_create_trackdata_flags takes the full mode, including
// KC_CARD_TRACK_ENCRYPTED.
KC_EXPORT KC_result_t KC_card_create_trackdata(KC_card_t** out, const KC_binranges_t* set,
                                               const char* track, bool masked, char* errbuf,
                                               size_t errlen) noexcept {
  return create_from_text(out, set, track, false, masked ? KC_CARD_TRACK_MASKED : 0, errbuf,
                          errlen);
}

KC_EXPORT KC_result_t KC_card_create_trackdata_flags(KC_card_t** out, const KC_binranges_t* set,
                                                     const char* track, unsigned mode,
                                                     char* errbuf, size_t errlen) noexcept {
  return create_from_text(out, set, track, false, mode, errbuf, errlen);
}

// Takes an account number rather than track text, so the card is filled by parse_keyed_account and
// then classified like a track card.
KC_EXPORT KC_result_t KC_card_create_account(KC_card_t** out, const KC_binranges_t* set,
                                             const char* account, bool masked, char* errbuf,
                                             size_t errlen) noexcept {
  return create_from_text(out, set, account, true, masked ? KC_CARD_TRACK_MASKED : 0, errbuf,
                          errlen);
}

// Frees the card and the two dictionaries it owns. Pointers obtained from the accessors are
// invalid afterwards.
KC_EXPORT void KC_card_destroy(KC_card_t* card) noexcept {
  if (!card) return;
  // The dictionaries go first because the wipe below overwrites the pointers to them. A new owning
  // member of Card would likewise have to be released before the wipe.
  K_hash_dict_destroy(card->rep.meta);
  K_hash_dict_destroy(card->rep.rcpt);
  // explicit_bzero is used because an ordinary memset just before delete may be removed by the
  // optimiser as a dead store.
  explicit_bzero(&card->rep, sizeof card->rep);
  delete card;
}

// Wipes account numbers, tracks and service codes in place but keeps the card alive. Expiry dates,
// cardholder name, AID, card type and features remain readable, while the accessors for the wiped
// fields return null from then on.
KC_EXPORT void KC_card_clear_sensitive(KC_card_t* card) noexcept {
  if (!card) return;
  Card& c = card->rep;
  explicit_bzero(c.account, sizeof c.account);
  explicit_bzero(c.account_track1, sizeof c.account_track1);
  explicit_bzero(c.track1, sizeof c.track1);
  explicit_bzero(c.track2, sizeof c.track2);
  explicit_bzero(c.svccode, sizeof c.svccode);
  explicit_bzero(c.svccode_track1, sizeof c.svccode_track1);
}

// Runs the parser alone on an existing card. Unlike the create calls it does no validation or
// classification of its own, so a caller has to follow up with the validate and determine calls it
// needs.
KC_EXPORT KC_result_t KC_card_parse_track(KC_card_t* card, const char* text, unsigned mode,
                                          char* errbuf, size_t errlen) noexcept {
  if (!card || !text) return invalid(errbuf, errlen);
  try {
    return finish(kc::parse_track(card->rep, text, mode), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return out_of_memory(errbuf, errlen);
  }
}

KC_EXPORT KC_result_t KC_card_parse_keyed(KC_card_t* card, const K_hash_dict_t* data,
                                          char* errbuf, size_t errlen) noexcept {
  if (!card || !data) return invalid(errbuf, errlen);
  try {
    return finish(kc::parse_keyed(card->rep, data), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return out_of_memory(errbuf, errlen);
  }
}

KC_EXPORT KC_result_t KC_card_parse_keyed_expdate(KC_card_t* card, const K_hash_dict_t* data,
                                                  char* errbuf, size_t errlen) noexcept {
  if (!card || !data) return invalid(errbuf, errlen);
  // The date goes in at full length here, without the seven-character cut made in KC_card_create.
  // There is no catch either, so under noexcept an exception from the parser would terminate the
  // process.
  return finish(kc::parse_keyed_expdate_value(card->rep, kc::dict_value(data, "expdate")), errbuf,
                errlen);
}

KC_EXPORT KC_result_t KC_card_parse_account(KC_card_t* card, const char* text, bool masked,
                                            char* errbuf, size_t errlen) noexcept {
  if (!card || !text) return invalid(errbuf, errlen);
  // The mode is a plain bool here, unlike the flag bits that create_from_text reduces to one.
  return finish(kc::parse_keyed_account(card->rep, text, masked, false), errbuf, errlen);
}

KC_EXPORT KC_result_t KC_card_parse_icc(KC_card_t* card, const KC_binranges_t* set,
                                        const K_hash_dict_t* data, char* errbuf,
                                        size_t errlen) noexcept {
  if (!card || !data) return invalid(errbuf, errlen);
  try {
    // A null set is passed on as null, so parse_icc has to work without ranges.
    return finish(kc::parse_icc(card->rep, set ? &set->rep : nullptr, data), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return out_of_memory(errbuf, errlen);
  }
}

KC_EXPORT KC_result_t KC_card_parse_icc_aid(KC_card_t* card, const K_hash_dict_t* tlv,
                                            char* errbuf, size_t errlen) noexcept {
  if (!card || !tlv) return invalid(errbuf, errlen);
  return finish(kc::parse_icc_aid(card->rep, tlv), errbuf, errlen);
}

// A null card counts as valid, so true alone does not prove that a date was checked.
KC_EXPORT bool KC_card_validate_expdate(KC_card_t* card, const char* tz) noexcept {
  return !card || kc::validate_expdate(card->rep, tz);
}

KC_EXPORT void KC_card_validate_mod10(KC_card_t* card) noexcept {
  if (card) kc::validate_mod10(card->rep);
}

KC_EXPORT void KC_card_validate_mismatch(KC_card_t* card) noexcept {
  if (card) kc::validate_mismatch(card->rep);
}

// This and the following text accessors lend a pointer into the card: it must not be freed, and
// its content changes when the card is parsed again or cleared.
KC_EXPORT const char* KC_card_account(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(account);
}
KC_EXPORT const char* KC_card_account_track1(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(account_track1);
}
KC_EXPORT const char* KC_card_track1(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(track1);
}
KC_EXPORT const char* KC_card_track2(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(track2);
}
KC_EXPORT const char* KC_card_svccode(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(svccode);
}
KC_EXPORT const char* KC_card_svccode_track1(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(svccode_track1);
}
KC_EXPORT const char* KC_card_expdate(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(expdate);
}
KC_EXPORT const char* KC_card_expdate_track1(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(expdate_track1);
}
KC_EXPORT const char* KC_card_cardholdername(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(cardholdername);
}
KC_EXPORT const char* KC_card_language(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(language);
}
KC_EXPORT const char* KC_card_parse_warnings(const KC_card_t* card) noexcept {
  return KC_TEXT_FIELD(warnings);
}
KC_EXPORT const char* KC_card_emv_aid(const KC_card_t* card) noexcept {
  // Returned without the emptiness test of the other text accessors, so a card with no AID is not
  // reported as null; check the first character as well.
  return card ? card->rep.aid : nullptr;
}
KC_EXPORT KC_cardtype_t KC_card_cardtype(const KC_card_t* card) noexcept {
  // A null card gives 0, the same value as a card whose type is unknown.
  return card ? card->rep.cardtype : 0;
}
KC_EXPORT int KC_card_pclevel(const KC_card_t* card) noexcept {
  return card ? card->rep.pclevel : 0;
}
KC_EXPORT KC_account_type_t KC_card_account_type(const KC_card_t* card) noexcept {
  return card ? KC_account_type_t(card->rep.account_type) : KC_ACCOUNT_TYPE_NONE;
}
KC_EXPORT int KC_card_emv_cvm(const KC_card_t* card) noexcept { return card ? card->rep.cvm : 0; }
KC_EXPORT int KC_card_emv_cryptogram_type(const KC_card_t* card) noexcept {
  return card ? card->rep.cryptogram_type : 0;
}
KC_EXPORT KC_card_feature_t KC_card_features(const KC_card_t* card) noexcept {
  return card ? card->rep.features : 0;
}
// Borrowed from the card, which destroys it in KC_card_destroy.
KC_EXPORT const K_hash_dict_t* KC_card_meta(const KC_card_t* card) noexcept {
  return card ? card->rep.meta : nullptr;
}
// Cards from KC_card_create start with a receipt dictionary, whereas those made from bare track or
// account text start with null.
KC_EXPORT const K_hash_dict_t* KC_card_rcpt(const KC_card_t* card) noexcept {
  return card ? card->rep.rcpt : nullptr;
}
KC_EXPORT uint32_t KC_card_can_standin(const KC_card_t* card) noexcept {
  return card ? card->rep.standin_prohibit() : 1;
}
// Same sense as KC_card_can_standin: nonzero prohibits, and a null card reports 1.
KC_EXPORT uint32_t KC_card_can_tab(const KC_card_t* card) noexcept {
  return card ? card->rep.tab_prohibit : 1;
}
KC_EXPORT bool KC_card_is_common_debit(const KC_card_t* card) noexcept {
  return card && card->rep.aid[0] && kc::is_us_common_debit(card->rep.aid);
}

// Returns a new copy that the caller owns; the card's account is left unchanged. Null means no
// card, no account or a failed allocation.
KC_EXPORT char* KC_card_account_masked(const KC_card_t* card, char fill, size_t keep_first,
                                       size_t keep_last) noexcept {
  if (!card || !card->rep.account[0]) return nullptr;
  std::string_view a = card->rep.account;
  char* out = kc::malloc_copy(a);
  if (!out) return nullptr;
  // Compares by subtraction because keep_first + keep_last could overflow; the first test keeps
  // the subtraction from wrapping. With 16 digits, keep_first 6 and keep_last 4, positions 6 to 11
  // are filled. If the kept parts cover the whole account, as 6 and 4 do for 10 digits, nothing is
  // filled.
  if (keep_first < a.size() && keep_last < a.size() - keep_first) {
    for (size_t i = keep_first; i < a.size() - keep_last; ++i) out[i] = fill;
  }
  return out;
}

// Points into the account itself instead of copying: 16 digits give an offset of 12, and an
// account of four or fewer is returned whole. Clearing or destroying the card takes the text away.
KC_EXPORT const char* KC_card_account_last4(const KC_card_t* card) noexcept {
  if (!card || !card->rep.account[0]) return nullptr;
  size_t n = strlen(card->rep.account);
  return card->rep.account + (n > 4 ? n - 4 : 0);
}

// --- classification -------------------------------------------------------------------------

KC_EXPORT void KC_card_determine_cardtype(KC_card_t* card, const KC_binranges_t* set,
                                          const K_hash_dict_t* data) noexcept {
  // This and the other determine calls ignore a null card. They let callers who used the separate
  // parse calls repeat steps that KC_card_create runs itself; card type should precede any
  // decision based on it.
  if (card) kc::determine_cardtype(card->rep, set ? &set->rep : nullptr, data);
}
KC_EXPORT void KC_card_determine_language(KC_card_t* card, const K_hash_dict_t* data) noexcept {
  if (card) kc::determine_language(card->rep, data);
}
KC_EXPORT void KC_card_determine_chipcard(KC_card_t* card) noexcept {
  if (card) kc::determine_chipcard(card->rep);
}
KC_EXPORT void KC_card_determine_emv_fallback(KC_card_t* card, const KC_binranges_t* set,
                                              const K_hash_dict_t* data) noexcept {
  if (card) kc::determine_emv_fallback(card->rep, set ? &set->rep : nullptr, data);
}
KC_EXPORT void KC_card_determine_disallow_standin(KC_card_t* card,
                                                  const K_hash_dict_t* data) noexcept {
  if (card) kc::determine_disallow_standin(card->rep, data);
}
KC_EXPORT void KC_card_determine_enty_mode(KC_card_t* card) noexcept {
  if (card) kc::determine_entry_mode(card->rep);
}
KC_EXPORT void KC_card_determine_acct_type(KC_card_t* card, const K_hash_dict_t* data) noexcept {
  if (card) kc::determine_acct_type(card->rep, data);
}
KC_EXPORT void KC_card_determine_msd_aid(KC_card_t* card, const K_hash_dict_t* data) noexcept {
  if (card) kc::determine_msd_aid(card->rep, data);
}
KC_EXPORT void KC_card_determine_msd_form_factor(KC_card_t* card,
                                                 const K_hash_dict_t* data) noexcept {
  if (card) kc::determine_msd_form_factor(card->rep, data);
}
KC_EXPORT void KC_card_parse_icc_receipt_formfactor(KC_card_t* card,
                                                    const K_hash_dict_t* tlv) noexcept {
  // Needs both arguments; a missing tlv leaves the card untouched.
  if (card && tlv) kc::parse_icc_receipt_formfactor(card->rep, tlv);
}
// Works on a bare AID without a card; null and empty text give false.
KC_EXPORT bool KC_card_is_uscommondebit(const char* aid) noexcept {
  return aid && *aid && kc::is_us_common_debit(aid);
}

// Has no message buffer, so the status text is dropped and only its code is returned.
KC_EXPORT KC_result_t KC_card_emv_update_icc(KC_card_t* card, const KC_binranges_t* set,
                                             const char* icc) noexcept {
  if (!card || !icc) return KC_RESULT_INVALIDUSE;
  try {
    return KC_result_t(kc::emv_update_icc(card->rep, set ? &set->rep : nullptr, icc).code());
  } catch (const std::bad_alloc&) {
    // Running out of memory is reported as KC_RESULT_ICC_PARSE here, while the calls with a
    // message buffer use KC_RESULT_INVALIDUSE.
    return KC_RESULT_ICC_PARSE;
  }
}

}  // extern "C"
