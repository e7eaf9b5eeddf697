// The XPI flows against the simulated PIN pad on the virtual clock: open and its refusals,
// resends and their limit, a bad reply frame, the cancel of a swipe, encrypted card data,
// reboot and reopen, card removal, date and time, load id, and the slots that answer at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "drivers/xpi/driver.h"
#include "drivers/xpi/tests/xpi_flows.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "xpi/device.h"

namespace {

using namespace xpi_test;
using kd_drv_test::Callback;

TEST_F(XpiFlows, OpenSendsItsRequestsAndFillsTheInformation) {
  // A null device is refused before anything has been opened.
  EXPECT_EQ(KD_dev_capabilities(nullptr, nullptr, nullptr), KD_RESULT_INVALIDUSE);
  ASSERT_EQ(open_with(m400()).result(), KD_RESULT_SUCCESS);
  // sent(0) lists everything since the pad was attached, so an additional or reordered request in
  // the open fails here.
  EXPECT_EQ(sent(0), (Lines{"S00200", "Z8WELCOME / BONJOU", "S01", "S95" + kFs + "10", "E00"}));
  const KD_xpi_data_t* d = kd::xpi::data(dev());
  EXPECT_EQ(d->model, 1u);
  EXPECT_EQ(d->app_version, 1908u);
  EXPECT_EQ(d->encryption, 1u);
  EXPECT_EQ(dev()->slots.caps(dev()), 0x67FF87u);
}

TEST_F(XpiFlows, CapsStayZeroUntilAnOpenAcceptedTheModel) {
  xpisim::Facts f = m400();
  // The shorter name is refused; the model the other tests open with reports itself as "M400
  // WIFI/BT PINPAD".
  f.model = "M400";
  Callback& c = open_with(f);
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_UNSUPPORTED);
  EXPECT_EQ(c.value("error"), "Unsupported device model: M400");
  EXPECT_EQ(dev()->slots.caps(dev()), 0u);
}

TEST_F(XpiFlows, TraPadGivesItsKeyIdAndOtherEncryptionIsRefused) {
  xpisim::Facts tra = m400();
  tra.enc = "TRA";
  tra.keyid = "K1";
  ASSERT_EQ(open_with(tra).result(), KD_RESULT_SUCCESS);
  // A TRA pad costs the open one more request at its end, E14, whose answer is the key id stored
  // in the device information.
  EXPECT_EQ(sent(0).back(), "E14");
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "device_encryption_keyid"), "K1");
  xpisim::Facts abc = m400();
  abc.enc = "ABC";
  Callback& c = open_with(abc);
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_UNSUPPORTED);
  EXPECT_EQ(c.value("error"), "Encryption type: ABC UNSUPPORTED");
}

TEST_F(XpiFlows, PadThatNeverAcksGetsSixCopiesAndTheOpenTimesOutAt15001) {
  xpisim::Facts f = m400();
  // No command follows the colon, and the very first request already goes without an ACK.
  f.fault = "silent:";
  Callback& c = open_with(f);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.time_ms(), 15001);
  // One original and five resends, 3000 ms apart. The last copy leaves at 15000, and the open
  // gives up 1 ms later.
  EXPECT_EQ(sent(0), Lines(6, "S00200"));
  EXPECT_EQ(times(0), (std::vector<int64_t>{0, 3000, 6000, 9000, 12000, 15000}));
}

TEST_F(XpiFlows, EachRequestGetsItsOwnResendsAfterAFailedOne) {
  opened();
  // The fault is set only after the open, so the pad answers normally until the display request.
  pad().facts().fault = "silent:S14";
  const int64_t start = clock.now_ms();
  Callback& shown = run(
      [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_display_string(d, "HELLO", cb, a); });
  EXPECT_EQ(shown.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(shown.time_ms() - start, 15001);
  // The text is followed by its further fields, and each of the six copies must be identical to
  // the first.
  EXPECT_EQ(sent(), Lines(6, "S14HELLO" + kFs + " " + kFs + kFs + kFs + "99999"));
  // The next request is not held back by the failed one, and is resent in its turn.
  pad().facts().fault = "silent:S00";
  from_ = pad().requests().size();
  close();
  // Six copies again: the count of resends starts afresh for this request and does not carry over
  // from the display that failed.
  EXPECT_EQ(sent(), Lines(6, "S00211"));
}

TEST_F(XpiFlows, BadReplyFrameIsRefusedAndItsResentCopyTaken) {
  xpisim::Facts f = m400();
  // The reply to S95 arrives with a wrong check byte. The serial number can then only come from
  // the copy sent again.
  f.fault = "badlrc:S95";
  ASSERT_EQ(open_with(f).result(), KD_RESULT_SUCCESS);
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "serialnum"), "123456789");
}

