// Scenario rows against the simulated terminal: each runs as the commands (pax-sim and kdevctl)
// over TCP with the terminal closing the link after each exchange and keeping it open, over TLS
// and a pty where the row says so, and in-process on the virtual clock, with the same output
// and the same host frames.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/pax/tests/pax_testing.h"
#include "drivers/testing/scenario_rows.h"
#include "tests/support/files_ports.h"
#include "tests/support/process.h"
#include "tools/kdevctl/ops.h"

namespace {

// One row feeds several suites: sim sets up the simulated terminal, words are the operations, and
// out and host are what has to come back whichever way the row is run. The two flags choose suites
// through rows_where, which takes a pointer to a bool member, so a new flag of that kind needs no
// new filter.
struct Row {
  const char* name;
  std::vector<std::string> sim;    // pax-sim flags
  std::vector<std::string> words;  // kdevctl operation words
  std::string out;                 // kdevctl's exact output
  std::vector<std::string> host;  // the host's frames in order (ACKs left out); empty: not compared
  bool pty = false;               // also over a pty and TLS
  bool in_process = true;         // false: a reboot, whose reconnect needs a terminal process
};

// Stands above kRows because both are filled at run time, in the order of their definitions in
// this file, and the rows copy these strings.
const std::vector<std::string> kA80 = {
    "--serial", "1234",    "--model", "A80",       "--os",          "7.1",          "--lines",
    "3",        "--width", "20",      "--appname", "BroadPOS P2PE", "--appversion", "V1.02"};

// The defaults come first and the row's own flags after them, so a flag may appear twice, as in
// --model A80 and later --model Q30. Rows that override a default count on the later value
// winning.
std::vector<std::string> a80_with(std::initializer_list<std::string> more) {
  std::vector<std::string> flags = kA80;
  flags.insert(flags.end(), more);
  return flags;
}

// The empty line at the end belongs to the expected text, since the output is compared whole.
const std::string kLoaLines =
    "loa=id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8C8,F000F0A001,yes\n"
    "2C,22,E008C8,F000F0A001,no\n3C,22,E0B8C8,F000F0A001,yes\n4C,22,E0F0C8,F000F0A001,yes\n"
    "5C,22,E020C8,F000F0A001,no\n6C,22,E0B0C8,F000F0A001,yes\n7C,22,E028C8,F000F0A001,no\n"
    "8C,22,E0D8C8,F000F0A001,yes\n9C,25,60D8C8,6000F05001,yes\n10C,25,6040C8,6000F05001,no\n"
    "11C,25,6098C8,6000F05001,yes\n12C,25,6008C8,6000F05001,no\n\n";
// The keys stand in byte order. The row with --extras TIDNUMBER=01 fits that too: capitals sort
// before small letters, so its line is expected ahead of device_app.
const std::string kInfoLines =
    "device_app=BroadPOS P2PE\ndevice_appver=V1.02\ndevice_kernver=v652_04\ndevice_manuf=PAX\n"
    "device_model=A80\nline_len=30\nosver=7.1\nserialnum=1234\n";

// The "== open" and "== close" parts appear in the output although no row lists them in its words.
// A row whose open fails has no close part, and run_commands derives the expected exit status from
// that. The capabilities of the A80 and Q30 rows, 16119687 and 15071111, differ by 1048576, which
// is the single bit 1 << 20.
const Row kRows[] = {
    {"A80InfoCapabilitiesLoasDisplay",
     kA80,
     {"info", "capabilities", "loas", "display:HELLO"},
     "== open\nresult=SUCCESS\n== info\nresult=SUCCESS\n" + kInfoLines +
         "== capabilities\nresult=SUCCESS\ncapabilities=16119687\n== loas\nresult=SUCCESS\n" +
         kLoaLines + "== display:HELLO\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
     {"> A14<FS>1.44", "> A16<FS>1.44", "> A00<FS>1.44",
      "> A10<FS>1.44<FS>\\C <FS>HELLO<FS>\\C <FS>N<FS><FS><FS><FS><FS><FS>", "> A14<FS>1.44",
      "> A16<FS>1.44"},
     true},
    {"NewerApplicationHasNoLoas",
     a80_with({"--appversion", "2.00"}),
     {"loas"},
     "== open\nresult=SUCCESS\n== loas\nresult=DEVICE_UNSUPPORTED\n"
     "error=Kernel version is not supported\n== close\nresult=SUCCESS\n",
     {}},
    {"OtherApplicationFailsTheOpen",
     a80_with({"--appname", "Other"}),
     {"info"},
     "== open\nresult=DEVICE_ERROR\nerror=Failed to open device: Unsupported application 'Other'\n",
     {}},
    {"Q30CannotPrint",
     a80_with({"--model", "Q30"}),
     {"capabilities"},
     "== open\nresult=SUCCESS\n== capabilities\nresult=SUCCESS\ncapabilities=15071111\n"
     "== close\nresult=SUCCESS\n",
     {}},
    {"PoleDisplay",
     kA80,
     {"pole:HELLO", "delay:200"},
     "== open\nresult=SUCCESS\n== pole:HELLO\nresult=SUCCESS\n== delay:200\nresult=SUCCESS\n"
     "== close\nresult=SUCCESS\n",
     {"> A14<FS>1.44", "> A16<FS>1.44", "> A00<FS>1.44",
      "> A10<FS>1.44<FS>HELLO<FS><FS><FS>N<FS><FS><FS><FS><FS><FS>", "> A14<FS>1.44",
      "> A16<FS>1.44"}},
    {"RebootThenDisplay",
     kA80,
     {"reboot", "display:HI"},
     "== open\nresult=SUCCESS\n== reboot\nresult=SUCCESS\n== display:HI\nresult=SUCCESS\n"
     "== close\nresult=SUCCESS\n",
     {"> A14<FS>1.44", "> A16<FS>1.44", "> A00<FS>1.44",
      "> A10<FS>1.44<FS>\\C <FS>REBOOTING<FS>\\C <FS>N<FS><FS><FS><FS><FS><FS>", "> A26<FS>1.44",
      "> A10<FS>1.44<FS>\\C <FS>HI<FS>\\C <FS>N<FS><FS><FS><FS><FS><FS>", "> A14<FS>1.44",
      "> A16<FS>1.44"},
     false,
     false},
    {"CardClassAndCardRemoval",
     a80_with({"--button", "2"}),
     {"cardclass:CREDIT|DEBIT", "remove_card"},
     "== open\nresult=SUCCESS\n== cardclass:CREDIT|DEBIT\nresult=SUCCESS\ncardclass=2\n"
     "== remove_card\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
     {"> A14<FS>1.44", "> A16<FS>1.44", "> A00<FS>1.44",
      "> A06<FS>1.44<FS>SELECT PAYMENT TYPE<FS>CREDIT<FS>DEBIT<FS><FS><FS><FS>1<FS>",
      "> A44<FS>1.44<FS>PLEASE REMOVE CARD<FS><FS>1", "> A14<FS>1.44", "> A16<FS>1.44"}},
    {"ResponsesOverTwoFrames",
     a80_with({"--frames", "2", "--extras", "TIDNUMBER=01"}),
     {"info"},
     "== open\nresult=SUCCESS\n== info\nresult=SUCCESS\nTIDNUMBER=01\n" + kInfoLines +
         "== close\nresult=SUCCESS\n",
     {}},
};

// Keeps the order of the transcript, so the result can be compared with a row's host list
// directly. Lines that do not start with "> " are dropped along with the bare acknowledgements.
std::vector<std::string> frames_of(const std::string& transcript) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // this rfind a prefix test.
    if (line.rfind("> ", 0) == 0 && line != "> <ACK>" && line != "> <NAK>") out.push_back(line);
  }
  return out;
}

