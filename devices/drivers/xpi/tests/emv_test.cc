// The XPI EMV payment against the simulated PIN pad: the card entry of a chip, contactless and
// swiped card, continue and complete with their requests, offline decline, issuer scripts,
// time-out, cancel and EOT; and the pure payloads and readers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/xpi/emv_messages.h"
#include "drivers/xpi/messages.h"
#include "drivers/xpi/tests/xpi_flows.h"
#include "kbase/codec.hpp"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "ktlv/tlv.h"

namespace {

using namespace xpi_test;
using kd_drv_test::Callback;

// The callers compare against upper-case literals such as "E143", so the digits have to come out
// in upper case.
std::string hex(const std::string& bytes) {
  return k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                       true);
}
// The reverse of hex() for the test inputs. A malformed literal fails the test and prints its
// text, but the function still returns whatever was decoded.
std::string bin(const std::string& h) {
  std::vector<uint8_t> b;
  EXPECT_TRUE(k::hex_decode(h, &b).ok()) << h;
  return std::string(b.begin(), b.end());
}

// A record with one Visa contact AID.
struct VisaLoad {
  VisaLoad() {
    load = KD_load_create();
    KD_load_set_emvfield(load, "A0000000031010", KD_LOAD_FIELD_TERMCAPS, "E0F8C8", false);
  }
  // The load is owned here and freed with the fixture, so tests hand it to opened() and never
  // destroy it themselves.
  ~VisaLoad() { KD_load_destroy(load); }
  KD_load_t* load;
};

class XpiEmv : public XpiFlows {
 protected:
  // Runs the payment start to its end on the virtual clock. The EXPECT covers only the acceptance
  // of the call; the outcome of the flow is read from the returned callback.
  Callback& start(uint64_t amount, uint32_t interfaces = 7, int64_t timeout = -1,
                  KD_trantype_t type = KD_TRANTYPE_PURCHASE) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), type, amount, false, interfaces, timeout, c.cb(), nullptr,
                                   nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    run_until(c);
    return c;
  }
  // Continues the payment that start() left open on the same device, so a test calls start()
  // first. The amount and the debit flag are captured by value.
  Callback& cont(uint64_t amount, bool debit = false) {
    return run([=](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_continue(d, amount, debit, cb, nullptr, nullptr, a);
    });
  }
  // The lambda copies the pointer and not the text, so icc must stay valid while the flow runs;
  // the tests pass string literals.
  Callback& complete(const char* icc) {
    return run([=](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_payment_complete(d, icc, cb, nullptr, a);
    });
  }
  // The data of the request after its command and 16-bit length.
  static std::string data_of(const std::string& request) { return request.substr(5); }
  // Finds the first request with this prefix among those sent() returns, which begin at from_. An
  // empty result means it was not sent, and tests use that to prove a step was skipped. Passing an
  // empty result on to data_of() throws std::out_of_range, because substr(5) starts past its end.
  std::string request(const char* command) {
    for (const std::string& r : sent()) {
      if (r.starts_with(command)) return r;
    }
    return std::string();
  }
  VisaLoad visa;
};

// m400() alone presents no card, which the time-out and cancel tests rely on; this adds the kind
// of card the simulated pad reports.
xpisim::Facts card(const char* kind) {
  xpisim::Facts f = m400();
  f.card = kind;
  return f;
}