TEST_F(XpiFlows, RefusedRequestIsSentAgainAtOnce) {
  xpisim::Facts f = m400();
  f.fault = "nak:S95";
  ASSERT_EQ(open_with(f).result(), KD_RESULT_SUCCESS);
  const Lines s = sent(0);
  ASSERT_GE(s.size(), 5u);
  EXPECT_EQ(s[3], "S95" + kFs + "10");
  EXPECT_EQ(s[4], "S95" + kFs + "10");
  // The second copy leaves at the same millisecond, so a NAK does not wait for the 3000 ms resend
  // timer.
  EXPECT_EQ(times(0)[4], times(0)[3]);
}

TEST_F(XpiFlows, SplitReplyAndGarbageBeforeTheAckStillOpen) {
  xpisim::Facts f = m400();
  // Two faults in one open: the S95 reply comes in pieces, and stray bytes precede the ACK of E00.
  f.fault = "split:S95,garbage:E00";
  ASSERT_EQ(open_with(f).result(), KD_RESULT_SUCCESS);
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "device_model"), "M400 WIFI/BT PINPAD");
}

TEST_F(XpiFlows, EotInPlaceOfANamedAnswerEndsTheStepCanceled) {
  opened();
  pad().facts().fault = "eot:M40";
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_loadidentifier(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "Canceled");
}

TEST_F(XpiFlows, SwipeGivesTracksAndATap) {
  xpisim::Facts f = m400();
  f.swipe = "T1,T2,x,1";
  opened(f);
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_nonfinancial_swipe(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("trackdata"), "T2T1");
  EXPECT_EQ(c.value("rfid"), "yes");
  EXPECT_EQ(sent(), (Lines{"S20000"}));
  uint64_t v = 0;
  // The time limit of the card wait stays in the device state after the flow; with no limit given
  // it is 150000 ms.
  ASSERT_TRUE(K_store_get_uint(dev()->state, kd::xpi::kTimeoutMs, &v));
  EXPECT_EQ(v, 150000u);
}

