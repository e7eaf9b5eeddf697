// The card data readers against card data layouts written out here.

#include "drivers/ingenico_rba/card_data.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace kd::rba;

// Feeds literal card data texts to the readers and checks the return value, the error text and the
// result keys. The larger tests walk a table with fresh keys for each row, and SCOPED_TRACE puts
// the row's name into a failure message. The layouts are covered from the inside out: encrypted
// blocks, clear tracks and keyed data first, then whole card-read replies that pass through the
// exit type before their card data is read. No device is involved.
const std::string kFsText = "\x1c";

// One row for parse_enc: data is the encrypted block, ff1e and ff1f are the masked tracks 1 and 2.
// An empty expected key means that the key should be missing or empty.
struct EncCase {
  const char* name;
  uint32_t encryption;
  std::string data, ff1e, ff1f;
  bool ok;
  std::string e_trackdata, e_id, cardholdername, err;
};

// The rows show how a digit in the block picks the masked track: 0 joins both, 1 takes track 1 and
// 2 takes track 2. In the rows with digit 2 the name from track 1 is expected as a key of its own.
// The failing rows pin down the exact message for each missing part.
TEST(EncryptedData, EachLayoutGivesItsKeysOrSaysWhy) {
  // The name sits between the two carets, so this track yields "CARD/TEST" where a row expects a
  // cardholder name.
  const std::string t1 = "%B4111********1111^CARD/TEST^2512?";
  const std::string t2 = ";4111********1111=2512?";
  const EncCase cases[] = {
      {"veilstrand both tracks", kEncVeilstrand, "ENC:KSN123", t1, t2, true, t1 + t2 + "|ENC",
       "Veilstrand|KSN123", "", ""},
      {"veilstrand track 2 only", kEncVeilstrand, "ENC:KSN123", "", t2, true, t2 + "|ENC",
       "Veilstrand|KSN123", "", ""},
      {"veilstrand no tracks", kEncVeilstrand, "ENC:KSN123", "", "", false, "", "", "",
       "Missing e_trackdata as part of encrypted data"},
      {"veilstrand no ksn", kEncVeilstrand, "ENC", t1, t2, false, "", "", "",
       "Missing e_id as part of encrypted data"},
      {"transarmor digit 2", kEncTransArmor, "BLOCK:2xTAFIELD", t1, t2, true, t2 + "|BLOCK",
       "TransArmor|TAFIELD", "CARD/TEST", ""},
      {"transarmor digit 1", kEncTransArmor, "BLOCK:1xTAFIELD", t1, t2, true, t1 + "|BLOCK",
       "TransArmor|TAFIELD", "", ""},
      {"transarmor no digit", kEncTransArmor, "BLOCK:xTAFIELD", t1, t2, false, "", "", "",
       "Failed to parse data: Encrypted parse failure"},
      {"dukpt", kEncDukpt, "KSN9:0a:b:BLOCK", t1, t2, true, t1 + t2 + "|BLOCK", "Veilstrand|KSN9",
       "", ""},
      {"dukpt digit 2", kEncDukpt, "KSN9:2a:b:BLOCK", t1, t2, true, t2 + "|BLOCK",
       "Veilstrand|KSN9", "CARD/TEST", ""},
      {"dukpt empty block", kEncDukpt, "KSN9:0a:b:", t1, t2, false, "", "", "",
       "Missing e_trackdata as part of encrypted data"},
      {"on-guard sde as dukpt", kEncOnGuardSde, "KSN9:2a:b:BLOCK", t1, t2, true, t2 + "|BLOCK",
       "Veilstrand|KSN9", "CARD/TEST", ""},
      {"on-guard sde without block", kEncOnGuardSde, "KSN9", t1, t2, false, "", "", "",
       "Failed to parse data: Encrypted parse failure"},
      {"on-guard refused here", kEncOnGuard, "ENC:KSN", t1, t2, false, "", "", "",
       "Failed to parse data: Encrypted parse failure"},
      {"no encryption", kEncNone, "ENC:KSN", t1, t2, false, "", "", "",
       "Failed to parse data: Unsupported encryption type"},
  };
  for (const EncCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResultKeys keys;
    std::string err;
    // ASSERT ends the whole test at the first row with the wrong return value, so later rows are
    // not run; the EXPECT checks below let the loop go on.
    ASSERT_EQ(parse_enc(c.encryption, c.data, c.ff1e, c.ff1f, &keys, &err), c.ok) << err;
    EXPECT_EQ(err, c.err);
    // Counting first avoids operator[] creating the key, and makes a missing key compare as an
    // empty string.
    EXPECT_EQ(keys.count("e_trackdata") ? keys["e_trackdata"] : "", c.e_trackdata);
    EXPECT_EQ(keys.count("e_id") ? keys["e_id"] : "", c.e_id);
    EXPECT_EQ(keys.count("cardholdername") ? keys["cardholdername"] : "", c.cardholdername);
  }
}