TEST_F(XpiEmv, ChipPaymentRunsStartContinueAndComplete) {
  opened(card("chip"), visa.load);
  Callback& s = start(500);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS) << s.value("error");
  const Lines first = sent();
  // Guards the fixed indexes below: first[3] is the card entry request C30, after two S requests
  // and the D30 screen.
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0], "S00211");
  EXPECT_EQ(first[1], "S01");
  EXPECT_EQ(first[2], "D30" + kFs + "1" + kFs + "0PURCHASE" + kFs + "0$5.00" + kFs +
                          "0INSERT SWIPE" + kFs + "0TAP");
  // The card entry data is checked in pieces. Bytes 6 to 15 are left uncompared, and the fixed
  // fields go on at byte 16.
  const std::string c30 = data_of(first[3]);
  EXPECT_EQ(hex(c30.substr(0, 6)), "C10100C10101");
  // The amount is the fourth field: C1, length 02, then 01F4, which is 500 in binary. These six
  // fields take 17 bytes, so the E1 list starts at 16 + 17 = 33.
  EXPECT_EQ(hex(c30.substr(16, 17)), "C10100C10131C100C10201F4C100C10100");
  EXPECT_EQ(hex(c30.substr(33, 2)), "E143");
  // The 35 bytes before the content of E1 plus its 0x43 = 67 bytes make 102, so nothing follows
  // the list.
  EXPECT_EQ(c30.size(), 35u + 0x43);
  EXPECT_EQ(s.value("goonline"), "yes");
  EXPECT_EQ(s.value("needcontinue"), "yes");
  // A chip card leaves the rfid key out altogether instead of setting it to "no".
  EXPECT_EQ(s.kv().count("rfid"), 0u);
  EXPECT_EQ(s.value("icc"), "9F3901054F07A00000000310109F26081122334455667788");

  // Moves the start of sent() and request() past the requests already made, so the checks below
  // see only those of the continue.
  from_ = pad().requests().size();
  Callback& c = cont(500);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // The amount leads as C1 02 01F4. E1 then holds 0x16 = 22 bytes of bare tags without lengths,
  // from 82 to 9F1E, naming the data wanted back.
  EXPECT_EQ(hex(data_of(request("C32"))),
            "C10201F4C100"
            "C10100C10100C10100C10100C10101C10100C10100E116829F10345F289F419F0D9F0E9F0F9F029F038A91"
            "9F1E");
  EXPECT_EQ(hex(data_of(request("C36")).substr(0, 2)), "E142");
  EXPECT_EQ(data_of(request("C36")).size(), 2u + 0x42);
  EXPECT_EQ(c.value("goonline"), "yes");
  EXPECT_EQ(c.value("needcomplete"), "yes");
  const std::string icc = c.value("icc");
  // 9F27 with the value 80 is a card asking for online authorisation, which agrees with goonline
  // above.
  EXPECT_NE(icc.find("9F270180"), std::string::npos) << icc;
  // The eight value bytes 31 to 38 are the ASCII digits 12345678.
  EXPECT_NE(icc.find("9F1E083132333435363738"), std::string::npos) << icc;
  EXPECT_NE(icc.find("4F07A0000000031010"), std::string::npos) << icc;

  from_ = pad().requests().size();
  // The host data holds two objects: 8A 02 3030, the response code "00" in ASCII, and 71 08 with
  // an eight-byte issuer script.
  Callback& done = complete("8A0230307108AABBCCDDEEFF0011");
  EXPECT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  const Lines last = sent();
  ASSERT_GE(last.size(), 3u);
  // The script goes out ahead of the decision, as text: C25, the tag 71, 001, the length as 008
  // and the script in hex.
  EXPECT_EQ(last[0], "C2571001008AABBCCDDEEFF0011");
  // Code "00" gives the decision byte 00 in the first field, and the 8A object follows inside E1
  // with its four bytes.
  EXPECT_EQ(hex(data_of(last[1])), "C10100C10100E1048A023030");
  EXPECT_EQ(last[2], "S002");  // the complete's clean-up clears the screen
  EXPECT_NE(done.value("icc").find("8A023030"), std::string::npos);
}

// One call covers both steps, so the result never asks for a continue and goes straight to
// needcomplete. The C32 among the requests shows that the continue did run.
TEST_F(XpiEmv, PaymentBeginRunsTheContinueAtOnce) {
  opened(card("chip"), visa.load);
  Callback& b = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_begin(d, KD_TRANTYPE_PURCHASE, 500, 7, cb, nullptr, nullptr, a);
  });
  EXPECT_EQ(b.result(), KD_RESULT_SUCCESS) << b.value("error");
  EXPECT_EQ(b.kv().count("needcontinue"), 0u);
  EXPECT_EQ(b.value("needcomplete"), "yes");
  EXPECT_FALSE(request("C32").empty());
}

