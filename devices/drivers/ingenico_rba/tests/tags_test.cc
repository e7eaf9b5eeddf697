// The EMV tag text conversion against tag texts and TLV written out here.

#include "drivers/ingenico_rba/tags.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "kdevices/kd_enums.h"

namespace {

using namespace kd::rba;

// Tag text items joined by FS.
std::string text(std::initializer_list<const char*> items) {
  // Puts FS before an item when something is already there, so there is none at the start or the
  // end. The strings are copied, so a caller may pass the c_str() of a temporary.
  std::string out;
  for (const char* i : items) out += (out.empty() ? "" : "\x1c") + std::string(i);
  return out;
}

struct ConvertCase {
  // Shown as the trace, so a failure names the row. The expected code, error text and ICC data are
  // compared exactly, including the order of the tags.
  const char* name;
  std::string text;
  TagInput in;
  KD_result_t code;
  std::string err;
  std::string icc;
};

// The default input stands for a contact chip read; the two helpers below change just the flags
// that make a read contactless or quick chip.
TagInput chip() { return TagInput{}; }
TagInput cless() {
  TagInput in;
  in.rfid = in.emv_cless = in.cless_extras = true;
  return in;
}
TagInput quick() {
  TagInput in;
  in.quick_chip = true;
  return in;
}

TEST(TagsToTlv, ItemsDriverTagsAndMalformedText) {
  // An item is a kind letter, the tag, a length, a type letter and the data. The output length is
  // worked out from the data that is kept: T9F06:08:h07D2760000850101 gives up its leading 07 and
  // comes out as 9F06 with length 07. ASCII data is turned to hex, so enfr becomes 656E6672.
  const ConvertCase cases[] = {
      {"aid with its length byte", "T9F06:07:h07A0000000031010", chip(), KD_RESULT_SUCCESS, "",
       "9F0607A0000000031010"},
      {"aid without one", "T9F06:07:hA0000000031010", chip(), KD_RESULT_SUCCESS, "",
       "9F0607A0000000031010"},
      {"aid starting D276 is kept", "T9F06:07:hD2760000850101", chip(), KD_RESULT_SUCCESS, "",
       "9F0607D2760000850101"},
      {"aid starting D276 with its length byte", "T9F06:08:h07D2760000850101", chip(),
       KD_RESULT_SUCCESS, "", "9F0607D2760000850101"},
      {"ascii data", "T5F2D:04:aenfr", chip(), KD_RESULT_SUCCESS, "", "5F2D04656E6672"},
      {"unknown kinds and data types skipped", text({"X9F02:06:h000000001234", "T9F02:06:x12",
                                                     "T9A:03:h251217"}),
       chip(), KD_RESULT_SUCCESS, "", "9A03251217"},
      {"bad hex is logged, not fatal", text({"T9F02:06:hZZ", "T9A:03:h251217"}), chip(),
       KD_RESULT_SUCCESS, "", "9A03251217"},
      {"0F11 becomes 9F5B", "D0F11:02:hDF01", chip(), KD_RESULT_SUCCESS, "", "9F5B02DF01"},
      {"0F11 does not replace 9F5B", text({"T9F5B:01:hAA", "D0F11:02:hDF01"}), chip(),
       KD_RESULT_SUCCESS, "", "9F5B01AA"},
      {"driver tags read as hex numbers", "D01003:01:aD", chip(), KD_RESULT_CARDDECLINE,
       "Declined by card", ""},
      {"a later outcome replaces", text({"D1003:01:aD", "D1010:03:aCAN"}), chip(),
       KD_RESULT_CANCEL, "Canceled", ""},
      {"an approval keeps an earlier decline", text({"D1003:01:aD", "D1003:01:aA"}), chip(),
       KD_RESULT_CARDDECLINE, "Declined by card", ""},
      {"quick chip ignores 1003 and drops 8A", text({"D1003:01:aD", "T8A:02:h5A33"}), quick(),
       KD_RESULT_SUCCESS, "", ""},
      {"empty text", "", chip(), KD_RESULT_DEVICE_ERROR, "TLV parse failure: No data", ""},
      {"only separators", "\x1c\x1c", chip(), KD_RESULT_DEVICE_ERROR,
       "TLV parse failure: No data", ""},
      {"no tag end", "T9F06", chip(), KD_RESULT_DEVICE_ERROR,
       "TLV parse failure: Could not read tag name", ""},
      {"tag too long", "T0123456789ABCDEF:01:h00", chip(), KD_RESULT_DEVICE_ERROR,
       "TLV parse failure: Could not read tag name", ""},
      {"no data type", "T9F06:07", chip(), KD_RESULT_DEVICE_ERROR,
       "TLV parse failure: Could not read tag prefix", ""},
  };
  for (const ConvertCase& c : cases) {
    SCOPED_TRACE(c.name);
    TagOutput out;
    EXPECT_EQ(tags_to_tlv(c.text, c.in, &out), c.code);
    // The code is returned and also stored in the output; the two must agree.
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(out.icc, c.icc);
  }
}

// The first item is good and the second is not. The whole conversion fails, and the 9A already
// read must not be handed on as if it were complete.
TEST(TagsToTlv, MalformedTextLeavesNoIccAndLogsWhy) {
  TagOutput out;
  ASSERT_EQ(tags_to_tlv(text({"T9A:03:h251217", "T9F06"}), chip(), &out), KD_RESULT_DEVICE_ERROR);
  EXPECT_TRUE(out.icc.empty());
  // Stops the test here if the log is empty, because back() on an empty vector is undefined.
  ASSERT_FALSE(out.log.empty());
  EXPECT_EQ(out.log.back().text, "RBA TLV parse error: Could not read tag name");
  EXPECT_TRUE(out.log.back().error);
}

struct OutcomeCase {
  // The text after the type letter of the item. One value can lead to different codes for a chip
  // and a contactless read, while the error text is the same for both.
  const char* value;
  KD_result_t chip_code;
  KD_result_t cless_code;
  const char* err;
};

TEST(TagsToTlv, D1003Outcomes) {
  const OutcomeCase cases[] = {
      {"A", KD_RESULT_SUCCESS, KD_RESULT_SUCCESS, ""},
      {"D", KD_RESULT_CARDDECLINE, KD_RESULT_CARDDECLINE, "Declined by card"},
      {"C", KD_RESULT_SUCCESS, KD_RESULT_SUCCESS, ""},
      {"E", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR, "Error incompletion"},
      {"F", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR, "FATAL ERROR"},
      {"Z", KD_RESULT_GENERICFAIL, KD_RESULT_GENERICFAIL, "UNKNOWN: D1003 'Z'"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.value);
    TagOutput out;
    // Builds the item from the value, for example D1003:01:aD for a decline.
    const std::string item = std::string("D1003:01:a") + c.value;
    EXPECT_EQ(tags_to_tlv(item, chip(), &out), c.chip_code);
    EXPECT_EQ(out.err, c.err);
    // A quick chip read does not take its outcome from 1003, so even a decline or an unknown
    // letter is a success. The same output object is used again, so the empty error below also
    // shows that the call resets what the last one left.
    EXPECT_EQ(tags_to_tlv(item, quick(), &out), KD_RESULT_SUCCESS);
    EXPECT_EQ(out.err, "");
  }
}

TEST(TagsToTlv, D1010ErrorCodes) {
  // The two CDIV rows are where chip and contactless part: FAILURE_ICC against FAILURE_CLESS. The
  // lower-case cdiv shows that letter case is ignored, and XYZ that an unknown code is a general
  // failure with the code quoted in the text.
  const OutcomeCase cases[] = {
      {"APBLK", KD_RESULT_CARDAPPBLOCKED, KD_RESULT_CARDAPPBLOCKED, "Application Blocked"},
      {"APNSL", KD_RESULT_CARDAPPBLOCKED, KD_RESULT_CARDAPPBLOCKED, "Application not selected"},
      {"ARRT", KD_RESULT_TIMEOUT, KD_RESULT_TIMEOUT, "Timed out"},
      {"ARSF", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR, "Authorization send failure"},
      {"CABLK", KD_RESULT_CARDAPPBLOCKED, KD_RESULT_CARDAPPBLOCKED, "Card/Application blocked"},
      {"CAN", KD_RESULT_CANCEL, KD_RESULT_CANCEL, "Canceled"},
      {"cdiv", KD_RESULT_FAILURE_ICC, KD_RESULT_FAILURE_CLESS, "Card data invalid"},
      {"CDIVN", KD_RESULT_FAILURE_ICC, KD_RESULT_FAILURE_CLESS, "Card data invalid"},
      {"CEXP", KD_RESULT_EXPIRED, KD_RESULT_EXPIRED, "Card or application expired"},
      {"CNSUP", KD_RESULT_UNSUPPORTEDCARD, KD_RESULT_UNSUPPORTEDCARD, "Card not supported"},
      {"CRPRE", KD_RESULT_CARDREMOVED, KD_RESULT_CARDREMOVED, "Card removed"},
      {"CRSF", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR, "Confirmation response failed"},
      {"FATAL", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR, "FATAL ERROR"},
      {"LGNSL", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR, "Language not selected"},
      {"PINNE", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR, "PIN not entered"},
      {"NOPINKEY", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR,
       "The debit key is missing in the PIN encryption slot, and a PIN-entry transaction is "
       "attempted"},
      {"T2CF", KD_RESULT_BADREAD, KD_RESULT_BADREAD, "Track 2 invalid"},
      {"TPSF", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR,
       "Transaction preparation send failed"},
      {"UITMO", KD_RESULT_TIMEOUT, KD_RESULT_TIMEOUT, "Timeout"},
      {"NOENCRYPT", KD_RESULT_DEVICE_ERROR, KD_RESULT_DEVICE_ERROR,
       "Device internal encryption failure"},
      {"XYZ", KD_RESULT_GENERICFAIL, KD_RESULT_GENERICFAIL, "UNKNOWN: D1010 'XYZ'"},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.value);
    // The length stays 05 whatever the code, from CAN with three characters to NOENCRYPT with
    // nine, so the conversion must not cut or refuse these tags by their length field.
    const std::string item = std::string("D1010:05:a") + c.value;
    TagOutput out;
    EXPECT_EQ(tags_to_tlv(item, chip(), &out), c.chip_code);
    EXPECT_EQ(out.err, c.err);
    EXPECT_EQ(tags_to_tlv(item, cless(), &out), c.cless_code);
    EXPECT_EQ(out.err, c.err);
  }
}