TEST_F(XpiFlows, CancelDuringTheSwipeSendsTheCancelOutOfBandThenTheIdleScreen) {
  opened();  // the card never comes
  Callback& c = callback();
  ASSERT_EQ(KD_dev_nonfinancial_swipe(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // Waits until the swipe request is out; the 500 ms after it put the cancel in the middle of the
  // card wait and not at its beginning.
  for (int i = 0; i < 1000 && sent().empty(); ++i) clock.advance_ms(1);
  clock.advance_ms(500);
  Callback& cancel = callback();
  KD_cancel(dev(), cancel.cb(), cancel.arg());
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(sent(), (Lines{"S20000", "S00200", "S01"}));
  ASSERT_EQ(times(from_).size(), 3u);
  // The result comes 1000 ms after the idle screen request, so the callback must not be expected
  // at the moment of the cancel.
  EXPECT_EQ(c.time_ms() - times(from_)[2], 1000);
  // Nothing is left outstanding: the next request goes out at once.
  Callback& shown = run(
      [](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_display_string(d, "HI", cb, a); });
  EXPECT_EQ(shown.result(), KD_RESULT_SUCCESS);
}

TEST_F(XpiFlows, TraSwipeGivesTheEncryptedTrackAndNoClearOne) {
  xpisim::Facts f = m400();
  f.enc = "TRA";
  f.keyid = "K1";
  // A whole track 2 stands in the first field, while the encrypted copy and the expiry date come
  // from the e07 facts below.
  f.swipe = ";4111111111111111=2612?,T1,x,0";
  f.e07 = "DF9052=ENC2,DF9003=2612";
  opened(f);
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_nonfinancial_swipe(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  // A TRA pad is asked with E06 after the swipe; a pad without it gets S20000 alone.
  EXPECT_EQ(sent(), (Lines{"S20000", "E06"}));
  EXPECT_EQ(c.value("e_id"), "TransArmor|K1");
  // The clear text from its first ";" on, its card number masked.
  EXPECT_EQ(c.value("e_trackdata"), ";411111******1111=2612?|ENC2");
  // DF9003 holds year then month, 2612, and the result turns it round to month then year, 1226.
  EXPECT_EQ(c.value("expdate"), "1226");
  EXPECT_EQ(c.kv().count("trackdata"), 0u);
}

TEST_F(XpiFlows, RebootShowsItWaitsSendsTheRequestAndReopensWithTheStatusOnly) {
  opened();
  Callback& c = callback();
  const int64_t start = clock.now_ms();
  ASSERT_EQ(KD_dev_reboot(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // sent().empty() is tested first because back() on an empty list is undefined. The loop is
  // bounded in case the reboot request never goes out.
  for (int i = 0; i < 10000 && (sent().empty() || sent().back() != "M42"
                                                                   "1");
       ++i)
    clock.advance_ms(1);
  EXPECT_EQ(sent(), (Lines{"S14REBOOTING" + kFs + " " + kFs + kFs + kFs + "99999",
                           "M42"
                           "1"}));
  // The text stays on the screen for 2000 ms before the reboot request is sent.
  EXPECT_EQ(times(from_).back() - start, 2000);
  clock.advance_ms(10);
  // Attaches a fresh pad with an empty request log, so sent(0) below holds only what the reopen
  // sends: one S01 and none of the usual open requests.
  attach(m400());
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent(0), (Lines{"S01"}));
}

TEST_F(XpiFlows, RemoveCardEndsWithTheAnswerOrItsLimit) {
  opened();
  Callback& ok =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(ok.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent(), (Lines{"I02"}));
  const int64_t start = clock.now_ms();
  // The PIN pad ACKs and never answers.
  pad().set_scenario([] {
    devsim::Scenario s;
    devsim::Rule r;
    // The rule matches the three bytes of I02 and answers with an ACK only, so the driver stops
    // resending and waits for its limit.
    r.on = {'I', '0', '2'};
    r.act = devsim::Act::kAckOnly;
    s.rules.push_back(r);
    return s;
  }());
  Callback& late =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(late.result(), KD_RESULT_TIMEOUT);
  // At the limit the PIN pad is told to give up the request, then shows its idle screen.
  EXPECT_EQ(sent(), (Lines{"I02", "I02", "S00200", "S01"}));
  EXPECT_EQ(times(from_)[2] - start, 150000);
  // The result follows 1000 ms after the limit of 150000, the same delay as after a cancelled
  // swipe.
  EXPECT_EQ(late.time_ms() - start, 151000);
}

TEST_F(XpiFlows, DateAndTimeStatusesAndTheLoadId) {
  struct Case {
    const char* status;
    KD_result_t result;
    const char* error;
  };
  // Only 01, 02 and 03 are errors. A status outside the table, such as 07, counts as success with
  // no error text.
  const Case cases[] = {{"00", KD_RESULT_SUCCESS, ""},
                        {"01", KD_RESULT_DEVICE_ERROR, "Error in command"},
                        {"02", KD_RESULT_DEVICE_ERROR, "Invalid Date"},
                        {"03", KD_RESULT_DEVICE_ERROR, "Invalid Time"},
                        {"07", KD_RESULT_SUCCESS, ""}};
  xpisim::Facts f = m400();
  f.loadid = "LOAD-7";
  opened(f);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    pad().facts().m43 = k.status;
    Callback& c =
        run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    // The pad has received the full 14 characters whatever status it returns.
    EXPECT_EQ(pad().clock().size(), 14u);
  }
  Callback& id =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_loadidentifier(d, cb, a); });
  EXPECT_EQ(id.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(id.value("loadid"), "LOAD-7");
}

TEST_F(XpiFlows, LoasByKernelAndAPaymentWithoutChipDataIsASwipe) {
  xpisim::Facts f = m400();
  f.swipe = "T1,T2,x,0";
  // Opened without a load, unlike the EMV tests, so the payment at the end has no chip data to
  // work with and becomes a swipe with its amount.
  opened(f);
  Callback& loas = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_loas(d, cb, a); });
  EXPECT_EQ(loas.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(loas.value("loa"),
            "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8E8,F000F0A001,yes\n"
            "2C,22,E008C8,F000F0A001,no\n4C,22,E028C8,F000F0A001,yes\n5C,22,E0F8C8,F000F0A001,yes\n"
            "9C,22,E0F8C8,F000F0A001,yes\n17C,22,E0D8C8,F000F0A001,yes\n");
  // Overwrites the kernel version read at the open. The table is chosen by this value, and an
  // unknown one is refused instead of getting a default table.
  K_hash_dict_insert(dev()->info, "device_kernver", "704");
  Callback& other = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_loas(d, cb, a); });
  EXPECT_EQ(other.result(), KD_RESULT_DEVICE_UNSUPPORTED);
  EXPECT_EQ(other.value("error"), "Kernel version is not supported");
  Callback& pay = callback();
  EXPECT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 100, false, 7, -1, pay.cb(), nullptr,
                                 nullptr, pay.arg()),
            KD_RESULT_SUCCESS);
  run_until(pay);
  EXPECT_EQ(pay.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent().back(), "S20000" + kFs + "100");
  uint64_t v = 0;
  ASSERT_TRUE(K_store_get_uint(dev()->state, kd::xpi::kTimeoutMs, &v));
  // The limit -1 given to the payment start becomes the same 150000 ms as for a plain swipe.
  EXPECT_EQ(v, 150000u);
}

