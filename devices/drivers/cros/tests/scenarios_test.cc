// CROS scenario rows: cros-sim flags, kdevctl operation words, the exact output and the host's
// messages. No transport reaches a CROS reader from outside the process, so each row runs
// in-process on the virtual clock over the memory HID pair, the BLE pair and a Bluetooth
// stream, with the same output.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/cros/tests/cros_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "tools/kdevctl/ops.h"

namespace cros_scenarios_test {

using cros_test::Transport;

// Every row is played once per transport, and both the printed text and the list of host messages
// must match to the last entry, so one extra or missing message fails it. params() crosses the
// rows with the transports, and the test attaches a simulator, creates the reader, runs the words
// and then compares. The run itself opens and closes the device, which is why the texts begin with
// "== open" and, unless the open fails, end with "== close". A separate link test opens the device
// once per transport and checks the handshake and block lines, which do differ.
struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  std::vector<std::string> words;
  const char* out;
  // Repeats count here: --cancel busy=2 makes the host send the same cancel three times, two
  // dropped and one accepted. The row with link faults also has --pending-online and expects the
  // same list as the row with that flag alone, so getting over the faults must not cost a message.
  std::vector<std::string> host;  // the host's messages (header and data, hex), in order
};

// The info row prints most of these values back, so a change here has to be made in WISEPAD2_INFO
// too. The list must stay above kRows, which copies it during static initialization.
const std::vector<std::string> kWisePad2 = {
    "--block", "100", "--model", "WPC2", "--fw", "0.04.11.93", "--kernel", "1.2",
    "--serial", "SN1", "--battery", "80", "--charging", "no", "--hw", "1.0", "--fwconf", "CFG1",
    "--termcaps", "6008C8", "--termtype", "22", "--addltermcaps", "F000F0A001"};

std::vector<std::string> wisepad2_with(std::initializer_list<std::string> more) {
  std::vector<std::string> flags = kWisePad2;
  flags.insert(flags.end(), more);
  return flags;
}

// What an undisturbed open sends, in order. The two tag lists differ in length: the first has 22
// bytes of tags, 16 hex, and with DF0A and its length byte the data is 25 bytes, 19 hex; the
// second has 8 and comes to 11, or 0B.
#define OPEN_MESSAGES                                                                  \
  "8103000003DE0100", "8010000005DF59028100",                                          \
      "8000000019DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E",                  \
      "827000000BDF0A089F4E9F339F359F40"

// The open stops one message earlier here: the answer to the first tag list already holds the
// model and firmware, so the second list is never requested.
#define REFUSED_OPEN_MESSAGES                                                          \
  "8103000003DE0100", "8010000005DF59028100",                                          \
      "8000000019DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E"

// The keys are printed in alphabetical order, and the comparison is exact, so a new key has to be
// put in its sorted place.
#define WISEPAD2_INFO                                                                  \
  "battery_level=80\nbattery_status=not charging\ndevice_app=CrOS\n"                   \
  "device_encryption=Veilstrand\ndevice_fwconf=CFG1\ndevice_fwver=0.04.11.93\n"        \
  "device_hwver=1.0\ndevice_kernver=1.2\ndevice_manuf=BBPos\ndevice_model=WPC2\n"      \
  "ksn_emv=FFFF9876543210E00002\nksn_msr=FFFF9876543210E00003\n"                       \
  "ksn_pin=FFFF9876543210E00001\nserialnum=SN1\ntermparams_9F33=6008C8\n"              \
  "termparams_9F35=22\ntermparams_9F40=F000F0A001\n"

