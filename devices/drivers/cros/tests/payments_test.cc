// CROS payments and prompts in-process on the virtual clock over memory HID: each row gives
// cros-sim flags and kdevctl words, the output lines it must print and the host messages it
// must send, in order among the others.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cros/tests/cros_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "kdevices/kd_load.h"
#include "tools/kdevctl/ops.h"

namespace cros_payments_test {

using cros_test::Transport;

// Every row runs a whole session: the simulator is attached with the row's flags, a device is
// created with the row's load record, and the kdevctl words are run on it to the end. Only then
// are two records searched, the printed output and the messages the simulator received from the
// host. Both searches only move forward, so a row lists the steps that matter and leaves out those
// between. These base flags must stay above kRows, which is built from them during static
// initialization.
const std::vector<std::string> kWisePad2 = {"--model", "WPC2", "--fw", "0.04.11.93",
                                            "--kernel", "1.2", "--block", "100"};

// Extra flags go behind the base ones, and the later of two equal flags counts: the Chipper row
// adds a second --model and --fw and gets CHB2 behaviour, not WPC2.
std::vector<std::string> with(std::initializer_list<std::string> more,
                              const std::vector<std::string>& base = kWisePad2) {
  std::vector<std::string> flags = base;
  flags.insert(flags.end(), more);
  return flags;
}

struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  // Words run in order on the same device, so a complete: can build on the payment: before it.
  // Amounts are in minor units and go out as twelve digits: payment:1234 is sent as
  // 9F0206000000001234.
  std::vector<std::string> words;
  std::vector<std::string> out;   // lines the output holds, in order
  // Each message is header and data without the CRC. A prefix may be as short as the command, like
  // 8200, or stop inside the data: the tip selection header says 3A, 58 bytes, and the row spells
  // out the first 44.
  std::vector<std::string> host;  // prefixes of host messages (hex), in order
  std::vector<std::string> not_host = {};  // prefixes no host message has
  // Null leaves the load record without tip options. With 15|18|20 the reader is sent 1500, 1800
  // and 2000, which are percentages with two decimals, and choosing the second on an amount of
  // 1000 gives 180.
  const char* tip_options = nullptr;       // the load record's, when given
};

// A bare list without braces or a trailing comma, so that a row can put further flags after it
// inside the same braces.
#define SWIPE_FLAGS                                                                 \
  "--card", "swipe", "--pan", "4111111111111111", "--name", "TEST/CARD", "--exp", "2512", \
      "--svc", "101", "--ksn", "FFFF9876543210E00004"