// An On-Guard header: first six, last four, account length, one unused, eight characters.
std::string header(const std::string& tail8, const char* len = "16") {
  // The result has 21 characters: 6 + 4 + 2 + 1 + 8. With length 16 the readers are expected to
  // fill the 16 - 6 - 4 = 6 hidden digits with zeros, giving 411111, 000000 and 1111 in the keys
  // below.
  return "411111" "1111" + std::string(len) + "x" + tail8;
}

// The keys are compared as a whole map, so a row also fails if the reader sets a key that is not
// listed.
struct OnGuardCase {
  const char* name;
  std::string data;
  bool full;
  bool ok;
  ResultKeys keys;
  std::string err;
};

// Covers the encrypted remainder, the clear remainder and plain tracks. In the encrypted swipe
// rows a tail of zeros gives the "%B" form with an empty name, and "2512101X" gives the ";" form
// with the tail after "=". With full off there is no name length field, and expiry 2512 comes back
// as 1225.
TEST(OnGuardData, LayoutsGiveTheirKeysOrSayWhy) {
  const std::string ksn = "FFFF9876543210E000010000";  // 24 characters
  // The leading 1 announces encrypted data and B opens the block; 24 characters of KSN follow,
  // then "08" with its eight characters. The last two fields, of lengths 02 and 03, must be read
  // over without showing up in any key. A leading 0, as in the clear remainder rows, is followed
  // by two clear tracks instead.
  const std::string enc_tail = "1B" + ksn + "08ENCDATA1" + "02xx" + "03yyy";
  const OnGuardCase cases[] = {
      {"swipe track 1 style, no name", "M" + kFsText + header("00000000") + "00" + enc_tail, true,
       true,
       {{"e_id", "OnGuard|" + ksn}, {"e_trackdata", "%B411111000000" "1111^/^00000000?|ENCDATA1"}},
       ""},
      {"swipe track 2 style with name", kFsText + header("2512101X") + "04NAME" + enc_tail, true, true,
       {{"cardholdername", "NAME"},
        {"e_id", "OnGuard|" + ksn},
        {"e_trackdata", ";411111000000" "1111=2512101X?|ENCDATA1"}},
       ""},
      {"keyed expiry swapped", kFsText + header("25120000") + "1B" + ksn + "04ABCD0000", false, true,
       {{"expdate", "1225"}, {"e_id", "OnGuard|" + ksn}, {"e_account", "411111000000" "1111|ABCD"}},
       ""},
      {"all zeros after B", kFsText + header("00000000") + "00" + "1B000000", true, false, {},
       "Invalid data returned (all 0's). Possible track 1 only read"},
      {"block must start with B", kFsText + header("00000000") + "00" + "1xB12", true, false, {},
       "Invalid IC data format: x"},
      {"short ksn", kFsText + header("00000000") + "00" + "1B" + ksn.substr(0, 20), true, false, {},
       "Failed to read KSN: invalid length"},
      {"empty encrypted data", kFsText + header("00000000") + "00" + "1B" + ksn + "00", true, false,
       {}, "Failed to read encrypted card data: empty"},
      {"zero account length", kFsText + header("00000000", "00") + "00" + enc_tail, true, false, {},
       "failed to determine PAN length"},
      {"short header", kFsText + "4111111111", true, false, {}, "failed to read masked data"},
      {"clear remainder tracks",
       kFsText + header("00000000") + "00" + "0" + "05T1AAA" + "04T2BB", true, true,
       {{"trackdata", "%BT1AAA?;T2BB?"}}, ""},
      {"clear remainder no tracks", kFsText + header("00000000") + "00" + "00000", true, false, {},
       "Trackdata not returned"},
      {"plain tracks", "B4111^A/B^2512" + kFsText + "4111=2512" + kFsText, true, true,
       {{"trackdata", "%B4111^A/B^2512?;4111=2512?"}}, ""},
      {"plain empty tracks", kFsText + kFsText, true, false, {}, "Could not read trackdata"},
      {"clear swipe payload", "x" + kFsText + "4111111111111111=2512", true, true,
       {{"trackdata", ";4111111111111111=2512?"}}, ""},
      {"empty", "", true, false, {}, "Missing OnGuard account information: Empty"},
      {"empty payload", "x" + kFsText, true, false, {},
       "OnGuard data format error: Payload data not present or invalid"},
  };
  for (const OnGuardCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResultKeys keys;
    std::string err;
    ASSERT_EQ(parse_enc_onguard(c.data, c.full, true, &keys, &err), c.ok) << err;
    EXPECT_EQ(err, c.err);
    // Failing rows list no keys, so this also checks that the reader leaves nothing behind on
    // those errors.
    EXPECT_EQ(keys, c.keys);
  }
}