// clang-format off
const Row kRows[] = {
  {"WisePadTwoOpensTellsWhatItIsAndCloses", kWisePad2,
   {"info", "capabilities", "loas", "loadid"},
   "== open\nresult=SUCCESS\n"
   "== info\nresult=SUCCESS\n" WISEPAD2_INFO
   "== capabilities\nresult=SUCCESS\ncapabilities=4546823\n"
   "== loas\nresult=SUCCESS\nloa=id,termtype,termcaps,addltermcaps,pinbypass\n"
   "7C,22,6008C8,F000F0A001,no\n\n"
   "== loadid\nresult=SUCCESS\nloadid=\n"
   "== close\nresult=SUCCESS\n",
   {OPEN_MESSAGES, "8103000003DE0100",
    "8000000019DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E", "8010000005DF59028000"}},
  {"OldWisePadFirmwareIsRefused", wisepad2_with({"--fw", "0.04.11.92"}),
   {},
   "== open\nresult=DEVICE_UNSUPPORTED\n"
   "error=Device firmware version (0.04.11.92) is older than minimum supported (0.04.11.93)\n",
   {REFUSED_OPEN_MESSAGES}},
  {"ReaderWaitingForAnOnlineResultIsDeclinedAtOpen", wisepad2_with({"--pending-online"}),
   {"loadid"},
   "== open\nresult=SUCCESS\n== loadid\nresult=SUCCESS\nloadid=\n== close\nresult=SUCCESS\n",
   {"8103000003DE0100", "8249000000", "8218000007DF3B048A025A33", "8227000000",
    "8000000019DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E",
    "827000000BDF0A089F4E9F339F359F40", "8010000005DF59028100"}},
  {"LoadIdentifierAndKernelOneOneLevels",
   wisepad2_with({"--loadid", "LOAD7", "--kernel", "1.1", "--model", "wpc2x"}),
   {"loadid", "loas"},
   "== open\nresult=SUCCESS\n== loadid\nresult=SUCCESS\nloadid=LOAD7\n"
   "== loas\nresult=SUCCESS\nloa=id,termtype,termcaps,addltermcaps,pinbypass\n"
   "4C,22,6008C8,F000F0A001,yes\n\n== close\nresult=SUCCESS\n",
   {OPEN_MESSAGES, "8010000005DF59028100"}},
  {"UnknownKernelHasNoLevels", wisepad2_with({"--kernel", "1.3"}),
   {"loas"},
   "== open\nresult=SUCCESS\n== loas\nresult=DEVICE_UNSUPPORTED\n"
   "error=Kernel version is not supported\n== close\nresult=SUCCESS\n",
   {OPEN_MESSAGES, "8010000005DF59028100"}},
  {"ChipperBelowPaymentFirmwareOpensWithoutCardCapabilities",
   wisepad2_with({"--model", "CHB2", "--fw", "1.00.02.29"}),
   {"capabilities"},
   "== open\nresult=SUCCESS\n== capabilities\nresult=SUCCESS\ncapabilities=4194304\n"
   "== close\nresult=SUCCESS\n",
   {OPEN_MESSAGES, "8010000005DF59028100"}},
  {"UnknownModelIsRefused", wisepad2_with({"--model", "XYZ9"}),
   {},
   "== open\nresult=DEVICE_UNSUPPORTED\nerror=Unsupported model (XYZ9)\n",
   {REFUSED_OPEN_MESSAGES}},
  {"BusyCancelResultsAreDroppedAndTheCancelResent", wisepad2_with({"--cancel", "busy=2"}),
   {},
   "== open\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
   {"8103000003DE0100", "8010000005DF59028100", "8010000005DF59028100",
    "8010000005DF59028100",
    "8000000019DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E",
    "827000000BDF0A089F4E9F339F359F40", "8010000005DF59028100"}},
  {"PaymentCompleteWithoutAPaymentCannotRun", kWisePad2,
   {"complete:8A023030"},
   "== open\nresult=SUCCESS\n== complete:8A023030\nresult=CANNOTRUN\n"
   "error=Operation start failure\n== close\nresult=SUCCESS\n",
   {OPEN_MESSAGES, "8010000005DF59028100"}},
  {"LinkFaultsAreRiddenOut",
   wisepad2_with({"--split", "--two-in-one", "--bt-noise", "--bt-zero-block", "--bad-packet-crc",
                  "--pending-online"}),
   {"capabilities"},
   "== open\nresult=SUCCESS\n== capabilities\nresult=SUCCESS\ncapabilities=4546823\n"
   "== close\nresult=SUCCESS\n",
   {"8103000003DE0100", "8249000000", "8218000007DF3B048A025A33", "8227000000",
    "8000000019DF0A16D3D7DADF05DF06DF07DF12DF5EDF8239DF8244DF826E",
    "827000000BDF0A089F4E9F339F359F40", "8010000005DF59028100"}},
  {"PromptChecksRefuseBadArguments", kWisePad2,
   {"input:1", "display:"},
   "== open\nresult=SUCCESS\n"
   "== input:1\nresult=PARAMNOTSUPPORTED\nerror=Unsupported input type\n"
   "== display:\nresult=PARAMNOTSUPPORTED\nerror=Operation start failure\n"
   "== close\nresult=SUCCESS\n",
   {OPEN_MESSAGES, "8010000005DF59028100"}},
  {"CorruptMessageFailsTheOpen", wisepad2_with({"--bad-message-crc"}),
   {},
   "== open\nresult=DEVICE_ERROR\n"
   "error=Failed to receive Cancel Process Result: checksum mismatch\n",
   {"8103000003DE0100", "8010000005DF59028100"}},
};
// clang-format on

