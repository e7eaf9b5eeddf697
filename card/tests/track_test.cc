// Track data: sentinels, both tracks, masked and encrypted forms, the checks and their messages.

#include <gtest/gtest.h>

#include <string>

#include "card_testing.h"
#include "kcard/card.h"

namespace {

using kctest::CardPtr;
using kctest::dict;
using kctest::str;
using kctest::take;

// Feeds track texts to the card library and checks the fields, flags and messages that come out.
// Most tests call from_track, which passes mode bits and no card set; those that need a card type
// or a receipt go through kctest::create or KC_card_create_trackdata with a set. Good texts, bad
// texts and half-good pairs are kept apart, because one readable track is enough to make a card
// and the fault of the other then moves from the error text to the card's warnings.
constexpr const char* kTracks =
    "%B4111111111111111^DOE/JOHN^29121010000000000000?;4111111111111111=29121010000000000000?";

// Runs one text without a card set, so the cards have no type to go by. The returned CardPtr owns
// the card and is null after a failure; result and error are written in both cases.
CardPtr from_track(const std::string& text, unsigned mode, KC_result_t* result,
                   std::string* error) {
  KC_card_t* c = nullptr;
  // Starts with text so that a test expecting an empty error proves that a successful call cleared
  // the buffer.
  char err[256] = "stale";
  *result = KC_card_create_trackdata_flags(&c, nullptr, text.c_str(), mode, err, sizeof err);
  *error = err;
  return CardPtr(c);
}

TEST(Track, BothTracksFillTheCard) {
  kctest::SetPtr set = kctest::make_set("4:13-19:VISA\n51-55:16:MC:1");
  KC_result_t r;
  std::string err;
  CardPtr card = kctest::create(set.get(), dict({{"trackdata", kTracks}}).get(), &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(err, "");
  EXPECT_EQ(str(KC_card_account(card.get())), "4111111111111111");
  EXPECT_EQ(str(KC_card_account_track1(card.get())), "4111111111111111");
  // Tracks carry the expiry as YYMM and the card stores MMYY: 2912 becomes 1229. The next three
  // digits, 101, are the service code.
  EXPECT_EQ(str(KC_card_expdate(card.get())), "1229");
  EXPECT_EQ(str(KC_card_expdate_track1(card.get())), "1229");
  EXPECT_EQ(str(KC_card_cardholdername(card.get())), "DOE/JOHN");
  EXPECT_EQ(str(KC_card_svccode(card.get())), "101");
  EXPECT_EQ(str(KC_card_svccode_track1(card.get())), "101");
  // The stored tracks lose their sentinels '%', ';' and '?' but keep the format letter B.
  EXPECT_EQ(str(KC_card_track1(card.get())), "B4111111111111111^DOE/JOHN^29121010000000000000");
  EXPECT_EQ(str(KC_card_track2(card.get())), "4111111111111111=29121010000000000000");
  EXPECT_EQ(KC_card_cardtype(card.get()), KC_CARDTYPE_VISA);
  // Compared without a mask, so a stray mismatch, expiry or check digit flag would fail here.
  // DISCRETIONARY is due because 20 characters follow the last separator, more than the 7 that
  // hold the expiry and the service code.
  EXPECT_EQ(KC_card_features(card.get()),
            KC_CARD_FEATURE_TRACK1 | KC_CARD_FEATURE_TRACK2 | KC_CARD_FEATURE_DISCRETIONARY);
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), "S");
  EXPECT_EQ(take(KC_card_account_masked(card.get(), 'X', 6, 4)), "411111XXXXXX1111");
  // When both tracks pass, the warning is absent and not an empty text.
  EXPECT_EQ(KC_card_parse_warnings(card.get()), nullptr);
}

