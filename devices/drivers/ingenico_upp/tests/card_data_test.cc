// Card data under On-Guard SDE, the encryption only UPP terminals have (encryption value 19):
// the swipe's encrypted form and the keyed entry.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/ingenico_upp/tests/app_fixture.h"

namespace upp_card_data_test {

using rba_test::Callback;
using Lines = std::vector<std::string>;

class UppOnGuardSde : public upp_test::IngenicoAppTerminal {
 protected:
  // Takes the facts by value, so the encryption is changed in a copy. It must be set before
  // open_on attaches the terminal.
  void open_with(rbasim::Facts f) {
    f.enc = "19";
    open_on(f);
  }
};

TEST_P(UppOnGuardSde, SwipeTakesTheThreeFieldForm) {
  rbasim::Facts f = facts();
  // The separators give three fields: m1 and m2 are joined into "m1m2", and the third is split at
  // its colons, where KSN9 goes to e_id and the last piece, BLOCK, follows the bar in e_trackdata.
  f.card = "exit=0Mm1\x1Cm2\x1CKSN9:0a:b:BLOCK";
  open_with(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_payment_start(d, KD_TRANTYPE_PURCHASE, 1234, false, KD_INTERFACE_MSR, -1, cb,
                                nullptr, nullptr, a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("e_trackdata"), "m1m2|BLOCK");
  EXPECT_EQ(c.value("e_id"), "Veilstrand|KSN9");
  // No plain track data may be reported beside the encrypted form.
  EXPECT_EQ(c.value("trackdata"), "");
}

TEST_P(UppOnGuardSde, KeyedEntryTakesTheCodeOnTheTerminalAndKeepsTheExpiry) {
  rbasim::Facts f = facts();
  // The literal is split after \x1C because the next character, 1, is a hex digit and would
  // otherwise become part of the escape. The expiry 1225 stands after the second caret.
  f.keyed =
      "%B411111XXXXXX1111^NAME^1225\x1C"
      "1\x1CKSN9:1:x:DATA";
  open_with(f);
  Callback& c = run([](KD_dev_t* d, KD_op_cb_t cb, void* a) {
    return KD_dev_keyed(d, KD_TRANTYPE_PURCHASE, 1000, KD_KEYEDVERIFY_EXP | KD_KEYEDVERIFY_CVV, cb,
                        a);
  });
  EXPECT_EQ(c.result(), KD_RESULT_SUCCESS) << c.value("error");
  EXPECT_EQ(c.value("expdate"), "1225");
  // The security code travels inside the encrypted block with account and expiry, which is why the
  // plain cv value stays empty.
  EXPECT_EQ(c.value("e_datafieldfmt"), "account|expdate|cvv2");
  EXPECT_EQ(c.value("e_datafield"), "DATA");
  EXPECT_EQ(c.value("e_id"), "Veilstrand|KSN9");
  EXPECT_EQ(c.value("cv"), "");
  const Lines s = sent();
  // This message may stand anywhere among the frames sent after the open; its position is not
  // checked.
  EXPECT_NE(std::find(s.begin(), s.end(),
                      "60.0007\x1D"
                      "0029\x1D"
                      "1"),
            s.end());
  // Calling back() on an empty vector is undefined, so the test stops here if nothing was sent.
  ASSERT_FALSE(s.empty());
  // The account request is the last: no security code entry follows.
  EXPECT_EQ(s.back(),
            "23.\x1CHVCCOD.K3Z\x1C"
            "1\x1CH");
}

// The fixture is shared by both applications, but this suite gets the UPP parameter alone.
INSTANTIATE_TEST_SUITE_P(Upp, UppOnGuardSde, ::testing::Values(upp_test::kUppApp),
                         upp_test::app_name);

}  // namespace upp_card_data_test