struct Param {
  Row row;
  Transport transport;
};
// GoogleTest finds this through the parameter's namespace and uses it to show a failing parameter
// as row and transport; elsewhere it would not be found.
void PrintTo(const Param& p, std::ostream* os) {
  *os << p.row.name << " over " << cros_test::transport_name(p.transport);
}

// Twelve rows over three transports give 36 tests. Each parameter holds its own copy of the row.
std::vector<Param> params() {
  std::vector<Param> out;
  for (const Row& r : kRows) {
    for (Transport t : {Transport::kHid, Transport::kBle, Transport::kBluetooth}) {
      out.push_back(Param{r, t});
    }
  }
  return out;
}

class CrosScenarios : public cros_test::CrosFixture,
                      public ::testing::WithParamInterface<Param> {};

// The simulator has to be attached before the reader is created on the same transport. The
// capabilities are printed in decimal: 4546823 is 0x456107, and 4194304 is 0x400000, the Chipper
// without the three low bits that payment firmware adds.
TEST_P(CrosScenarios, InProcess) {
  const Param& p = GetParam();
  attach(p.transport, cros_test::facts_of(p.row.sim_flags));
  ASSERT_NE(create_reader(p.transport), nullptr);
  EXPECT_EQ(kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(p.row.words)),
            p.row.out);
  // Collected after the run, so the messages sent while closing are included.
  std::vector<std::string> host;
  for (const std::string& m : sim_->host_messages()) {
    host.push_back(m);
  }
  EXPECT_EQ(host, p.row.host);
}

// The link's own lines: each block of the reader's two-block answers is acknowledged, and each
// transport's handshake goes as the reader's link has it.
class CrosLink : public cros_test::CrosFixture,
                 public ::testing::WithParamInterface<Transport> {};

TEST_P(CrosLink, TwoBlockAnswersGetAnAckPerBlockAndTheHandshakeIsTheTransports) {
  const Transport t = GetParam();
  attach(t, cros_test::facts_of(kWisePad2));
  ASSERT_NE(create_reader(t), nullptr);
  ASSERT_TRUE(open(dev()));
  // Blocks are numbered from zero. One line for each of the two also shows that a single answer
  // during this open takes two blocks and that neither block is acknowledged twice.
  EXPECT_EQ(lines_starting("> ACK blk=0/2").size(), 1u);
  EXPECT_EQ(lines_starting("> ACK blk=1/2").size(), 1u);
  const std::vector<std::string> init = lines_starting("> init");
  if (t == Transport::kHid) {
    // 00000006 is the size of what follows it: D0000000006D, an empty 0xD000 message of six bytes
    // with its CRC.
    EXPECT_EQ(init, std::vector<std::string>{"> init 00000006D0000000006DCC"});
  } else if (t == Transport::kBle) {
    // BLE has to ask for notifications first and then sends the same two lines as Bluetooth. The
    // vectors are compared whole, so the order is checked as well.
    EXPECT_EQ(init, (std::vector<std::string>{"> init notify FFA1", "> init 5507003F000003E801CE",
                                              "> init AA508000031003E84BBB"}));
    // The reader's reply to the handshake must show up once; this is checked on BLE only.
    EXPECT_EQ(lines_starting("< init 6607003F000003E801BD").size(), 1u);
  } else {
    EXPECT_EQ(init, (std::vector<std::string>{"> init 5507003F000003E801CE",
                                              "> init AA508000031003E84BBB"}));
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, CrosLink,
                         ::testing::Values(Transport::kHid, Transport::kBle, Transport::kBluetooth),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                           return std::string(cros_test::transport_name(i.param));
                         });

INSTANTIATE_TEST_SUITE_P(Rows, CrosScenarios, ::testing::ValuesIn(params()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                           // Each row occurs three times, so the transport is added to keep the
                           // test names unique.
                           return std::string(i.param.row.name) +
                                  cros_test::transport_name(i.param.transport);
                         });

}  // namespace cros_scenarios_test