TEST_F(XpiEmv, ContactlessCardDerivesItsCvmAndSkipsC32) {
  opened(card("cless"), visa.load);
  Callback& s = start(500);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS) << s.value("error");
  EXPECT_EQ(s.value("rfid"), "yes");
  EXPECT_EQ(s.value("pinbypass"), "yes");
  EXPECT_EQ(s.kv().count("needcontinue"), 0u);
  // 9F34 carries 1E0300, the value cvm_results() gives for index 0401. The tag 9FA006 that holds
  // such an index is not passed on to the caller.
  EXPECT_NE(s.value("icc").find("9F34031E0300"), std::string::npos);
  EXPECT_EQ(s.value("icc").find("9FA006"), std::string::npos);
  from_ = pad().requests().size();
  // The start did not ask for a continue, yet one is still accepted; it leaves out C32 and goes to
  // C36.
  Callback& c = cont(500);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_TRUE(request("C32").empty());
  EXPECT_FALSE(request("C36").empty());
}

TEST_F(XpiEmv, OfflineDeclineEndsTheContinueWithoutC36) {
  xpisim::Facts f = card("chip");
  // A 9F27 value of 00 is a cryptogram that declines offline. The start still succeeds, and the
  // decline appears only in the continue.
  f.cid = "00";
  opened(f, visa.load);
  ASSERT_EQ(start(500).result(), KD_RESULT_SUCCESS);
  from_ = pad().requests().size();
  Callback& c = cont(500);
  EXPECT_EQ(c.result(), KD_RESULT_CARDDECLINE);
  EXPECT_EQ(c.value("error"), "Declined by card");
  EXPECT_TRUE(request("C36").empty());
}

TEST_F(XpiEmv, SwipedAtCardEntryGivesTheTracks) {
  xpisim::Facts f = card("swipe");
  // The parts are track 1, track 2, an unused x here and a tap flag. The result joins track 2
  // before track 1, and the flag 1 sets rfid.
  f.swipe = "TRACK1,TRACK2,x,1";
  opened(f, visa.load);
  Callback& s = start(500);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS) << s.value("error");
  EXPECT_EQ(s.value("trackdata"), "TRACK2TRACK1");
  EXPECT_EQ(s.value("rfid"), "yes");
}

TEST_F(XpiEmv, TenCharacterKsnIsPaddedWithSixF) {
  xpisim::Facts f = card("chip");
  f.pin_ksn = "9876543210,1234567890ABCDEF";
  opened(f, visa.load);
  Callback& s = start(500);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS) << s.value("error");
  // Ten characters are filled on the left with six F to make 16. A 17-character KSN gets three F
  // instead, as the PIN data test below shows.
  EXPECT_EQ(s.value("ksn"), "FFFFFF9876543210");
  EXPECT_EQ(s.value("pin"), "1234567890ABCDEF");
  // The KSN and the PIN block have their own keys in the result, and 9FA005 stays out of the icc.
  EXPECT_EQ(s.value("icc").find("9FA005"), std::string::npos);
}

TEST_F(XpiEmv, CardEntryWithoutAnAnswerTimesOutAtItsLimit) {
  opened(m400(), visa.load);
  const int64_t t0 = clock.now_ms();
  Callback& s = start(500, 7, 30000);
  EXPECT_EQ(s.result(), KD_RESULT_TIMEOUT);
  // The operation timer ends the card entry at its limit; the pad is then told to stop
  // waiting for the card (the reset and the D30 take no loop time on the in-process pad).
  const Lines l = sent();
  ASSERT_GE(l.size(), 5u);
  // Indexes 0 to 3 are the requests up to C30, so the fifth one is the first sent after the limit
  // has passed.
  EXPECT_EQ(l[4], "S00200");
  EXPECT_EQ(times(from_)[4] - t0, 30000);
}

