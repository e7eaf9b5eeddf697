// EPE payments: the start variables, the reading of payment events and the completion's tags
// as case tables, and the flows against the simulated terminal on the virtual clock.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/scenario.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/payment_events.h"
#include "drivers/epe/tests/epe_testing.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "ktlv/tlv.h"

namespace {

using kd::epe::EventNext;
using kd::epe::Pairs;
using kd_drv_test::Callback;

// The search stops at the first pair with the key, and a missing key gives "<absent>" rather than
// an empty string. A case table can therefore demand that a variable is not sent at all, and a
// variable sent with an empty value still shows as different.
std::string value_of(const Pairs& p, const std::string& key) {
  for (const auto& [k, v] : p) {
    if (k == key) return v;
  }
  return "<absent>";
}

// Keeps order and duplicates, so a comparison with a fixed list fails on a swapped, repeated or
// extra variable. A lookup by key would miss all three.
std::vector<std::string> keys_of(const Pairs& p) {
  std::vector<std::string> out;
  for (const auto& [k, v] : p) out.push_back(k);
  return out;
}

// The start variables of a purchase on every interface with the PIN key loaded, in order.
const std::vector<std::string> kPurchaseStartKeys = {
    "DisplayTrans", "Emv.Tag.EQ16",   "Emv.Tag.9F02",        "form.Title",       "Emv.Tag.9C",
    "Emv.Tag.9A",   "Emv.Tag.9F21",   "Emv.Tag.EQ07",        "Emv.Tag.EQ39",     "EncType",
    "dindex",       "Emv.AppName",    "Emv.SuppressOutcome", "PEFormTimeout",    "LanguageCode",
    "MSR.Enabled",  "Emv.CT.Enabled", "SmartTap.Enabled",    "ApplePay.Enabled", "Emv.CL.Enabled",
    "Emv.LegacyMSD"};

// The table form of the purchase: the inputs are set by hand, so the exact date, time and title
// need no terminal. The key list is shared with the terminal flow below, so a change to the order
// of the start variables has to be made in kPurchaseStartKeys and holds for both.
TEST(EpeStartVariables, InOrderForAPurchase) {
  kd::epe::StartInputs in;
  in.has_trantype = true;
  in.has_amount = true;
  in.amount = 1234;
  in.title = "\"Purchase\"";
  in.date = "260314";
  in.time = "123000";
  in.pin_key_loaded = true;
  in.language = "en";
  in.interfaces = KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;
  const Pairs v = kd::epe::start_variables(in);
  EXPECT_EQ(keys_of(v), kPurchaseStartKeys);
  EXPECT_EQ(value_of(v, "DisplayTrans"), "1");
  EXPECT_EQ(value_of(v, "Emv.Tag.EQ16"), "00");
  // The amount goes out as twelve digits padded with zeros on the left: 1234 becomes 000000001234.
  EXPECT_EQ(value_of(v, "Emv.Tag.9F02"), "000000001234");
  EXPECT_EQ(value_of(v, "Emv.Tag.EQ07"), "8220");
  // No time-out is set in these inputs, so 150 is the default. An explicit 0 gives another value,
  // as the edge cases show.
  EXPECT_EQ(value_of(v, "PEFormTimeout"), "150");
  EXPECT_EQ(value_of(v, "Emv.CL.Enabled"), "1");
}

// Each row names just the variables its input affects, and the others go unchecked. A wanted value
// of "<absent>" works through value_of and means the variable must be left out.
TEST(EpeStartVariables, EdgeCases) {
  struct Case {
    const char* name;
    kd::epe::StartInputs in;
    std::map<std::string, std::string> want;
  };
  // Without an amount the placeholder takes its place in 9F02, 777 becoming 000000000777, while
  // EQ16 turns to 01 and DisplayTrans to 0.
  kd::epe::StartInputs none;
  none.placeholder = 777;
  // An amount of 500 is given on purpose. The wanted 9F02 is all zeros, so this type of
  // transaction must not pass the caller's amount on to the terminal.
  kd::epe::StartInputs verify;
  verify.has_amount = true, verify.amount = 500, verify.trantype = 3;
  kd::epe::StartInputs balance;
  balance.has_amount = true, balance.trantype = 4;
  // An explicit time-out of zero is not the same as none: it gives 100000, where inputs without a
  // time-out give 150.
  kd::epe::StartInputs zero_timeout;
  zero_timeout.has_amount = true, zero_timeout.has_timeout = true;
  // Milliseconds become whole seconds without rounding up, so 1499 gives 1.
  kd::epe::StartInputs short_timeout = zero_timeout;
  short_timeout.timeout_ms = 1499;
  // Quick remove sends the real amount, 100 as 000000000100, but sets EQ16 to 01 as if there were
  // none and leaves DisplayTrans out altogether.
  kd::epe::StartInputs quick;
  quick.has_amount = true, quick.amount = 100, quick.quick_remove = true;
  // Keyed entry replaces the card readers, so ManualEntry.Enabled appears and MSR.Enabled is left
  // out instead of being sent as 0. The language "unknown" falls back to "en", and with no title
  // set form.Title is not sent.
  kd::epe::StartInputs keyed;
  keyed.keyed = true, keyed.has_trantype = true, keyed.trantype = 0, keyed.language = "unknown";
  const Case cases[] = {
      {"no amount",
       none,
       {{"Emv.Tag.EQ16", "01"}, {"DisplayTrans", "0"}, {"Emv.Tag.9F02", "000000000777"}}},
      {"verification",
       verify,
       {{"Emv.Tag.9F02", "000000000000"}, {"Emv.Tag.9C", "00"}, {"Emv.Tag.EQ07", "8222"}}},
      {"balance", balance, {{"Emv.Tag.9C", "30"}, {"Emv.Tag.EQ07", "8222"}}},
      {"time-out 0", zero_timeout, {{"PEFormTimeout", "100000"}}},
      {"time-out 1499", short_timeout, {{"PEFormTimeout", "1"}}},
      {"quick remove",
       quick,
       {{"Emv.Tag.EQ16", "01"}, {"DisplayTrans", "<absent>"}, {"Emv.Tag.9F02", "000000000100"}}},
      {"keyed",
       keyed,
       {{"ManualEntry.Enabled", "1"},
        {"MSR.Enabled", "<absent>"},
        {"form.Title", "<absent>"},
        {"LanguageCode", "en"},
        {"EncType", "<absent>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Pairs v = kd::epe::start_variables(c.in);
    for (const auto& [k, want] : c.want) EXPECT_EQ(value_of(v, k), want) << k;
  }
}

// Masking keeps the first six and the last four digits and puts a star for each one between:
// 4761739001010010 becomes 476173, six stars and 0010. A ten-digit number has nothing between the
// two ends, so it stays as it is.
TEST(EpeTrackData, SentinelsMaskAndTheTagFiftySevenForm) {
  struct Case {
    const char* data;
    bool mask;
    // A start or end of 0 means that no such sentinel is added. A sentinel already in the data is
    // not doubled, as the row beginning with "%B" shows. The separator is the one to look for in
    // the data, and a 'D' comes out as '='.
    char start, sep, end;
    const char* want;
  } const cases[] = {
      {"B4761739001010010^NAME^2512", false, '%', '^', '?', "%B4761739001010010^NAME^2512?"},
      {";4761739001010010=2512?", true, ';', '=', '?', ";476173******0010=2512?"},
      {"%B4761739001010010^NAME^2512?", true, '%', '^', '?', "%B476173******0010^NAME^2512?"},
      {"4761739001010010D2512201", true, 0, 'D', 0, "476173******0010=2512201"},
      {"4761739001010010D2512201", false, 0, 'D', 0, "4761739001010010=2512201"},
      {"1234567890=1", true, ';', '=', '?', ";1234567890=1?"},  // ten digits stay
      {"ab", false, ';', '=', '?', ""},
      {"^^^", true, 0, '^', 0, "^^^"},  // no digit: the rest is dropped
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::string out;
    kd::epe::add_trackdata(&out, c.data, c.mask, c.start, c.sep, c.end);
    EXPECT_EQ(out, c.want);
  }
}

// A reply's variables and tags as the HTTP layer gives them.
struct Reply {
  // Each variable goes into kvs under its full name. A plain chip tag also goes into tags without
  // its prefix, "Emv.Tag.9F26" as "9F26". The Encrypted and EQ variables stay in kvs alone, since
  // what follows the prefix there is not a tag number.
  explicit Reply(const std::map<std::string, std::string>& vars) {
    kvs = K_hash_dict_create(16, 0);
    tags = K_tlv_create_empty();
    for (const auto& [k, v] : vars) {
      K_hash_dict_insert(kvs, k.c_str(), v.c_str());
      if (k.rfind("Emv.Tag.", 0) == 0 && k.rfind("Emv.Tag.Encrypted.", 0) != 0 &&
          k.rfind("Emv.Tag.EQ", 0) != 0) {
        // The prefix "Emv.Tag." is eight characters long, so substr(8) leaves the tag number.
        K_tlv_tag_insert_binary(tags, k.substr(8).c_str(), v.c_str(), nullptr, 0);
      }
    }
  }
  // The Reply owns both dictionaries and frees them here. It must not be copied, because the copy
  // would free the same two again.
  ~Reply() {
    K_hash_dict_destroy(kvs);
    K_hash_dict_destroy(tags);
  }
  // Reads the tags as they are now. The event functions change and remove tags in place, so a call
  // after start_event shows the edited value, or nullptr for a tag that was taken out.
  const char* tag(const char* t) const { return K_tlv_tag_get_data_raw(tags, t); }
  K_hash_dict_t* kvs;
  K_hash_dict_t* tags;
};

// The status is read without regard to case ("ta1" works like "TA1"), and the messages quote what
// follows the "TA". A rest that is not a number gives the generic failure, while a known or
// unknown number gives a device error.
TEST(EpeStartEvent, EncryptionStatusAndType) {
  struct Case {
    std::map<std::string, std::string> vars;
    EventNext next;
    // The code and the error are compared for kFail rows only. In a row that goes on, the 1 and
    // the empty text are there just to fill the columns.
    int code;
    const char* error;
  } const cases[] = {
      {{{"E2EEncryptionStatus", "TA3"}, {"Emv.Status", "0"}}, EventNext::kPoll, 1, ""},
      {{{"E2EEncryptionStatus", "ta1"}},
       EventNext::kFail,
       KD_RESULT_DEVICE_ERROR,
       "Device encryption failed (unknown status code: 1)"},
      {{{"E2EEncryptionStatus", "TA16"}},
       EventNext::kFail,
       KD_RESULT_DEVICE_ERROR,
       "Device encryption failed (not found in whitelist)"},
      {{{"E2EEncryptionStatus", "TAx"}},
       EventNext::kFail,
       KD_RESULT_GENERICFAIL,
       "Unrecognized encryption status code: x"},
      {{{"E2EEncType", "2"}},
       EventNext::kFail,
       KD_RESULT_DEVICE_ERROR,
       "Unsupported data encryption type: TransArmor"},
      {{{"E2EEncType", "4"}},
       EventNext::kFail,
       KD_RESULT_DEVICE_ERROR,
       "Veilstrand data encryption error: DUKPT KSN missing"},
      {{{"E2EEncType", "7"}},
       EventNext::kFail,
       KD_RESULT_DEVICE_ERROR,
       "Unknown data encryption type: E2EEncType = 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    Reply r(c.vars);
    const kd::epe::EventOutcome o = kd::epe::start_event(r.kvs, r.tags, {});
    EXPECT_EQ(o.next, c.next);
    if (c.next == EventNext::kFail) {
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.error, c.error);
    }
  }
  // The same reply as the first row, now for its log. The one log line is the only trace that the
  // card number travels unencrypted, so its text and its being alone are both checked.
  Reply whitelist({{"E2EEncryptionStatus", "TA3"}, {"Emv.Status", "0"}});
  const kd::epe::EventOutcome o = kd::epe::start_event(whitelist.kvs, whitelist.tags, {});
  // An ASSERT, since the next line reads logs[0] and must not run on an empty list.
  ASSERT_EQ(o.logs.size(), 1u);
  EXPECT_EQ(o.logs[0].second, "PAN matches whitelist, sending PAN unencrypted");
}

// An encrypted swipe must not deliver a plain "trackdata" entry. The caller gets e_trackdata
// instead, made of the masked track, a '|' and the encrypted block, and e_id, which carries the
// key serial number after its own '|'. The step is written "msr" here and "MSR" below, and both
// must be understood.
TEST(EpeStartEvent, AnEncryptedSwipeIsMaskedAndCarriesItsBlocks) {
  Reply r({{"E2EEncType", "4"},
           {"DUKPTP2P.KSN", "FFFF01"},
           {"Payment.Step", "msr"},
           {"swipestatus", "1"},
           {"Track2Data", "4761739001010010=2512"},
           {"encTrack2Data", "ABCD"}});
  const kd::epe::EventOutcome o = kd::epe::start_event(r.kvs, r.tags, {});
  EXPECT_EQ(o.next, EventNext::kDone);
  EXPECT_TRUE(o.clear_active);
  EXPECT_EQ(value_of(o.result, "e_id"), "Veilstrand|FFFF01");
  EXPECT_EQ(value_of(o.result, "e_trackdata"), ";476173******0010=2512?|ABCD");
  EXPECT_EQ(value_of(o.result, "trackdata"), "<absent>");
  // A swipe status of 0 is a bad read. A status of 1 with no track in the reply, as in the next
  // one, is still a failure, so success needs both the status and some data.
  Reply bad({{"Payment.Step", "MSR"}, {"swipestatus", "0"}});
  const kd::epe::EventOutcome b = kd::epe::start_event(bad.kvs, bad.tags, {});
  EXPECT_EQ(b.code, KD_RESULT_BADREAD);
  EXPECT_EQ(b.error, "bad MSR swipe");
  Reply none({{"Payment.Step", "MSR"}, {"swipestatus", "1"}});
  EXPECT_EQ(kd::epe::start_event(none.kvs, none.tags, {}).error,
            "response contained no track data");
}

TEST(EpeStartEvent, ChipOutcomes) {
  // Contactless, the PIN bypassed: 9F34 from the CVM, and the card's language.
  Reply cless({{"Emv.Status", "130"},
               {"Payment.Step", "CLEMV"},
               {"Emv.Tag.EQ26", "02"},
               {"Emv.Tag.9F34", "3F0000"},
               {"Emv.Tag.9F06", "A0000000041010"},
               {"Emv.Tag.5F2D", "6672656E"}});
  // The context's 9F53 is a character, and the tag holds its hex code: 'R' is 0x52, so the tag
  // reads "52".
  kd::epe::EventContext ctx;
  ctx.mc_9f53 = 'R';
  const kd::epe::EventOutcome o = kd::epe::start_event(cless.kvs, cless.tags, ctx);
  EXPECT_EQ(o.next, EventNext::kDone);
  EXPECT_EQ(value_of(o.result, "pinbypass"), "yes");
  EXPECT_EQ(value_of(o.result, "rfid"), "yes");
  EXPECT_EQ(value_of(o.result, "goonline"), "yes");
  // A tap is finished with this event: no completion is asked for and the active mark is cleared.
  // The contact flow further down asks for one with needcomplete.
  EXPECT_EQ(value_of(o.result, "needcomplete"), "<absent>");
  EXPECT_TRUE(o.clear_active);
  // The reply's 9F34 was 3F0000. With the PIN bypassed it is rewritten to 1F0302 in the tag list
  // itself, before the chip data is put together.
  EXPECT_STREQ(cless.tag("9F34"), "1F0302");
  EXPECT_STREQ(cless.tag("9F53"), "52");
  // The reply has no 9F03. The tag is added with twelve zeros.
  EXPECT_STREQ(cless.tag("9F03"), "000000000000");
  // 5F2D holds the card's languages as hex text: 6672656E is "fren", and its first two letters
  // give "fr".
  EXPECT_EQ(o.language, "fr");
  // The chip data is a run of tag, length and value: 9F34, then 03 for three bytes, then 1F0302.
  // The rewritten value has to be the one that gets here.
  EXPECT_NE(o.icc.find("9F34031F0302"), std::string::npos);

  // 130, 129 and 128 are the three regular ends: go online, approved with the card to be removed,
  // and declined. For the generic failures the step picks the code, so a status of 1 on StartEMV
  // is a chip failure while 11 on CLEMV is a contactless one.
  struct Case {
    const char* status;
    const char* step;
    EventNext next;
    int code;
    const char* error;
  } const cases[] = {
      {"130", "StartEMV", EventNext::kDone, 1, ""},
      {"129", "StartEMV", EventNext::kRemove, 1, ""},
      {"128", "StartEMV", EventNext::kFail, KD_RESULT_CARDDECLINE, "DECLINED OFFLINE"},
      {"24", "StartEMV", EventNext::kFail, KD_RESULT_UNSUPPORTEDCARD, "no matching AID"},
      {"0x", "CLEMV", EventNext::kFail, KD_RESULT_FAILURE_CLESS,
       "status code was invalid (not an integer)"},
      {"1", "StartEMV", EventNext::kFail, KD_RESULT_FAILURE_ICC, "generic error"},
      {"11", "CLEMV", EventNext::kFail, KD_RESULT_FAILURE_CLESS,
       "non-EMV card not allowed for tap"},
      {"85", "StartEMV", EventNext::kFail, KD_RESULT_DEVICE_ERROR, "No PIN key loaded in device"},
      {"5", "CLMSD", EventNext::kFail, KD_RESULT_UNSUPPORTEDCARD, "Contactless MSD not supported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Reply r({{"Emv.Status", c.status}, {"Payment.Step", c.step}, {"Emv.Tag.9F26", "1122"}});
    const kd::epe::EventOutcome e = kd::epe::start_event(r.kvs, r.tags, {});
    EXPECT_EQ(e.next, c.next);
    if (c.next == EventNext::kFail) {
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.error, c.error);
    }
  }
  // A decline still delivers the chip data.
  Reply decline({{"Emv.Status", "128"}, {"Payment.Step", "StartEMV"}, {"Emv.Tag.9F26", "1122"}});
  EXPECT_NE(kd::epe::start_event(decline.kvs, decline.tags, {}).icc.find("9F26021122"),
            std::string::npos);
}

TEST(EpeStartEvent, OnlinePinAndEncryptedChipTrack) {
  // A PIN block cannot be used without its key serial number, so a good pinstatus with the serial
  // number missing has to fail the payment instead of going online without it.
  Reply pin({{"Emv.Status", "130"},
             {"Payment.Step", "StartEMV"},
             {"pinstatus", "1"},
             {"encryptedpin", "AB"}});
  EXPECT_EQ(kd::epe::start_event(pin.kvs, pin.tags, {}).error, "online PIN: pin KSN missing");
  Reply fail({{"Emv.Status", "130"}, {"Payment.Step", "StartEMV"}, {"pinstatus", "-1"}});
  EXPECT_EQ(kd::epe::start_event(fail.kvs, fail.tags, {}).error, "online PIN: encryption failed");
  // The clear 57 and 5A come next to the encrypted 57, as the terminal may send them together. The
  // clear 57 serves to build the masked track and then both tags must be gone.
  Reply enc({{"E2EEncType", "4"},
             {"DUKPTP2P.KSN", "FF"},
             {"Emv.Status", "130"},
             {"Payment.Step", "StartEMV"},
             {"Emv.Tag.57", "4761739001010010D2512"},
             {"Emv.Tag.5A", "4761739001010010"},
             {"Emv.Tag.Encrypted.57", "EEEE"}});
  const kd::epe::EventOutcome o = kd::epe::start_event(enc.kvs, enc.tags, {});
  EXPECT_EQ(o.next, EventNext::kDone);
  EXPECT_EQ(value_of(o.result, "e_trackdata"), "476173******0010=2512|EEEE");
  // Removal has to come before the chip data is built, otherwise the full card number would reach
  // the caller inside icc, which the last check rules out.
  EXPECT_EQ(enc.tag("57"), nullptr);
  EXPECT_EQ(enc.tag("5A"), nullptr);
  EXPECT_EQ(o.icc.find("4761739001010010"), std::string::npos);
}

// Each reply answers one screen, and the outcome names the next one still wanted by keyed_verify.
// With both flags set the path is account, expiry, CVV and then done.
TEST(EpeStartEvent, KeyedStepsAskForTheNextItem) {
  kd::epe::EventContext ctx;
  ctx.keyed = true;
  ctx.keyed_verify = KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV;
  Reply account({{"Emv.Status", "0"}, {"Payment.Step", "ManualEntry"}, {"cnum", "4761"}});
  kd::epe::EventOutcome o = kd::epe::start_event(account.kvs, account.tags, ctx);
  EXPECT_EQ(o.next, EventNext::kExpdate);
  EXPECT_EQ(value_of(o.result, "account"), "4761");
  Reply exp({{"Emv.Status", "0"}, {"Payment.Step", "ExpDate"}, {"expd", "2512"}});
  o = kd::epe::start_event(exp.kvs, exp.tags, ctx);
  EXPECT_EQ(o.next, EventNext::kCvv);
  // The terminal gives year and month and the caller gets month and year: 2512 becomes 1225.
  EXPECT_EQ(value_of(o.result, "expdate"), "1225");
  Reply cvv({{"Emv.Status", "0"}, {"Payment.Step", "CVV"}, {"CVV", "123"}});
  o = kd::epe::start_event(cvv.kvs, cvv.tags, ctx);
  EXPECT_EQ(o.next, EventNext::kDone);
  // The active mark is dropped only with the last item. Dropping it earlier would end the payment
  // while a screen is still to come.
  EXPECT_TRUE(o.clear_active);
  EXPECT_EQ(value_of(o.result, "cv"), "123");
  // Three digits cannot be split into a year and a month, so "251" is refused rather than passed
  // on.
  Reply bad({{"Emv.Status", "0"}, {"Payment.Step", "ExpDate"}, {"expd", "251"}});
  EXPECT_EQ(kd::epe::start_event(bad.kvs, bad.tags, ctx).error,
            "keyed entry failed, invalid expdate");
  Reply missing({{"Emv.Status", "0"}, {"Payment.Step", "ManualEntry"}});
  EXPECT_EQ(kd::epe::start_event(missing.kvs, missing.tags, ctx).error,
            "keyed entry failed, account number missing");
}

// EQ11 comes from the response code in 8A, which is text in hex: 3030 is "00", 3130 is "10", 3131
// is "11" and 5931 is "Y1", all approvals. 3035, "05", gives 01, and so does an empty string. With
// no host the answer is 03 even when 8A says approved.
TEST(EpeCompleteTags, ApprovalCodesAndScripts) {
  struct Case {
    const char* icc;
    bool no_host;
    const char* eq11;
  } const cases[] = {
      {"8A023030", false, "00"}, {"8A023130", false, "00"}, {"8A023131", false, "00"},
      {"8A025931", false, "00"}, {"8A023035", false, "01"}, {"", false, "01"},
      {"8A023030", true, "03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.icc);
    Pairs tags;
    std::string error;
    std::vector<std::string> logs;
    ASSERT_TRUE(kd::epe::complete_tags(c.icc, c.no_host, &tags, &error, &logs)) << error;
    EXPECT_EQ(value_of(tags, "EQ11"), c.eq11);
  }
  Pairs tags;
  std::string error;
  std::vector<std::string> logs;
  // The string splits into 8A 02 3030, 72 03 860100 and 91 04 11223344. The script template 72
  // goes into EQ12 whole, with its own tag and length, and is not sent under its own name as well.
  // 91 passes through with its value alone.
  ASSERT_TRUE(
      kd::epe::complete_tags("8A0230307203860100910411223344", false, &tags, &error, &logs));
  EXPECT_EQ(value_of(tags, "EQ12"), "7203860100");
  EXPECT_EQ(value_of(tags, "72"), "<absent>");
  EXPECT_EQ(value_of(tags, "91"), "11223344");
  // The length byte promises five bytes and none follow, so the string must be refused instead of
  // read past its end.
  EXPECT_FALSE(kd::epe::complete_tags("8A05", false, &tags, &error, &logs));
}

class EpePayment : public epe_test::EpeFixture {
 protected:
  // Starts a payment and runs the virtual clock until the callback is done or the limit in
  // milliseconds has passed. It returns either way, so a test that relies on the end must check
  // done() first.
  Callback& start(KD_trantype_t type, uint64_t amount, uint32_t ifaces, int64_t limit = 60000) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), type, amount, false, static_cast<KD_interface_t>(ifaces),
                                   -1, c.cb(), nullptr, nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    run_until(c, limit);
    return c;
  }
  // Sends the host's answer to a payment that start() left waiting for it. Each call gets its own
  // Callback, so the result of the start stays readable next to that of the completion.
  Callback& complete(const char* icc) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_complete(dev(), icc, c.cb(), nullptr, c.arg()), KD_RESULT_SUCCESS);
    run_until(c, 60000);
    return c;
  }
  // Compares whole lines, so a request with other parameters is not counted.
  size_t count(const std::string& line) const {
    size_t n = 0;
    for (const std::string& l : host_lines()) n += l == line;
    return n;
  }
  static constexpr uint32_t kAll =
      KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;
};

// With one idle poll the first question for an event ends without one and the second brings the
// card, hence two polls. The completion may follow only because the start ended with needcomplete.
TEST_F(EpePayment, AContactCardGoesOnlineAndCompletes) {
  ASSERT_TRUE(open(make({"--card", "contact", "--idle-polls", "1"})));
  Callback& c = start(KD_TRANTYPE_PURCHASE, 1234, kAll);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("goonline"), "yes");
  EXPECT_EQ(c.value("needcomplete"), "yes");
  EXPECT_FALSE(c.value("icc").empty());
  EXPECT_EQ(value_of(sim_->start_vars(), "Emv.Tag.9F02"), "000000001234");
  EXPECT_EQ(value_of(sim_->start_vars(), "form.Title"), "\"Purchase\"");
  EXPECT_EQ(value_of(sim_->start_vars(), "EncType"), "D");
  EXPECT_EQ(sim_->start_vars().front().first, "DisplayTrans");
  EXPECT_EQ(count("> GET /cgi-bin/payment/event?timeout=400"), 2u);
  // The poll after the 408 (answered 400 ms after it was asked) waits 100 ms more.
  std::vector<int64_t> polls;
  for (const devsim::Transcript::Line& l : sim_->transcript().lines()) {
    if (l.text == "> GET /cgi-bin/payment/event?timeout=400") polls.push_back(l.time_ms);
  }
  ASSERT_EQ(polls.size(), 2u);
  // 400 ms until the terminal's answer plus the 100 ms pause make the 500.
  EXPECT_GE(polls[1] - polls[0], 500);
  Callback& done = complete("8A023030");
  EXPECT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  EXPECT_EQ(value_of(sim_->complete_vars(), "Emv.Tag.EQ11"), "00");
  EXPECT_EQ(value_of(sim_->complete_vars(), "Emv.Tag.8A"), "3030");
  // The card is still in the reader after an online approval, so the last request of the flow asks
  // for its removal.
  EXPECT_EQ(host_lines().back(), "> GET /cgi-bin/payment/remove");
}

