// The approval screen on the virtual clock: the brand form played to its end, or the approved
// text for two seconds, then the idle screen.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/terminal_fixture.h"

namespace {

using rba_test::Callback;
using Lines = std::vector<std::string>;

// The \x1C escape ends at T, which is no hex digit. A text starting with 0-9 or A-F would be
// absorbed into the escape and needs a split literal.
constexpr const char* kApprovedText = "24.MSG.K3Z\x1CTPROMPTLINE1,APPROVED";

class UppApproval : public rba_test::RbaTerminal {
 protected:
  // The base SetUp runs first, so the UPP type and connection set here are not overwritten by it.
  void SetUp() override {
    RbaTerminal::SetUp();
    type_ = KD_DEV_TYPE_INGENICO_UPP;
    conn_ = KD_CONN_IP;
  }
  // Opens a terminal of `model` at `version`; the frames of the open are left out later.
  void open_terminal(const char* model, const char* version, const char* video_ms = "0") {
    rbasim::Facts f;
    f.app = "upp";
    f.model = model;
    f.version = version;
    f.kernel = "90100";
    f.enc = "7";
    f.video_ms = video_ms;
    attach(f);
    ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
    // The frame count is taken after the open has succeeded, so payloads(opened_) starts at the
    // first message of the approval.
    opened_ = frame_count();
  }
  // The card type goes into a member, so the lambda captures nothing but this and does not refer
  // to a parameter that ends with this call.
  Callback& approval(KD_cardtype_t type) {
    type_arg_ = type;
    return run([this](KD_dev_t* d, KD_op_cb_t cb, void* a) {
      return KD_dev_display_approval(d, type_arg_, cb, a);
    });
  }
  size_t opened_ = 0;
  KD_cardtype_t type_arg_ = 0;
};

// The form needs a video-capable lane model, version 7.80.10 or later and one single known brand.
// Versions compare by number, not as text: 7.80.9 is below 7.80.10 although it sorts after it as a
// string, and 8.0.0 passes with its smaller second part.
TEST_F(UppApproval, BrandFormOrApprovedText) {
  const struct {
    const char* model;
    const char* version;
    KD_cardtype_t type;
    const char* first;  // the first message of the approval
  } cases[] = {
      {"L5000", "7.80.10", KD_CARDTYPE_VISA, "24.HVAPPRVI.K3Z"},
      {"L7000", "8.0.0", KD_CARDTYPE_MC_DEBIT, "24.HVAPPRMC.K3Z"},
      {"L8000", "7.90.0", KD_CARDTYPE_DISC, "24.HVAPPRDI.K3Z"},
      {"L5000", "7.80.9", KD_CARDTYPE_VISA, kApprovedText},
      {"L5000", "7.79.99", KD_CARDTYPE_VISA, kApprovedText},
      {"L5000", "6.99.0", KD_CARDTYPE_VISA, kApprovedText},
      {"M5000", "8.0.0", KD_CARDTYPE_VISA, kApprovedText},  // no video
      {"L8000", "8.0.0", KD_CARDTYPE_AMEX, kApprovedText},
      // Two brands pass the decision but name no single form.
      {"L8000", "8.0.0", KD_CARDTYPE_VISA | KD_CARDTYPE_MC, kApprovedText},
  };
  // Each case closes and destroys its device, so the next model and version are read by a fresh
  // open and not carried over.
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.model) + " " + k.version);
    open_terminal(k.model, k.version);
    Callback& c = approval(k.type);
    EXPECT_EQ(c.result(), KD_RESULT_SUCCESS);
    EXPECT_EQ(payloads(opened_), (Lines{k.first, "15.8", "00.0000"}));
    EXPECT_EQ(close(), KD_RESULT_SUCCESS);
    if (KD_dev_t* d = release()) KD_destroy(d, nullptr, nullptr);
  }
}

// The 3000 ms differ on purpose from the 2000 ms the slot sets for the approved text, so a clear
// driven by that fixed delay would fail here.
TEST_F(UppApproval, ScreenIsClearedWhenTheVideoEnds) {
  open_terminal("L5000", "7.80.10", "3000");
  const int64_t start = clock.now_ms();
  ASSERT_EQ(approval(KD_CARDTYPE_VISA).result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(time_of("15.8", opened_) - start, 3000);
}

// One version step below the form's minimum selects the text. The clock is virtual, so the times
// can be compared exactly.
TEST_F(UppApproval, ApprovedTextStaysTwoSeconds) {
  open_terminal("L5000", "7.80.9");
  const int64_t start = clock.now_ms();
  ASSERT_EQ(approval(KD_CARDTYPE_VISA).result(), KD_RESULT_SUCCESS);
  EXPECT_EQ(time_of(kApprovedText, opened_) - start, 0);
  EXPECT_EQ(time_of("15.8", opened_) - start, 2000);
}

TEST_F(UppApproval, UnansweredBrandFormTimesOutAfterTenSeconds) {
  // The rule matches by prefix, so 24.HVAPPR catches 24.HVAPPRVI.K3Z. The terminal acknowledges
  // the form but sends no answer to it.
  attach(rba_test::lane5000(), "[rule quiet]\non = 24.HVAPPR\nact = ack_only\n");
  ASSERT_EQ(open_and_wait().result(), KD_RESULT_SUCCESS);
  opened_ = frame_count();
  const int64_t start = clock.now_ms();
  Callback& c = approval(KD_CARDTYPE_VISA);
  EXPECT_EQ(c.result(), KD_RESULT_TIMEOUT);
  EXPECT_EQ(clock.now_ms() - start, 10000);
  // After the timeout neither the 15.8 nor the 00.0000 of a normal approval is sent.
  EXPECT_EQ(payloads(opened_), (Lines{"24.HVAPPRVI.K3Z"}));
}

// The null handle is refused in the return value itself, so no callback is needed to learn of it.
TEST_F(UppApproval, WithoutAHandleIsInvalidUse) {
  EXPECT_EQ(KD_dev_display_approval(nullptr, KD_CARDTYPE_VISA, nullptr, nullptr),
            KD_RESULT_INVALIDUSE);
}

}  // namespace