// The entries of a parked list, label and value in order.
std::vector<std::pair<std::string, std::string>> list_of(KD_dev_t* dev) {
  // The list stays with the store and is only read here. A key that was never parked gives an
  // empty result, so a missing list and an empty one look alike.
  void* p = nullptr;
  std::vector<std::pair<std::string, std::string>> out;
  if (!K_store_get_ptr(dev->state, kd::xpi::kList, &p)) return out;
  size_t pos = 0;
  const char* k;
  const char* v;
  while (K_hash_dict_next(static_cast<K_hash_dict_t*>(p), &pos, &k, &v)) out.emplace_back(k, v);
  return out;
}

// A missing key and an empty text both come back as "", so a test should compare with a text that
// is not empty.
std::string str_of(KD_dev_t* dev, uint64_t key) {
  const char* v = nullptr;
  return K_store_get_str(dev->state, key, &v) ? v : "";
}

// The prompt slots park their entries and texts before their flows start. Called directly, as
// the framework calls them.
TEST_F(XpiFlows, PromptSlotsParkTheirEntriesInOrder) {
  opened();
  KD_driver_slots_t& s = dev()->slots;
  // Each accepted slot call leaves a new state machine in the device. It is destroyed unrun and
  // the pointer cleared before the next call. The ASSERT returns from the lambda only, not from
  // the test.
  auto drop_flow = [&] {
    ASSERT_NE(dev()->sm, nullptr);
    K_state_machine_destroy(dev()->sm);
    dev()->sm = nullptr;
  };
  // 0x12 is 2 + 16, so exactly the entries for these two bits are offered, each with its bit value
  // in decimal.
  EXPECT_EQ(s.cardclass(dev(), 0x12), KD_RESULT_SUCCESS);
  drop_flow();
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(list_of(dev()), (Entries{{"DEBIT", "2"}, {"GIFT", "16"}}));
  EXPECT_EQ(str_of(dev(), kd::xpi::kPrompt), "SELECT PAYMENT TYPE");
  EXPECT_EQ(str_of(dev(), kd::xpi::kResultKey), "cardclass");

  K_str_list_t* items = K_str_list_create(0);
  // The second item contains the field separator, which would split a request field in two; it is
  // dropped and the entry becomes TWO.
  for (const char* item : {"ONE", "TW\x1cO", "THREE"}) K_str_list_append(items, item);
  EXPECT_EQ(s.select_list(dev(), "PICK", items), KD_RESULT_SUCCESS);
  drop_flow();
  // The caller's list is freed before the parked one is read, so the slot must have copied the
  // texts.
  K_str_list_destroy(items);
  EXPECT_EQ(list_of(dev()), (Entries{{"ONE", "0"}, {"TWO", "1"}, {"THREE", "2"}}));
  EXPECT_EQ(str_of(dev(), kd::xpi::kResultKey), "idx");

  // A refused input type starts no flow, so there is no state machine to drop after it.
  EXPECT_EQ(s.input(dev(), KD_INPUTTYPE_AMOUNT), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(s.input(dev(), KD_INPUTTYPE_PHONENUM), KD_RESULT_SUCCESS);
  drop_flow();
  EXPECT_EQ(str_of(dev(), kd::xpi::kPrompt), "ENTER PHONE NUMBER");
  // An empty first text is refused even though the second one is given.
  EXPECT_EQ(s.confirm(dev(), "", "long", KD_TRANTYPE_PURCHASE, 0), KD_RESULT_INVALIDUSE);

  EXPECT_EQ(s.display_string(dev(), std::string(200, 'D').c_str()), KD_RESULT_SUCCESS);
  // A text of 200 characters is cut to its first 127 and the call still succeeds.
  EXPECT_EQ(str_of(dev(), kd::xpi::kPrompt), std::string(127, 'D'));
  K_state_machine_destroy(dev()->sm);
  dev()->sm = nullptr;
  EXPECT_EQ(s.caps(nullptr), 0u);
  EXPECT_EQ(s.info(nullptr), KD_RESULT_INVALIDUSE);
}

TEST_F(XpiFlows, NonfinancialSwipeKeepsItsTrantypeAndCardWaitForTheNextSteps) {
  xpisim::Facts f = m400();
  f.swipe = "T1,T2,x,0";
  opened(f);
  Callback& c =
      run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_nonfinancial_swipe(d, cb, a); });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  // The tap flag in the swipe facts is 0 here, and then the key is left out of the result.
  EXPECT_EQ(c.kv().count("rfid"), 0u);
  uint64_t v = 0;
  // The transaction type outlives the finished flow and can be read by a later step, while the
  // interfaces key is cleared.
  ASSERT_TRUE(K_store_get_uint(dev()->state, kd::xpi::kTrantype, &v));
  EXPECT_EQ(v, uint64_t{KD_TRANTYPE_NON_FINANCIAL});
  EXPECT_FALSE(K_store_exists(dev()->state, kd::xpi::kInterfaces));  // a per-step key
}

}  // namespace