TEST_F(EpePayment, TheTerminalGetsTheStartVariablesInOrder) {
  ASSERT_TRUE(open(make({"--card", "contact", "--idle-polls", "1"})));
  Callback& c = start(KD_TRANTYPE_PURCHASE, 1234, kAll);
  ASSERT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Pairs& sent = sim_->start_vars();
  // The same list as in the table test, here as the terminal received it. This shows that nothing
  // on the way through the driver reorders, drops or adds a variable.
  EXPECT_EQ(keys_of(sent), kPurchaseStartKeys);
  const std::map<std::string, std::string> values = {{"DisplayTrans", "1"},
                                                     {"Emv.Tag.EQ16", "00"},
                                                     {"Emv.Tag.9F02", "000000001234"},
                                                     {"form.Title", "\"Purchase\""},
                                                     {"Emv.Tag.9C", "00"},
                                                     {"EncType", "D"},
                                                     {"dindex", "1"},
                                                     {"Emv.AppName", "pinpad"},
                                                     {"MSR.Enabled", "1"},
                                                     {"Emv.CT.Enabled", "1"},
                                                     {"SmartTap.Enabled", "0"},
                                                     {"ApplePay.Enabled", "0"},
                                                     {"Emv.CL.Enabled", "1"},
                                                     {"Emv.LegacyMSD", "0"}};
  for (const auto& [k, v] : values) EXPECT_EQ(value_of(sent, k), v) << k;
  // The terminal's date and time as it runs the payment.
  EXPECT_EQ(value_of(sent, "Emv.Tag.9A").size(), 6u);
  EXPECT_EQ(value_of(sent, "Emv.Tag.9F21").size(), 6u);
}

