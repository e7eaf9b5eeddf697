// Keyed card data, the expiry rules, the check digit and the card object's accessors.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "card_impl.h"
#include "card_testing.h"
#include "kcard/card.h"

namespace {

using kctest::CardPtr;
using kctest::dict;
using kctest::str;
using kctest::take;

// Builds cards from typed data and reads them back through the KC_card_ accessors. The dictionary
// tests hand a few keys to kctest::create, which returns a CardPtr and fills in a result code and
// an error text; a refused card comes back as null. Other tests go lower: KC_card_create_account
// for the check digit and the masking, and kc::validate_expdate_at on a bare card, so that the
// month is an argument and not the clock. A card made through a raw pointer is moved into a
// CardPtr, which owns it from then on.
TEST(Keyed, AccountForms) {
  struct Case {
    const char* key;
    const char* value;
    const char* account;
    KC_card_feature_t flags;
  };
  // Serves twice: as the flags expected of the encrypted row, and as part of the mask in the
  // comparison, so a clear account that picked up MASKED or ENCRYPTED would fail too.
  constexpr KC_card_feature_t kEnc =
      KC_CARD_FEATURE_KEYED | KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED;
  // The 8-digit row is the shortest length accepted, and it has to pass the check digit because
  // the mask below includes MOD10_FAILED: doubling every second digit of 41111113 from the right
  // gives 3+2+1+2+1+2+1+8 = 20.
  const Case cases[] = {
      {"account", "4111111111111111", "4111111111111111", KC_CARD_FEATURE_KEYED},
      {"account", "4111 1111 1111 1111", "4111111111111111", KC_CARD_FEATURE_KEYED},
      {"account", "41111113", "41111113", KC_CARD_FEATURE_KEYED},
      {"e_account", "411111XXXXXX1111|00112233", "411111XXXXXX1111", kEnc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    KC_result_t r;
    std::string err;
    CardPtr card = kctest::create(nullptr, dict({{c.key, c.value}}).get(), &r, &err);
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    EXPECT_EQ(str(KC_card_account(card.get())), c.account);
    // The mask picks out the bits under test. A track flag or a failed check digit shows up as a
    // difference, while feature bits outside the mask may change without breaking the test.
    EXPECT_EQ(KC_card_features(card.get()) &
                  (kEnc | KC_CARD_FEATURE_TRACK1 | KC_CARD_FEATURE_TRACK2 |
                   KC_CARD_FEATURE_MOD10_FAILED),
              c.flags);
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), "M");
  }
  // The masked form of an encrypted data field.
  KC_result_t r;
  std::string err;
  // Here the encrypted data and its masked account arrive under two keys, where e_account joins
  // them with a '|'. Both routes must end in the same three flags.
  CardPtr card = kctest::create(
      nullptr,
      dict({{"e_datafield", "00112233"}, {"e_datafieldmasked", "411111XXXXXX1111"}}).get(), &r,
      &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(str(KC_card_account(card.get())), "411111XXXXXX1111");
  EXPECT_EQ(KC_card_features(card.get()) & kEnc, kEnc);
}

TEST(Keyed, BadAccountsFail) {
  struct Case {
    const char* key;
    std::string value;
    KC_result_t result;
    const char* message;
  };
  // Seven and 41 digits lie outside the length limits. Blanks count as no account and not as a
  // length of 0, so they share the result of the empty text. An e_account without a '|' has no
  // masked part, and it fails with the track result although it was typed.
  const Case cases[] = {
      {"account", "4111111", KC_RESULT_ACCOUNT_LENGTH, "Account length invalid"},
      {"account", std::string(41, '4'), KC_RESULT_ACCOUNT_LENGTH, "Account length invalid"},
      {"account", "   ", KC_RESULT_NO_ACCOUNT, "Missing account"},
      {"account", "", KC_RESULT_NO_ACCOUNT, "Missing account"},
      {"e_account", "411111XXXXXX1111", KC_RESULT_TRACK, "Missing masked account data"},
      // e_datafield alone names no account text.
      {"e_datafield", "00112233", KC_RESULT_NO_ACCOUNT, "Missing account"},
      {"cardholdername", "DOE/JOHN", KC_RESULT_NO_ACCOUNT, "No account data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    KC_result_t r;
    std::string err;
    CardPtr card = kctest::create(nullptr, dict({{c.key, c.value}}).get(), &r, &err);
    EXPECT_EQ(r, c.result);
    EXPECT_EQ(card, nullptr);
    EXPECT_EQ(err, c.message);
  }
  // The pointer starts as a non-null dummy that is not dereferenced. Finding null afterwards
  // proves that the refused call wrote to it, which a variable that began as null could not show.
  KC_card_t* c = reinterpret_cast<KC_card_t*>(1);
  char err[64];
  EXPECT_EQ(KC_card_create(&c, nullptr, nullptr, "UTC", err, sizeof err), KC_RESULT_INVALIDUSE);
  EXPECT_EQ(c, nullptr);
  EXPECT_STREQ(err, "Invalid use");
}

TEST(Keyed, ExpiryForms) {
  struct Case {
    const char* expdate;
    KC_result_t result;
    // Null in the failing rows, where it is not read; the success branch below must stay the one
    // place that compares it.
    const char* stored;
  };
  // Slashes, dashes, backslashes and blanks drop out before the digits are counted, so "//" leaves
  // nothing and means no expiry, just as an empty text does. What remains must be four digits:
  // "129" and "12995" fail on their count, "1a99" on its letter.
  const Case cases[] = {
      {"1299", KC_RESULT_SUCCESS, "1299"},   {"12/99", KC_RESULT_SUCCESS, "1299"},
      {"12-99", KC_RESULT_SUCCESS, "1299"},  {"12\\99", KC_RESULT_SUCCESS, "1299"},
      {" 12 99 ", KC_RESULT_SUCCESS, "1299"}, {"", KC_RESULT_SUCCESS, "<null>"},
      {"//", KC_RESULT_SUCCESS, "<null>"},   {"12995", KC_RESULT_EXPDATE, nullptr},
      {"1a99", KC_RESULT_EXPDATE, nullptr},  {"129", KC_RESULT_EXPDATE, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expdate);
    KC_result_t r;
    std::string err;
    CardPtr card = kctest::create(
        nullptr, dict({{"account", "4111111111111111"}, {"expdate", c.expdate}}).get(), &r, &err);
    EXPECT_EQ(r, c.result);
    if (c.result == KC_RESULT_SUCCESS) {
      EXPECT_EQ(str(KC_card_expdate(card.get())), c.stored);
    } else {
      EXPECT_EQ(err, "Invalid expiration date (use MMYY)");
    }
  }
}

TEST(Keyed, RequestExpiryFillsMaskedTracks) {
  kctest::SetPtr set = kctest::make_set("4:16:VISA");
  KC_result_t r;
  std::string err;
  // A clear track keeps its own expiry; a masked or encrypted one takes the request's.
  CardPtr card = kctest::create(
      set.get(), dict({{"trackdata", ";4111111111111111=2912101?"}, {"expdate", "0130"}}).get(),
      &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  // The track holds YYMM and the card holds MMYY, so 2912 reads back as 1229. The request's 0130
  // must leave no trace here.
  EXPECT_EQ(str(KC_card_expdate(card.get())), "1229");
  card = kctest::create(set.get(),
                        dict({{"e_trackdata", ";411111XXXXXX1111=2912101?|00"},
                              {"expdate", "01/30"}})
                            .get(),
                        &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(str(KC_card_expdate(card.get())), "0130");
  // Only the first 7 bytes are read.
  card = kctest::create(set.get(),
                        dict({{"e_trackdata", ";411111XXXXXX1111=2912101?|00"},
                              {"expdate", "01 / 30 / 2030"}})
                            .get(),
                        &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  // The first 7 bytes are "01 / 30", which reduce to 0130. Reading on would add the digits 2030
  // and give eight, which is no MMYY.
  EXPECT_EQ(str(KC_card_expdate(card.get())), "0130");
}

TEST(Keyed, InvalidExpiryFailsForTypedCardsOnly) {
  // The two entries cover 16-digit accounts that begin with 4 and with 6, which leaves the account
  // beginning with 7 without a type.
  kctest::SetPtr set = kctest::make_set("4:16:VISA\n6:16:GIFT");
  struct Case {
    const char* account;
    KC_result_t result;
  };
  const Case cases[] = {
      {"4111111111111111", KC_RESULT_EXPDATE},
      {"6011111111111117", KC_RESULT_SUCCESS},  // GIFT: the expiry is dropped
      {"7111111111111114", KC_RESULT_SUCCESS},  // no type: the expiry is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    KC_result_t r;
    std::string err;
    CardPtr card = kctest::create(
        set.get(), dict({{"account", c.account}, {"expdate", "1329"}}).get(), &r, &err);
    EXPECT_EQ(r, c.result);
    if (r == KC_RESULT_SUCCESS) {
      // A dropped expiry reads as null; the card must not carry the unusable 1329.
      EXPECT_EQ(KC_card_expdate(card.get()), nullptr);
    } else {
      // 1329 has four digits and so passes the MMYY form check. The month 13 is caught later, once
      // the type is known, hence a different message from the one in ExpiryForms.
      EXPECT_EQ(err, "Expdate invalid format");
    }
  }
}

TEST(Keyed, PastExpiryMarksTheCardButKeepsIt) {
  kctest::SetPtr set = kctest::make_set("4:16:VISA");
  KC_result_t r;
  std::string err;
  CardPtr card = kctest::create(
      set.get(), dict({{"account", "4111111111111111"}, {"expdate", "0100"}}).get(), &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_TRUE(KC_card_features(card.get()) & KC_CARD_FEATURE_EXPIRED);
  EXPECT_EQ(KC_card_can_standin(card.get()), uint32_t(KC_STORE_RESULT_CARD_EXPIRED));
  card = kctest::create(
      set.get(), dict({{"account", "4111111111111111"}, {"expdate", "1299"}}).get(), &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_FALSE(KC_card_features(card.get()) & KC_CARD_FEATURE_EXPIRED);
  EXPECT_EQ(KC_card_can_standin(card.get()), 0u);
}

TEST(Keyed, ExpiryAgainstTheCurrentMonth) {
  struct Case {
    const char* expdate;
    int year, month;
    bool valid, expired;
  };
  // A card is good through the whole of its month: 0525 holds in May 2025 and has expired in June.
  // The rows for January 2026 and for 0126 catch a comparison of months alone, as 5 is above 1 and
  // 1 is below 12 while the years decide the other way. An empty expiry is valid and not expired.
  const Case cases[] = {
      {"0525", 2025, 5, true, false},  {"0525", 2025, 6, true, true},
      {"0525", 2026, 1, true, true},   {"0525", 2024, 12, true, false},
      {"1225", 2025, 12, true, false}, {"0126", 2025, 12, true, false},
      {"1325", 2025, 1, false, false}, {"0025", 2025, 1, false, false},
      {"525", 2025, 1, false, false},  {"", 2025, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expdate);
    // Value initialisation starts the features at 0, so an EXPIRED bit found below was set by this
    // call and not left by an earlier row.
    KC_card_s card{};
    kc::set_text(card.rep.expdate, c.expdate);
    EXPECT_EQ(kc::validate_expdate_at(card.rep, c.year, c.month), c.valid);
    EXPECT_EQ((card.rep.features & KC_CARD_FEATURE_EXPIRED) != 0, c.expired);
  }
}

TEST(Keyed, CheckDigit) {
  struct Case {
    const char* account;
    bool fails;
  };
  // For 79927398713 the sum from the right is 3+2+7+7+9+6+7+4+9+9+7 = 70, a multiple of 10; ending
  // in 0 it is 67 and fails. Letters after a good number fail as well.
  const Case cases[] = {
      {"4111111111111111", false}, {"4111111111111112", true}, {"79927398713", false},
      {"79927398710", true},       {"00000000", true},  // a sum of 0 is no check digit
      {"4111111111111111ab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.account);
    KC_card_t* raw = nullptr;
    // A wrong check digit does not stop the card from being made. It sets a flag, so creation has
    // to succeed in the failing rows too.
    ASSERT_EQ(KC_card_create_account(&raw, nullptr, c.account, false, nullptr, 0),
              KC_RESULT_SUCCESS);
    CardPtr card(raw);
    EXPECT_EQ((KC_card_features(card.get()) & KC_CARD_FEATURE_MOD10_FAILED) != 0, c.fails);
  }
  // Masked accounts are not checked.
  KC_card_t* raw = nullptr;
  ASSERT_EQ(KC_card_create_account(&raw, nullptr, "411111XXXXXX1111", true, nullptr, 0),
            KC_RESULT_SUCCESS);
  CardPtr card(raw);
  // The whole feature set is compared, which also shows that a masked account made this way is not
  // marked as encrypted.
  EXPECT_EQ(KC_card_features(card.get()),
            KC_CARD_FEATURE_KEYED | KC_CARD_FEATURE_MASKED);
}

TEST(Keyed, NameAndFallbackEntryMode) {
  KC_result_t r;
  std::string err;
  CardPtr card = kctest::create(nullptr,
                                dict({{"account", "4111111111111111"},
                                      {"cardholdername", "Jane Doe"},
                                      {"emv_fallback", "1"}})
                                    .get(),
                                &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(str(KC_card_cardholdername(card.get())), "Jane Doe");
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), "G");
  EXPECT_EQ(KC_card_can_standin(card.get()), uint32_t(KC_STORE_RESULT_FALLBACK));
}

TEST(CardObject, MaskingAndLastFour) {
  KC_card_t* raw = nullptr;
  ASSERT_EQ(KC_card_create_account(&raw, nullptr, "4111111111111111", false, nullptr, 0),
            KC_RESULT_SUCCESS);
  CardPtr card(raw);
  struct Case {
    char fill;
    size_t first, last;
    const char* masked;
  };
  // With 16 digits, keeping 6 and 4 leaves 6 to fill, while 6 and 10 or 12 and 4 leave none. The
  // SIZE_MAX rows guard against adding the two counts: 6 + SIZE_MAX wraps to 5, which would look
  // as if digits were left to mask.
  const Case cases[] = {
      {'X', 6, 4, "411111XXXXXX1111"}, {'X', 0, 4, "XXXXXXXXXXXX1111"},
      {'*', 0, 0, "****************"}, {'X', 6, 10, "4111111111111111"},
      {'X', 12, 4, "4111111111111111"}, {'X', 6, SIZE_MAX, "4111111111111111"},
      {'X', SIZE_MAX, 4, "4111111111111111"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.masked);
    EXPECT_EQ(take(KC_card_account_masked(card.get(), c.fill, c.first, c.last)), c.masked);
  }
  EXPECT_EQ(str(KC_card_account_last4(card.get())), "1111");

  // Reusing raw loses nothing, since the first card already belongs to the CardPtr. The refused
  // account of four digits must replace the old address with null.
  ASSERT_EQ(KC_card_create_account(&raw, nullptr, "4111", false, nullptr, 0),
            KC_RESULT_ACCOUNT_LENGTH);
  EXPECT_EQ(raw, nullptr);
  EXPECT_EQ(KC_card_account_masked(nullptr, 'X', 0, 4), nullptr);
  EXPECT_EQ(KC_card_account_last4(nullptr), nullptr);
}

TEST(CardObject, ClearSensitiveKeepsTheRest) {
  kctest::SetPtr set = kctest::make_set("4:13-19:VISA");
  KC_result_t r;
  std::string err;
  CardPtr card = kctest::create(
      set.get(),
      dict({{"trackdata",
             "%B4111111111111111^DOE/JOHN^2912101?;4111111111111111=2912101?"}})
          .get(),
      &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS);
  KC_card_clear_sensitive(card.get());
  EXPECT_EQ(KC_card_account(card.get()), nullptr);
  EXPECT_EQ(KC_card_account_track1(card.get()), nullptr);
  EXPECT_EQ(KC_card_track1(card.get()), nullptr);
  EXPECT_EQ(KC_card_track2(card.get()), nullptr);
  EXPECT_EQ(KC_card_svccode(card.get()), nullptr);
  EXPECT_EQ(KC_card_svccode_track1(card.get()), nullptr);
  // The masked form is built from the account, so it goes when the account goes.
  EXPECT_EQ(KC_card_account_masked(card.get(), 'X', 0, 4), nullptr);
  EXPECT_EQ(str(KC_card_expdate(card.get())), "1229");
  EXPECT_EQ(str(KC_card_cardholdername(card.get())), "DOE/JOHN");
  // The type was settled when the card was made. It has to outlast the account, because nothing is
  // left to work it out from.
  EXPECT_EQ(KC_card_cardtype(card.get()), KC_CARDTYPE_VISA);
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), "S");
}

TEST(CardObject, NullCardAnswers) {
  EXPECT_EQ(KC_card_account(nullptr), nullptr);
  EXPECT_EQ(KC_card_emv_aid(nullptr), nullptr);
  EXPECT_EQ(KC_card_features(nullptr), 0u);
  EXPECT_EQ(KC_card_rcpt(nullptr), nullptr);
  // Without a card the two permission questions answer 1, a refusal, as 0 would read as consent.
  EXPECT_EQ(KC_card_can_standin(nullptr), 1u);
  EXPECT_EQ(KC_card_can_tab(nullptr), 1u);
  EXPECT_FALSE(KC_card_is_common_debit(nullptr));
  // These two calls pass by returning at all: a null card must be accepted in silence.
  KC_card_destroy(nullptr);
  KC_card_clear_sensitive(nullptr);
}

}  // namespace
