// CROS payments in-process on the virtual clock over memory HID: each row gives cros-sim flags
// and kdevctl words, the output lines it must print and the host messages it must send, in
// order among the others.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cros/tests/cros_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "tools/kdevctl/ops.h"

namespace cros_payments_test {

using cros_test::Transport;

const std::vector<std::string> kWisePad2 = {"--model", "WPC2", "--fw", "0.04.11.93",
                                            "--kernel", "1.2", "--block", "100"};

std::vector<std::string> with(std::initializer_list<std::string> more,
                              const std::vector<std::string>& base = kWisePad2) {
  std::vector<std::string> flags = base;
  flags.insert(flags.end(), more);
  return flags;
}

struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  std::vector<std::string> words;
  std::vector<std::string> out;   // lines the output holds, in order
  std::vector<std::string> host;  // prefixes of host messages (hex), in order
  std::vector<std::string> not_host = {};  // prefixes no host message has
};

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
};
// clang-format on

class CrosPayments : public cros_test::CrosFixture, public ::testing::WithParamInterface<Row> {};

TEST_P(CrosPayments, InProcess) {
  const Row& row = GetParam();
  attach(Transport::kHid, cros_test::facts_of(row.sim_flags));
  ASSERT_NE(create_reader(Transport::kHid), nullptr);
  const std::string out =
      kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words), 400000);
  size_t at = 0;
  for (const std::string& line : row.out) {
    const size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << "no \"" << line << "\" after offset " << at << " in\n"
                                        << out;
    at = found + line.size();
  }
  const std::vector<std::string>& host = sim_->host_messages();
  size_t i = 0;
  for (const std::string& prefix : row.host) {
    while (i < host.size() && host[i].rfind(prefix, 0) != 0) ++i;
    ASSERT_LT(i, host.size()) << "no host message " << prefix << " in order; output:\n"
                              << out << "host:\n" << testing::PrintToString(host);
    ++i;
  }
  for (const std::string& prefix : row.not_host) {
    for (const std::string& m : host) EXPECT_NE(m.rfind(prefix, 0), 0u) << m;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, CrosPayments, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace cros_payments_test