TEST_F(EpePayment, EventPollsAnsweredNoEventYetArePacedByAPause) {
  // A terminal that answers each poll at once. Without a pause of the driver's own, nothing would
  // slow the polling down.
  devsim::Scenario busy;
  // Control characters and angle brackets are written as hex codes between angle brackets. The
  // body is a response element around "1", 10 + 1 + 11 characters, which is the 22 in
  // Content-Length and has to change with it.
  ASSERT_TRUE(devsim::read_scenario("[rule r]\non = GET /cgi-bin/payment/event\n"
                                    "reply = HTTP/1.1 200 OK<0D><0A>Content-Type: text/xml<0D><0A>"
                                    "Content-Length: 22<0D><0A><0D><0A>"
                                    "<3C>response<3E>1<3C>/response<3E>\n",
                                    &busy)
                  .ok());
  ASSERT_TRUE(open(make({})));
  sim_->set_scenario(&busy);
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 100, false,
                                 static_cast<KD_interface_t>(kAll), -1, c.cb(), nullptr, nullptr,
                                 c.arg()),
            KD_RESULT_SUCCESS);
  // The payment can't end under this scenario, so the clock is moved by a fixed second instead of
  // running until the callback.
  clock.advance_ms(1000);
  EXPECT_FALSE(c.done());
  std::vector<int64_t> polls;
  for (const devsim::Transcript::Line& l : sim_->transcript().lines()) {
    if (l.text == "> GET /cgi-bin/payment/event?timeout=400") polls.push_back(l.time_ms);
  }
  // Three polls give at least two gaps to measure. With fewer the loop below could pass without
  // checking anything.
  ASSERT_GE(polls.size(), 3u);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 100) << i;
  // The simulator holds a pointer to the local scenario, so it is taken back before the scenario
  // goes out of scope.
  sim_->set_scenario(nullptr);
}

