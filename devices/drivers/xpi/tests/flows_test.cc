// The XPI flows against the simulated PIN pad on the virtual clock: open and its refusals,
// resends and their limit, a bad reply frame, the cancel of a swipe, encrypted card data,
// reboot and reopen, card removal, date and time, load id, and the slots that answer at once.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "drivers/xpi/driver.h"
#include "kbase/store.h"
#include "xpi/device.h"

namespace {

using kd_drv_test::Callback;
using Lines = std::vector<std::string>;

xpisim::Facts m400() { return xpisim::Facts{}; }

class XpiFlows : public kd_drv_test::DriverFixture {
 protected:
  xpisim::PinPad& attach(const xpisim::Facts& facts) {
    pads_.push_back(std::make_unique<xpisim::PinPad>(&make_endpoint(), facts));
    return *pads_.back();
  }
  xpisim::PinPad& pad() { return *pads_.back(); }
  // Opens a device on a new PIN pad with `facts`; the open's callback.
  Callback& open_with(const xpisim::Facts& facts) {
    attach(facts);
    KD_dev_t* d = create(KD_DEV_TYPE_XPI, KD_CONN_SERIAL);
    Callback& c = callback();
    char err[256] = "";
    EXPECT_EQ(KD_open(d, c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
    run_until(c);
    return c;
  }
  void opened(const xpisim::Facts& facts = m400()) {
    ASSERT_EQ(open_with(facts).result(), KD_RESULT_SUCCESS);
    from_ = pad().requests().size();
  }
  template <class Start>
  Callback& run(Start start, int64_t limit_ms = 3600000) {
    Callback& c = callback();
    EXPECT_EQ(start(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    run_until(c, limit_ms);
    return c;
  }
  Lines sent(size_t from) const {
    const auto& r = pads_.back()->requests();
    return Lines(r.begin() + static_cast<std::ptrdiff_t>(from), r.end());
  }
  Lines sent() const { return sent(from_); }
  // Loop times of the requests from `from` on.
  std::vector<int64_t> times(size_t from) const {
    const auto& t = pads_.back()->request_times();
    return std::vector<int64_t>(t.begin() + static_cast<std::ptrdiff_t>(from), t.end());
  }
  std::vector<std::unique_ptr<xpisim::PinPad>> pads_;
  size_t from_ = 0;
};

const std::string kFs(1, '\x1c');

TEST_F(XpiFlows, OpenSendsItsRequestsAndFillsTheInformation) {
  EXPECT_EQ(KD_dev_capabilities(nullptr, nullptr, nullptr), KD_RESULT_INVALIDUSE);
  ASSERT_EQ(open_with(m400()).result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent(0), (Lines{"S00200", "Z8WELCOME / BONJOU", "S01", "S95" + kFs + "10", "E00"}));
  const KD_xpi_data_t* d = kd::xpi::data(dev());
  EXPECT_EQ(d->model, 1u);
  EXPECT_EQ(d->app_version, 1908u);
  EXPECT_EQ(d->encryption, 1u);
  EXPECT_EQ(dev()->slots.caps(dev()), 0x67FF87u);
}

TEST_F(XpiFlows, CapsStayZeroUntilAnOpenAcceptedTheModel) {
  xpisim::Facts f = m400();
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
  f.fault = "silent:";
  Callback& c = open_with(f);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.time_ms(), 15001);
  EXPECT_EQ(sent(0), Lines(6, "S00200"));
  EXPECT_EQ(times(0), (std::vector<int64_t>{0, 3000, 6000, 9000, 12000, 15000}));
}

TEST_F(XpiFlows, EachRequestGetsItsOwnResendsAfterAFailedOne) {
  opened();
  pad().facts().fault = "silent:S14";
  const int64_t start = clock.now_ms();
  Callback& shown = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_display_string(d, "HELLO", cb, a);
  });
  EXPECT_EQ(shown.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(shown.time_ms() - start, 15001);
  EXPECT_EQ(sent(), Lines(6, "S14HELLO" + kFs + " " + kFs + kFs + kFs + "99999"));
  // The next request is not held back by the failed one, and is resent in its turn.
  pad().facts().fault = "silent:S00";
  from_ = pad().requests().size();
  close();
  EXPECT_EQ(sent(), Lines(6, "S00211"));
}

TEST_F(XpiFlows, BadReplyFrameIsRefusedAndItsResentCopyTaken) {
  xpisim::Facts f = m400();
  f.fault = "badlrc:S95";
  ASSERT_EQ(open_with(f).result(), KD_RESULT_SUCCESS);
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "serialnum"), "123456789");
}

TEST_F(XpiFlows, SplitReplyAndGarbageBeforeTheAckStillOpen) {
  xpisim::Facts f = m400();
  f.fault = "split:S95,garbage:E00";
  ASSERT_EQ(open_with(f).result(), KD_RESULT_SUCCESS);
  EXPECT_STREQ(K_hash_dict_get(dev()->info, "device_model"), "M400 WIFI/BT PINPAD");
}

TEST_F(XpiFlows, EotInPlaceOfANamedAnswerEndsTheStepCanceled) {
  opened();
  pad().facts().fault = "eot:M40";
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_get_loadidentifier(d, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "Canceled");
}

TEST_F(XpiFlows, SwipeGivesTracksAndATap) {
  xpisim::Facts f = m400();
  f.swipe = "T1,T2,x,1";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_nonfinancial_swipe(d, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(c.value("trackdata"), "T2T1");
  EXPECT_EQ(c.value("rfid"), "yes");
  EXPECT_EQ(sent(), (Lines{"S20000"}));
  uint64_t v = 0;
  ASSERT_TRUE(K_store_get_uint(dev()->state, kd::xpi::kTimeoutMs, &v));
  EXPECT_EQ(v, 150000u);
}

TEST_F(XpiFlows, CancelDuringTheSwipeSendsTheCancelOutOfBandThenTheIdleScreen) {
  opened();  // the card never comes
  Callback& c = callback();
  ASSERT_EQ(KD_dev_nonfinancial_swipe(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  for (int i = 0; i < 1000 && sent().empty(); ++i) clock.advance_ms(1);
  clock.advance_ms(500);
  Callback& cancel = callback();
  KD_cancel(dev(), cancel.cb(), cancel.arg());
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(sent(), (Lines{"S20000", "S00200", "S01"}));
  ASSERT_EQ(times(from_).size(), 3u);
  EXPECT_EQ(c.time_ms() - times(from_)[2], 1000);
  // Nothing is left outstanding: the next request goes out at once.
  Callback& shown = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_display_string(d, "HI", cb, a);
  });
  EXPECT_EQ(shown.result(), KD_RESULT_SUCCESS);
}

TEST_F(XpiFlows, TraSwipeGivesTheEncryptedTrackAndNoClearOne) {
  xpisim::Facts f = m400();
  f.enc = "TRA";
  f.keyid = "K1";
  f.swipe = ";4111111111111111=2612?,T1,x,0";
  f.e07 = "DF9052=ENC2,DF9003=2612";
  opened(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_nonfinancial_swipe(d, cb, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(sent(), (Lines{"S20000", "E06"}));
  EXPECT_EQ(c.value("e_id"), "TransArmor|K1");
  // The clear text from its first ";" on, its card number masked.
  EXPECT_EQ(c.value("e_trackdata"), ";411111******1111=2612?|ENC2");
  EXPECT_EQ(c.value("expdate"), "1226");
  EXPECT_EQ(c.kv().count("trackdata"), 0u);
}

TEST_F(XpiFlows, RebootShowsItWaitsSendsTheRequestAndReopensWithTheStatusOnly) {
  opened();
  Callback& c = callback();
  const int64_t start = clock.now_ms();
  ASSERT_EQ(KD_dev_reboot(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  for (int i = 0; i < 10000 && (sent().empty() || sent().back() != "M42" "1"); ++i) clock.advance_ms(1);
  EXPECT_EQ(sent(), (Lines{"S14REBOOTING" + kFs + " " + kFs + kFs + kFs + "99999", "M42" "1"}));
  EXPECT_EQ(times(from_).back() - start, 2000);
  clock.advance_ms(10);
  attach(m400());
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent(0), (Lines{"S01"}));
}

TEST_F(XpiFlows, RemoveCardEndsWithTheAnswerOrItsLimit) {
  opened();
  Callback& ok = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(ok.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(sent(), (Lines{"I02"}));
  const int64_t start = clock.now_ms();
  // The PIN pad ACKs and never answers.
  pad().set_scenario([] {
    devsim::Scenario s;
    devsim::Rule r;
    r.on = {'I', '0', '2'};
    r.act = devsim::Act::kAckOnly;
    s.rules.push_back(r);
    return s;
  }());
  Callback& late = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_remove_card(d, cb, a); });
  EXPECT_EQ(late.result(), KD_RESULT_TIMEOUT);
  // At the limit the PIN pad is told to give up the request, then shows its idle screen.
  EXPECT_EQ(sent(), (Lines{"I02", "I02", "S00200", "S01"}));
  EXPECT_EQ(times(from_)[2] - start, 150000);
  EXPECT_EQ(late.time_ms() - start, 151000);
}

TEST_F(XpiFlows, DateAndTimeStatusesAndTheLoadId) {
  struct Case {
    const char* status;
    KD_result_t result;
    const char* error;
  };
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
    Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_set_datetime(d, cb, a); });
    EXPECT_EQ(c.result(), k.result);
    EXPECT_EQ(c.value("error"), k.error);
    EXPECT_EQ(pad().clock().size(), 14u);
  }
  Callback& id = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_get_loadidentifier(d, cb, a); });
  EXPECT_EQ(id.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(id.value("loadid"), "LOAD-7");
}