TEST(Track, SeparatorsAndSingleTracks) {
  struct Case {
    const char* text;
    const char* account;
    const char* expdate;
    const char* name;
    KC_card_feature_t tracks;
  };
  // Without a '%', a leading letter starts track 1, and a '~' can then part the two tracks. Lower
  // case is raised to capitals, which is how "%b" passes as format B. A track 2 without '=' is
  // taken as an account alone, and one with fewer than four characters after the '=' has no
  // expiry.
  const Case cases[] = {
      {"B4111111111111111^DOE/JOHN^2912101~4111111111111111=2912101", "4111111111111111",
       "1229", "DOE/JOHN", KC_CARD_FEATURE_TRACK1 | KC_CARD_FEATURE_TRACK2},
      {"%B4111111111111111^DOE/JOHN^2912101?", "4111111111111111", "1229", "DOE/JOHN",
       KC_CARD_FEATURE_TRACK1},
      {"%b4111111111111111^doe/john^2912101?", "4111111111111111", "1229", "DOE/JOHN",
       KC_CARD_FEATURE_TRACK1},
      {";4111111111111111=2912101?", "4111111111111111", "1229", "<null>",
       KC_CARD_FEATURE_TRACK2},
      {"4111111111111111=2912101", "4111111111111111", "1229", "<null>", KC_CARD_FEATURE_TRACK2},
      {"4111111111111111", "4111111111111111", "<null>", "<null>", KC_CARD_FEATURE_TRACK2},
      {"4111111111111111=29", "4111111111111111", "<null>", "<null>", KC_CARD_FEATURE_TRACK2},
      {"4111 1111 1111 1111=2912101", "4111111111111111", "1229", "<null>",
       KC_CARD_FEATURE_TRACK2},
      // A track 1 whose format code is not B is kept without an account.
      {"%A1234567890123456789?", "<null>", "<null>", "<null>", KC_CARD_FEATURE_TRACK1},
      // An error read ("%E?") is no track 1.
      {"%E?;4111111111111111=2912101?", "4111111111111111", "1229", "<null>",
       KC_CARD_FEATURE_TRACK2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KC_result_t r;
    std::string err;
    CardPtr card = from_track(c.text, 0, &r, &err);
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    EXPECT_EQ(str(KC_card_account(card.get())), c.account);
    EXPECT_EQ(str(KC_card_expdate(card.get())), c.expdate);
    EXPECT_EQ(str(KC_card_cardholdername(card.get())), c.name);
    // The mask leaves out the other features, so the rows need to state only which tracks were
    // kept.
    EXPECT_EQ(KC_card_features(card.get()) & (KC_CARD_FEATURE_TRACK1 | KC_CARD_FEATURE_TRACK2),
              c.tracks);
  }
}

// One failing text with its mode and exact message. Many texts sit one step past a limit: 16
// digits, '=', 7 digits and 15 zeros make 39 characters against 38; 17 and 63 make 80 against 79;
// B and 76 digits make 77 against 76. The text is a std::string because such rows are put together
// from repeated digits.
struct BadTrack {
  std::string text;
  unsigned mode;
  const char* message;
};

// Tracks that fail alone: the card is not made and the message names the fault.
const BadTrack kBadTracks[] = {
    {"4111111111111111=2912101" + std::string(15, '0'), 0, "track2 length max 38 but 39 provided"},
    {"4111111111111111=" + std::string(63, '0'), KC_CARD_TRACK_LONG_TRACK2,
     "track2 length max 79 but 80 provided"},
    {"4111=29", 0, "track2 length min 8 but 7 provided"},
    {"4111111111111111=2912=101", 0, "track2 may only have one '='"},
    {"4111111111111111=2912X01", 0, "track2 may only contain numerics"},
    {"411111XXXXXX1111=XXXX101", KC_CARD_TRACK_MASKED, "track2 expiration date must not be masked"},
    {"411111XXXXXX1111=2912X0*", KC_CARD_TRACK_MASKED, "track2 inconsistent masking"},
    {"4111111=2912101", 0, "track2 account length min 8 but 7 provided"},
    {std::string(33, '4') + "=2912101", KC_CARD_TRACK_LONG_TRACK2,
     "track2 account length max 32 but 33 provided"},
    {"4111  11111111111=2912101", 0,
     "track2 account number must not contain more than one space in a row"},
    {"4111 1111 1111 11 11=2912101", 0, "track2 card can contain at most 3 spaces"},
    {"41111111A1111111=2912101", 0, "track2 account number is not all numerics or spaces"},
    {"%B41X1XXXXXXXX1111^DOE/JOHN^2912101?", KC_CARD_TRACK_MASKED,
     "track1 account prefix is not numeric"},
    {"411111XXXXXXX111X=2912101", KC_CARD_TRACK_MASKED, "track2 account suffix is not numeric"},
    {"411111XX**XX1111=2912101", KC_CARD_TRACK_MASKED,
     "track2 account masking character is not consistent"},
    {"%B" + std::string(76, '4') + "?", 0, "track1 length max 76 but 77 provided"},
    {"%B41111111?", 0, "track1 length min 12 but 9 provided"},
    {"%B4111111111111111DOE?", 0, "track1 missing first '^'"},
    {"%B4111111111111111^DOE/JOHN?", 0, "track1 missing second '^'"},
    {"%B4111111111111111^DOE^JOHN^2912101?", 0, "track1 cannot have more than 2 '^'"},
    {"%B4111111111111111^DOE/JOHN^291?", 0, "track1 missing expiration date"},
    {"%B4111111111111111^DOE/JOHN^291210?", 0, "track1 missing service code"},
    {"%B4111111111111111^DOE/JOHN^29X2101?", 0, "track1 expiration date is not numeric"},
    {"%B4111111111111111^DOE/JOHN^29121X1?", 0, "track1 service code is not numeric"},
    {"%B4111111^DOE/JOHN^2912101?", 0, "track1 account length min 8 but 7 provided"},
    {"12?", 0, "neither track1 nor track2 found in data"},
    {"%E?", 0, "neither track1 nor track2 found in data"},
    {"no pipe here", KC_CARD_TRACK_ENCRYPTED, "Missing masked trackdata"},
    // A bad track 2 decides the message even after a bad track 1.
    {"%B4111^X^2912101?;4111111111111111=2912X01?", 0, "track2 may only contain numerics"},
};

TEST(Track, BadTracksFailWithAMessageThatHoldsNoCardData) {
  for (const BadTrack& c : kBadTracks) {
    SCOPED_TRACE(c.text);
    KC_result_t r;
    std::string err;
    CardPtr card = from_track(c.text, c.mode, &r, &err);
    EXPECT_EQ(r, KC_RESULT_TRACK);
    EXPECT_EQ(card, nullptr);
    EXPECT_EQ(err, c.message);
    // Messages may carry lengths and limits but no part of the account. A run of ten digits from
    // the test number would show that track text had leaked into one.
    EXPECT_EQ(err.find("4111111111"), std::string::npos);
  }
}

TEST(Track, LongTrack2ModeLiftsTheLimit) {
  // 24 characters and 15 zeros make 39, the very text that fails without the mode bit.
  const std::string t2 = "4111111111111111=2912101" + std::string(15, '0');
  KC_result_t r;
  std::string err;
  CardPtr card = from_track(t2, KC_CARD_TRACK_LONG_TRACK2, &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(str(KC_card_track2(card.get())), t2);
  // 17 characters and 62 zeros make 79, the last length the long mode takes. It must be stored
  // whole and not cut to the usual 38.
  const std::string longest = "4111111111111111=" + std::string(62, '0');
  card = from_track(longest, KC_CARD_TRACK_LONG_TRACK2, &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(str(KC_card_track2(card.get())), longest);
}

TEST(Track, AFailedTrackBesideAGoodOneBecomesTheWarning) {
  struct Case {
    const char* text;
    KC_card_feature_t kept;
    const char* warning;
  };
  // One row breaks track 1 with a four-digit account, the other breaks track 2 with an X in its
  // service code, so both directions of the fallback are covered.
  const Case cases[] = {
      {"%B4111^DOE^2912101?;4111111111111111=2912101?", KC_CARD_FEATURE_TRACK2,
       "track1 account length min 8 but 4 provided"},
      {"%B4111111111111111^DOE/JOHN^2912101?;4111111111111111=2912X01?", KC_CARD_FEATURE_TRACK1,
       "track2 may only contain numerics"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KC_result_t r;
    std::string err;
    CardPtr card = from_track(c.text, 0, &r, &err);
    ASSERT_EQ(r, KC_RESULT_SUCCESS);
    // The call succeeded, so the error text stays empty and the fault must be looked up on the
    // card.
    EXPECT_EQ(err, "");
    EXPECT_EQ(str(KC_card_parse_warnings(card.get())), c.warning);
    EXPECT_EQ(KC_card_features(card.get()) & (KC_CARD_FEATURE_TRACK1 | KC_CARD_FEATURE_TRACK2),
              c.kept);
    // In the second row track 2 has failed, and the account has to be filled from track 1.
    EXPECT_EQ(str(KC_card_account(card.get())), "4111111111111111");
  }
}

TEST(Track, MaskedAndEncryptedTracks) {
  // The expiry 2912 stays readable between the masks, as a masked track 2 must have it; the
  // service code after it is hidden.
  const std::string masked =
      "%B411111XXXXXX1111^DOE/JOHN^2912XXXXXXX?;411111XXXXXX1111=2912XXXXXXX?";
  KC_result_t r;
  std::string err;
  // The part before the '|' is parsed as a masked track; the hexadecimal part after it does not
  // reach the track checks.
  CardPtr card = from_track(masked + "|0123456789ABCDEF", KC_CARD_TRACK_ENCRYPTED, &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(str(KC_card_account(card.get())), "411111XXXXXX1111");
  EXPECT_EQ(str(KC_card_expdate(card.get())), "1229");
  // The service code reads XXX, so no value is stored for it, but the track passes all the same.
  EXPECT_EQ(KC_card_svccode(card.get()), nullptr);
  // MOD10_FAILED is in the mask to show that a masked number is spared the check digit test, which
  // it could not pass.
  EXPECT_EQ(KC_card_features(card.get()) &
                (KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED | KC_CARD_FEATURE_MOD10_FAILED),
            KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED);
  card = from_track(masked, KC_CARD_TRACK_MASKED, &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(KC_card_features(card.get()) & (KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED),
            KC_CARD_FEATURE_MASKED);
  // The same masked text read as clear data fails.
  card = from_track(masked, 0, &r, &err);
  // Neither half can rescue the other: both accounts contain X, which a clear account may not, so
  // the whole text is refused.
  EXPECT_EQ(r, KC_RESULT_TRACK);
}

TEST(Track, MaskedTrackTypesBySixDigits) {
  // Both entries fit a 16-digit number that begins with 4. MC comes out because the six clear
  // digits 411111 are used; going by the first digit alone would give VISA.
  kctest::SetPtr set = kctest::make_set("411111:16:MC\n4:16:VISA");
  KC_card_t* c = nullptr;
  ASSERT_EQ(KC_card_create_trackdata(&c, set.get(), ";411111XXXXXX1111=2912101?", true, nullptr,
                                     0),
            KC_RESULT_SUCCESS);
  CardPtr card(c);
  EXPECT_EQ(KC_card_cardtype(card.get()), KC_CARDTYPE_MC);
  // Cards made from a text alone carry no receipt keys.
  EXPECT_EQ(KC_card_rcpt(card.get()), nullptr);
}

TEST(Track, TracksThatDisagreeAreFlagged) {
  struct Case {
    const char* text;
    KC_card_feature_t flags;
  };
  // The first row guards against false alarms. In the others a single value differs, the account
  // or the year (30 against 29), and must raise its own flag and not the other one.
  const Case cases[] = {
      {"%B4111111111111111^DOE/JOHN^2912101?;4111111111111111=2912101?", 0},
      {"%B4222222222222222^DOE/JOHN^2912101?;4111111111111111=2912101?",
       KC_CARD_FEATURE_ACCOUNT_MISMATCH},
      {"%B4111111111111111^DOE/JOHN^3012101?;4111111111111111=2912101?",
       KC_CARD_FEATURE_EXPDATE_MISMATCH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    KC_result_t r;
    std::string err;
    CardPtr card = from_track(c.text, 0, &r, &err);
    // A disagreement is flagged but is no error: both tracks are valid by themselves.
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    EXPECT_EQ(KC_card_features(card.get()) &
                  (KC_CARD_FEATURE_ACCOUNT_MISMATCH | KC_CARD_FEATURE_EXPDATE_MISMATCH),
              c.flags);
    // Track 2 gives the account and expiry.
    EXPECT_EQ(str(KC_card_account(card.get())), "4111111111111111");
    EXPECT_EQ(str(KC_card_expdate(card.get())), "1229");
  }
}

TEST(Track, EmptyTextsAreRefused) {
  // A non-null dummy that is not dereferenced; it must be null after the refused call.
  KC_card_t* c = reinterpret_cast<KC_card_t*>(1);
  char err[64] = "";
  EXPECT_EQ(KC_card_create_trackdata(&c, nullptr, "", false, err, sizeof err),
            KC_RESULT_INVALIDUSE);
  EXPECT_EQ(c, nullptr);
  EXPECT_STREQ(err, "Invalid use");
  // With no place to put the card, the call is refused even though the track text is good.
  EXPECT_EQ(KC_card_create_trackdata(nullptr, nullptr, kTracks, false, err, sizeof err),
            KC_RESULT_INVALIDUSE);
  KC_result_t r;
  std::string e;
  // The same empty text gives INVALIDUSE in the direct call and TRACK through a dictionary, where
  // the key is present and its value is what is wrong.
  CardPtr card = kctest::create(nullptr, dict({{"trackdata", ""}}).get(), &r, &e);
  EXPECT_EQ(r, KC_RESULT_TRACK);
  EXPECT_EQ(e, "provided trackdata is empty");
  card = kctest::create(nullptr, dict({{"e_trackdata", "%B4111111111111111^X^2912101?"}}).get(),
                        &r, &e);
  EXPECT_EQ(r, KC_RESULT_TRACK);
  // This would be a good clear track, but under the e_trackdata key the '|' is required, and the
  // text is not read as clear data instead.
  EXPECT_EQ(e, "Missing masked trackdata");
}

}  // namespace