TEST_F(EpePayment, TheCompleteNeedsARunningPayment) {
  ASSERT_TRUE(open(make({"--card", "swipe"})));
  Callback& c = callback();
  const KD_result_t r = KD_dev_payment_complete(dev(), "8A023030", c.cb(), nullptr, c.arg());
  // The refusal may come from the call itself or later through the callback, and the test accepts
  // either as long as the code is KD_RESULT_CANNOTRUN.
  if (r == KD_RESULT_SUCCESS) run_until(c);
  EXPECT_EQ(r == KD_RESULT_SUCCESS ? c.result() : r, KD_RESULT_CANNOTRUN);
}

TEST_F(EpePayment, SwipesClearAndEncrypted) {
  ASSERT_TRUE(open(make({"--card", "swipe"})));
  Callback& clear = start(KD_TRANTYPE_PURCHASE, 100, kAll);
  EXPECT_EQ(clear.result(), KD_RESULT_SUCCESS) << clear.value("error");
  EXPECT_EQ(clear.value("trackdata").substr(0, 2), "%B");
  EXPECT_NE(clear.value("trackdata").find("?;4761739001010010="), std::string::npos);
  // Both tracks come in one string with nothing between them, so the sentinels are what separates
  // them: '%' to '?' for the first and ';' to '?' for the second.
  EXPECT_EQ(clear.value("trackdata"),
            "%B4761739001010010^CARDHOLDER/TEST^2512201000000000000?"
            ";4761739001010010=25122011143804400000?");
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(open(make({"--card", "swipe-enc", "--enctype", "4"})));
  Callback& enc = start(KD_TRANTYPE_PURCHASE, 100, kAll);
  EXPECT_EQ(enc.result(), KD_RESULT_SUCCESS) << enc.value("error");
  EXPECT_EQ(enc.value("e_id"), "Veilstrand|FFFF9876543210E00002");
  // The card number must not show anywhere in the encrypted result, neither in the masked part nor
  // after the '|'.
  EXPECT_EQ(enc.value("e_trackdata").find("4761739001010010"), std::string::npos);
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(open(make({"--card", "swipe", "--e2e", "TA16"})));
  Callback& wl = start(KD_TRANTYPE_PURCHASE, 100, kAll);
  EXPECT_EQ(wl.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(wl.value("error"), "Device encryption failed (not found in whitelist)");
  // The failed payment is cancelled on the terminal (after the open's and the start's own
  // cancel) and the card's removal asked for.
  EXPECT_EQ(count("> GET /cgi-bin/payment/clear"), 3u);
  EXPECT_EQ(host_lines().back(), "> GET /cgi-bin/payment/remove");
}

TEST_F(EpePayment, OfflineOutcomes) {
  ASSERT_TRUE(open(make({"--card", "decline-offline"})));
  Callback& d = start(KD_TRANTYPE_PURCHASE, 100, kAll);
  EXPECT_EQ(d.result(), KD_RESULT_CARDDECLINE);
  EXPECT_EQ(d.value("error"), "DECLINED OFFLINE");
  EXPECT_FALSE(d.value("icc").empty());
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(open(make({"--card", "approve-offline", "--card-left", "3"})));
  Callback& a = start(KD_TRANTYPE_PURCHASE, 100, kAll);
  EXPECT_EQ(a.result(), KD_RESULT_SUCCESS) << a.value("error");
  // An offline approval leaves nothing for the host to decide, so the caller must not be told to
  // go online.
  EXPECT_EQ(a.value("goonline"), "");
}

TEST_F(EpePayment, ACardLeftInEndsInTimeoutAfterNinetySeconds) {
  ASSERT_TRUE(open(make({"--card", "approve-offline", "--card-left", "1000"})));
  // The limit is above the usual 60000 ms because the wait for removal alone takes 90000.
  Callback& c = start(KD_TRANTYPE_PURCHASE, 100, kAll, 200000);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  const int64_t asked = time_of("> GET /cgi-bin/payment/remove");
  // A negative time would mean that the request was never sent, and the difference below would
  // then mean nothing.
  ASSERT_GE(asked, 0);
  // The ninety seconds count from the request for removal, not from the start of the payment, so
  // the time spent on the card itself does not shorten them.
  EXPECT_NEAR(static_cast<double>(c.time_ms() - asked), 90000.0, 10.0);
}

TEST_F(EpePayment, CancelDuringThePollClearsTheTerminal) {
  ASSERT_TRUE(open(make({})));  // no card comes
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 100, false,
                                 static_cast<KD_interface_t>(kAll), -1, c.cb(), nullptr, nullptr,
                                 c.arg()),
            KD_RESULT_SUCCESS);
  run_until(c, 3000);
  // The payment must still be polling here, or the cancel would have nothing to stop.
  ASSERT_FALSE(c.done());
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c, 5000);
  ASSERT_TRUE(c.done());
  // The cancelled payment reports through its own callback, not only through the one given to
  // KD_cancel.
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  const std::vector<std::string> lines = host_lines();
  ASSERT_GE(lines.size(), 2u);
  // The order matters: the terminal is first told to drop the payment and then to have any card
  // removed.
  EXPECT_EQ(lines[lines.size() - 2], "> GET /cgi-bin/payment/clear");
  EXPECT_EQ(lines.back(), "> GET /cgi-bin/payment/remove");
}

