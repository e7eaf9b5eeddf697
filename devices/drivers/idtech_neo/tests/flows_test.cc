// The NEO flows against the in-process reader simulator over the memory HID pair, on the
// virtual clock: a swapped reader, a silent one, the card removal wait with its cancel and its
// limit, the payload limit, the contactless-only payment rule, a bad CRC, and the logs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "drivers/idtech_neo/driver.h"
#include "drivers/testing/driver_fixture.h"
#include "idtech_neo/device.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "tools/kdevctl/ops.h"

namespace {

using kd_drv_test::Callback;

constexpr K_io_memory_opts_t kHid64 = {K_IO_MEMORY_HID, 64, 64, 0, {}};

// The default facts, returned by value so that a test can change its own copy. The swap test
// relies on the serial number in them being ABC123.
devsim::neo::Facts vp5300() { return devsim::neo::Facts{}; }

// A test first attaches a simulated reader, then opens the device, which start_open creates on its
// first call and reuses after that. Operations report to a Callback, and nothing happens until the
// test moves the virtual clock, by run_until, advance_ms or run_until_idle. The simulator attached
// last is the one that sim() and count() look at.
class NeoFlows : public kd_drv_test::DriverFixture {
 protected:
  // The order matters: the device goes first, then the clock runs what is still queued while the
  // simulators exist, and after that they are freed, before the base class cleans up.
  void TearDown() override {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    sims_.clear();
    DriverFixture::TearDown();
  }
  // A reader for the device's next connection.
  devsim::neo::NeoSim& attach(const devsim::neo::Facts& f, const char* scenario = "") {
    sims_.push_back(
        std::make_unique<devsim::neo::NeoSim>(&make_endpoint(&kHid64), f, devsim::neo::Wire::kHid));
    devsim::Scenario s;
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns a
    // reference. The default empty text has to parse as well.
    EXPECT_TRUE(devsim::read_scenario(scenario, &s).ok());
    sims_.back()->set_scenario(std::move(s));
    return *sims_.back();
  }
  // Needs an earlier attach, since back() of an empty vector is undefined.
  devsim::neo::NeoSim& sim() { return *sims_.back(); }
  // Begins an open and returns before it has finished; what is checked here is that it could
  // begin. The device is kept between opens so that a second open can compare serial numbers with
  // the first. Logging is switched on before the open, so its frames are in the log too.
  Callback& start_open() {
    if (dev() == nullptr) {
      create(KD_DEV_TYPE_IDTECH_NEO, KD_CONN_HID);
      KD_dev_logging_enable_buffer(dev(), 0xFF, 1 << 22, 1 << 16);
    }
    Callback& c = callback();
    char err[256] = "";
    EXPECT_EQ(KD_open(dev(), c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
    return c;
  }
  Callback& open_and_wait() {
    Callback& c = start_open();
    run_until(c);
    return c;
  }
  // The buffer's text belongs to the caller and is released with free once copied. A null buffer
  // reads as an empty log, which is why the log tests also look for text that must be there.
  std::string log_text() {
    char* text = KD_dev_logging_get_buffer(dev());
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
  }
  // Commands are compared as text, the command and sub-command bytes in hex, such as "60 14".
  // Requests sent during the open count as well.
  int count(const std::string& command) {
    int n = 0;
    for (const std::string& c : sim().commands()) n += c == command;
    return n;
  }
  // Held by pointer so that the references given out by attach stay valid when the vector grows.
  // Earlier simulators live on until TearDown.
  std::vector<std::unique_ptr<devsim::neo::NeoSim>> sims_;
};

// The second open fails but already stores the new serial number. The third therefore compares
// XYZ789 with itself and succeeds.
TEST_F(NeoFlows, AnotherSerialFailsOneOpenAsASwapAndTheNextOpenWorks) {
  attach(vp5300());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  devsim::neo::Facts other = vp5300();
  other.serial = "XYZ789";
  attach(other);
  Callback& swapped = open_and_wait();
  EXPECT_EQ(swapped.result(), KD_RESULT_DEVICE_SWAPPED);
  EXPECT_EQ(swapped.value("error"), "Device swapped");
  EXPECT_EQ(swapped.value("serialnum_previous"), "ABC123");
  EXPECT_EQ(swapped.value("serialnum"), "XYZ789");
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "serialnum"), "XYZ789");
  // No close comes in between: an open that failed leaves the device ready for another one.
  attach(other);
  Callback& third = open_and_wait();
  EXPECT_EQ(third.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(third.value("serialnum_previous"), "");
}

TEST_F(NeoFlows, SilentReaderGetsOneCancelAndTheOpenEndsAt4000ms) {
  devsim::neo::Facts f = vp5300();
  f.silent = true;
  attach(f);
  const int64_t t0 = clock.now_ms();
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - t0, 4000);
  // Comparing the whole list shows that the cancel is not repeated and that nothing follows it
  // after the timeout.
  EXPECT_EQ(sim().commands(), std::vector<std::string>{"05 01"});
}

TEST_F(NeoFlows, RemoveCardPollsEvery150msAndACancelStopsThePolls) {
  devsim::neo::Facts f = vp5300();
  f.card_in = true;
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  Callback& c = callback();
  ASSERT_EQ(KD_dev_remove_card(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // With polls at 0, 150, 300 and so on up to 900 there are 7 in this second; 6 is accepted too,
  // in case the first one starts a little later.
  clock.advance_ms(1000);
  const int polls = count("60 14");
  EXPECT_GE(polls, 6);
  EXPECT_LE(polls, 7);
  std::vector<int64_t> times;
  // The transcript gives each request its time. rfind with position 0 can match at the start of
  // the line alone, so this is a prefix test.
  for (const devsim::Transcript::Line& l : sim().transcript().lines()) {
    if (l.text.rfind("> 60 14 20", 0) == 0) times.push_back(l.time_ms);
  }
  // Must be an ASSERT: the next line reads times[1].
  ASSERT_GE(times.size(), 2u);
  EXPECT_EQ(times[1] - times[0], 150);
  // The cancel has a callback of its own; the outcome of the removal still arrives at c, as
  // KD_RESULT_CANCEL.
  Callback& cancel = callback();
  ASSERT_EQ(KD_cancel(dev(), cancel.cb(), cancel.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "Cancel");
  const int after_cancel = count("60 14");
  // 3000 ms is 20 poll intervals, so a poll timer left running would show in the count.
  clock.advance_ms(3000);
  EXPECT_EQ(count("60 14"), after_cancel);
}

TEST_F(NeoFlows, RemoveCardWithTheCardStayingEndsAt150000ms) {
  devsim::neo::Facts f = vp5300();
  f.card_in = true;
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  Callback& c = callback();
  const int64_t t0 = clock.now_ms();
  ASSERT_EQ(KD_dev_remove_card(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // The limit given to run_until has to lie beyond the 150000 ms at which the operation is to end
  // by itself.
  run_until(c, 200000);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - t0, 150000);
}

TEST_F(NeoFlows, RequestDataUpToTheProtocolsLimitGoesOut) {
  attach(vp5300());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  const std::vector<uint8_t> fits(1484, 0x11);
  // send is called directly, outside a flow. K_STATE_MACHINE_NEXT says that the request was
  // accepted; the simulator sees it once the clock has run.
  EXPECT_EQ(kd::neo::send(dev(), 0x6006, fits, "set terminal data"), K_STATE_MACHINE_NEXT);
  clock.run_until_idle();
  EXPECT_EQ(sim().commands().back(), "60 06");
  const std::vector<uint8_t> over(1485, 0x11);
  // One byte more is an error and not a shortened request. The last argument is the wording that
  // goes into the message after "Failed to".
  EXPECT_EQ(kd::neo::send(dev(), 0x6006, over, "set terminal data"), K_STATE_MACHINE_ERROR);
  EXPECT_EQ(dev()->result_code, KD_RESULT_INVALIDUSE);
  EXPECT_STREQ(K_hash_dict_get(dev()->result, "error"),
               "Failed to set terminal data: payload size (1485 bytes) exceeds max (1484 bytes)");
}

TEST_F(NeoFlows, ContactlessOnlyReaderTakesContactlessPaymentsAlone) {
  devsim::neo::Facts f = vp5300();
  f.card = "tap";
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // The simulator identifies itself as a VP5300, so the model is replaced after the open. The
  // payment rule goes by this field.
  kd::neo::data(dev())->model = kd::neo::Model::kKioskIV;
  Callback& refused = callback();
  // Swipe and contact without contactless leave such a reader nothing it can do, so the payment
  // ends as KD_RESULT_INVALIDUSE.
  KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 100, false,
                       KD_INTERFACE_MSR | KD_INTERFACE_CONTACT, -1, refused.cb(), nullptr, nullptr,
                       refused.arg());
  run_until(refused);
  EXPECT_EQ(refused.result(), KD_RESULT_INVALIDUSE);
  Callback& tap = callback();
  // Contactless is among the interfaces this time, so the payment goes ahead, and the swipe asked
  // for beside it is dropped from the request.
  KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 100, false,
                       KD_INTERFACE_MSR | KD_INTERFACE_CONTACTLESS, -1, tap.cb(), nullptr, nullptr,
                       tap.arg());
  run_until(tap);
  EXPECT_EQ(tap.result(), KD_RESULT_SUCCESS);
  // No card slot: no reader status; the start is the contactless form, asked for a tap alone.
  EXPECT_EQ(sim().commands().back(), "02 40");
  EXPECT_NE(sim().transcript().text().find("DF EF 37 01 02 "), std::string::npos);
  // The search covers the whole connection, so the open must not have asked for the status either.
  EXPECT_EQ(sim().transcript().text().find("> 60 14"), std::string::npos);
}

TEST_F(NeoFlows, BadCrcFailsTheOpenWithBothValues) {
  devsim::neo::Facts f = vp5300();
  f.bad_crc = true;
  attach(f);
  Callback& c = open_and_wait();
  EXPECT_EQ(c.result(), KD_RESULT_DEVICE_ERROR);
  // The cancel is the first request of an open, hence its name in the message. Just the beginning
  // is compared, as the two checksum values follow it.
  EXPECT_EQ(c.value("error").rfind("Failed to cancel: checksum mismatch (want 0x", 0), 0u)
      << c.value("error");
}

TEST_F(NeoFlows, HeartbeatPingsAndKeepsTheTransactionState) {
  attach(vp5300());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // The state is set by hand in place of a payment: the rules under test look at these keys and
  // not at how they came to be set.
  K_store_set_bool(dev()->state, kd::neo::kEmvOpen, true);
  K_store_set_uint(dev()->state, kd::neo::kAmount, 500);
  Callback& c = callback();
  ASSERT_EQ(KD_dev_heartbeat(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sim().commands().back(), "18 01");
  bool open = false;
  // The getter's own result says whether the key exists, so both are needed: the key must be there
  // and still be true.
  EXPECT_TRUE(K_store_get_bool(dev()->state, kd::neo::kEmvOpen, &open) && open);
  // The reader's transaction is open: no card removal now.
  Callback& removal = callback();
  KD_dev_remove_card(dev(), removal.cb(), removal.arg());
  run_until(removal);
  EXPECT_EQ(removal.result(), KD_RESULT_CANNOTRUN);
}

// The scripted reply to 60 04 is two zero bytes, then 9F4E with the 3 bytes L01, 57 with 8 bytes
// and 5A with the same 8. The load id must reach info while the two 8-byte values stay out of the
// log.
TEST_F(NeoFlows, LogsWithEveryLevelHoldNoCardData) {
  // The load id reply carries track data and an account number besides the load id.
  attach(vp5300(),
         "[rule terminal]\non = <60><04>\n"
         "reply = <00><00><9F><4E><03>L01<57><08><47><61><73><90><01><01><01><19>"
         "<5A><08><47><61><73><90><01><01><01><19>\n");
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "loadid"), "L01");
  const std::string log = log_text();
  // Without this the checks below would also pass on an empty log. The digits are looked for both
  // run together and as spaced hex bytes, the form in which a frame would show them.
  EXPECT_NE(log.find("Frame in"), std::string::npos);
  EXPECT_EQ(log.find("4761739001010119"), std::string::npos) << log;
  EXPECT_EQ(log.find("47 61 73 90"), std::string::npos) << log;
}

TEST_F(NeoFlows, SlotsBeforeTheFirstOpenAnswerAsForAnUnidentifiedReader) {
  attach(vp5300());
  create(KD_DEV_TYPE_IDTECH_NEO, KD_CONN_HID);
  KD_dev_t* d = dev();
  // The slots are called directly because no open has run. They must cope with a device whose
  // model is not known yet, which the error text calls Unknown.
  EXPECT_EQ(d->slots.caps(d), 0x80007u);
  EXPECT_EQ(d->slots.loas(d), KD_RESULT_INVALIDUSE);
  EXPECT_STREQ(K_hash_dict_get(d->result, "error"), "Unknown not supported (no LOA config)");
  // Drops the error left by the LOA call, so that the next checks see a result of their own.
  K_hash_dict_clear(d->result);
  EXPECT_EQ(d->slots.get_loadid(d), KD_RESULT_SUCCESS);
  // EXPECT_STREQ tells an empty string from null: the key has to be present even though there is
  // no load id.
  EXPECT_STREQ(K_hash_dict_get(d->result, "loadid"), "");
  EXPECT_EQ(d->slots.remove_card(d), KD_RESULT_FUNCNOTSUPPORTED);
  EXPECT_EQ(d->slots.load(d, false), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(d->slots.payment_complete(d, "8A023030", false), KD_RESULT_CANNOTRUN);
  EXPECT_EQ(d->slots.payment_start_cancel(d), KD_RESULT_CANNOTRUN);
}

// Continuing a reload with a new amount does not carry on with the payment. The flow sends 05 01,
// clears the open flag and succeeds; the stored amount stays 500 although 900 was passed.
TEST_F(NeoFlows, ContinueOfAReloadEndsTheReadersTransaction) {
  attach(vp5300());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  KD_dev_t* d = dev();
  K_store_set_bool(d->state, kd::neo::kEmvOpen, true);
  K_store_set_uint(d->state, kd::neo::kTrantype, KD_TRANTYPE_RELOAD);
  K_store_set_uint(d->state, kd::neo::kAmount, 500);
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_continue(d, 900, false, c.cb(), nullptr, nullptr, c.arg()),
            KD_RESULT_SUCCESS);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sim().commands().back(), "05 01");
  uint64_t amount = 0;
  EXPECT_TRUE(K_store_get_uint(d->state, kd::neo::kAmount, &amount));
  EXPECT_EQ(amount, 500u);
  bool open = false;
  // Passes whether the key was removed or set to false.
  EXPECT_FALSE(K_store_get_bool(d->state, kd::neo::kEmvOpen, &open) && open);
}

TEST_F(NeoFlows, IncorrectPinFromTheReaderEndsTheOperation) {
  devsim::neo::Facts f = vp5300();
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // 61-01 mode 0x03, language EN, one entry with message code 0x0A.
  const std::vector<uint8_t> pin = {0x03, 0x00, 0x00, 0x02, 0x00, 'E', 'N', 0x02, 0x00, 0x80, 0x0A};
  // Set after the open, so that just the heartbeat's reply is held back. The 100 ms leave a gap in
  // which the display message arrives first.
  sim().facts().late_ms = 100;
  Callback& c = callback();
  ASSERT_EQ(KD_dev_heartbeat(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // Sends the heartbeat without moving time on to its reply; the PIN message is then injected
  // while the request is still waiting.
  clock.run_until_idle();
  sim().send_frame(0x61, 0x01, pin);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_BADPIN);
  EXPECT_EQ(c.value("error"), "Incorrect PIN");
}

TEST_F(NeoFlows, EachRequestWaits4000msForItsReply) {
  struct Case {
    int64_t late_ms;
    KD_result_t result;
  };
  // The two sides of the limit. At 3999 ms the open succeeds although it sends several requests,
  // each answered that late, so the 4000 ms apply to one request and not to the open as a whole.
  const Case cases[] = {{3999, KD_RESULT_SUCCESS}, {4000, KD_RESULT_TIMEOUT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.late_ms);
    devsim::neo::Facts f = vp5300();
    f.late_ms = c.late_ms;
    attach(f);
    EXPECT_EQ(open_and_wait().result(), c.result);
    if (c.result == KD_RESULT_SUCCESS) EXPECT_EQ(close(), KD_RESULT_SUCCESS);
    // Gives each case a new device: once release has taken the old one, start_open finds none and
    // creates another.
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

TEST_F(NeoFlows, ReaderThatDropsTheConnectionFailsTheOpen) {
  devsim::neo::Facts f = vp5300();
  f.drop = true;
  attach(f);
  Callback& c = open_and_wait();
  EXPECT_TRUE(c.done());
  // Which failure is reported is left open; what counts is that the callback fires and that it is
  // not a success.
  EXPECT_NE(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sim().commands(), std::vector<std::string>{"05 01"});
}

TEST_F(NeoFlows, ReadParserFramesAreTakenOneAtATime) {
  attach(vp5300());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  KD_dev_t* d = dev();
  // Puts bytes straight into the read buffer, past the connection, so that the test decides
  // exactly what receive finds there.
  auto put = [&](const std::vector<uint8_t>& bytes) {
    K_buf_add(d->read_parser, bytes.data(), bytes.size());
  };
  const std::vector<uint8_t> ping = devsim::neo::reply_frame(0x18, 0x00, {}, false);
  const std::vector<uint8_t> serial =
      devsim::neo::reply_frame(0x12, 0x00, std::vector<uint8_t>{'A', 'B'}, false);
  // Starts from an empty buffer, as the lengths checked below count just the frames put in here.
  K_buf_clear(d->read_parser);
  // Two frames: the first is taken, the second stays for the next call.
  put(ping);
  put(serial);
  kd::neo::Frame f;
  EXPECT_EQ(kd::neo::receive(d, 0x18, &f, "ping device"), K_STATE_MACHINE_NEXT);
  EXPECT_EQ(K_buf_len(d->read_parser), serial.size());
  // A reply to another command is dropped and the one waited for is taken behind it.
  put(ping);
  // The buffer holds the serial number's reply and then the ping's. Both are used up in one call,
  // hence the length 0.
  EXPECT_EQ(kd::neo::receive(d, 0x18, &f, "ping device"), K_STATE_MACHINE_NEXT);
  EXPECT_EQ(K_buf_len(d->read_parser), 0u);
  // Garbage in front fails and empties the parser.
  put({'x'});
  put(ping);
  EXPECT_EQ(kd::neo::receive(d, 0x18, &f, "ping device"), K_STATE_MACHINE_ERROR);
  EXPECT_STREQ(K_hash_dict_get(d->result, "error"),
               "Failed to ping device: malformed message in read buffer");
  EXPECT_EQ(K_buf_len(d->read_parser), 0u);
  // A failing status: its result and name.
  put(devsim::neo::reply_frame(0x18, 0x08, {}, false));
  // The strict form turns a failing status into an error: 08 maps to KD_RESULT_TIMEOUT and its
  // name ends the message.
  EXPECT_EQ(kd::neo::receive_strict(d, 0x18, &f, "ping device"), K_STATE_MACHINE_ERROR);
  EXPECT_EQ(d->result_code, KD_RESULT_TIMEOUT);
  EXPECT_STREQ(K_hash_dict_get(d->result, "error"), "Failed to ping device: Timeout");
}

TEST_F(NeoFlows, UseMagstripeFromAVp5300MeansRemoveTheCard) {
  attach(vp5300());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  KD_dev_t* d = dev();
  // Static because a lambda used as a plain function pointer cannot capture. It outlives the test,
  // so it is cleared before use.
  static std::vector<KD_emvstatus_t> statuses;
  statuses.clear();
  d->emvstatus_cb = [](KD_emvstatus_t status, void*) { statuses.push_back(status); };
  const std::vector<uint8_t> magstripe = {0x03, 0x00, 0x00, 0x02, 0x00, 'E',
                                          'N',  0x02, 0x00, 0x80, 0x13};
  const std::vector<uint8_t> frame = devsim::neo::reply_frame(0x61, 0x01, magstripe, false);
  kd::neo::Frame f;
  K_buf_clear(d->read_parser);
  K_buf_add(d->read_parser, frame.data(), frame.size());
  // A display message is not the reply to 0x60, so the caller goes on waiting. The callback has
  // already been given its status.
  EXPECT_EQ(kd::neo::receive(d, 0x60, &f, "start transaction"), K_STATE_MACHINE_WAIT);
  kd::neo::data(d)->model = kd::neo::Model::kVP6300;
  K_buf_add(d->read_parser, frame.data(), frame.size());
  EXPECT_EQ(kd::neo::receive(d, 0x60, &f, "start transaction"), K_STATE_MACHINE_WAIT);
  // The same message code 0x13 gives 2 on the VP5300 and its usual 18 on the VP6300.
  EXPECT_EQ(statuses, (std::vector<KD_emvstatus_t>{2, 18}));
  // The callback must not outlast the test's interest in it, since TearDown still works with the
  // device.
  d->emvstatus_cb = nullptr;
}

TEST_F(NeoFlows, RebootIsSentToAr3ReadersOnly) {
  attach(vp5300());
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  KD_dev_t* d = dev();
  K_state_machine_t* sm = kd::neo::flow_reboot();
  ASSERT_NE(sm, nullptr);
  // The last command stays the 81 0C with which the open ended, which shows that the flow sent
  // nothing.
  EXPECT_EQ(K_state_machine_run(sm, d), K_STATE_MACHINE_DONE);  // a NEO2 reader: nothing sent
  EXPECT_EQ(sim().commands().back(), "81 0C");
  kd::neo::data(d)->protocol = kd::neo::Protocol::kAr3;
  K_store_set_bool(d->state, kd::neo::kEmvOpen, true);
  // The machine that had finished starts over. It sends 77 05 and waits, and the run after the
  // reply completes it.
  EXPECT_EQ(K_state_machine_run(sm, d), K_STATE_MACHINE_WAIT);
  clock.run_until_idle();
  EXPECT_EQ(sim().commands().back(), "77 05");
  EXPECT_EQ(K_state_machine_run(sm, d), K_STATE_MACHINE_DONE);
  bool open = false;
  // The getter itself fails, so the flag is gone from the store and not merely false.
  EXPECT_FALSE(K_store_get_bool(d->state, kd::neo::kEmvOpen, &open));
  K_state_machine_destroy(sm);
}

}  // namespace

namespace {

// The start waits 150000 ms for the card, acks and all, then the cleanup resets the reader.
TEST_F(NeoFlows, StartWaits150000msThroughAcksThenTheCleanupCancels) {
  devsim::neo::Facts f = vp5300();
  f.card = "none";
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  Callback& c = callback();
  ASSERT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 500, false, 7, -1, c.cb(), nullptr,
                                 nullptr, c.arg()),
            KD_RESULT_SUCCESS);
  clock.run_until_idle();
  ASSERT_EQ(sim().commands().back(), "02 40");
  const int64_t sent = clock.now_ms();
  // Acks on the way keep the wait going without restarting its timer.
  clock.advance_ms(100000);
  // An array cannot have length zero, so one byte is declared and a span of none of it is sent.
  const uint8_t none[] = {0};
  sim().send_frame(0x02, 0x63, std::span(none, 0));
  sim().send_frame(0x02, 0x63, std::span(none, 0));
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  EXPECT_EQ(c.time_ms() - sent, 150000);
  clock.run_until_idle();
  EXPECT_EQ(sim().commands().back(), "05 01");
}

TEST_F(NeoFlows, PaymentsAndLoadsLogNoTrackTextOrAccountNumber) {
  devsim::neo::Facts f = vp5300();
  f.card = "chip";
  f.card_in = true;
  f.start_dfee25 = "0010";
  f.serial = "0123456789";
  attach(f);
  KD_load_t* load = KD_load_create();
  ASSERT_TRUE(kdevctl::read_load_ini("[global]\nloa_id=4C\ntermcaps=6008C8\n"
                                     "[cless A0000000031010]\ntac_deny=0000000000\n",
                                     load)
                  .ok());
  // The device is created here because it needs the load. start_open then finds it and skips its
  // own setup, so logging has to be switched on by hand below.
  create(KD_DEV_TYPE_IDTECH_NEO, KD_CONN_HID, load);
  // The caller frees its load at once, and the KD_dev_load further down still succeeds: the device
  // does not need this object any more.
  KD_load_destroy(load);
  KD_dev_logging_enable_buffer(dev(), 0xFF, 1 << 22, 1 << 16);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  Callback& chip = callback();
  KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 500, false, 7, -1, chip.cb(), nullptr,
                       nullptr, chip.arg());
  run_until(chip);
  EXPECT_EQ(chip.result(), KD_RESULT_SUCCESS);
  Callback& cancel = callback();
  // The chip transaction is cancelled before the simulator's card is changed for the swipe.
  KD_dev_payment_start_cancel(dev(), cancel.cb(), cancel.arg());
  run_until(cancel);
  sim().facts().card = "swipe";
  sim().facts().card_in = false;
  sim().facts().start_dfee25.clear();
  Callback& swipe = callback();
  KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 500, false, 7, -1, swipe.cb(), nullptr,
                       nullptr, swipe.arg());
  run_until(swipe);
  EXPECT_EQ(swipe.result(), KD_RESULT_SUCCESS);
  // The masked track 2, then the encrypted track's hex; the KSN without a scheme.
  EXPECT_EQ(swipe.value("e_trackdata").rfind(";4111********1111=2512101?|", 0), 0u);
  // 26 characters from the semicolon to the question mark, the bar, then 64 hex digits for 32
  // encrypted bytes.
  EXPECT_EQ(swipe.value("e_trackdata").size(), 26u + 1 + 64);
  EXPECT_EQ(swipe.value("e_id"), "FFFF9876543210E00001");
  // The same card swiped although it has a chip: after the expiry 2512 the service code becomes
  // 201 in place of 101.
  sim().facts().chip_swiped = true;
  Callback& chip_swipe = callback();
  KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 500, false, 7, -1, chip_swipe.cb(), nullptr,
                       nullptr, chip_swipe.arg());
  run_until(chip_swipe);
  EXPECT_EQ(chip_swipe.value("e_trackdata").rfind(";4111********1111=2512201?|", 0), 0u);
  sim().facts().chip_swiped = false;
  Callback& loaded = callback();
  KD_dev_load(dev(), false, loaded.cb(), loaded.arg());
  run_until(loaded);
  EXPECT_EQ(loaded.result(), KD_RESULT_SUCCESS);
  // Read once at the end, so that the log covers the chip payment, both swipes and the load.
  const std::string log = log_text();
  EXPECT_NE(log.find("Frame in"), std::string::npos);
  // The number run together, as spaced bytes and masked, and the data after the separator, which
  // in the chip's form of track 2 is a D.
  for (const char* secret : {"4111111111111111", "41 11 11 11 11", "4111****", "2512101",
                             "D2512"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

TEST_F(NeoFlows, SwipeBlockOfAnotherReaderFails) {
  devsim::neo::Facts f = vp5300();
  f.card = "swipe";
  f.serial = "0123456789";
  attach(f);
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  // Replaces the serial number learned at the open, so that the one in the swipe's data no longer
  // agrees with it.
  K_hash_dict_insert(dev()->info, "serialnum", "9876543210");
  Callback& c = callback();
  KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 500, false, 7, -1, c.cb(), nullptr, nullptr,
                       c.arg());
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(c.value("error"), "Failed to read trackdata: Mismatched serial numbers");
  // Letter case aside, the serial number is the same.
  K_hash_dict_insert(dev()->info, "serialnum", "0123456789");
  Callback& same = callback();
  KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 500, false, 7, -1, same.cb(), nullptr,
                       nullptr, same.arg());
  run_until(same);
  // The mismatch concerned that one payment; the device takes the next without being opened again.
  EXPECT_EQ(same.result(), KD_RESULT_SUCCESS);
}

}  // namespace
