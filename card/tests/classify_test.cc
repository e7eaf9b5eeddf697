// Card classification: debit forcing, types without an AID, Interac, language, chip and
// fallback, card-derived standin reasons, magnetic-stripe contactless keys, reason texts.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "card_testing.h"
#include "kcard/classify.h"
#include "ktlv/tlv.h"

namespace {

using kctest::CardPtr;
using kctest::dict;
using kctest::DictPtr;
using kctest::str;
using kctest::take;
using kctest::tlv;

// Creates cards from request dictionaries and checks the type, level, features, language, reasons
// and receipt keys they end up with. The usual path is a set parsed from range text, a table of
// cases with request pairs, swipe() adding the track and creating the card, and getters reading
// the outcome. Typing happens at creation, so the set has to be fully configured before the card
// is made. Where a case does not depend on ranges, the set is null. The last two tests call the
// reason text and AID functions directly, without a card.
constexpr const char* kRanges =
    "4:16:VISA\n5:16:MC\n6011:16:DISC\n34:15:AMEX\n7:16:GIFT\n4506:16:VISA";
// The fourth field is the level, 1 for VISA and 2 for MC. DISC, AMEX and GIFT have no entry here,
// nor do the debit types that a swipe can be forced to.
constexpr const char* kLevels = "4:16:VISA:1\n5:16:MC:2";

// Puts the extra pairs into the dictionary first and the track last, then creates the card in one
// call. A failed creation is reported but does not stop the test, so the caller may get a null
// handle back and run on with it.
CardPtr swipe(const KC_binranges_t* set, const std::string& track,
              std::initializer_list<std::pair<const char*, std::string>> extra = {},
              KC_result_t* result = nullptr) {
  DictPtr data = dict(extra);
  K_hash_dict_insert(data.get(), "trackdata", track.c_str());
  KC_result_t r;
  std::string err;
  CardPtr card = kctest::create(set, data.get(), &r, &err);
  if (result) *result = r;
  // EXPECT is used because ASSERT returns without a value and so compiles only in a void function.
  // The library's own message goes into the failure output.
  EXPECT_EQ(r, KC_RESULT_SUCCESS) << err;
  return card;
}

// Joins account, expiry 2912 (YYMM, December 2029), service code and trailing data between the
// track 2 sentinels. For example, account 4506445006931933 with "220" and "0002" gives
// ;4506445006931933=29122200002? as the track.
std::string track2(const char* account, const char* svc, const char* tail = "") {
  // The first literal has to be a std::string, since two const char pointers cannot be added.
  return std::string(";") + account + "=2912" + svc + tail + "?";
}

// A PIN together with a ksn forces debit, and so does a pin value of "pinless" in either letter
// case; a PIN alone does not. The range picks the debit type: VISA gives VISADEBIT, MC gives
// MCDEBIT, while DISC and an account outside the ranges (9111...) give OTHERDEBIT.
TEST(CardType, SwipedCardsWithPinDataAreDebit) {
  kctest::SetPtr set = kctest::make_set(kRanges, kLevels);
  struct Case {
    const char* account;
    // An initializer_list only refers to its pairs. They live as long as the cases array because
    // it is brace-initialised in place; a list assigned to the field later would dangle.
    std::initializer_list<std::pair<const char*, std::string>> data;
    KC_cardtype_t type;
    // Falls back to 0 once the type is forced: the same 4111... account has level 1 as VISA and 0
    // as VISADEBIT.
    int level;
  };
  const Case cases[] = {
      {"4111111111111111", {{"pin", "0123"}, {"ksn", "FFFF"}}, KC_CARDTYPE_VISADEBIT, 0},
      {"4111111111111111", {{"pin", "0123"}}, KC_CARDTYPE_VISA, 1},
      {"4111111111111111", {{"pin", "PINLESS"}}, KC_CARDTYPE_VISADEBIT, 0},
      {"5111111111111118", {{"pin", "0123"}, {"ksn", "FFFF"}}, KC_CARDTYPE_MCDEBIT, 0},
      {"6011111111111117", {{"pin", "0123"}, {"ksn", "FFFF"}}, KC_CARDTYPE_OTHERDEBIT, 0},
      {"9111111111111111", {{"pin", "pinless"}}, KC_CARDTYPE_OTHERDEBIT, 0},
      {"5111111111111118", {}, KC_CARDTYPE_MC, 2},
      // A tap is never forced to debit.
      {"4111111111111111", {{"pin", "0123"}, {"ksn", "FFFF"}, {"rfid", "true"}},
       KC_CARDTYPE_VISA, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    CardPtr card = swipe(set.get(), track2(c.account, "101"), c.data);
    EXPECT_EQ(KC_card_cardtype(card.get()), c.type);
    EXPECT_EQ(KC_card_pclevel(card.get()), c.level);
  }
}

// The AID's row decides how much proof is needed. With the column left blank, the verification
// result must name online PIN and the PIN must not be bypassed; with "yes" the card is debit even
// without a 9F34 tag.
TEST(CardType, CommonDebitChipCardsWithOnlinePinAreDebit) {
  kctest::SetPtr set = kctest::make_set(
      kRanges, nullptr,
      "id,cardtype,commondebit_always_debit\nA0000000980840,DEBIT,\nA0000000042203,DEBIT,yes\n");
  struct Case {
    const char* aid;
    std::string tags;
    const char* pinbypass;
    KC_cardtype_t type;
  };
  // The first byte of 9F34 holds the method in its low six bits: 0x42 & 0x3F = 0x02, online PIN,
  // while 0x1E is a signature. The AID rows say DEBIT, but the expected types are VISA or
  // VISADEBIT because the account lies in the VISA range.
  const Case cases[] = {
      {"A0000000980840", tlv("9F34", "420300"), "no", KC_CARDTYPE_VISADEBIT},
      {"A0000000980840", tlv("9F34", "1E0300"), "no", KC_CARDTYPE_VISA},
      {"A0000000980840", tlv("9F34", "420300"), "yes", KC_CARDTYPE_VISA},
      {"A0000000042203", "", "no", KC_CARDTYPE_VISADEBIT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.aid) + c.tags);
    DictPtr data = dict({{"pinbypass", c.pinbypass}});
    std::string icc = tlv("4F", c.aid) + tlv("57", "4111111111111111D2912201") + c.tags;
    K_hash_dict_insert(data.get(), "icc", icc.c_str());
    KC_result_t r;
    std::string err;
    CardPtr card = kctest::create(set.get(), data.get(), &r, &err);
    // ASSERT ends the test here, as the getters below need a card.
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    EXPECT_EQ(KC_card_cardtype(card.get()), c.type);
    // Holds for the rows typed VISA too: being a common debit card depends on the AID, not on the
    // type finally chosen.
    EXPECT_TRUE(KC_card_is_common_debit(card.get()));
  }
}

// The swiped account lies in the VISA range, so a type other than VISA can only come from the
// request keys. The action is matched without regard to case for EBTSale and checksale, and a
// plain sale changes nothing. A PIN with a ksn outranks the start date.
TEST(CardType, RequestKeysTypeCardsWithoutAnAid) {
  kctest::SetPtr set = kctest::make_set(kRanges);
  struct Case {
    std::initializer_list<std::pair<const char*, std::string>> data;
    KC_cardtype_t type;
  };
  const Case cases[] = {
      {{{"action", "EBTSale"}}, KC_CARDTYPE_EBT},
      {{{"action", "checksale"}}, KC_CARDTYPE_CHECK},
      {{{"abaroute", "011000015"}}, KC_CARDTYPE_CHECK},
      {{{"issuenum", "1"}}, KC_CARDTYPE_SWITCH},
      {{{"startdate", "0120"}}, KC_CARDTYPE_SWITCH},
      // A start date alone does not make a debit card SWITCH.
      {{{"startdate", "0120"}, {"pin", "1"}, {"ksn", "2"}}, KC_CARDTYPE_VISADEBIT},
      {{{"action", "sale"}}, KC_CARDTYPE_VISA},
      // dob and ssn type only cards without an account.
      {{{"dob", "19700101"}, {"ssn", "123456789"}}, KC_CARDTYPE_VISA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(KC_cardtype_to_str(c.type));
    CardPtr card = swipe(set.get(), track2("4111111111111111", "101"), c.data);
    EXPECT_EQ(KC_card_cardtype(card.get()), c.type);
  }
  KC_result_t r;
  std::string err;
  // An icc value of "yes" announces a chip card without supplying data, so there is no account and
  // dob with ssn can decide the type. The temporary dictionary lives until the end of this full
  // expression, which covers the whole call.
  CardPtr card = kctest::create(
      set.get(), dict({{"icc", "yes"}, {"dob", "19700101"}, {"ssn", "123456789"}}).get(), &r,
      &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(KC_card_cardtype(card.get()), KC_CARDTYPE_BML);
}

// Service codes 220, 120, 798 and 799 make this account Interac, while 201 leaves it VISA with no
// language or account type. The trailing data picks the language, 0002 for fr and 0001 for en;
// without it en is used, and a language in the request wins over both.
TEST(CardType, InteracCardsByServiceCode) {
  kctest::SetPtr set = kctest::make_set(kRanges);
  // Has to come before the first swipe, as the type is settled when the card is created.
  KC_binranges_set_supports_interac(set.get(), true);
  struct Case {
    const char* svc;
    const char* tail;
    std::initializer_list<std::pair<const char*, std::string>> data;
    KC_cardtype_t type;
    const char* language;
    // The receipt spelling, not the request's: "Savings" is lowered, "checking" becomes
    // "chequing", and a tap without an account type gives "flash". The text "<null>" stands for a
    // key that is absent.
    const char* account_type;
  };
  const Case cases[] = {
      {"220", "0002", {}, KC_CARDTYPE_INTERAC, "fr", "<null>"},
      {"120", "0001", {{"accounttype", "Savings"}}, KC_CARDTYPE_INTERAC, "en", "savings"},
      {"798", "", {{"accounttype", "checking"}}, KC_CARDTYPE_INTERAC, "en", "chequing"},
      {"799", "", {{"accounttype", "chequing"}, {"language", "es"}}, KC_CARDTYPE_INTERAC, "es",
       "chequing"},
      {"799", "", {{"rfid", "yes"}}, KC_CARDTYPE_INTERAC, "en", "flash"},
      {"201", "0002", {{"accounttype", "savings"}}, KC_CARDTYPE_VISA, "<null>", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svc);
    CardPtr card = swipe(set.get(), track2("4506445006931933", c.svc, c.tail), c.data);
    EXPECT_EQ(KC_card_cardtype(card.get()), c.type);
    EXPECT_EQ(str(KC_card_language(card.get())), c.language);
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_acct_type"), c.account_type);
  }
  // Without the merchant's support the same card is what its range says.
  kctest::SetPtr plain = kctest::make_set(kRanges);
  // Repeats the first case's track, so the set's Interac switch is the only difference between the
  // two results.
  CardPtr card = swipe(plain.get(), track2("4506445006931933", "220", "0002"));
  EXPECT_EQ(KC_card_cardtype(card.get()), KC_CARDTYPE_VISA);
  EXPECT_EQ(KC_card_language(card.get()), nullptr);
}

// The first two letters count, in either case, so "EN-us" gives en. Other languages such as "de",
// and a text too short to hold a code, leave the card without a language.
TEST(CardType, LanguageOfTheRequest) {
  struct Case {
    const char* language;
    const char* result;
  };
  const Case cases[] = {{"EN-us", "en"}, {"fr", "fr"}, {"Es", "es"}, {"de", "<null>"},
                        {"e", "<null>"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    CardPtr card = swipe(nullptr, track2("4111111111111111", "101"), {{"language", c.language}});
    EXPECT_EQ(str(KC_card_language(card.get())), c.result);
  }
}

// A service code starting with 2 or 6 marks a chip card, on track 1 as well as track 2. In
// ^2912201? the first four digits are the expiry and 201 is the service code. A tap or the GIFT
// type keeps the flag off.
TEST(CardType, ChipCardsByServiceCode) {
  kctest::SetPtr set = kctest::make_set(kRanges);
  struct Case {
    std::string track;
    std::initializer_list<std::pair<const char*, std::string>> data;
    bool chip;
  };
  const Case cases[] = {
      {track2("4111111111111111", "201"), {}, true},
      {track2("4111111111111111", "601"), {}, true},
      {track2("4111111111111111", "101"), {}, false},
      {"%B4111111111111111^DOE/JOHN^2912201?", {}, true},
      {"%B4111111111111111^DOE/JOHN^2912101?", {}, false},
      {track2("7111111111111111", "201"), {}, false},  // GIFT cards are never chip cards
      {track2("4111111111111111", "201"), {{"rfid", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track);
    CardPtr card = swipe(set.get(), c.track, c.data);
    // Comparing the masked value with 0 turns it into a bool that can be matched with the expected
    // one.
    EXPECT_EQ((KC_card_features(card.get()) & KC_CARD_FEATURE_CHIP) != 0, c.chip);
  }
}

// Permission and use of fallback are separate flags. A chip card swiped with an allowing VISA row
// gets the first; the second also needs emv_fallback in the request. The swipe carries no AID, so
// the row is reached through the card's type.
TEST(CardType, FallbackFromTheChip) {
  kctest::SetPtr set = kctest::make_set(
      kRanges, nullptr, "id,cardtype,fallback_allowed\nA0000000031010,VISA,yes\n");
  CardPtr card = swipe(set.get(), track2("4111111111111111", "201"));
  // The mask leaves out unrelated features, such as those for the track that was read, and proves
  // that FALLBACK itself is still off.
  EXPECT_EQ(KC_card_features(card.get()) &
                (KC_CARD_FEATURE_CHIP | KC_CARD_FEATURE_FALLBACK_ALLOWED | KC_CARD_FEATURE_FALLBACK),
            KC_CARD_FEATURE_CHIP | KC_CARD_FEATURE_FALLBACK_ALLOWED);
  card = swipe(set.get(), track2("4111111111111111", "201"), {{"emv_fallback", "1"}});
  EXPECT_TRUE(KC_card_features(card.get()) & KC_CARD_FEATURE_FALLBACK);
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), "F");
  EXPECT_EQ(KC_card_can_standin(card.get()), uint32_t(KC_STORE_RESULT_FALLBACK));
  // A stripe-only card does not fall back.
  card = swipe(set.get(), track2("4111111111111111", "101"));
  EXPECT_FALSE(KC_card_features(card.get()) & KC_CARD_FEATURE_FALLBACK_ALLOWED);
}

// The service code's second digit 2, a PIN, a tap and a fallback each add a bit, and the bits
// combine. The entry mode holds a single letter, so one has to win: the last case is both a tap
// and a fallback and shows F, not R.
TEST(CardType, CardDerivedStandinReasons) {
  struct Case {
    const char* svc;
    std::initializer_list<std::pair<const char*, std::string>> data;
    uint32_t reasons;
    const char* entry_mode;
  };
  const Case cases[] = {
      {"101", {}, 0, "S"},
      {"121", {}, KC_STORE_RESULT_SERVICE_2, "S"},
      {"101", {{"pin", "0123"}}, KC_STORE_RESULT_ONLINEPIN, "S"},
      {"101", {{"rfid", "true"}}, KC_STORE_RESULT_CONTACTLESS, "R"},
      {"121", {{"rfid", "true"}, {"emv_fallback", "1"}, {"pin", ""}},
       KC_STORE_RESULT_SERVICE_2 | KC_STORE_RESULT_CONTACTLESS | KC_STORE_RESULT_FALLBACK |
           KC_STORE_RESULT_ONLINEPIN,
       "F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.svc);
    CardPtr card = swipe(nullptr, track2("4111111111111111", c.svc), c.data);
    EXPECT_EQ(KC_card_can_standin(card.get()), c.reasons);
    // These reasons bar standin but leave tabs open.
    EXPECT_EQ(KC_card_can_tab(card.get()), 0u);
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), c.entry_mode);
  }
}

// What is taken from icc_nonemv depends on the card type, and a tap is required. DISC passes on
// the AID if it is long enough: five bytes are kept, three are dropped. AMEX yields a form factor,
// and VISA takes no AID from here.
TEST(CardType, ContactlessStripeReadsCarryTheirChipKeys) {
  kctest::SetPtr set = kctest::make_set(kRanges);
  struct Case {
    std::string track;
    std::string nonemv;
    const char* rfid;
    const char* key;
    const char* value;
  };
  // For AMEX, 9F70 of 08 gives "03" and 10 gives "00". In tag 82 the second byte decides: 1940 has
  // bit 0x40 set and gives "03", 1900 does not and gives "00", as does a value one byte long. "00"
  // is a written key, unlike "<null>".
  const Case cases[] = {
      {track2("6011111111111117", "101"), tlv("4F", "A0000001523010"), "1", "rcpt_emv_aid",
       "A0000001523010"},
      {track2("6011111111111117", "101"), tlv("4F", "A0000001523010"), "0", "rcpt_emv_aid",
       "<null>"},
      {track2("6011111111111117", "101"), tlv("4F", "A000000152"), "1", "rcpt_emv_aid",
       "A000000152"},
      {track2("6011111111111117", "101"), tlv("4F", "A00000"), "1", "rcpt_emv_aid", "<null>"},
      {track2("341111111111111", "101"), tlv("9F70", "08"), "1", "rcpt_emv_form_factor", "03"},
      {track2("341111111111111", "101"), tlv("9F70", "10"), "1", "rcpt_emv_form_factor", "00"},
      {track2("341111111111111", "101"), tlv("82", "1940"), "1", "rcpt_emv_form_factor", "03"},
      {track2("341111111111111", "101"), tlv("82", "1900"), "1", "rcpt_emv_form_factor", "00"},
      {track2("341111111111111", "101"), tlv("82", "19"), "1", "rcpt_emv_form_factor", "00"},
      {track2("341111111111111", "101"), tlv("82", "1940"), "0", "rcpt_emv_form_factor", "<null>"},
      {track2("4111111111111111", "101"), tlv("4F", "A0000000031010"), "1", "rcpt_emv_aid",
       "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.track + " " + c.nonemv);
    CardPtr card = swipe(set.get(), c.track, {{"icc_nonemv", c.nonemv}, {"rfid", c.rfid}});
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), c.key), c.value);
  }
}

// The position of the form factor in 9F6E depends on the brand. VISA uses the first byte as hex,
// so 20700000 gives "20". MC uses bytes five and six as characters, so 30 31 gives "01", and a
// four-byte value is too short. DISC gets no key.
TEST(CardType, FormFactorOfContactlessCards) {
  kctest::SetPtr set = kctest::make_set(kRanges);
  struct Case {
    const char* account;
    std::string tags;
    const char* rfid;
    const char* form_factor;
  };
  const Case cases[] = {
      {"4111111111111111", tlv("9F6E", "20700000"), "1", "20"},
      {"4111111111111111", tlv("9F6E", "20700000"), "0", "<null>"},
      {"5111111111111118", tlv("9F6E", "0000000030310000"), "1", "01"},
      {"5111111111111118", tlv("9F6E", "00000000"), "1", "<null>"},
      {"6011111111111117", tlv("9F6E", "20700000"), "1", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    // The card is swiped first so that it already has its type when the parser below is called.
    CardPtr card = swipe(set.get(), track2(c.account, "101"), {{"rfid", c.rfid}});
    kctest::DictPtr tags(K_tlv_parse_tlv_text(c.tags.c_str(), nullptr, 0));
    ASSERT_TRUE(tags);
    KC_card_parse_icc_receipt_formfactor(card.get(), tags.get());
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_emv_form_factor"), c.form_factor);
  }
}

// A value with several bits gives their texts joined by "; ": 0x104 is 0x100 plus 0x4 and yields
// two. Zero has a text of its own. The unknown bit 0x1000000 is named only when it stands alone;
// beside 0x20 it adds nothing.
TEST(StoreResult, ReasonTexts) {
  struct Case {
    KC_store_result_t reasons;
    const char* text;
  };
  const Case cases[] = {
      {0, "Card is allowed to be stored"},
      {0x104, "Online PIN: entered; Contactless tap"},
      {0x1000000, "Not allowed: Unknown"},
      {0x800001, "Card is not allowed to be stored; Card expired"},
      {0x2002,
       "Offline data authentication flag: Not performed; Offline static data authentication "
       "flag: failed"},
      {0x18,
       "PIN entry required and PED not present or not working flag: PIN entry required and PED "
       "not present / inoperable; PIN entry required, PED present, but PIN was not entered flag: "
       "PIN entry required, PED present, PIN not entered"},
      {0x1000020, "Cardholder verification flag; not successful"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reasons);
    EXPECT_EQ(take(KC_store_result_to_str(c.reasons)), c.text);
  }
}

// The match is by prefix, so A0000000042203 is still found with 01 appended, and it is
// case-sensitive, so a lower-case a fails. A000000333010108 and A000000333010101 differ only in
// their last digit and give opposite answers.
TEST(StoreResult, UsCommonDebitAids) {
  struct Case {
    const char* aid;
    bool common;
  };
  const Case cases[] = {
      {"A0000000042203", true},   {"A000000004220301", true}, {"A0000000980840", true},
      {"A000000333010108", true}, {"A0000006200620", true},   {"A00000002504", true},
      {"A0000001524010", true},   {"a0000000042203", false},  {"A0000000031010", false},
      {"A000000333010101", false}, {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aid);
    EXPECT_EQ(KC_card_is_uscommondebit(c.aid), c.common);
  }
  EXPECT_FALSE(KC_card_is_uscommondebit(nullptr));
}

}  // namespace
