// Chip data: the parse, TVR reasons, verification and cryptogram results, receipt keys, and the
// update with the final chip data.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "card_testing.h"
#include "kcard/card.h"
#include "kcard/classify.h"

namespace {

using kctest::CardPtr;
using kctest::dict;
using kctest::hex_of;
using kctest::str;
using kctest::tlv;

// Feeds hex BER-TLV chip data to card creation and to the later update, then checks what each
// leaves on the card. Most of the inputs are this AID plus track 2 data, with the tag under test
// appended; chip() puts the text into a request dictionary and creates the card. The FinalChipData
// fixture keeps one card across calls, because an update changes the reasons, receipt keys and
// type that the first read set. Order matters there, as some state from the first read survives
// later updates.
const std::string kAid = tlv("4F", "A0000000031010");
// Track 2 equivalent data: account, separator D, YYMM, service code, F pad.
const std::string kTrack57 = tlv("57", "4111111111111111D2912101");

// Copies the whole dictionary into a sorted map, so one comparison catches unexpected keys as well
// as missing ones, whatever order the dictionary yields them in.
std::map<std::string, std::string> keys(const K_hash_dict_t* d) {
  std::map<std::string, std::string> out;
  // Iteration cursor: it starts at 0 and is advanced by K_hash_dict_next, so it must not be
  // changed between calls.
  size_t pos = 0;
  const char *k, *v;
  while (K_hash_dict_next(d, &pos, &k, &v)) out[k] = v;
  return out;
}

// Unlike a swipe helper that expects success, this leaves the result code to the caller, so the
// same path serves the cases where creation has to fail and the handle comes back null.
CardPtr chip(const KC_binranges_t* set, const std::string& icc, KC_result_t* r,
             std::string* err = nullptr,
             std::initializer_list<std::pair<const char*, std::string>> extra = {}) {
  kctest::DictPtr data = dict(extra);
  K_hash_dict_insert(data.get(), "icc", icc.c_str());
  return kctest::create(set, data.get(), r, err);
}

// The AID row holds only the prefix A000000003, which covers A0000000031010. No name is supplied
// by the tags or the row, so the receipt name falls back to the AID itself.
TEST(Chip, AidAndTrackGiveATypedChipCard) {
  kctest::SetPtr set =
      kctest::make_set("4:13-19:VISA", nullptr, "id,cardtype\nA000000003,VISA\n");
  KC_result_t r;
  std::string err;
  CardPtr card = chip(set.get(), kAid + kTrack57, &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  // An exact match, not a mask. CHIP is set although service code 101 would not mark a swiped card
  // as a chip card: here the chip data itself decides.
  EXPECT_EQ(KC_card_features(card.get()),
            KC_CARD_FEATURE_CHIP | KC_CARD_FEATURE_ICC | KC_CARD_FEATURE_TRACK2);
  EXPECT_EQ(KC_card_cardtype(card.get()), KC_CARDTYPE_VISA);
  EXPECT_EQ(str(KC_card_emv_aid(card.get())), "A0000000031010");
  EXPECT_EQ(str(KC_card_account(card.get())), "4111111111111111");
  // The track stores YYMM, 2912, and the getter returns MMYY, 1229.
  EXPECT_EQ(str(KC_card_expdate(card.get())), "1229");
  EXPECT_EQ(str(KC_card_svccode(card.get())), "101");
  const std::map<std::string, std::string> expected = {
      {"rcpt_emv_name", "A0000000031010"},
      {"rcpt_emv_aid", "A0000000031010"},
      {"rcpt_entry_mode", "C"},
  };
  EXPECT_EQ(keys(KC_card_rcpt(card.get())), expected);
  EXPECT_EQ(KC_card_can_standin(card.get()), 0u);
}

// Byte 3 of the TVR is 0x0C, that is 0x08 (PIN not entered) plus 0x04 (online PIN), and these two
// bits account for both standin reasons. Byte 4, 0x80, adds none.
TEST(Chip, EveryReceiptKeyOfAFullRead) {
  kctest::SetPtr set = kctest::make_set("4:16:VISA", nullptr, "id,cardtype\nA000000003,VISA\n");
  // The label and the cardholder name are padded with spaces to show that both ends are trimmed.
  // The language tag lists two codes, "FRen", of which the first is taken and lowered.
  const std::string icc = kAid + kTrack57 + tlv("95", "00000C8000") + tlv("9B", "E800") +
                          tlv("9F34", "1E0300") + tlv("9F27", "80") +
                          tlv("9F26", "0123456789ABCDEF") + tlv("9F10", "06010A03A00000") +
                          tlv("50", hex_of("  VISA CREDIT ")) +
                          tlv("5F20", hex_of(" DOE/JOHN  ")) + tlv("5F2D", hex_of("FRen"));
  KC_result_t r;
  std::string err;
  CardPtr card = chip(set.get(), icc, &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  const std::map<std::string, std::string> expected = {
      {"rcpt_emv_name", "VISA CREDIT"},
      {"rcpt_emv_aid", "A0000000031010"},
      {"rcpt_emv_tvr", "00000C8000"},
      {"rcpt_emv_tsi", "E800"},
      {"rcpt_emv_cvm", "sig"},
      {"rcpt_emv_actype", "ARQC"},
      {"rcpt_emv_ac", "0123456789ABCDEF"},
      {"rcpt_emv_iad", "06010A03A00000"},
      {"rcpt_emv_pinbypass", "true"},  // TVR byte 3 bit 0x08
      {"rcpt_entry_mode", "C"},
  };
  EXPECT_EQ(keys(KC_card_rcpt(card.get())), expected);
  EXPECT_EQ(str(KC_card_cardholdername(card.get())), "DOE/JOHN");
  EXPECT_EQ(str(KC_card_language(card.get())), "fr");
  EXPECT_EQ(KC_card_emv_cvm(card.get()), 1);
  EXPECT_EQ(KC_card_emv_cryptogram_type(card.get()), 3);
  EXPECT_TRUE(KC_card_features(card.get()) & KC_CARD_FEATURE_PINBYPASS);
  EXPECT_EQ(KC_card_can_standin(card.get()),
            uint32_t(KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED | KC_STORE_RESULT_ONLINEPIN));
  // Online PIN bars standin but not a tab, so one of the two reasons is left.
  EXPECT_EQ(KC_card_can_tab(card.get()), uint32_t(KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED));
}

// The sources are tried in order: preferred name 9F12, label 50, then the display name of the row
// for the AID in 9F06. The AID from 4F serves as the name only when none of these tags is present,
// which is why an unknown 9F06 gives no name at all.
TEST(Chip, ApplicationNameSources) {
  // Two rows share one AID and differ in is_contactless, so the rfid key decides which display
  // name is found.
  kctest::SetPtr set =
      kctest::make_set(nullptr, nullptr,
                       "id,cardtype,display_name,is_contactless\n"
                       "A0000000031010,VISA,Visa Contact,\nA0000000031010,,Visa Tap,yes\n");
  struct Case {
    std::string tags;
    const char* rfid;
    const char* name;
  };
  const Case cases[] = {
      {tlv("9F12", hex_of("PREFERRED")) + tlv("50", hex_of("LABEL")), "no", "PREFERRED"},
      {tlv("50", hex_of("LABEL")), "no", "LABEL"},
      {tlv("9F06", "A0000000031010"), "no", "Visa Contact"},
      {tlv("9F06", "A0000000031010"), "yes", "Visa Tap"},
      {tlv("9F06", "A0000000099999"), "no", "<null>"},  // 9F06 without a name gives none
      {"", "no", "A0000000031010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    KC_result_t r;
    std::string err;
    CardPtr card = chip(set.get(), kAid + kTrack57 + c.tags, &r, &err, {{"rfid", c.rfid}});
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_emv_name"), c.name);
  }
}

// A full read needs an AID of sufficient length, track 2 data and, if a TVR is present, exactly
// five bytes of it: four and six are both refused. Errors from the track parser come through with
// their own message and without the "ICC parse failed" prefix.
TEST(Chip, BadChipDataFails) {
  struct Case {
    std::string icc;
    KC_result_t result;
    const char* message;
  };
  const Case cases[] = {
      {kTrack57, KC_RESULT_ICC_AID_MISSING, "ICC parse failed: AID missing"},
      {tlv("4F", "A00000") + kTrack57, KC_RESULT_ICC_AID_SHORT, "ICC parse failed: AID too short"},
      {kAid, KC_RESULT_TRACK, "ICC parse failed: Track 2 equivalent data missing"},
      {kAid + kTrack57 + tlv("95", "00000000"), KC_RESULT_ICC_PARSE,
       "ICC parse failed: TVR parse failed"},
      {kAid + kTrack57 + tlv("95", "000000000000"), KC_RESULT_ICC_PARSE,
       "ICC parse failed: TVR parse failed"},
      {kAid + tlv("57", "4111D2912101"), KC_RESULT_TRACK,
       "track2 account length min 8 but 4 provided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icc);
    KC_result_t r;
    std::string err;
    CardPtr card = chip(nullptr, c.icc, &r, &err);
    EXPECT_EQ(r, c.result);
    // kctest::create() starts with a non-null dummy pointer, so null here proves that the library
    // wrote the out argument on failure. Otherwise the handle would go on to destroy the dummy
    // address.
    EXPECT_EQ(card, nullptr);
    EXPECT_EQ(err, c.message);
  }
  KC_result_t r;
  std::string err;
  // 9F announces a tag of two bytes and the text ends after the first, so the TLV parse itself
  // fails.
  CardPtr card = chip(nullptr, "9F", &r, &err);
  EXPECT_EQ(r, KC_RESULT_ICC_PARSE);
  // rfind with position 0 tests for a prefix, leaving the parser's detail after the colon free to
  // vary.
  EXPECT_EQ(err.rfind("Failed to parse ICC data: ", 0), 0u) << err;
}

// The track alone and the AID alone are refused in a full read; partial_read lets both pass, and a
// three-byte AID with no track as well.
TEST(Chip, PartialReadAllowsAMissingAidAndTrack) {
  for (const std::string& icc : {kTrack57, kAid, std::string(tlv("4F", "A00000"))}) {
    SCOPED_TRACE(icc);
    KC_result_t r;
    std::string err;
    CardPtr card = chip(nullptr, icc, &r, &err, {{"partial_read", "true"}});
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    EXPECT_TRUE(KC_card_features(card.get()) & KC_CARD_FEATURE_ICC);
  }
}

// The word "true" in place of TLV text declares a chip card whose data is not supplied. The
// account is then null while the AID is an empty string, so callers cannot test both in the same
// way.
TEST(Chip, ChipCardWithoutData) {
  KC_result_t r;
  std::string err;
  CardPtr card = chip(nullptr, "true", &r, &err);
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(KC_card_features(card.get()),
            KC_CARD_FEATURE_CHIP | KC_CARD_FEATURE_ICC | KC_CARD_FEATURE_TRACK2);
  EXPECT_EQ(KC_card_account(card.get()), nullptr);
  EXPECT_STREQ(KC_card_emv_aid(card.get()), "");
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), "C");
}

// The chip data has no tag 57, which would fail on its own, but the encrypted track fills the gap.
// Its readable part before the bar supplies the account, X digits included, and so the card is
// flagged as masked as well as encrypted.
TEST(Chip, EncryptedTrackBesideTheChipData) {
  KC_result_t r;
  std::string err;
  CardPtr card = chip(nullptr, kAid, &r, &err,
                      {{"e_trackdata", ";411111XXXXXX1111=2912101?|00112233"}});
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_EQ(str(KC_card_account(card.get())), "411111XXXXXX1111");
  EXPECT_EQ(KC_card_features(card.get()) & (KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED),
            KC_CARD_FEATURE_MASKED | KC_CARD_FEATURE_ENCRYPTED);
}

// No rfid key is sent: 9F39 with the value 07 is what marks the tap. The entry mode is T for a
// contactless chip read, where a contactless stripe read gives R.
TEST(Chip, ContactlessTapAndLanguage) {
  kctest::SetPtr set = kctest::make_set("4:16:VISA");
  KC_result_t r;
  std::string err;
  CardPtr card = chip(set.get(),
                      kAid + kTrack57 + tlv("9F39", "07") + tlv("5F2D", hex_of("fren")) +
                          tlv("9F6E", "20700000"),
                      &r, &err, {{"language", "ES"}});
  ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  EXPECT_TRUE(KC_card_features(card.get()) & KC_CARD_FEATURE_CONTACTLESS);
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_entry_mode"), "T");
  // The request's language wins over the card's.
  EXPECT_EQ(str(KC_card_language(card.get())), "es");
  EXPECT_EQ(KC_card_can_standin(card.get()), uint32_t(KC_STORE_RESULT_CONTACTLESS));
  // The chip parse runs before typing, so a chip card gets no form factor here.
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_emv_form_factor"), "<null>");
}

// One TVR and the reason expected from it. With standin_only set, the reason must show up for
// standin while the tab result stays 0.
struct TvrCase {
  const char* tvr;
  uint32_t reason;
  bool standin_only;
};

// Each row with a reason sets a single bit, so a wrong mapping shows up under its own TVR. The
// first hex pair is byte 1: 0000400000 is bit 0x40 of byte 3. The last two rows gather bits that
// must not produce a reason.
constexpr TvrCase kTvr[] = {
    {"8000000000", KC_STORE_RESULT_ODA_NOTPERFORMED, true},
    {"4000000000", KC_STORE_RESULT_SDA_FAILED, false},
    {"2000000000", KC_STORE_RESULT_ICC_DATA_MISSING, false},
    {"1000000000", KC_STORE_RESULT_EXCEPTION_FILE, false},
    {"0800000000", KC_STORE_RESULT_DDA_FAILED, false},
    {"0400000000", KC_STORE_RESULT_CDA_FAILED, false},
    {"0200000000", KC_STORE_RESULT_SDA_SELECTED, false},
    {"0040000000", KC_STORE_RESULT_APP_EXPIRED, false},
    {"0020000000", KC_STORE_RESULT_APP_NOTEFFECTIVE, false},
    {"0010000000", KC_STORE_RESULT_SERVICE_NOTALLOWED, false},
    {"0000800000", KC_STORE_RESULT_CVM_FAILED, false},
    {"0000400000", KC_STORE_RESULT_CVM_UNRECOGNIZED, false},
    {"0000200000", KC_STORE_RESULT_PIN_TRYLIMIT, false},
    {"0000100000", KC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN, false},
    {"0000080000", KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED, false},
    {"0000040000", KC_STORE_RESULT_ONLINEPIN, true},
    {"0000002000", KC_STORE_RESULT_OFFLINE_LIMIT, false},
    // Bits without a reason.
    {"0108000000", 0, false},
    {"00000000FF", 0, false},
};

TEST(Chip, TvrBitsGiveTheirReasons) {
  for (const TvrCase& c : kTvr) {
    SCOPED_TRACE(c.tvr);
    KC_result_t r;
    std::string err;
    // The tap would add a card-derived reason, but only to a card the TVR left clear.
    CardPtr card = chip(nullptr, kAid + kTrack57 + tlv("95", c.tvr), &r, &err, {{"rfid", "1"}});
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    // For the rows without a reason the tap's own reason appears instead, which also shows that
    // the card-derived step did run.
    EXPECT_EQ(KC_card_can_standin(card.get()),
              c.reason ? c.reason : uint32_t(KC_STORE_RESULT_CONTACTLESS));
    EXPECT_EQ(KC_card_can_tab(card.get()), c.standin_only ? 0u : c.reason);
  }
}

// The method is in the low six bits of the first byte, so 0x41 means method 0x01 with the continue
// flag 0x40. A tap turns the offline PIN methods 01 and 04 into cdcvm. A bypassed PIN is taken out
// of the result: online PIN becomes none, and PIN with signature becomes signature alone.
TEST(Chip, VerificationResults) {
  struct Case {
    const char* results;
    const char* rfid;
    const char* pinbypass;
    int cvm;
    const char* text;
  };
  const Case cases[] = {
      {"1E0300", "no", "no", 1, "sig"},     {"020000", "no", "yes", 4, "none"},
      {"410000", "yes", "no", 7, "cdcvm"},  {"010000", "no", "no", 2, "pin"},
      {"040000", "yes", "no", 7, "cdcvm"},  {"420300", "no", "no", 5, "pin"},
      {"030000", "no", "no", 3, "pinsig"},  {"030000", "no", "yes", 1, "sig"},
      {"050000", "no", "no", 3, "pinsig"},  {"1F0000", "no", "no", 4, "none"},
      {"000000", "no", "no", 6, "skipped"}, {"3F0000", "no", "yes", 6, "skipped"},
      {"250000", "no", "no", 0, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.results);
    KC_result_t r;
    std::string err;
    CardPtr card = chip(nullptr, kAid + kTrack57 + tlv("9F34", c.results), &r, &err,
                        {{"rfid", c.rfid}, {"pinbypass", c.pinbypass}});
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
    EXPECT_EQ(KC_card_emv_cvm(card.get()), c.cvm);
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_emv_cvm"), c.text);
  }
  KC_result_t r;
  // Without a 9F34 tag the key is left out entirely, while an unrecognised method such as 0x25
  // writes "unknown".
  CardPtr card = chip(nullptr, kAid + kTrack57, &r);
  EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_emv_cvm"), "<null>");
}

// The top two bits of the one-byte value give the type: 0x80 is ARQC, 0x40 TC, 0x00 AAC, and 0xC0
// has no type or text. The offline flag is decided separately: the two-byte 4000 has type 0 and
// still sets it.
TEST(Chip, CryptogramTypes) {
  struct Case {
    const char* cid;
    int type;
    const char* text;
    bool offline;
  };
  const Case cases[] = {
      {"80", 3, "ARQC", false}, {"40", 2, "TC", true},      {"00", 1, "AAC", false},
      {"C0", 0, "<null>", false}, {"4000", 0, "<null>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cid);
    KC_result_t r;
    CardPtr card = chip(nullptr, kAid + kTrack57 + tlv("9F27", c.cid), &r);
    ASSERT_EQ(r, KC_RESULT_SUCCESS);
    EXPECT_EQ(KC_card_emv_cryptogram_type(card.get()), c.type);
    EXPECT_EQ(kctest::value(KC_card_rcpt(card.get()), "rcpt_emv_actype"), c.text);
    EXPECT_EQ((KC_card_features(card.get()) & KC_CARD_FEATURE_OFFLINE_APPROVED) != 0, c.offline);
  }
}

// A card whose first chip data set reasons, and the final chip data that comes after.
class FinalChipData : public testing::Test {
 protected:
  // The AID is a parameter so that a test can pick one that brings a reason of its own, and the
  // set types it by prefix. A failed ASSERT leaves only this function, not the test that called
  // it.
  void create(const std::string& aid, const std::string& tvr) {
    set_ = kctest::make_set("4:16:VISA", nullptr, "id,cardtype\nA000000003,VISA\n");
    KC_result_t r;
    std::string err;
    card_ = chip(set_.get(), tlv("4F", aid) + kTrack57 + tlv("95", tvr), &r, &err);
    ASSERT_EQ(r, KC_RESULT_SUCCESS) << err;
  }
  // The set defaults to null, which refreshes the card's data without typing it again.
  KC_result_t update(const std::string& icc, const KC_binranges_t* set = nullptr) {
    return KC_card_emv_update_icc(card_.get(), set, icc.c_str());
  }
  std::string rcpt(const char* key) { return kctest::value(KC_card_rcpt(card_.get()), key); }

  // Declared before card_ and therefore destroyed after it, so the set outlives the card made from
  // it.
  kctest::SetPtr set_;
  CardPtr card_;
};

// The card starts with one reason from the TVR and one from its AID. The new TVR swaps
// ODA_NOTPERFORMED for CVM_FAILED, while ELECTRON stays because it does not come from the TVR.
TEST_F(FinalChipData, ReplacesOnlyTheReasonsOfTheTvr) {
  create("A0000000032010", "8000000000");  // an Electron card
  EXPECT_EQ(KC_card_can_standin(card_.get()),
            uint32_t(KC_STORE_RESULT_ODA_NOTPERFORMED | KC_STORE_RESULT_ELECTRON));
  EXPECT_EQ(KC_card_can_tab(card_.get()), 0u);
  // A single tag is enough here: unlike creation, an update does not ask for the AID or the track
  // again.
  ASSERT_EQ(update(tlv("95", "0000800000")), KC_RESULT_SUCCESS);
  EXPECT_EQ(KC_card_can_standin(card_.get()),
            uint32_t(KC_STORE_RESULT_CVM_FAILED | KC_STORE_RESULT_ELECTRON));
  // Neither of the first reasons touched tabs, but CVM_FAILED does, so the tab result goes from 0
  // to that bit.
  EXPECT_EQ(KC_card_can_tab(card_.get()), uint32_t(KC_STORE_RESULT_CVM_FAILED));
  EXPECT_EQ(rcpt("rcpt_emv_tvr"), "0000800000");
}

// An all-zero TVR in the final data does not clear what the first read found: the reasons stay,
// and so does the receipt's earlier TVR. The updates run one after another on the same card, so
// each also has to leave it intact for the next.
TEST_F(FinalChipData, AllZeroOrAbsentTvrKeepsTheReasons) {
  create("A0000000031010", "4000000000");
  for (const std::string& icc : {tlv("95", "0000000000"), tlv("9F26", "11"), std::string()}) {
    SCOPED_TRACE(icc);
    ASSERT_EQ(update(icc), KC_RESULT_SUCCESS);
    EXPECT_EQ(KC_card_can_standin(card_.get()), uint32_t(KC_STORE_RESULT_SDA_FAILED));
    EXPECT_EQ(KC_card_can_tab(card_.get()), uint32_t(KC_STORE_RESULT_SDA_FAILED));
    EXPECT_EQ(rcpt("rcpt_emv_tvr"), "4000000000");
  }
}

// The first TVR has bit 0x08 in byte 3, which sets the bypass key. The second lacks it, so the key
// has to be removed and not merely left unwritten.
TEST_F(FinalChipData, RefreshesVerificationCryptogramAndKeys) {
  create("A0000000031010", "0000080000");
  EXPECT_EQ(rcpt("rcpt_emv_pinbypass"), "true");
  ASSERT_EQ(update(tlv("95", "0000008000") + tlv("9B", "F800") + tlv("9F34", "420300") +
                   tlv("9F27", "40") + tlv("9F26", "A1B2C3D4E5F60718")),
            KC_RESULT_SUCCESS);
  EXPECT_EQ(rcpt("rcpt_emv_pinbypass"), "<null>");
  EXPECT_EQ(rcpt("rcpt_emv_tvr"), "0000008000");
  EXPECT_EQ(rcpt("rcpt_emv_tsi"), "F800");
  // The card stays PIN-bypassed from its first read.
  EXPECT_EQ(KC_card_emv_cvm(card_.get()), 4);
  // 9F34 of 420300 means online PIN and would give type 5 and "pin", but the bypass remembered
  // from the first read turns it into 4 and "none". The receipt's bypass key follows the latest
  // TVR, while this memory does not.
  EXPECT_EQ(rcpt("rcpt_emv_cvm"), "none");
  EXPECT_EQ(KC_card_emv_cryptogram_type(card_.get()), 2);
  EXPECT_EQ(rcpt("rcpt_emv_actype"), "TC");
  EXPECT_EQ(rcpt("rcpt_emv_ac"), "A1B2C3D4E5F60718");
  // Setting the bit again brings the key back, so removal is not final.
  ASSERT_EQ(update(tlv("95", "0000080000")), KC_RESULT_SUCCESS);
  EXPECT_EQ(rcpt("rcpt_emv_pinbypass"), "true");
}

// A refused update is not rolled back as a whole. Broken TLV fails at once, while a two-byte TVR
// parses as a tag and fails only when its bits are read, by which time its receipt key has been
// replaced.
TEST_F(FinalChipData, BadDataIsRefused) {
  create("A0000000031010", "4000000000");
  EXPECT_EQ(update("9F"), KC_RESULT_ICC_PARSE);
  EXPECT_EQ(update(tlv("95", "1234")), KC_RESULT_ICC_PARSE);
  // The key is written before the TVR is read; the reasons stay.
  EXPECT_EQ(rcpt("rcpt_emv_tvr"), "1234");
  EXPECT_EQ(KC_card_can_standin(card_.get()), uint32_t(KC_STORE_RESULT_SDA_FAILED));
  // A null card and a null text are reported as misuse, not as a parse error.
  EXPECT_EQ(KC_card_emv_update_icc(nullptr, nullptr, ""), KC_RESULT_INVALIDUSE);
  EXPECT_EQ(KC_card_emv_update_icc(card_.get(), nullptr, nullptr), KC_RESULT_INVALIDUSE);
}

// Typing runs again only when a set is passed in. The update text brings no AID, so the new type
// comes from the AID kept on the card, looked up in the new set.
TEST_F(FinalChipData, RetypesWithASet) {
  create("A0000000031010", "0000000000");
  EXPECT_EQ(KC_card_cardtype(card_.get()), KC_CARDTYPE_VISA);
  // Has no ranges, so VISADS can only come from the row for the AID prefix.
  kctest::SetPtr other = kctest::make_set(nullptr, nullptr, "id,cardtype\nA000000003,VISADS\n");
  ASSERT_EQ(update("", nullptr), KC_RESULT_SUCCESS);
  EXPECT_EQ(KC_card_cardtype(card_.get()), KC_CARDTYPE_VISA);
  ASSERT_EQ(update("", other.get()), KC_RESULT_SUCCESS);
  EXPECT_EQ(KC_card_cardtype(card_.get()), KC_CARDTYPE_VISADS);
}

}  // namespace