// A length field may promise more than the text holds. The reader must stop at the end of the
// text, and whether that is an error depends on what is still needed after it.
TEST(OnGuardData, DeviceLengthsPastTheEndAreClamped) {
  ResultKeys keys;
  std::string err;
  // The name length says 40 where 3 characters remain: the name is what is left, and the
  // encrypted-data digit is then missing.
  EXPECT_FALSE(parse_enc_onguard(kFsText + header("2512101X") + "40abc", true, false, &keys, &err));
  // The oversized name swallowed "abc", so nothing is left for the payload and the error is about
  // the payload, not the name.
  EXPECT_EQ(err, "OnGuard data format error: Payload data not present or invalid");
  // The same map serves both halves, so whatever the failed call may have left must not mix with
  // the second result.
  keys.clear();
  // Any 24 characters will do as the KSN here. The block then claims 99 characters where three
  // remain, and "ENC" is accepted as the encrypted data.
  const std::string ksn(24, 'K');
  ASSERT_TRUE(parse_enc_onguard(kFsText + header("00000000") + "00" + "1B" + ksn + "99ENC", true,
                                false, &keys, &err));
  EXPECT_EQ(keys["e_trackdata"], "%B411111000000" "1111^/^00000000?|ENC");
}

// With verify_exp off, the row expects the expiry in the text to be ignored. The expected keys are
// checked for failing rows too.
struct KeyedCase {
  const char* name;
  std::string data;
  bool verify_exp;
  bool ok;
  ResultKeys keys;
  std::string err;
};

// The expiry arrives as year and month and is stored as month and year, so 2512 becomes 1225. An
// expiry of 0000 is valid but sets no key. In the short expiry row the account is already stored
// when the call fails, so a caller can find keys even after an error.
TEST(ClearCardData, KeyedAccountAndExpiry) {
  const KeyedCase cases[] = {
      {"with expiry", "4111111111111111=2512", true, true,
       {{"account", "4111111111111111"}, {"expdate", "1225"}}, ""},
      {"zero expiry sets none", "4111111111111111=0000", true, true,
       {{"account", "4111111111111111"}}, ""},
      {"expiry not asked", "4111111111111111=2512", false, true,
       {{"account", "4111111111111111"}}, ""},
      {"after an FS", "H" + kFsText + "4111111111111111=2512", true, true,
       {{"account", "4111111111111111"}, {"expdate", "1225"}}, ""},
      {"no separator", "4111111111111111", true, false, {}, "Could not read account"},
      {"short expiry", "4111111111111111=25", true, false, {{"account", "4111111111111111"}},
       "Could not read expdate"},
  };
  for (const KeyedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ResultKeys keys;
    std::string err;
    ASSERT_EQ(parse_clear_keyed(c.data, c.verify_exp, &keys, &err), c.ok) << err;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(keys, c.keys);
  }
}

