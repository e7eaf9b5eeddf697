// The payment and PIN flows against the simulated terminal on the virtual clock: the card read,
// the continue and the complete, the see-phone retry, keyed entry, the PIN entries, and the
// payloads the pure builders and readers make of them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/pax/messages.h"
#include "drivers/pax/tests/pax_testing.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"

namespace {

using pax_test::Callback;
using pax_test::facts_of;

// Both the A50 and the A40 request must carry this tag list, and it is compared as text, so a tag
// added, dropped or moved in the driver's list fails the frame checks below.
const std::string kTags =
    "4F508284959A9B9C5F245F2A5F2D5F349F029F039F069F099F109F129F1A9F1E9F219F269F279F339F349F359F3"
    "69F379F399F409F419F539F6EFF109F7C9F709F109F33";

// Each test queues the simulator's card and answers through open_with(), runs driver calls to
// their callbacks, then compares the callback's values and the terminal's transcript. Amounts are
// passed as plain integers, so 1234 shows up as the field 1234 in the frames.
class PaxPayment : public pax_test::PaxFixture {
 protected:
  // The order matters: attach() makes the device that dev() returns, and the load must hang on it
  // before the open. The terminal type 22 set here comes back in the chip test as 9F350122. An
  // ASSERT failing in this helper leaves only the helper, not the test that called it.
  void open_with(const std::vector<std::string>& flags, const char* scenario = "") {
    attach(facts_of(flags), scenario);
    dev()->load = KD_load_create();
    ASSERT_TRUE(KD_load_set_emvfield(dev()->load, "", KD_LOAD_FIELD_TERMTYPE, "22", false));
    ASSERT_TRUE(open(dev()));
  }
  // The start call itself must succeed, so a payment the driver refuses is seen in the callback's
  // result, not here. With run_it false the payment is returned still pending, for tests that move
  // the clock or cancel themselves.
  Callback& payment(uint64_t amount, int64_t timeout_ms = -1, bool run_it = true) {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, amount, false, 7, timeout_ms,
                                   c.cb(), nullptr, nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    if (run_it) run_until(c);
    return c;
  }
  // The host frames from the first one beginning with `from`.
  std::vector<std::string> frames_from(const std::string& from) {
    // Everything after the match is returned as well, so comparing with a full list also catches
    // an unexpected extra frame. With no match the list is empty and the comparison fails.
    std::vector<std::string> all = host_frames(sim());
    for (size_t i = 0; i < all.size(); ++i) {
      if (all[i].rfind(from, 0) == 0) return {all.begin() + static_cast<long>(i), all.end()};
    }
    return {};
  }
};

TEST_F(PaxPayment, ChipCardStartsContinuesAndCompletes) {
  open_with({"--card", "chip", "--icc", "9F2608AABBCCDDEEFF00114F07A0000000031010", "--decision",
             "2", "--completion", "0"});
  Callback& start = payment(1234);
  EXPECT_EQ(start.result(), KD_RESULT_SUCCESS) << start.value("error");
  // This is the terminal's ICC data as given in the flag, with the load's terminal type appended:
  // tag 9F35, length 01, value 22.
  EXPECT_EQ(start.value("icc"), "9F2608AABBCCDDEEFF00114F07A00000000310109F350122");
  EXPECT_EQ(start.value("needcontinue"), "yes");
  EXPECT_EQ(frames_from("> A00"),
            (std::vector<std::string>{
                "> A00<FS>1.44", "> A16<FS>1.44",
                "> A50<FS>1.44<FS>01<FS>01<FS>1234<FS>1<FS>0<FS>1<FS>1<FS>1<FS>0<FS>0<FS>0<FS><FS>"
                "1<FS>2<FS><FS><FS><FS><FS><FS>" +
                    kTags + "<FS>9999<FS><FS>1"}));
  Callback& cont = run([&](Callback& c) {
    return KD_dev_payment_continue(dev(), 1234, false, c.cb(), nullptr, nullptr, c.arg());
  });
  EXPECT_EQ(cont.result(), KD_RESULT_SUCCESS) << cont.value("error");
  EXPECT_EQ(cont.value("goonline"), "yes");
  EXPECT_EQ(cont.value("needcomplete"), "yes");
  // The host's answer 8A023030 is tag 8A with length 2 and the characters "00"; it becomes
  // decision 0 and code 00 in the A42 frame below.
  Callback& done = run([&](Callback& c) {
    return KD_dev_payment_complete(dev(), "8A023030", c.cb(), nullptr, c.arg());
  });
  EXPECT_EQ(done.result(), KD_RESULT_SUCCESS) << done.value("error");
  EXPECT_EQ(frames_from("> A40"),
            (std::vector<std::string>{
                "> A40<FS>1.44<FS>1234<1F><1F><1F><1F><1F><1F><FS>0<FS>1<FS>1<FS><FS><FS><FS><FS>"
                "<FS>" +
                    kTags + "<FS>1499<FS><FS>1",
                "> A42<FS>1.44<FS>0<FS>00<FS><FS><FS><FS><FS><FS><FS>1<FS>"}));
}

TEST_F(PaxPayment, NoAmountTurnsQuickChipOnFirstAndATooLargeAmountIsRefused) {
  open_with({});
  Callback& c = payment(0);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  const std::vector<std::string> f = frames_from("> A04");
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(f[0], "> A04<FS>1.44<FS>01<FS>quickChipMode<FS>Y<FS><FS><FS><FS><FS><FS><FS><FS><FS>");
  // The count is taken after the first payment, which may have sent its own A50, so an unchanged
  // count shows that the large amount was refused before a card request went out.
  const size_t before = sim().times_of("A50").size();
  Callback& big = payment(100000000);
  EXPECT_EQ(big.result(), KD_RESULT_PARAMNOTSUPPORTED);
  EXPECT_EQ(big.value("error"), "Amount exceeds maximum");
  EXPECT_EQ(sim().times_of("A50").size(), before);
}

TEST_F(PaxPayment, SeePhoneAnswerRetriesTheCardRequestOnce) {
  // The reply is split into pieces because a hex escape in C++ takes in every hex digit after it:
  // "\x1CA51" would be read as one escape. The rule applies twice, so the retry gets the same
  // answer as the first request and the driver has to give up; a third request would no longer
  // match it.
  open_with({},
            "[rule phone]\non = A50\x1C\nreply = 0\x1C"
            "A51\x1C"
            "1.44\x1C"
            "100003\x1C"
            "40-Please See Phone\ntimes = 2\n");
  Callback& c = payment(500);
  EXPECT_EQ(sim().times_of("A50").size(), 2u);
  EXPECT_EQ(sim().times_of("A16").size(), 3u);  // the open's and one per card request
  EXPECT_EQ(c.result(), KD_RESULT_FAILURE_CLESS);
  EXPECT_EQ(c.value("error"), "Command response with 6986");
  EXPECT_EQ(c.value("rfid"), "yes");
  EXPECT_EQ(c.value("icc"), "yes");
}

TEST_F(PaxPayment, KeyedEntryGivesTheAccountAsDataField) {
  struct Case {
    const char* cvv;
    const char* field;
    const char* format;
  };
  // Account and security code travel in one field joined by '|', under the format
  // accountcvv2split; the account alone is given under the format "account|".
  for (const Case& k : {Case{"123", "4111111111111111|123", "accountcvv2split"},
                        Case{"", "4111111111111111", "account|"}}) {
    SCOPED_TRACE(k.format);
    // attach() makes a device only when there is none, so each case is torn down and set up again
    // by hand to start with a fresh device and terminal. The calls stay paired with the ones gtest
    // makes around the test.
    TearDown();
    SetUp();
    open_with({"--card", "keyed", "--cvv", k.cvv});
    Callback& c = run([&](Callback& cb) {
      return KD_dev_keyed(dev(), KD_TRANTYPE_PURCHASE, 1234, KD_KEYEDVERIFY_CVV, cb.cb(), cb.arg());
    });
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
    EXPECT_EQ(c.value("e_datafield"), k.field);
    EXPECT_EQ(c.value("e_datafieldfmt"), k.format);
    EXPECT_EQ(c.value("e_datafieldmasked"), "411111******1111");
    EXPECT_EQ(c.value("expdate"), "1226");
  }
}

TEST_F(PaxPayment, CardAskingForThePinGetsOneEncryptedEntry) {
  open_with({"--card", "swipe", "--track2", "4111111111111111=26122010000", "--pinreq", "1"});
  Callback& c = payment(500);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("pin"), "1234567890ABCDEF");
  EXPECT_EQ(c.value("ksn"), "FFFF9876543210E00001");
  // Two forms of the track are joined by '|': first one rebuilt around the masked account, with
  // expiry 2612 and service code 201, then the terminal's own track 2 unchanged.
  EXPECT_EQ(c.value("e_trackdata"),
            ";411111******1111=2612201"
            "0?|4111111111111111=26122010000");
  // The entry is asked for with the masked account, and the list holds a single A28 with nothing
  // after it.
  EXPECT_EQ(frames_from("> A28"),
            (std::vector<std::string>{"> A28<FS>1.44<FS>411111******1111<FS>1<FS>1<FS><FS><FS><FS>"
                                      "<FS><FS><FS><FS><FS>"}));
  // The log can be read once per test, so the text is kept for the three searches. They cover the
  // clear account, the PIN block and the middle digits of the KSN.
  const std::string text = log();
  for (const char* secret : {"4111111111111111", "1234567890ABCDEF", "9876543210"}) {
    const size_t at = text.find(secret);
    // On failure the message shows up to 200 characters ahead of the match, 300 in all, to tell
    // which log line leaked the value.
    EXPECT_EQ(at, std::string::npos)
        << secret << ": "
        << text.substr(at == std::string::npos ? 0 : (at > 200 ? at - 200 : 0), 300);
  }
}