struct ClessCase {
  const char* name;
  std::string text;
  // The CVM flags gathered from the driver tags: 101B gives 0x01, 1002 gives 0x02, 101C gives
  // 0x04, 101D gives 0x08 and 101E gives 0x20.
  uint32_t flags;
  bool pinbypass;
  std::string icc;
};

TEST(TagsToTlv, ContactlessCvmResultsPinBypassAnd9F53) {
  // Without a 9F34 in the text, one is made from the flags and added at the end; 3F0000 stands
  // when none of the handled methods applies. Online PIN counts as bypassed when tag 99 is
  // missing, or when the third byte of tag 95 has 0x08 set. The flags then change from 0x01 to
  // 0x04, the 9F34 becomes 1F0302 and tag 95 comes out as zeros. 9F53 is added when 4F or 84
  // starts with A000000004 and the text has none.
  const ClessCase cases[] = {
      {"no flags", "T9A:03:h251217", 0, false, "9A032512179F34033F0000"},
      {"online pin entered", text({"T99:08:h1122334455667788", "D101B:01:a1"}), 0x01, false,
       "990811223344556677889F3403020300"},
      {"signature", "D1002:01:a1", 0x02, false, "9F34031E0300"},
      {"no cvm", "D101C:01:a1", 0x04, false, "9F34031F0302"},
      {"online pin on device", text({"T99:01:h11", "D101B:01:a1", "D101D:01:a1"}), 0x09, false,
       "9901119F3403060300"},
      {"pin bypassed: no 99", text({"D101B:01:a1", "T95:05:h0000008000"}), 0x04, true,
       "95050000000000" "9F34031F0302"},
      {"pin bypassed: TVR bit", text({"T99:01:h11", "T95:05:h0000080000", "D101B:01:a1"}), 0x04,
       true, "990111" "95050000000000" "9F34031F0302"},
      {"9F34 sent is kept", text({"T9F34:03:h420300", "D101C:01:a1"}), 0x04, false,
       "9F3403420300"},
      {"mastercard gets 9F53", "T4F:07:hA0000000041010", 0, false,
       "4F07A00000000410109F34033F00009F530152"},
      {"mastercard by 84", "T84:07:ha0000000041010", 0, false,
       "8407A00000000410109F34033F00009F530152"},
      {"visa does not", "T4F:07:hA0000000031010", 0, false, "4F07A00000000310109F34033F0000"},
      {"9F53 sent is kept", text({"T4F:07:hA0000000041010", "T9F53:01:h46"}), 0, false,
       "4F07A00000000410109F5301469F34033F0000"},
      {"on-device flag 0x20", "D101E:01:a1", 0x20, false, "9F34033F0000"},
  };
  for (const ClessCase& c : cases) {
    SCOPED_TRACE(c.name);
    TagOutput out;
    ASSERT_EQ(tags_to_tlv(c.text, cless(), &out), KD_RESULT_SUCCESS) << out.err;
    EXPECT_EQ(out.cvm_flags, c.flags);
    // The bypass is reported by the presence of the key, so the test counts it instead of reading
    // a value.
    EXPECT_EQ(out.keys.count("pinbypass") == 1, c.pinbypass);
    EXPECT_EQ(out.icc, c.icc);
  }
  // A chip read gets none of this, whatever the flags.
  TagOutput out;
  // The flag is still recorded for a chip read, but no 9F34 or 9F53 is added: the ICC data is
  // exactly the 4F that was sent.
  ASSERT_EQ(tags_to_tlv(text({"T4F:07:hA0000000041010", "D101B:01:a1"}), chip(), &out),
            KD_RESULT_SUCCESS);
  EXPECT_EQ(out.icc, "4F07A0000000041010");
  EXPECT_EQ(out.cvm_flags, kCvmOnlinePin);
}