// Covers small helpers that need one or two calls each; the order matters only where keys is
// reused.
TEST(ClearCardData, SwipeTracksAndMaskedJoin) {
  ResultKeys keys;
  std::string err;
  // Text without a track and empty text both fail, but with different messages, so the two cases
  // stay distinguishable.
  EXPECT_FALSE(parse_clear_swipe("ABCDEF", &keys, &err));
  EXPECT_EQ(err, "Could not read trackdata: Data present but no tracks");
  EXPECT_FALSE(parse_clear_swipe("", &keys, &err));
  EXPECT_EQ(err, "Could not read trackdata");
  EXPECT_TRUE(parse_clear_swipe("B4111^A/B^2512", &keys, &err));
  // The text arrives without its sentinels, and the reader adds the leading "%" and the closing
  // "?".
  EXPECT_EQ(keys["trackdata"], "%B4111^A/B^2512?");

  // The join is empty if either the tracks or the encrypted block is missing; one track is enough,
  // as the third line shows.
  EXPECT_EQ(join_masked("", "", "X"), "");
  EXPECT_EQ(join_masked("a", "b", ""), "");
  EXPECT_EQ(join_masked("", "b", "X"), "b|X");
  // The swipe above stored "trackdata", which would make the empty() check at the end fail.
  keys.clear();
  // An empty name and a name without its closing caret must both leave the map untouched.
  extract_cardholdername("B4111^^2512", &keys);
  extract_cardholdername("B4111^NAME", &keys);
  EXPECT_TRUE(keys.empty());
}

// Card-read replies: exit type and entry mode, then the card data by encryption kind.
struct ReplyCase {
  const char* name;
  // The first character is the exit type and the second the entry mode; the rest is card data.
  // "0M" followed by tracks is a successful swipe.
  std::string body;
  uint32_t encryption;
  KD_result_t code;
  std::string text;
  // Expected card flags. In the rows below 'S' sets icc, 'C' sets rfid and 'E' sets both; they are
  // checked for failed reads as well.
  bool icc, rfid;
  ResultKeys keys;
};