TEST_F(PaxPayment, UnansweredCardRequestEndsTimeoutAtTheCardWaitOrTheCallersTimeout) {
  // A timeout of -1 leaves the driver's own card wait of 600000 ms in force, while 30000 replaces
  // it. Each case needs a new device, as the transcript times are read from the start.
  for (int64_t timeout : {int64_t{-1}, int64_t{30000}}) {
    SCOPED_TRACE(timeout);
    TearDown();
    SetUp();
    open_with({}, "[rule r]\non = A50\x1C\nact = ack_only\n");
    Callback& c = payment(500, timeout, false);
    run_until(c);
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
    const std::vector<int64_t> a50 = sim().times_of("A50");
    ASSERT_FALSE(a50.empty());
    // The wrapper's cancel goes out when the wait ends.
    ASSERT_FALSE(sim().times_of("A14").empty());
    // The last A14 is used because earlier ones may belong to the open or the start. The time runs
    // from the first A50, on the virtual clock, so the ten minutes are not really waited.
    EXPECT_EQ(sim().times_of("A14").back() - a50.front(), timeout > 0 ? 30000 : 600000);
  }
}

TEST_F(PaxPayment, CancelWhileTheCardIsAwaitedSendsOneCancel) {
  // The terminal acknowledges the card request and then stays silent; with a normal answer the
  // payment could finish before the cancel.
  open_with({}, "[rule r]\non = A50\x1C\nact = ack_only\n");
  Callback& c = payment(500, -1, false);
  // This gives the start time to get as far as its A50, so that the cancel meets a payment waiting
  // for the card.
  clock.advance_ms(100);
  ASSERT_EQ(sim().times_of("A50").size(), 1u);
  const size_t cancels = sim().times_of("A14").size();
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  // The count is relative because an A14 may have gone out earlier. Exactly one more means that
  // the cancel and the end of the payment do not each send their own.
  EXPECT_EQ(sim().times_of("A14").size(), cancels + 1);
}