TEST_F(XpiEmv, CancelOfTheCardEntrySendsTheCancelThenClearsTheScreen) {
  opened(m400(), visa.load);
  Callback& s = callback();
  // Called directly because start() would run the flow to its end and leave no moment to cancel
  // it.
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 500, false, 7, 30000, s.cb(), nullptr,
                                 nullptr, s.arg()),
            KD_RESULT_SUCCESS);
  // Steps the clock until the card entry is outstanding. The bound of 1000 steps ends the loop if
  // C30 never goes out, and the ASSERT then reports it.
  for (int i = 0; i < 1000 && request("C30").empty(); ++i) clock.advance_ms(1);
  ASSERT_FALSE(request("C30").empty());
  Callback& cancel = callback();
  KD_cancel(dev(), cancel.cb(), cancel.arg());
  // The cancel has a callback of its own, but the wait is for the payment's callback, which must
  // end with the cancel result.
  run_until(s);
  EXPECT_EQ(s.result(), KD_RESULT_CANCEL);
  const Lines l = sent();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(Lines(l.end() - 3, l.end()), (Lines{"S00200", "S01", "S002"}));
}

TEST_F(XpiEmv, EotInPlaceOfTheCardEntryAnswerIsACancel) {
  xpisim::Facts f = card("chip");
  f.fault = "eot:C30";
  opened(f, visa.load);
  const int64_t t0 = clock.now_ms();
  Callback& s = start(500, 7, 30000);
  EXPECT_EQ(s.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(s.value("error"), "Canceled");
  // Ending before the limit shows that the EOT ended the step and not the operation timer.
  EXPECT_LT(s.time_ms() - t0, 30000);
}

TEST_F(XpiEmv, CompleteWithoutHostDataSendsUnableToGoOnline) {
  opened(card("chip"), visa.load);
  ASSERT_EQ(start(500).result(), KD_RESULT_SUCCESS);
  from_ = pad().requests().size();
  Callback& c = complete("");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // With no host data the first field becomes 03 and the code in 8A is 5A33, "Z3" in ASCII, the
  // pair that host_decision() also gives.
  EXPECT_EQ(hex(data_of(sent()[0])), "C10103C10100E1048A025A33");
}

TEST_F(XpiEmv, TwoScriptsGoBeforeTheDecisionAndARefusedOneFails) {
  xpisim::Facts f = card("chip");
  opened(f, visa.load);
  ASSERT_EQ(start(500).result(), KD_RESULT_SUCCESS);
  from_ = pad().requests().size();
  // The 72 script stands before the 71 script in this input, yet 71 is sent first, so the order
  // follows the tag and not the position.
  Callback& c = complete("8A023030720211227102AABB");
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const Lines l = sent();
  ASSERT_GE(l.size(), 3u);
  EXPECT_EQ(l[0], "C2571001002AABB");
  EXPECT_EQ(l[1],
            "C2572001002"
            "1122");
  EXPECT_TRUE(l[2].starts_with("C34"));
  // The facts are changed on the live pad, so the first complete passed and only this second one
  // meets the refusal.
  pad().facts().script_status = "01";
  from_ = pad().requests().size();
  Callback& bad = complete("8A0230307102AABB");
  EXPECT_EQ(bad.result(), KD_RESULT_DEVICE_ERROR);
  EXPECT_EQ(bad.value("error"), "Failed to load issuer script");
}

TEST_F(XpiEmv, PaymentWithoutContactSkipsTheChip) {
  xpisim::Facts f = card("chip");
  f.swipe = "T1,T2,x,0";
  opened(f, visa.load);
  Callback& s = start(500, KD_INTERFACE_MSR | KD_INTERFACE_CONTACTLESS);
  EXPECT_EQ(s.result(), KD_RESULT_SUCCESS);
  // Only the swipe request goes out, with the amount 500 as a field after the separator; the chip
  // card in the facts is never read.
  EXPECT_EQ(sent(), (Lines{"S20000" + kFs + "500"}));
}

TEST_F(XpiEmv, ZeroAmountsByTransactionType) {
  opened(card("chip"), visa.load);
  ASSERT_EQ(start(0, 7, -1, KD_TRANTYPE_BALANCE_INQUIRY).result(), KD_RESULT_SUCCESS);
  // The amount field is an empty C1 00 where a purchase of 500 has C1 02 01F4, so the six fields
  // take 15 bytes instead of 17.
  EXPECT_EQ(hex(data_of(request("C30")).substr(16, 15)), "C10130C10131C100C100C100C10130");
  from_ = pad().requests().size();
  ASSERT_EQ(start(0, 7, -1, KD_TRANTYPE_REFUND).result(), KD_RESULT_SUCCESS);
  std::vector<uint8_t> amount;
  // append_amount() writes what follows the C1 byte, so the expected text adds that byte in front.
  // The field starts at 16 + 3 + 3 + 2 = 24.
  kd::xpi::append_amount(&amount, KD_icc_gen_qc_placeholder_amount(dev()));
  // C1 01 20 (refund), C1 01 31, C1 00, then C1 and the placeholder amount
  EXPECT_EQ(data_of(request("C30")).substr(24, 1 + amount.size()),
            "\xC1" + std::string(amount.begin(), amount.end()));
}

// ---- Pure payloads and readers ----

TEST(XpiEmvMessages, DecisionByAuthorisationCode) {
  struct Row {
    const char* code;
    uint8_t d;
  };
  // Besides the approvals and Z3, both a refusal such as "05" and an empty code map to 1, so a
  // missing code is not taken as an approval.
  for (const Row& r : {Row{"00", 0}, Row{"10", 0}, Row{"11", 0}, Row{"Y1", 0}, Row{"Y3", 0},
                       Row{"Z3", 3}, Row{"05", 1}, Row{"", 1}}) {
    EXPECT_EQ(kd::xpi::host_decision(r.code), r.d) << r.code;
  }
  EXPECT_EQ(hex(kd::xpi::decision_data("8A023130")), "C10100C10100E1048A023130");
}

TEST(XpiEmvMessages, CvmResultsByIndexAndPinData) {
  // The first byte of the index picks the value: 0500 here and 0501 in the card tags test both
  // give 1F0302. An index outside the table, or an empty one, falls back to 3F0000.
  for (const auto& [idx, cvm] : std::vector<std::pair<const char*, const char*>>{{"0100", "020300"},
                                                                                 {"0200", "3F0000"},
                                                                                 {"0300", "3F0000"},
                                                                                 {"0401", "1E0300"},
                                                                                 {"0500", "1F0302"},
                                                                                 {"0600", "040300"},
                                                                                 {"0900", "3F0000"},
                                                                                 {"", "3F0000"}}) {
    EXPECT_STREQ(kd::xpi::cvm_results(idx), cvm) << idx;
  }
  kd::xpi::PinData p;
  // The literal is split after \x1c because a hex escape takes every hex digit that follows, and
  // the B of BLOCK would become part of it. The separator divides the KSN from the PIN block.
  ASSERT_TRUE(kd::xpi::read_pin_ksn(hex("12345678901234567\x1c"
                                        "BLOCK"),
                                    &p));
  // 17 characters plus three F make 20.
  EXPECT_EQ(p.ksn, "FFF12345678901234567");
  EXPECT_EQ(p.pin, "BLOCK");
  EXPECT_FALSE(kd::xpi::read_pin_ksn(hex("NOSEPARATOR"), &p));
  EXPECT_FALSE(kd::xpi::read_pin_ksn("ZZ", &p));
}

TEST(XpiEmvMessages, ScreenAndAmountTexts) {
  const kd::xpi::ScreenTexts t{"SALE", "INSERT", "SWIPE", "TAP"};
  // A prompt whose interface is not in the mask is left empty, but its field stays as a bare "0",
  // so the number of fields does not change.
  EXPECT_EQ(kd::xpi::screen_data(t, 1234, KD_INTERFACE_CONTACTLESS),
            kFs + "1" + kFs + "0SALE" + kFs + "0$12.34" + kFs + "0" + kFs + "0TAP");
  // A zero amount leaves its field empty instead of showing $0.00. The space after INSERT stays
  // even when no SWIPE follows it.
  EXPECT_EQ(kd::xpi::screen_data(t, 0, KD_INTERFACE_CONTACT),
            kFs + "1" + kFs + "0SALE" + kFs + "0" + kFs + "0INSERT " + kFs + "0");
  EXPECT_EQ(kd::xpi::amount_text(5), "0.05");
  EXPECT_EQ(kd::xpi::amount_text(99999999999999ULL), "");  // 15 characters
}

TEST(XpiEmvMessages, AnswerReadersRefuseShortData) {
  kd::xpi::SwipedCard s;
  EXPECT_FALSE(kd::xpi::read_swiped_card(bin("0000C200C200"), &s));  // both tracks empty
  EXPECT_FALSE(kd::xpi::read_swiped_card(bin("0000C5"), &s));
  // The first object is 41 42 00, and the closing zero byte is not taken into the track text.
  ASSERT_TRUE(kd::xpi::read_swiped_card(bin("0000C203414200C200C20100"), &s));
  EXPECT_EQ(s.trackdata, "AB");
  kd::xpi::ContinueAnswer c;
  EXPECT_FALSE(kd::xpi::read_continue(bin("0000C2"), &c));
  // The language byte 33 is the ASCII digit 3 and is returned as the number 3. The FF after the
  // last complete tag is left out of the tlv.
  ASSERT_TRUE(kd::xpi::read_continue(bin("0000C200C201339F270100FF"), &c));
  EXPECT_EQ(c.language, 3u);
  EXPECT_EQ(hex(c.tlv), "9F270100");
  std::string tlv;
  // The length of E2 is in the long form: 82 announces two length bytes, 0005, and the five bytes
  // after them are returned unchanged.
  ASSERT_TRUE(kd::xpi::read_tag_answer(bin("0000E28200059F27018000"), &tlv));
  EXPECT_EQ(hex(tlv), "9F27018000");
  EXPECT_FALSE(kd::xpi::read_tag_answer(bin("0000E1"), &tlv));
  EXPECT_FALSE(kd::xpi::read_card_entry(bin("0005AA")).has_value());
}

TEST(XpiEmvMessages, ScriptResultsMoveFromC2To9F5B) {
  char err[256];
  // hex() turns the ten characters into ten bytes, hence the length 0A. The results are text
  // inside C2 and reach 9F5B unchanged.
  kd::xpi::TagSet set(K_tlv_parse_tlv(("C20A" + hex("2000000000")).c_str(), err, sizeof err));
  ASSERT_TRUE(kd::xpi::move_script_results(set.get()));
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "9F5B"), "2000000000");
  EXPECT_EQ(K_tlv_tag_get_data_raw(set.get(), "C2"), nullptr);
  // A result of "00" still counts as success, but no 9F5B is made from it.
  kd::xpi::TagSet zero(K_tlv_parse_tlv(("C202" + hex("00")).c_str(), err, sizeof err));
  ASSERT_TRUE(kd::xpi::move_script_results(zero.get()));
  EXPECT_EQ(K_tlv_tag_get_data_raw(zero.get(), "9F5B"), nullptr);
}

TEST(XpiEmvMessages, CardTagsOpenE2AndTakeTheLanguage) {
  char err[256];
  // C2 holds the digit 2 for the language. E2 holds 0D = 13 bytes: 9F39 with 07, an empty 9F34 and
  // 9FA006 with the index 0501.
  kd::xpi::TagSet set(K_tlv_parse_tlv("C20132E20D9F3901079F34009FA006020501", err, sizeof err));
  ASSERT_NE(set, nullptr) << err;
  kd::xpi::CardTags t;
  ASSERT_TRUE(kd::xpi::take_card_tags(set.get(), true, &t));
  EXPECT_EQ(t.language, 2u);
  EXPECT_TRUE(t.contactless);
  EXPECT_EQ(t.derived_9f34, "1F0302");
  EXPECT_TRUE(t.pinbypass);
  EXPECT_EQ(K_tlv_tag_get_data_raw(set.get(), "E2"), nullptr);
  // The empty 9F34 from the card is replaced by the derived value in the set itself, and E2 is
  // gone once its tags have moved up.
  EXPECT_STREQ(K_tlv_tag_get_data_raw(set.get(), "9F34"), "1F0302");
}

}  // namespace