TEST_F(XpiFlows, LoasByKernelAndTheChipOperationsNotOfferedYet) {
  opened();
  Callback& loas = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_loas(d, cb, a); });
  EXPECT_EQ(loas.result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(loas.value("loa"),
            "id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8E8,F000F0A001,yes\n"
            "2C,22,E008C8,F000F0A001,no\n4C,22,E028C8,F000F0A001,yes\n5C,22,E0F8C8,F000F0A001,yes\n"
            "9C,22,E0F8C8,F000F0A001,yes\n17C,22,E0D8C8,F000F0A001,yes\n");
  K_hash_dict_insert(dev()->info, "device_kernver", "704");
  Callback& other = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) { return KD_dev_loas(d, cb, a); });
  EXPECT_EQ(other.result(), KD_RESULT_DEVICE_UNSUPPORTED);
  EXPECT_EQ(other.value("error"), "Kernel version is not supported");
  Callback& pay = callback();
  EXPECT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 100, false, 7, -1, pay.cb(), nullptr,
                                 nullptr, pay.arg()),
            KD_RESULT_SUCCESS);
  run_until(pay);
  EXPECT_EQ(pay.result(), KD_RESULT_FUNCNOTSUPPORTED);
  uint64_t v = 0;
  ASSERT_TRUE(K_store_get_uint(dev()->state, kd::xpi::kTimeoutMs, &v));
  EXPECT_EQ(v, 150000u);
}

}  // namespace