// A file that cannot be opened reads as empty text, so a missing transcript shows up as a frame
// mismatch and not as an error here.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PaxScenarios : public ::testing::TestWithParam<Row> {};
// PaxFixture already brings the googletest base class, so only the parameter interface is added;
// TestWithParam would bring in a second copy of that base.
class PaxInProcessScenarios : public pax_test::PaxFixture,
                              public ::testing::WithParamInterface<Row> {};

TEST_P(PaxInProcessScenarios, InProcess) {
  const Row& row = GetParam();
  // The terminal has to be attached before the operations run, and its frames are read only once
  // run_in_process has returned the output.
  devsim::pax::PaxSim& s = attach(pax_test::facts_of(row.sim));
  EXPECT_EQ(kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words)), row.out);
  if (!row.host.empty()) EXPECT_EQ(host_frames(s), row.host);
}

// On kTcp and kTls the terminal closes the link after each exchange; on kTcpKeepOpen and kPty it
// stays open. The log and frame checks in run_commands depend on that split.
enum class Link { kTcp, kTcpKeepOpen, kTls, kPty };

// Returns void because the ASSERT macros leave with a plain return. When a process does not start,
// the rest of the scenario is skipped.
void run_commands(const Row& row, Link link) {
  // Declared before both processes and so destroyed after them, which keeps the directory in place
  // while either may still write to it.
  const support::TempDir dir("pax_scenario");
  const std::string transcript = dir.file("transcript.txt");
  const std::string log = dir.file("device.log");
  std::vector<std::string> sim_args = {PAX_SIM_BIN, "--transcript", transcript};
  if (link == Link::kPty) sim_args.push_back("--pty");
  if (link == Link::kTls) sim_args.push_back("--tls");
  if (link == Link::kTcpKeepOpen) sim_args.push_back("--keep-open");
  sim_args.insert(sim_args.end(), row.sim.begin(), row.sim.end());
  support::Process sim;
  ASSERT_TRUE(sim.start(sim_args));
  const std::string first = sim.first_line();
  const std::string prefix = link == Link::kPty ? "pty " : "listening ";
  // The first line names the place to connect to, and whatever follows the prefix is passed to
  // --location unchanged. The check has to come before that substr, which throws when the line is
  // shorter than the prefix.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << sim.err();
  const char* conn = link == Link::kPty ? "SERIAL" : link == Link::kTls ? "TLS" : "IP";
  std::vector<std::string> args = {
      KDEVCTL_BIN, "--type", "pax", "--conn", conn, "--location", first.substr(prefix.size()),
      "--log-all", log};
  if (link == Link::kTls) args.push_back("--tls-insecure");
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process ctl;
  ASSERT_TRUE(ctl.start(args));
  // Success is judged by whether the close was reached, not by each operation. The loas row ends
  // in a close and expects 0 despite its DEVICE_UNSUPPORTED; the row with the unsupported
  // application stops at the open and expects 1.
  EXPECT_EQ(ctl.wait_exit(), row.out.find("== close") != std::string::npos ? 0 : 1);
  EXPECT_EQ(ctl.out(), row.out) << ctl.err();
  // Stopped before its transcript is read, so no frames are added during the comparison. The log
  // is complete as well, because kdevctl has already exited.
  sim.stop();
  const bool closes = link == Link::kTcp || link == Link::kTls;
  // A cancel or pole update written while the terminal closes the link goes with it; neither is
  // sent again on the next link (nothing waits to be cancelled, and the pole answered at once).
  // Their frames are checked on the links that stay open.
  auto kept = [closes](std::vector<std::string> frames) {
    // Both the recorded and the expected list go through this filter. For PoleDisplay on a closing
    // link the six expected frames shrink to A16, A00 and A16.
    if (closes) {
      std::erase(frames, std::string("> A14<FS>1.44"));
      // Matches the pole text only. The display operation sends \C before its HELLO, so its frame
      // is still compared.
      std::erase_if(frames, [](const std::string& f) { return f.rfind("> A10<FS>1.44<FS>HELLO", 0) == 0; });
    }
    return frames;
  };
  if (!row.host.empty()) EXPECT_EQ(kept(frames_of(file_text(transcript))), kept(row.host));
  // Comparing with closes checks both directions: the reconnect messages must be there on a link
  // that closes and must be absent on one that stays open.
  const std::string text = file_text(log);
  // A terminal that closes the link after each exchange is reached again for the next request.
  EXPECT_EQ(text.find("PAX IO Layer: blocked a write, starting reconnect") != std::string::npos,
            closes)
      << text;
  EXPECT_EQ(text.find("PAX IO Layer: reconnection successful") != std::string::npos, closes);
  if (!closes) EXPECT_EQ(text.find("PAX IO Layer: attempting reconnect"), std::string::npos);
}