TEST_F(PaxPayment, PinTypesRefusedBeforeAnythingIsSent) {
  open_with({});
  struct Case {
    const char* account;
    KD_pin_type_t type;
    const char* error;
  };
  for (const Case& k :
       {Case{nullptr, KD_PIN_TYPE_DUKPT, "Account required for this pin type"},
        Case{"4111", KD_PIN_TYPE_MASTERSESSION, "Pin type 'MASTER SESSION' not supported"}}) {
    // Both cases share one open device, so the frame count is taken anew for each. The refusal
    // comes through the callback, since run() expects the call itself to succeed.
    const size_t before = host_frames(sim()).size();
    Callback& c =
        run([&](Callback& cb) { return KD_dev_pin(dev(), k.account, k.type, cb.cb(), cb.arg()); });
    EXPECT_EQ(c.result(), KD_RESULT_INVALIDUSE);
    EXPECT_EQ(c.value("error"), k.error);
    EXPECT_EQ(host_frames(sim()).size(), before);
  }
}

TEST_F(PaxPayment, SecurityCodeIsAskedInClearAndNeverLogged) {
  open_with({"--text", "987"});
  Callback& c = run([&](Callback& cb) {
    return KD_dev_pin(dev(), nullptr, KD_PIN_TYPE_SECCODE, cb.cb(), cb.arg());
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("pin"), "987");
  // The search covers the whole log, so the code typed here must be one that cannot turn up there
  // for another reason.
  EXPECT_EQ(log().find("987"), std::string::npos);
}

TEST_F(PaxPayment, SecurityCodeUnansweredEndsTimeout) {
  open_with({}, "[rule r]\non = A36\x1C\nact = ack_only\n");
  Callback& c = callback();
  ASSERT_EQ(KD_dev_pin(dev(), nullptr, KD_PIN_TYPE_SECCODE, c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  ASSERT_FALSE(sim().times_of("A14").empty());
  // The security code prompt has its own limit of 150000 ms, measured from the A36 to the cancel
  // that ends it.
  EXPECT_EQ(sim().times_of("A14").back() - sim().times_of("A36").front(), 150000);
}

TEST_F(PaxPayment, CashoutContinueCompletesAtOnceWithDecisionThree) {
  open_with({"--card", "chip", "--icc", "4F07A0000000031010"});
  // The start is written out because payment() is fixed to a purchase.
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_CASHOUT, 500, false, 7, -1, c.cb(), nullptr,
                                 nullptr, c.arg()),
            KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  Callback& cont = run([&](Callback& cb) {
    return KD_dev_payment_continue(dev(), 500, false, cb.cb(), nullptr, nullptr, cb.arg());
  });
  EXPECT_EQ(cont.result(), KD_RESULT_SUCCESS) << cont.value("error");
  // For a cashout the continue skips the A40 and goes straight to A42 with decision 3 and an empty
  // response code, the same beginning that completion_data() gives for partial_emv.
  EXPECT_TRUE(sim().times_of("A40").empty());
  EXPECT_EQ(frames_from("> A42"),
            (std::vector<std::string>{"> A42<FS>1.44<FS>3<FS><FS><FS><FS><FS><FS><FS><FS>1<FS>"}));
}

TEST_F(PaxPayment, TapWithoutIccDataHasNoIccAndItsContinueNeedsNoComplete) {
  open_with({"--card", "cless"});
  Callback& start = payment(500);
  EXPECT_EQ(start.result(), KD_RESULT_SUCCESS) << start.value("error");
  EXPECT_EQ(start.value("rfid"), "yes");
  // The key itself is counted, so an icc that was present but empty would fail too.
  EXPECT_EQ(start.kv().count("icc"), 0u);
  EXPECT_EQ(start.kv().count("needcontinue"), 0u);
  Callback& cont = run([&](Callback& c) {
    return KD_dev_payment_continue(dev(), 500, false, c.cb(), nullptr, nullptr, c.arg());
  });
  EXPECT_EQ(cont.result(), KD_RESULT_SUCCESS) << cont.value("error");
  EXPECT_EQ(cont.value("goonline"), "yes");
  EXPECT_EQ(cont.kv().count("needcomplete"), 0u);
}

TEST_F(PaxPayment, CardDeclineKeepsTheCardData) {
  // The last tag, 9F27, announces one byte but has none, so the decline must also be reached with
  // ICC data that is cut off.
  open_with({"--card", "chip", "--icc", "9F3501259F2701", "--decision", "1"});
  Callback& c = payment(500);
  EXPECT_EQ(c.result(), KD_RESULT_CARDDECLINE);
  EXPECT_EQ(c.value("error"), "Declined by card");
  EXPECT_EQ(c.value("e_datafieldmasked"), "411111******1111");
  EXPECT_EQ(c.kv().count("needcontinue"), 0u);
}

// ---- The pure builders and readers ----

TEST(PaxPaymentMessages, CompletionDecisionByHostAnswer) {
  struct Case {
    const char* host_icc;
    bool no_host;
    bool partial;
    const char* start;
  };
  // Each start is the decision, then the response code taken from tag 8A as characters: 3035 gives
  // "05" and decision 1. No host answer gives decision 2 with code 00, and partial EMV gives 3
  // with no code, even when the host sent 00.
  const Case cases[] = {
      {"8A023030", false, false,
       "0\x1C"
       "00\x1C"},
      {"8A023130", false, false,
       "0\x1C"
       "10\x1C"},
      {"8A023131", false, false,
       "0\x1C"
       "11\x1C"},  // a host-approved 11 approves on the card
      {"8A025931", false, false,
       "0\x1C"
       "Y1\x1C"},
      {"8A023035", false, false,
       "1\x1C"
       "05\x1C"},
      {"", true, false,
       "2\x1C"
       "00\x1C"},
      {"8A023030", false, true, "3\x1C\x1C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host_icc);
    kd::pax::Completion in;
    in.host_icc = c.host_icc;
    in.no_host_response = c.no_host;
    in.partial_emv = c.partial;
    EXPECT_EQ(kd::pax::completion_data(in).rfind(c.start, 0), 0u) << kd::pax::completion_data(in);
  }
  // After the 8A tag, 9104AABBCCDD is tag 91 with four bytes and 7103010203 is tag 71 with three;
  // only their values go into the fields, with the lengths stripped.
  kd::pax::Completion with_scripts;
  with_scripts.host_icc = "8A0230309104AABBCCDD7103010203";
  EXPECT_EQ(kd::pax::completion_data(with_scripts),
            "0\x1C"
            "00\x1C\x1C"
            "AABBCCDD\x1C"
            "010203\x1C\x1C\x1C\x1C"
            "1\x1C");
}

TEST(PaxPaymentMessages, CardReadFieldsAndTrackData) {
  const std::string f(1, kd::pax::kFs);
  const std::string us(1, kd::pax::kUs);
  // Counted from 0, the entry mode is field 0, track 2 field 2, the masked account 5, the data ID
  // 8, the decision 11 and the unit-separated block 17. Positions carry the meaning, so a
  // separator added or lost shifts everything behind it.
  const std::string data = "1" + f + f + ";TRACK2" + f + f + "IGNORED" + f + "4111**1111" + f + f +
                           f + "ID" + f + f + f + "1" + f + f + "0" + f + f + f + f + "12" + us +
                           us + "2010" + us + us + "ZIP" + us + "X";
  const kd::pax::CardData c = kd::pax::read_card_data(data);
  EXPECT_TRUE(c.has_entry_mode);
  EXPECT_EQ(c.entry_mode, 1u);
  EXPECT_EQ(c.account, "");  // only a keyed read carries the account
  EXPECT_EQ(c.masked, "4111**1111");
  EXPECT_EQ(c.data_id, "ID");
  EXPECT_EQ(c.decision, 1u);
  // The zip takes the rest of the block, separator included, rather than stopping at the next one.
  EXPECT_EQ(c.zip, "ZIP" + us + "X");
  // A short expiry and a service code not of three characters fall back.
  EXPECT_EQ(kd::pax::e_trackdata(c), ";4111**1111=00120000?|;TRACK2");
  EXPECT_FALSE(kd::pax::read_card_data("").has_entry_mode);
  EXPECT_FALSE(kd::pax::read_card_data("x1").has_entry_mode);
}

TEST(PaxPaymentMessages, PinReplyNeedsBlockAndKsn) {
  const std::string f(1, kd::pax::kFs);
  EXPECT_TRUE(kd::pax::read_pin_reply("AB" + f + "CD").has_ksn);
  EXPECT_FALSE(kd::pax::read_pin_reply("AB").has_pin);
  EXPECT_FALSE(kd::pax::read_pin_reply("AB" + f).has_ksn);
  // A block of 40 characters is refused even though a KSN follows; the one in the swipe test above
  // has 16.
  EXPECT_FALSE(kd::pax::read_pin_reply(std::string(40, 'A') + f + "CD").has_pin);
}

}  // namespace