// clang-format off
const Row kRows[] = {
  {"SwipeGivesMaskedTracksAndTheKsn", with({SWIPE_FLAGS}), {"payment:1234"},
   {"== payment:1234", "result=SUCCESS", "e_id=Veilstrand|FFFF9876543210E00004",
    "e_trackdata=<"},
   {"8009000000", "8200", "823F000000", "8103000003DE0100"}},
  {"ChipGoesOnlineAndCompletes", with({"--card", "chip"}),
   {"payment:1234", "complete:8A023030"},
   {"== payment:1234", "result=SUCCESS", "goonline=yes", "icc=<", "needcomplete=yes",
    "== complete:8A023030", "result=SUCCESS"},
   {"8200", "823F000000", "8111000000", "8114", "8241000000",
    "820600001B9F02060000000012349F03060000000000005F2A0208405F360102", "8229000000",
    "822A000003DE0100", "8249000000", "8218000007DF3B048A023030", "8249000000", "8227000000",
    "8009000000"}},
  {"ReversalAfterTheOnlineResultDeclines", with({"--card", "chip", "--online-end", "reversal"}),
   {"payment:1234", "complete:8A023030"},
   {"== complete:8A023030", "result=CARDDECLINE", "error=card declined"},
   {"8218000007DF3B048A023030"}},
  {"TapIsContactlessWithoutARemovalWait", with({"--card", "tap"}),
   {"payment:1234", "complete:8A023030"},
   {"== payment:1234", "result=SUCCESS", "goonline=yes", "needcomplete=yes", "rfid=yes",
    "== complete:8A023030", "result=SUCCESS"},
   {"8200", "823F000000", "8249000000", "8218000007DF3B048A023030", "8227000000"},
   {"8111", "8206"}},
  {"StripeModeTapCompletesAtOnceWithoutNeedcomplete", with({"--card", "tapmsd"}),
   {"payment:1234"},
   {"== payment:1234", "result=SUCCESS", "goonline=yes", "icc_nonemv=<", "rfid=yes"},
   {"8249000000", "8218000007DF3B048A023030", "8227000000"}},
  {"SecondCardRequestOnATapPaymentIsABadTap", with({"--card", "badtap"}),
   {"payment:1234,1,6"},
   {"== payment:1234,1,6", "result=FAILURE_CLESS", "error=Bad tap"},
   {"8200", "823F000000", "823F000000", "8010"}},
  {"SecondCardRequestOnAContactPaymentIsOnlyAcknowledged", with({"--card", "badtap"}),
   {"payment:1234,1,2,10000"},
   {"== payment:1234,1,2,10000", "result=TIMEOUT", "error=timeout"},
   {"8200", "823F000000", "823F000000", "8010"}},
  {"NotAChipCardOnTheWisePadTwo", with({"--card", "chip", "--df50", "FF"}),
   {"payment:1234"},
   {"== payment:1234", "result=FAILURE_ICC", "error=Not ICC card inserted"},
   {"8103000003DE0100", "8010"}},
  {"TwoApplicationsOfOneIinSelectTheDebitOne",
   with({"--card", "chip", "--apps", "A0000000031010:414243:VISA,A0000000980840:414243:US DEBIT"}),
   {"payment:1234"},
   {"== payment:1234", "result=SUCCESS", "goonline=yes"},
   {"8206", "820B000000", "820C000004DF240101", "8229000000"}},
  {"BadSwipeCheckResult", with({SWIPE_FLAGS, "--df50", "FC"}), {"payment:1234"},
   {"result=BADREAD", "error=Bad swipe"}, {"8103000003DE0100"}},
  {"KeyedEntryGivesTheAccountFormat", with({"--card", "keyed"}), {"keyed:1234"},
   {"== keyed:1234", "result=SUCCESS", "e_datafieldfmt=account"},
   {"8200", "8103000003DE0100"}},
  {"ConfirmationAnsweredNo", with({"--confirm", "1"}), {"confirm:OK?"},
   {"== confirm:OK?", "result=SUCCESS", "confirmed=no"},
   {"8134000012DF8522034F4B3FDF85230101DF8521020150", "8137000000"}},
  {"ConfirmationAnsweredYes", kWisePad2, {"confirm:OK?"},
   {"== confirm:OK?", "result=SUCCESS", "confirmed=yes"}, {"8134", "8137000000"}},
  {"ConfirmationOutOfTheReadersTimeCannotRun", with({"--confirm", "2"}), {"confirm:OK?"},
   {"result=CANNOTRUN", "error=Timeout waiting for input"}, {"8134"}},
  {"PlainDisplayEndsOnTheShownAnswer", kWisePad2, {"display:HELLO"},
   {"== display:HELLO", "result=SUCCESS\n=="},
   {"8134000014DF85220548454C4C4FDF85230100DF8521020002", "8137000000"}},
  {"TipAmountInput", kWisePad2, {"input:6"},
   {"== input:6", "result=SUCCESS", "amount=250"},
   {"8010000005DF59028134", "8202000013DF851E01035F3601025F2A020840DF65020150",
    "8205000000"}},
  {"AmountInputCancelledOnTheReader", with({"--input", "cancel"}), {"input:4"},
   {"result=CANCEL", "error=Canceled"}, {"8202000013DF851E0100", "8205000000", "8010000005DF59028202"}},
  {"AmountInputTimedOutOnTheReader", with({"--input", "timeout"}), {"input:4"},
   {"result=TIMEOUT", "error=Timeout"}, {"8205000000"}},
  {"TipSelectionOfThreeOptions", with({"--select", "180"}), {"select_amount:tip,1000"},
   {"== select_amount:tip,1000", "result=SUCCESS", "amount=180"},
   {"8010000005DF59028134",
    "820200003ADF851E01059F0206000000001000DF854206000000001500DF854306000000001800"
    "DF854406000000002000"},
   {}, "15|18|20"},
  {"TwoTipOptionsWithoutOtherAreRefused", kWisePad2, {"select_amount:tip,1000"},
   {"result=INVALIDUSE", "error=Must specify 3 tip options"}, {}, {"8202"}, "15|20"},
  {"TwoTipOptionsAndOtherOnTheWisePadTwoAskForATipAmount", kWisePad2,
   {"select_amount:tip,1000"},
   {"== select_amount:tip,1000", "result=SUCCESS", "amount=250"},
   {"8202000013DF851E0103"}, {}, "15|20|other"},
  {"TwoTipOptionsAndOtherOnAChipperAreRefused",
   with({"--model", "CHB2", "--fw", "1.00.02.28"}), {"select_amount:tip,1000"},
   {"result=INVALIDUSE", "error=Must specify 3 tip options"}, {}, {"8202"}, "15|20|other"},
};
// clang-format on