TEST(TagsToTlv, LanguageAndAccountType) {
  TagOutput out;
  ASSERT_EQ(tags_to_tlv(text({"D100E:02:afr", "D1000:01:a1", "T5F2D:04:adeen"}), chip(), &out),
            KD_RESULT_SUCCESS);
  // The language setter gets 100E's text; the card's preferred languages are EMV data only.
  EXPECT_EQ(out.languages, std::vector<std::string>{"fr"});
  EXPECT_EQ(out.keys["accounttype"], "savings");
  // The output is used a second time without being emptied, so the check on languages below shows
  // that fr does not linger from the first call.
  ASSERT_EQ(tags_to_tlv(text({"D1000:01:a2"}), chip(), &out), KD_RESULT_SUCCESS);
  EXPECT_TRUE(out.languages.empty());
  EXPECT_EQ(out.keys["accounttype"], "checking");
}

TEST(TagsToTlv, EncryptedTagsGoToTheCardDataParsers) {
  TagInput in = chip();
  in.encryption = kEncVeilstrand;
  TagOutput out;
  // The data of FF21 contains a colon itself, so an item may be split at its first two colons and
  // no further. Its type letter is h, yet ENC:KSN1 is taken as text and not as hex.
  const std::string t = text({"T9A:03:h251217", "DFF1E:10:a%B4111^M/N^2512?",
                              "DFF1F:10:a;4111=2512?", "TFF21:10:hENC:KSN1"});
  ASSERT_EQ(tags_to_tlv(t, in, &out), KD_RESULT_SUCCESS) << out.err;
  // The two clear tracks are put together in order and the encrypted part follows after a bar. The
  // KSN behind the colon in FF21 goes to e_id, with the name of the scheme in front.
  EXPECT_EQ(out.keys["e_trackdata"], "%B4111^M/N^2512?;4111=2512?|ENC");
  EXPECT_EQ(out.keys["e_id"], "Veilstrand|KSN1");
  EXPECT_EQ(out.icc, "9A03251217");  // the encrypted block is no EMV data

  // FF21 has no colon and so no KSN. Encrypted data can't be used without it, so the conversion
  // fails and the good 9A is withheld too.
  ASSERT_EQ(tags_to_tlv(text({"T9A:03:h251217", "DFF1F:10:a;4111=2512?", "DFF21:10:hENC"}), in,
                        &out),
            KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(out.err, "Missing e_id as part of encrypted data");
  EXPECT_TRUE(out.icc.empty());

  in.encryption = kEncNone;  // without encryption the tags are not looked at
  ASSERT_EQ(tags_to_tlv(text({"T9A:03:h251217", "DFF21:10:hENC"}), in, &out), KD_RESULT_SUCCESS);

  in.encryption = kEncOnGuard;
  const std::string ksn(24, 'K');
  // Here one block carries everything. The KSN has a fixed 24 characters, so the test builds it by
  // count to keep the parts behind it in place.
  const std::string block = "4111111111" "16x00000000" "00" "1B" + ksn + "03ABC";
  ASSERT_EQ(tags_to_tlv(text({"T9A:03:h251217", ("TFF1F:40:a" + block).c_str()}), in, &out),
            KD_RESULT_SUCCESS)
      << out.err;
  EXPECT_TRUE(out.remove_trackdata);
  EXPECT_EQ(out.keys["e_id"], "OnGuard|" + ksn);
  // The block's ten digits are split into 411111 and 1111 with six zeros between them, which makes
  // the 16 digits of a card number. The name is left as a bare slash, the 00000000 follows, and
  // ABC comes after the bar as the encrypted part.
  EXPECT_EQ(out.keys["e_trackdata"], "%B411111000000" "1111^/^00000000?|ABC");
}

TEST(TlvToRbaTags, WantedTagsRequiredAndMissing) {
  std::string err;
  // The wanted list is separated by bars and a star marks a tag that must be there. 91, 71 and 72
  // have no star, so their absence is accepted and 8A comes out alone.
  EXPECT_EQ(tlv_to_rba_tags("8A023030", "*8A|91|71|72", &err).value_or("-"), "T8A:02:h3030");
  EXPECT_EQ(tlv_to_rba_tags("8A0230309108AABBCCDD00112233", "*8A|91|71|72", &err).value_or("-"),
            "T8A:02:h3030\x1cT91:08:hAABBCCDD00112233");
  // An empty text is a valid answer when no wanted tag is found and none is required.
  // value_or("-") keeps it apart from a failure, which would show as a dash.
  EXPECT_EQ(tlv_to_rba_tags("8A023030", "91|71", &err).value_or("-"), "");

  // The same list as above, but without the starred 8A: the call fails although 91 was found, and
  // the error names the tag.
  EXPECT_FALSE(tlv_to_rba_tags("9108AABBCCDD00112233", "*8A|91|71|72", &err));
  EXPECT_EQ(err, "required tag (8A) not found");
  EXPECT_FALSE(tlv_to_rba_tags("8A023030", "", &err));
  EXPECT_EQ(err, "no tags requested");
  // Emptied so that the message of the call before can't satisfy the check at the end.
  err.clear();
  // The tag announces five bytes and none follow, so the TLV itself can't be read. The test asks
  // for some error text without fixing its words.
  EXPECT_FALSE(tlv_to_rba_tags("8A05", "*8A", &err));
  EXPECT_FALSE(err.empty());
}

}  // namespace