TEST_F(EpePayment, KeyedEntryAsksForTheExpiryAndTheCvv) {
  ASSERT_TRUE(open(make({"--card", "keyed"})));
  Callback& c = callback();
  ASSERT_EQ(KD_dev_keyed(dev(), KD_TRANTYPE_PURCHASE, 1234,
                         static_cast<KD_keyedverify_t>(KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV),
                         c.cb(), c.arg()),
            KD_RESULT_SUCCESS);
  run_until(c, 60000);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(value_of(sim_->start_vars(), "ManualEntry.Enabled"), "1");
  EXPECT_EQ(value_of(sim_->start_vars(), "MSR.Enabled"), "<absent>");
  EXPECT_EQ(c.value("account"), "4761739001010010");
  EXPECT_EQ(c.value("expdate"), "1225");
  EXPECT_EQ(c.value("cv"), "123");
  // Each further screen is asked for exactly once, as a second request would make the customer
  // type the item again.
  EXPECT_EQ(count("> GET /cgi-bin/payment/expd"), 1u);
  EXPECT_EQ(count("> GET /cgi-bin/payment/cvv"), 1u);
}

// The zip code takes another way than the expiry and the CVV: it comes from an entry page, whose
// events the simulator is given here, and not from a payment step.
TEST_F(EpePayment, KeyedEntryTakesTheZipCodeOnTheEntryScreen) {
  ASSERT_TRUE(open(make({"--card", "keyed", "--page-events", "pageclosed,Enter,12345"})));
  Callback& c = callback();
  ASSERT_EQ(KD_dev_keyed(dev(), KD_TRANTYPE_PURCHASE, 1234,
                         static_cast<KD_keyedverify_t>(KD_KEYEDVERIFY_ZIP), c.cb(), c.arg()),
            KD_RESULT_SUCCESS);
  run_until(c, 60000);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("zip"), "12345");
  // The entry page's raw result is moved to "zip" and must not remain in what the caller gets.
  EXPECT_EQ(c.kv().count("input"), 0u);
  // The mark in the state store has to go once the zip code is in, or the device would still count
  // as having a payment running.
  EXPECT_FALSE(K_store_exists(dev()->state, kd::epe::kPaymentActive));
  // Only the zip code was asked for, so the expiry screen must not come up.
  EXPECT_EQ(count("> GET /cgi-bin/payment/expd"), 0u);
}

TEST_F(EpePayment, ANonfinancialSwipeReadsTheStripeOnly) {
  ASSERT_TRUE(open(make({"--card", "swipe"})));
  Callback& c = callback();
  ASSERT_EQ(KD_dev_nonfinancial_swipe(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c, 60000);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(value_of(sim_->start_vars(), "MSR.Enabled"), "1");
  EXPECT_EQ(value_of(sim_->start_vars(), "Emv.CT.Enabled"), "0");
  // The type sent in 9C is 20 here, where a purchase sends 00.
  EXPECT_EQ(value_of(sim_->start_vars(), "Emv.Tag.9C"), "20");
}

}  // namespace
