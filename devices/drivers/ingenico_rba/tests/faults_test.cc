// A faulty terminal: every open and payment ends in bounded time with the device's failure,
// against the in-process terminal simulator's fault rules on the virtual clock.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/transcript.h"
#include "drivers/ingenico_rba/tests/terminal_fixture.h"

namespace {

using rba_test::Callback;

constexpr KD_interface_t kAll =
    KD_INTERFACE_MSR | KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;
constexpr int64_t kCardWaitMs = 30000;

rbasim::Facts swipe_terminal() {
  rbasim::Facts f = rba_test::isc250();
  f.card = "swipe";
  return f;
}

class RbaFaults : public rba_test::RbaTerminal {
 protected:
  void fresh(const char* rules) {
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
    clock.run_until_idle();
    attach(swipe_terminal(), rules);
  }
  Callback& payment() {
    Callback& c = callback();
    EXPECT_EQ(KD_dev_payment_start(dev(), KD_TRANTYPE_PURCHASE, 1000, false, kAll, kCardWaitMs,
                                   c.cb(), nullptr, nullptr, c.arg()),
              KD_RESULT_SUCCESS);
    return c;
  }
};

// The reset is refused at every resend, and so is the cleanup's: the open still ends.
TEST_F(RbaFaults, TerminalThatNaksEveryFrameFailsTheOpenInBoundedTime) {
  fresh("[rule nak]\non =\nact = nak\n");
  const int64_t start = clock.now_ms();
  Callback& c = start_open();
  run_until(c, 600000);
  ASSERT_TRUE(c.done());
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(c.value("error"), "timeout");
  // The reset's reply wait after the cleanup's check.
  EXPECT_LE(clock.now_ms() - start, 7001);
}

// 4 KiB of bytes as a terminal that lost its framing might send them, in the rules' notation.
std::string random_bytes_notation() {
  std::mt19937 gen(50);
  std::vector<uint8_t> bytes(4096);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  return devsim::notation(bytes);
}

TEST_F(RbaFaults, FaultAtTheCardPromptEndsThePaymentWithTheDevicesFailure) {
  struct Case {
    const char* name;
    std::string rules;
    KD_result_t code;
    const char* error;
    int64_t bound_ms;
  };
  const Case cases[] = {
      // Three resends 3000 ms apart.
      {"silent", "[rule r]\non = 23.\nact = silent\n", KD_RESULT_TIMEOUT, "timeout", 9001},
      {"nak", "[rule r]\non = 23.\nact = nak\n", KD_RESULT_TIMEOUT, "timeout", 10},
      // The card wait.
      {"ack only", "[rule r]\non = 23.\nact = ack_only\n", KD_RESULT_TIMEOUT, "timeout",
       kCardWaitMs},
      {"drop", "[rule r]\non = 23.\nact = drop\n", KD_RESULT_DEVICE_DISCONNECTED,
       "Device unexpectedly disconnected", 10},
      {"framed garbage", "[rule r]\non = 23.\nreply = 23.9<FF><FE>%%<1F>ZZZ<FS><FS>\n",
       KD_RESULT_BADREAD, "Bad read", 10},
      // Dropped as they come; the card wait ends the payment.
      {"random bytes", "[rule r]\non = 23.\nraw = yes\nreply = " + random_bytes_notation() + "\n",
       KD_RESULT_TIMEOUT, "timeout", kCardWaitMs},
      {"1 MiB frame", "[rule r]\non = 23.\nreply = 23.0M" + std::string(1 << 20, 'A') + "\n",
       KD_RESULT_TIMEOUT, "timeout", kCardWaitMs},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fresh(k.rules.c_str());
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    const int64_t start = clock.now_ms();
    Callback& c = payment();
    run_until(c, 600000);
    ASSERT_TRUE(c.done());
    EXPECT_EQ(c.result(), k.code);
    EXPECT_EQ(c.value("error"), k.error);
    EXPECT_LE(clock.now_ms() - start, k.bound_ms);
    EXPECT_EQ(c.value("trackdata"), "");
  }
}

}  // namespace