class CrosPayments : public cros_test::CrosFixture, public ::testing::WithParamInterface<Row> {};

// A failed ASSERT stops the row, so later mismatches stay unreported until the first one is
// mended.
TEST_P(CrosPayments, InProcess) {
  const Row& row = GetParam();
  attach(Transport::kHid, cros_test::facts_of(row.sim_flags));
  // The options have to be in the load record before the device is created from it; the record is
  // destroyed straight after, and the run still works with them.
  KD_load_t* load = KD_load_create();
  if (row.tip_options != nullptr) {
    KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, row.tip_options);
  }
  ASSERT_NE(create(KD_DEV_TYPE_BBPOS_CROS, conn_of(Transport::kHid), load), nullptr);
  KD_load_destroy(load);
  const std::string out =
      kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words), 400000);
  // Each search starts behind the previous match. In the chip row the second "result=SUCCESS" can
  // therefore only match after "== complete:8A023030", and not on the payment's own result.
  // Entries match as plain substrings, so "icc=<" checks just the start of a value, and
  // "result=SUCCESS\n==" demands that no other field follows the result.
  size_t at = 0;
  for (const std::string& line : row.out) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << line << "\" after offset " << at << " in\n"
                                        << out;
    at = found + line.size();
  }
  const std::vector<std::string>& host = sim_->host_messages();
  // The index is kept across prefixes, which is what makes the order count.
  size_t i = 0;
  for (const std::string& prefix : row.host) {
    while (i < host.size() && host[i].rfind(prefix, 0) != 0) ++i;
    ASSERT_LT(i, host.size()) << "no host message " << prefix << " in order; output:\n"
                              << out << "host:\n" << testing::PrintToString(host);
    // A message is used up by its match: the bad tap rows list 823F000000 twice and need two
    // separate messages.
    ++i;
  }
  for (const std::string& prefix : row.not_host) {
    // These are looked for among all messages, whatever their place. rfind from position 0 can
    // only match at the start, so the same digits inside the data do no harm.
    for (const std::string& m : host) EXPECT_NE(m.rfind(prefix, 0), 0u) << m;
  }
}

TEST(CrosSimFlags, CardFactsAreChecked) {
  // The first list is spelled out as a vector because the loop takes its element type from it; the
  // bare lists after it then convert.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--card", "magic"}, {"--pan", "4111"}, {"--exp", "25"},
        {"--svc", "1x1"}, {"--online-end", "later"}}) {
    devsim::cros::Facts f;
    EXPECT_FALSE(devsim::cros::facts_from_flags(bad, &f).ok()) << bad[0];
  }
  devsim::cros::Facts f;
  // --capk-no-page stands alone, with no value after it.
  EXPECT_TRUE(devsim::cros::facts_from_flags({"--card", "tapmsd", "--capk-no-page"}, &f).ok());
  EXPECT_TRUE(f.capk_no_page);
}

INSTANTIATE_TEST_SUITE_P(Rows, CrosPayments, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) {
                           // The row's name becomes part of the test's name, so it has to be
                           // unique and made of letters, digits or underscores.
                           return std::string(i.param.name);
                         });

}  // namespace cros_payments_test