TEST_P(PaxScenarios, OverTcp) { run_commands(GetParam(), Link::kTcp); }
TEST_P(PaxScenarios, OverTcpKeptOpen) { run_commands(GetParam(), Link::kTcpKeepOpen); }

// A suite of its own because it is instantiated with fewer rows than PaxScenarios: the pty flag
// selects a row for both the pty and the TLS test.
class PaxLinkScenarios : public ::testing::TestWithParam<Row> {};

TEST_P(PaxLinkScenarios, OverPty) { run_commands(GetParam(), Link::kPty); }
TEST_P(PaxLinkScenarios, OverTls) { run_commands(GetParam(), Link::kTls); }

// Returns copies in table order; the flag is named by the caller, as in &Row::pty.
std::vector<Row> rows_where(bool Row::*flag) {
  std::vector<Row> out;
  for (const Row& r : kRows) {
    if (r.*flag) out.push_back(r);
  }
  return out;
}

// Googletest puts this into the test's name, so row names must be unique and hold only letters,
// digits and underscores.
std::string row_name(const ::testing::TestParamInfo<Row>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Rows, PaxInProcessScenarios,
                         ::testing::ValuesIn(rows_where(&Row::in_process)), row_name);
INSTANTIATE_TEST_SUITE_P(Rows, PaxScenarios, ::testing::ValuesIn(kRows), row_name);
INSTANTIATE_TEST_SUITE_P(Rows, PaxLinkScenarios, ::testing::ValuesIn(rows_where(&Row::pty)),
                         row_name);

}  // namespace
