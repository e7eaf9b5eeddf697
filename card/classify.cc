// What the application decides a parsed card by: type, level, language, chip and fallback,
// card-derived standin reasons, entry mode and Interac account type.

#include <memory>

#include "card_impl.h"
#include "ktlv/tlv.h"

namespace kc {

namespace {

// VISA to BML, VISADEBIT to VISADS, INTERAC and CUP: the types that may be chip cards.
constexpr uint32_t kChipTypes = 0x679FF;

// The first service code digit of a track: the sixth byte from the separator on.
bool chip_service_code(std::string_view track, size_t separator) {
  // The npos test must come before the subtraction. Six bytes are needed because the digit sits
  // five past the separator, behind a four-digit expiry: in "=2512201" index 5 holds '2', so the
  // card counts as a chip card.
  if (separator == std::string_view::npos || track.size() - separator < 6) return false;
  char digit = track[separator + 5];
  return digit == '2' || digit == '6';
}

// Null means either no entry or text that does not parse. Callers treat both as nothing to add, so
// no error text is requested.
k::DictPtr parse_nonemv(const K_hash_dict_t* data) {
  const char* icc = data ? K_hash_dict_get(data, "icc_nonemv") : nullptr;
  if (!icc) return nullptr;
  return k::DictPtr(K_tlv_parse_tlv_text(icc, nullptr, 0));
}

// Chip reads are left out because receipt_keys_from_icc writes their receipt keys. The type is
// tested by bit, so determine_cardtype has to run first.
bool msd_contactless(const Card& c, KC_cardtype_t type) {
  return c.has(KC_CARD_FEATURE_CONTACTLESS) && !c.has(KC_CARD_FEATURE_ICC) && (c.cardtype & type);
}

}  // namespace

void determine_cardtype(Card& c, const BinRanges* set, const K_hash_dict_t* data) {
  const std::string_view aid = text_of(c.aid);
  const std::string_view account = text_of(c.account);
  const bool us_debit = !aid.empty() && is_us_common_debit(aid);

  bool debit = false;
  if (!c.has(KC_CARD_FEATURE_ICC) && !c.has(KC_CARD_FEATURE_CONTACTLESS) && c.has_track()) {
    // On a contact swipe a "pin" entry counts as debit only together with "ksn", while the value
    // "pinless" is enough alone.
    debit = (dict_has(data, "pin") && dict_has(data, "ksn")) ||
            iequals(dict_value(data, "pin"), "pinless");
  }
  // Code 5 comes from cvm_from_results, so c.cvm must be filled before this runs; emv_update_icc
  // classifies again for that reason.
  if (c.has(KC_CARD_FEATURE_ICC) && us_debit && c.cvm == 5 && !c.has(KC_CARD_FEATURE_PINBYPASS)) {
    debit = true;
  }
  if (us_debit && set && set->commondebit_always_debit(aid)) debit = true;

  if (aid.empty()) {
    std::string_view action = dict_value(data, "action");
    if (istarts_with(action, "ebt")) {
      c.cardtype = KC_CARDTYPE_EBT;
      return;
    }
    if (account.empty() && !dict_value(data, "dob").empty() && !dict_value(data, "ssn").empty()) {
      c.cardtype = KC_CARDTYPE_BML;
      return;
    }
    if (istarts_with(action, "check") || !dict_value(data, "abaroute").empty()) {
      c.cardtype = KC_CARDTYPE_CHECK;
      return;
    }
    if (set && set->any_supports(KC_CARDTYPE_INTERAC) && c.has(KC_CARD_FEATURE_TRACK2)) {
      std::string_view t2 = text_of(c.track2);
      size_t eq = t2.find('=');
      // Seven characters after '=' cover a four-digit expiry and the service code, which keeps
      // substr in range: "=2512220" yields "220", an Interac code.
      if (eq != std::string_view::npos && t2.size() - eq - 1 >= 7) {
        std::string_view svc = t2.substr(eq + 5, 3);
        if (svc == "120" || svc == "220" || svc == "798" || svc == "799") {
          c.cardtype = KC_CARDTYPE_INTERAC;
          return;
        }
      }
    }
    // A start date is ignored for a debit swipe, but an issue number decides either way.
    if ((!debit && !dict_value(data, "startdate").empty()) ||
        !dict_value(data, "issuenum").empty()) {
      c.cardtype = KC_CARDTYPE_SWITCH;
      return;
    }
  }

  const K_hash_dict_t* meta = nullptr;
  c.cardtype = set ? set->cardtype(account, c.masked(), aid, &meta) : 0;
  K_hash_dict_destroy(c.meta);
  // The set keeps its own dictionary, so the card stores a duplicate that it can destroy. The old
  // copy goes first, as this method may run more than once on a card.
  c.meta = meta ? K_hash_dict_duplicate(meta) : nullptr;

  // Every type but MC and VISA becomes OTHERDEBIT, even 0 when the set found nothing. The level is
  // looked up only for credit types that were not turned into debit.
  if (debit) {
    c.cardtype = c.cardtype == KC_CARDTYPE_MC     ? KC_cardtype_t(KC_CARDTYPE_MCDEBIT)
                 : c.cardtype == KC_CARDTYPE_VISA ? KC_cardtype_t(KC_CARDTYPE_VISADEBIT)
                                                  : KC_cardtype_t(KC_CARDTYPE_OTHERDEBIT);
  } else if (c.cardtype & KC_CARDTYPE_ALLCREDIT) {
    c.pclevel = set ? set->pclevel(account, c.masked()) : 0;
  }
}

void determine_language(Card& c, const K_hash_dict_t* data) {
  // The first language stored wins. parse_icc stores the chip's choice only when the request has
  // no "language" entry, so the request keeps priority.
  if (c.language[0]) return;
  std::string_view requested = dict_value(data, "language");
  if (requested.size() >= 2) {
    // Only two letters count: "French" becomes "fr", while "de" is refused and falls through to
    // the Interac rule.
    char code[3] = {k::ascii_lower(requested[0]), k::ascii_lower(requested[1]), '\0'};
    std::string_view v(code);
    if (v == "en" || v == "es" || v == "fr") {
      set_text(c.language, v);
      return;
    }
  }
  if (c.cardtype == KC_CARDTYPE_INTERAC && c.has(KC_CARD_FEATURE_TRACK2) && c.track2[0]) {
    std::string_view t2 = text_of(c.track2);
    // back() needs a non-empty view, hence the test of track2[0] above.
    set_text(c.language, t2.back() == '2' ? "fr" : "en");
  }
}

void determine_chipcard(Card& c) {
  // Refuses an undetermined type and one with a bit outside the chip mask, so the type must be
  // settled beforehand.
  if (c.cardtype == 0 || (c.cardtype & ~kChipTypes)) return;
  if (c.aid[0]) {
    c.features |= KC_CARD_FEATURE_CHIP;
    return;
  }
  if (!c.has_track() || c.has(KC_CARD_FEATURE_CONTACTLESS)) return;
  std::string_view t2 = text_of(c.track2);
  std::string_view t1 = text_of(c.track1);
  size_t caret1 = t1.empty() || t1[0] != 'B' ? std::string_view::npos : t1.find('^');
  // Passes npos on instead of adding 1 to it. In "B123^X/Y^2512201" the carets are at 4 and 8, and
  // the service code digit is at 13.
  size_t caret2 = caret1 == std::string_view::npos ? caret1 : t1.find('^', caret1 + 1);
  if (chip_service_code(t2, t2.find('=')) || chip_service_code(t1, caret2)) {
    c.features |= KC_CARD_FEATURE_CHIP;
  }
}

void determine_emv_fallback(Card& c, const BinRanges* set, const K_hash_dict_t* data) {
  if (!dict_value(data, "emv_fallback").empty()) c.features |= KC_CARD_FEATURE_FALLBACK;
  // Needs the CHIP flag from determine_chipcard: the card has a chip, yet was read by track.
  if (c.has(KC_CARD_FEATURE_CHIP) && !c.has(KC_CARD_FEATURE_ICC) && c.has_track() && set &&
      set->fallback_allowed(c.cardtype)) {
    c.features |= KC_CARD_FEATURE_FALLBACK_ALLOWED;
  }
}

void determine_disallow_standin(Card& c, const K_hash_dict_t* data) {
  // Adds reasons only while none is recorded, so a TVR or Electron reason from parse_icc
  // suppresses all of these.
  if (c.standin_prohibit() != 0) return;
  uint32_t reasons = 0;
  if (dict_has(data, "pin")) reasons |= KC_STORE_RESULT_ONLINEPIN;
  if (c.has(KC_CARD_FEATURE_CONTACTLESS)) reasons |= KC_STORE_RESULT_CONTACTLESS;
  if (c.has(KC_CARD_FEATURE_FALLBACK)) reasons |= KC_STORE_RESULT_FALLBACK;
  if (c.svccode[0] && c.svccode[1] == '2') reasons |= KC_STORE_RESULT_SERVICE_2;
  if (c.has(KC_CARD_FEATURE_EXPIRED)) reasons |= KC_STORE_RESULT_CARD_EXPIRED;
  c.standin_other |= reasons;
}

void determine_entry_mode(Card& c) {
  const bool contactless = c.has(KC_CARD_FEATURE_CONTACTLESS);
  const bool fallback = c.has(KC_CARD_FEATURE_FALLBACK);
  const char* mode = nullptr;
  // Chip is tested first because parse_icc also sets the TRACK2 flag; otherwise a chip card would
  // pass for a swipe.
  if (c.has(KC_CARD_FEATURE_ICC)) {
    mode = contactless ? "T" : "C";
  } else if (c.has(KC_CARD_FEATURE_KEYED)) {
    mode = fallback ? "G" : "M";
  } else if (c.has_track()) {
    mode = fallback ? "F" : contactless ? "R" : "S";
  }
  if (mode) rcpt_set(c, "rcpt_entry_mode", mode);
}

void determine_acct_type(Card& c, const K_hash_dict_t* data) {
  if (c.cardtype != KC_CARDTYPE_INTERAC) return;
  // Contactless overrides any requested account type. An unrecognised request leaves both the
  // field and the receipt key as they were.
  if (c.has(KC_CARD_FEATURE_CONTACTLESS)) {
    c.account_type = KC_ACCOUNT_TYPE_FLASH;
    rcpt_set(c, "rcpt_acct_type", "flash");
    return;
  }
  std::string_view type = dict_value(data, "accounttype");
  if (iequals(type, "checking") || iequals(type, "chequing")) {
    c.account_type = KC_ACCOUNT_TYPE_CHEQUING;
    rcpt_set(c, "rcpt_acct_type", "chequing");
  } else if (iequals(type, "savings")) {
    c.account_type = KC_ACCOUNT_TYPE_SAVINGS;
    rcpt_set(c, "rcpt_acct_type", "savings");
  }
}

void determine_msd_aid(Card& c, const K_hash_dict_t* data) {
  if (!msd_contactless(c, KC_CARDTYPE_DISC)) return;
  auto tlv = parse_nonemv(data);
  std::string_view aid;
  // The AID goes to the receipt only. Storing it in c.aid would make determine_cardtype and
  // determine_chipcard treat the card as one with a chip AID. The view points into tlv, so it must
  // be used before tlv is released.
  if (tlv && find_icc_aid(tlv.get(), &aid).ok()) rcpt_set(c, "rcpt_emv_aid", aid);
}

void determine_msd_form_factor(Card& c, const K_hash_dict_t* data) {
  if (!msd_contactless(c, KC_CARDTYPE_AMEX)) return;
  if (auto tlv = parse_nonemv(data)) parse_icc_receipt_formfactor(c, tlv.get());
}

}  // namespace kc
