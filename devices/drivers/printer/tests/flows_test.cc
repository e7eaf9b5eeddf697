// The printer flows on the virtual clock against the simulated printer: the cash drawer's checks
// and their window, the request deadline, a cancel during a wait, what a print writes, and the
// trace's masking.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/log/device_log.h"
#include "drivers/printer/tests/printer_testing.h"
#include "kdevices/kd_log.h"

namespace {

// A TM-T20II is row 2 of the model table: it prints and is not handheld, so its print jobs end
// with a feed and a cut.
const std::vector<std::string> kEpson = {"--vendor", "epson",    "--model", "TM-T20II", "--fw",
                                         "1.0",      "--serial", "S1",      "--manuf",  "EPSON"};

// Both lists are taken by value, so kEpson itself stays unchanged from one case to the next.
std::vector<std::string> with(std::vector<std::string> flags, std::vector<std::string> more) {
  flags.insert(flags.end(), more.begin(), more.end());
  return flags;
}

// The helpers only start a request and check that it was accepted. The outcome arrives in the
// returned callback once the test moves the virtual clock with run_until.
class PrinterFlows : public printer_test::PrinterFixture {
 protected:
  kd_drv_test::Callback& cashdrawer() {
    kd_drv_test::Callback& c = callback();
    EXPECT_EQ(KD_dev_cashdrawer_open(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
  kd_drv_test::Callback& print(const std::string& bytes) {
    kd_drv_test::Callback& c = callback();
    EXPECT_EQ(KD_dev_print(dev(), bytes.data(), bytes.size(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
    return c;
  }
};

TEST_F(PrinterFlows, CashDrawerOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    KD_result_t result;
    int64_t min_ms, max_ms;  // when the answer came, from the start
  };
  // A range of 0 to 0 demands an answer before the virtual clock moves. The others allow 99 ms of
  // slack: the second check must answer within 100 to 199 ms, and a drawer that stays shut within
  // 1000 to 1099 ms.
  const Case cases[] = {
      {"opens at once", {}, KD_RESULT_SUCCESS, 0, 0},
      {"opens on the second check after the open",
       {"--drawer-opens-on", "2"},
       KD_RESULT_SUCCESS,
       100,
       199},
      {"never opens", {"--drawer-opens-on", "0"}, KD_RESULT_NOTOPEN, 1000, 1099},
      {"open before", {"--drawer-open"}, KD_RESULT_ALREADYOPEN, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(open(make(with(kEpson, c.flags))));
    const int64_t start = clock.now_ms();
    kd_drv_test::Callback& cb = cashdrawer();
    run_until(cb);
    EXPECT_EQ(cb.result(), c.result) << KD_result_to_str(cb.result());
    // ALREADYOPEN also reports "open"; only NOTOPEN reports "closed".
    EXPECT_EQ(cb.value("cashdrawer"), c.result == KD_RESULT_NOTOPEN ? "closed" : "open");
    EXPECT_GE(cb.time_ms() - start, c.min_ms);
    EXPECT_LE(cb.time_ms() - start, c.max_ms);
    EXPECT_TRUE(c.result == KD_RESULT_NOTOPEN || sim_->drawer_open());
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
  }
}

TEST_F(PrinterFlows, SilentPrinterEndsTheOpenAtTheRequestDeadline) {
  KD_dev_t* d = make(kEpson);
  go_silent();  // reset and disable need no answer; the serial number request gets none
  kd_drv_test::Callback& c = callback();
  char err[128] = "";
  const int64_t start = clock.now_ms();
  ASSERT_EQ(KD_open(d, c.cb(), c.arg(), err, sizeof err), KD_RESULT_SUCCESS) << err;
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  // Equality is possible because the clock is virtual. 4000 is what step_ms gives for a connection
  // other than Bluetooth.
  EXPECT_EQ(c.time_ms() - start, 4000);
  const std::vector<uint8_t> sent = endpoint().received_bytes();
  // Keeps the sent.end() - 3 below within the vector.
  ASSERT_GE(sent.size(), 3u);
  // The last bytes are Epson's "Get serial number" command, so nothing was written after the
  // request that timed out.
  EXPECT_EQ(std::vector<uint8_t>(sent.end() - 3, sent.end()),
            (std::vector<uint8_t>{0x1D, 0x49, 0x44}));
}

TEST_F(PrinterFlows, CancelWhileAStatusReplyIsAwaitedSendsNothingMore) {
  ASSERT_TRUE(open(make(kEpson)));
  go_silent();
  kd_drv_test::Callback& c = callback();
  ASSERT_EQ(KD_dev_condition(dev(), c.cb(), c.arg()), KD_RESULT_SUCCESS);
  // Gives the flow time to write its status request and start waiting, so that the count taken
  // next already includes it.
  clock.advance_ms(100);
  const size_t sent = endpoint().received_bytes().size();
  kd_drv_test::Callback& cancel = callback();
  KD_cancel(dev(), cancel.cb(), cancel.arg());
  run_until(c, 1000);
  EXPECT_EQ(c.result(), KD_RESULT_CANCEL);
  EXPECT_EQ(c.value("error"), "Cancel");
  // Runs well past the 4000 ms deadline: a timeout still pending after the cancel would show up as
  // another write or a second callback.
  clock.advance_ms(10000);
  EXPECT_EQ(endpoint().received_bytes().size(), sent);
  EXPECT_EQ(c.calls(), 1);
}

TEST_F(PrinterFlows, PrintKeepsEveryByteInOneWriteAndRefusesNoData) {
  ASSERT_TRUE(open(make(kEpson)));
  KD_dev_logging_enable_buffer(dev(), KD_LOGLEVEL_INFO, 1 << 20, 0);
  // The explicit length 7 is needed, as a plain literal would end at the first zero byte.
  const std::string body("A\0\x1B\x21\x00Z\n", 7);  // printer commands hold zero bytes
  kd_drv_test::Callback& c = print(body);
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  const std::vector<uint8_t> sent = endpoint().received_bytes();
  // Feed (1B 64 05) and cut (1D 56 01) add 6 bytes to the 7 of the body, which gives the 13 in the
  // log line checked below.
  const std::string want = body + "\x1B\x64\x05\x1D\x56\x01";
  // Searched for, not compared whole, because the bytes of the open and of the status requests
  // come earlier in the same record.
  EXPECT_NE(std::string(sent.begin(), sent.end()).find(want), std::string::npos);
  // The log must be flushed before its buffer is read, or the line may not be there yet.
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* log = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(log, nullptr);
  EXPECT_NE(std::string(log).find("Sent 13 bytes to device"), std::string::npos) << log;
  std::free(log);

  kd_drv_test::Callback& none = callback();
  // The call itself is accepted; the refusal reaches the caller through the callback.
  EXPECT_EQ(KD_dev_print(dev(), "", 0, none.cb(), none.arg()), KD_RESULT_SUCCESS);
  run_until(none);
  EXPECT_EQ(none.result(), KD_RESULT_INVALIDUSE);
  EXPECT_EQ(none.value("error"), "Missing text data");
}

TEST_F(PrinterFlows, TraceAtEveryLevelHoldsNoCardNumber) {
  ASSERT_TRUE(open(make(kEpson)));
  KD_dev_logging_enable_buffer(dev(), 0xFF, 1 << 20, 0);
  kd_drv_test::Callback& c = print("CARD 4111111111111111\n");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
  ASSERT_TRUE(kd::devlog::flush(5000));
  char* log = KD_dev_logging_get_buffer(dev());
  ASSERT_NE(log, nullptr);
  const std::string text(log);
  std::free(log);
  EXPECT_NE(text.find("IP WRITE"), std::string::npos);
  EXPECT_NE(text.find("IP READ"), std::string::npos);
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
  // The number is a 4 and fifteen 1s. Masking leaves "411111", with five 1s in a row, so a run of
  // ten would mean that hidden digits got through.
  EXPECT_EQ(text.find("1111111111"), std::string::npos);
  EXPECT_NE(text.find("411111*****"), std::string::npos) << text;
}

TEST_F(PrinterFlows, ErrorStatusFailsThePrintBeforeAnythingIsPrinted) {
  // With both flags the print must report the jam as the printer status and the error text as
  // well.
  ASSERT_TRUE(open(make(with(kEpson, {"--error", "fixing", "--jam"}))));
  kd_drv_test::Callback& c = print("X");
  run_until(c);
  EXPECT_EQ(c.result(), KD_RESULT_GENERICFAIL);
  EXPECT_EQ(c.value("error"), "Printer is fixing error. Please retry.");
  EXPECT_EQ(c.value("printer"), "paper_jam");
  for (const std::string& l : host_lines()) EXPECT_EQ(l.find("Text"), std::string::npos) << l;
}

}  // namespace