// Runs each reply through the three readers in turn. The same failed exit "1" is reported by entry
// mode: BADREAD for a swipe, FAILURE_CLESS for a tap and FAILURE_ICC for a chip. Two fields under
// kEncVeilstrand are a splitting failure, while under kEncOnGuardSde two clear tracks are taken as
// clear data.
TEST(CardReply, ExitTypeEntryModeAndTracks) {
  const std::string t1 = "B4111111111111111^TEST/CARD^2512101";
  const std::string t2 = "4111111111111111=2512101";
  // The tracks are sent without sentinels, so the expected key adds "%", ";" and "?" and joins
  // both tracks with nothing between them.
  const std::string clear = "%" + t1 + "?;" + t2 + "?";
  const ReplyCase cases[] = {
      {"swipe", "0M" + t1 + kFsText + t2, kEncNone, KD_RESULT_SUCCESS, "", false, false,
       {{"trackdata", clear}}},
      {"contactless stripe", "0C" + t1 + kFsText + t2, kEncNone, KD_RESULT_SUCCESS, "", false, true,
       {{"trackdata", clear}}},
      {"track 2 only", "0M" + kFsText + t2, kEncNone, KD_RESULT_SUCCESS, "", false, false,
       {{"trackdata", ";" + t2 + "?"}}},
      {"no tracks", "0M" + kFsText, kEncNone, KD_RESULT_DEVICE_ERROR, "Trackdata is empty", false,
       false, {}},
      {"encrypted", "0M" + std::string("m1") + kFsText + "m2" + kFsText + "ENC:KSN", kEncVeilstrand,
       KD_RESULT_SUCCESS, "", false, false,
       {{"e_trackdata", "m1m2|ENC"}, {"e_id", "Veilstrand|KSN"}}},
      {"encrypted, two fields", "0Mm1" + kFsText + "ENC:KSN", kEncVeilstrand, KD_RESULT_DEVICE_ERROR,
       "Track splitting failure", false, false, {}},
      {"encrypted, empty block", "0Mm1:" + kFsText + "m2" + kFsText, kEncTransArmor,
       KD_RESULT_DEVICE_ERROR, "Encrypted track empty", false, false, {}},
      {"on-guard sde", "0Mm1" + kFsText + "m2" + kFsText + "KSN9:0a:b:BLOCK", kEncOnGuardSde,
       KD_RESULT_SUCCESS, "", false, false,
       {{"e_trackdata", "m1m2|BLOCK"}, {"e_id", "Veilstrand|KSN9"}}},
      {"on-guard sde left in clear", "0M" + t1 + kFsText + t2, kEncOnGuardSde, KD_RESULT_SUCCESS,
       "", false, false, {{"trackdata", clear}}},
      {"encryption kind without layout", "0Mm1:" + kFsText + "m2", kEncUnsupported,
       KD_RESULT_DEVICE_ERROR, "track encryption failure (0)", false, false, {}},
      {"chip", "0S", kEncNone, KD_RESULT_SUCCESS, "", true, false, {}},
      {"no entry mode", "0", kEncNone, KD_RESULT_DEVICE_ERROR, "Could not parse card entry mode",
       false, false, {}},
      {"unknown entry mode", "0W", kEncNone, KD_RESULT_DEVICE_ERROR,
       "Unsupported entry mode (W) returned", false, false, {}},
      {"bad read of a swipe", "1M", kEncNone, KD_RESULT_BADREAD, "Bad read", false, false, {}},
      {"failed tap", "1E", kEncNone, KD_RESULT_FAILURE_CLESS, "Tap Failed", true, true, {}},
      {"failed chip", "1S", kEncNone, KD_RESULT_FAILURE_ICC, "ICC Failure", true, false, {}},
      {"I means chip", "IM", kEncNone, KD_RESULT_FAILURE_ICC, "ICC Failure", true, false, {}},
      {"canceled", "2M", kEncNone, KD_RESULT_CANCEL, "Canceled", false, false, {}},
      {"over limit", "4C", kEncNone, KD_RESULT_CLESS_OVERLIMIT, "Over Contactless Limit", false,
       true, {}},
      {"encryption failed", "7M", kEncNone, KD_RESULT_DEVICE_ERROR, "Device encryption failed",
       false, false, {}},
      {"no aid", "NS", kEncNone, KD_RESULT_UNSUPPORTEDCARD, "No AID match", true, false, {}},
      {"reader disabled", "RM", kEncNone, KD_RESULT_DEVICENOTLOADED, "Card reader is disabled",
       false, false, {}},
      {"card blocked", "XS", kEncNone, KD_RESULT_CARDAPPBLOCKED, "Card blocked", true, false, {}},
      {"unknown exit", "ZM", kEncNone, KD_RESULT_DEVICE_ERROR, "Unsupported response (Z) returned",
       false, false, {}},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    CardReply r;
    CardFailure f;
    // Every row must get past this step, even those with a missing or unknown entry mode: their
    // errors are expected from the steps below.
    ASSERT_TRUE(read_card_reply(c.body, c.encryption, &r, &f));
    EXPECT_EQ(r.icc, c.icc);
    EXPECT_EQ(r.rfid, c.rfid);
    // This replaces whatever the first call put into f, so the code and text checked below come
    // from the exit type or from the card data.
    f = card_exit_result(r);
    ResultKeys keys;
    // Card data is read only after a successful exit and when the reply has some; otherwise the
    // exit result stands and keys stays empty.
    if (f.code == KD_RESULT_SUCCESS && r.has_card_data) {
      read_card_data(c.encryption, r.rest, &keys, &f);
    }
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.text, c.text);
    EXPECT_EQ(keys, c.keys);
  }
  // An empty body is the one case here in which the first step itself returns false, with the
  // reason in the failure record.
  CardReply r;
  CardFailure f;
  EXPECT_FALSE(read_card_reply("", kEncNone, &r, &f));
  EXPECT_EQ(f.text, "Could not parse card entry response");
}

// A contactless chip read sets both icc and rfid. Card data is expected with it only when an
// encryption kind is set, since the plain reply has no tracks to read.
TEST(CardReply, ContactlessEmvCarriesCardDataOnlyUnderEncryption) {
  CardReply r;
  CardFailure f;
  ASSERT_TRUE(read_card_reply("0q", kEncNone, &r, &f));
  EXPECT_TRUE(r.quick_chip && r.emv_cless && r.icc && r.rfid);
  EXPECT_FALSE(r.has_card_data);
  // The same record is reused on purpose of the check below: quick_chip was set by 'q', so the
  // reader has to overwrite the flag and not just set it.
  ASSERT_TRUE(read_card_reply("0E", kEncVeilstrand, &r, &f));
  EXPECT_TRUE(r.has_card_data);
  EXPECT_FALSE(r.quick_chip);
}

}  // namespace
