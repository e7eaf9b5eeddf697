// Scenario rows against the simulated printer: each runs as the commands (printer-sim and
// kdevctl over TCP, and over a pty where the row says so) and in-process on the virtual clock,
// with the same output and the same transcript.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../tests/support/files_ports.h"
#include "../../../../tests/support/process.h"
#include "drivers/printer/tests/printer_testing.h"
#include "drivers/testing/scenario_rows.h"
#include "tools/kdevctl/ops.h"

namespace {

// Rows of simulator flags, kdevctl words and expected text feed three parameterized tests that
// compare the output whole and the transcript by its leading host lines. The in-process test takes
// device and simulator from the fixture. run_commands starts the two programs instead, and hands
// the address in the simulator's first output line to kdevctl, so the simulator must be up first.
// A row without a close section expects the open to fail, which also decides the exit status
// run_commands asks for.
struct Row {
  const char* name;
  std::vector<std::string> sim;    // printer-sim flags
  // Read only by run_commands. The in-process test derives the type from the --vendor flag, so the
  // two must name the same printer family or the runs drive different drivers.
  const char* type;                // kdevctl --type
  std::vector<std::string> words;  // kdevctl operation words
  // Holds the open and close sections too, though words never lists them. In these rows result
  // comes first and the other fields follow in alphabetical order.
  std::string out;                 // kdevctl's exact output
  // Compared as a prefix: host lines sent after the last one listed do not fail the row.
  std::vector<std::string> host;   // the transcript's host lines, in order; empty: not checked
  // Last and defaulted, so a row that leaves it out runs in-process and over TCP only.
  bool pty = false;                // also over a pty
};

// The model carries a suffix on purpose: EpsonInfoPrintLoas expects device_model=TM-m10 from
// "TM-m10 rev2". This and the next two vectors must stay above kRows, which copies them while it
// is being initialized.
const std::vector<std::string> kEpsonFacts = {"--vendor", "epson", "--model",  "TM-m10 rev2",
                                              "--fw",     "1.07",  "--serial", "S100",
                                              "--manuf",  "EPSON"};
// The automatic status commands come before the first identity request, so the four identity
// replies are read with automatic status already disabled.
const std::vector<std::string> kEpsonOpen = {
    "> 1B 40 Initialize printer",
    "> 1D 61 00 Disable automatic status back",
    "> 1C 28 65 02 00 33 00 Disable automatic status (FS ( e)",
    "> 1D 6A 00 Disable automatic ink status back",
    "> 1D 49 44 Transmit serial number",
    "> 1D 49 41 Transmit firmware version",
    "> 1D 49 42 Transmit manufacturer",
    "> 1D 49 43 Transmit model",
};
// The order 01, 04, 02, 03 is part of the check, because host lines are compared one by one.
const std::vector<std::string> kEpsonQuery = {
    "> 10 04 01 Cash drawer status request",
    "> 10 04 04 Paper status request",
    "> 10 04 02 Offline status request",
    "> 10 04 03 Error status request",
};

// Joins the parts in the order given, so a row can add one flag to kEpsonFacts or put its own
// lines between two kEpsonQuery runs.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// In EpsonInfoPrintLoas the status queries directly follow the open lines, which shows that info
// and capabilities send nothing to the printer. Its print word holds a backslash and an n: the
// section title echoes them as typed, while the transcript ends the text with the byte 0A.
const Row kRows[] = {
    {"EpsonInfoPrintLoas",
     kEpsonFacts,
     "epson_esc",
     {"info", "capabilities", "print:HELLO\\n", "loas"},
     "== open\nresult=SUCCESS\n"
     "== info\nresult=SUCCESS\ndevice_fwver=1.07\ndevice_manuf=EPSON\ndevice_model=TM-m10\n"
     "line_len=42\nserialnum=S100\n"
     "== capabilities\nresult=SUCCESS\ncapabilities=68157440\n"
     "== print:HELLO\\n\nresult=SUCCESS\ncashdrawer=closed\nprinter=idle\n"
     "== loas\nresult=FUNCNOTSUPPORTED\nerror=Operation start failure\n"
     "== close\nresult=SUCCESS\n",
     cat({kEpsonOpen,
          kEpsonQuery,
          {"> 1B 53 Select standard mode", "> 48 45 4C 4C 4F 0A Text",
           "> 1B 64 05 Print and feed 5 lines", "> 1D 56 01 Partial cut"},
          kEpsonQuery}),
     true},
    {"EpsonOpenDrawerReadsOpen",
     cat({kEpsonFacts, {"--drawer-open"}}),
     "epson_esc",
     {"condition"},
     "== open\nresult=SUCCESS\n== condition\nresult=SUCCESS\ncashdrawer=open\nprinter=idle\n"
     "== close\nresult=SUCCESS\n",
     {}},
    {"StarTsp100WithoutLineLength",
     {"--vendor", "star", "--fw", "TSP100III 1.2"},
     "star_line",
     {"info", "capabilities"},
     "== open\nresult=SUCCESS\n"
     "== info\nresult=SUCCESS\ndevice_fwver=TSP100III 1.2\ndevice_manuf=Star Micronics\n"
     "device_model=TSP100III\n"
     "== capabilities\nresult=SUCCESS\ncapabilities=67108864\n== close\nresult=SUCCESS\n",
     {"> 1B 40 Initialize printer", "> 1B 23 2A 0A 00 Firmware version request"}},
    {"StarAutoStatusIsDisabled",
     {"--vendor", "star", "--fw", "TSP650II", "--asb"},
     "star_line",
     {},
     "== open\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
     {"> 1B 40 Initialize printer", "> 1B 23 2A 0A 00 Firmware version request",
      "> 1B 1E 61 00 Disable automatic status"}},
    {"StarNonRecoverableError",
     {"--vendor", "star", "--fw", "TSP650II", "--asb-bit", "3.5"},
     "star_line",
     {"condition"},
     "== open\nresult=SUCCESS\n== condition\nresult=DEVICE_ERROR\ncashdrawer=closed\n"
     "error=Printer reported non-recoverable error\nprinter=idle\n== close\nresult=SUCCESS\n",
     {}},
    {"Sp700PrintsWithoutMode",
     {"--vendor", "star", "--fw", "S700 2.0"},
     "star_line",
     {"print:AB"},
     "== open\nresult=SUCCESS\n== print:AB\nresult=SUCCESS\ncashdrawer=closed\nprinter=idle\n"
     "== close\nresult=SUCCESS\n",
     {"> 1B 40 Initialize printer", "> 1B 23 2A 0A 00 Firmware version request",
      "> 1B 06 01 Status request", "> 41 42 Text", "> 1B 61 03 Feed 3 lines",
      "> 1B 64 03 Partial cut", "> 1B 06 01 Status request"}},
    {"MpopReadsItsScanner",
     {"--vendor", "star", "--fw", "POP10 1.0", "--reader", "--scan", "0123456789\r\n"},
     "star_line",
     {"capabilities", "barcode"},
     "== open\nresult=SUCCESS\n== capabilities\nresult=SUCCESS\ncapabilities=101711872\n"
     "== barcode\nresult=SUCCESS\nbarcode=0123456789\n== close\nresult=SUCCESS\n",
     {}},
    {"SeikoStatusOrder",
     {"--vendor", "seiko", "--model", "SII RP-F10", "--fw", "2.0", "--manuf", "SII"},
     "seiko",
     {"condition"},
     "== open\nresult=SUCCESS\n== condition\nresult=SUCCESS\ncashdrawer=closed\nprinter=idle\n"
     "== close\nresult=SUCCESS\n",
     {"> 1B 40 Initialize printer", "> 1D 61 00 Disable automatic status back",
      "> 1D 49 41 Transmit firmware version", "> 1D 49 42 Transmit manufacturer",
      "> 1D 49 43 Transmit model", "> 1D 72 00 Internal error status request",
      "> 1D 72 01 External error status request", "> 1D 72 02 Printer status request",
      "> 1D 72 03 Cash drawer status request", "> 1D 72 08 Offline status request",
      "> 1D 72 09 Cutter status request"}},
    {"SeikoHandheldAsksNoDrawerNorCutter",
     {"--vendor", "seiko", "--model", "SII MP-B20", "--fw", "2.0", "--manuf", "SII"},
     "seiko",
     {"print:X"},
     "== open\nresult=SUCCESS\n== print:X\nresult=SUCCESS\nprinter=idle\n"
     "== close\nresult=SUCCESS\n",
     cat({{"> 1B 40 Initialize printer", "> 1D 61 00 Disable automatic status back",
           "> 1D 49 41 Transmit firmware version", "> 1D 49 42 Transmit manufacturer",
           "> 1D 49 43 Transmit model"},
          {"> 1D 72 00 Internal error status request", "> 1D 72 01 External error status request",
           "> 1D 72 02 Printer status request", "> 1D 72 08 Offline status request"},
          {"> 58 Text", "> 1B 64 05 Print and feed 5 lines"},
          {"> 1D 72 00 Internal error status request", "> 1D 72 01 External error status request",
           "> 1D 72 02 Printer status request", "> 1D 72 08 Offline status request"}})},
    {"PaperOutAfterPrinting",
     cat({kEpsonFacts, {"--paper-out-after-print"}}),
     "epson_esc",
     {"print:A"},
     "== open\nresult=SUCCESS\n== print:A\nresult=NOPAPER\ncashdrawer=closed\n"
     "printer=paper_out\n== close\nresult=SUCCESS\n",
     {}},
    {"UnknownModelFailsTheOpen",
     {"--vendor", "epson", "--model", "TM-X9", "--fw", "1", "--serial", "1", "--manuf", "E"},
     "epson_esc",
     {"info"},
     "== open\nresult=GENERICFAIL\nerror=Could not determine printer model\n",
     {}},
};

// The host lines of a transcript file.
std::vector<std::string> host_lines_of(const std::string& path) {
  // A file that cannot be opened gives an empty list, which then differs from the row's expected
  // lines and fails the comparison.
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // It must keep the same marker as the fixture's host_lines.
    if (line.rfind("> ", 0) == 0) out.push_back(line);
  }
  return out;
}

// The first `n` lines of `lines` (all of them when shorter).
std::vector<std::string> head(const std::vector<std::string>& lines, size_t n) {
  // The bound keeps the end iterator inside the vector. With 8 lines expected and 5 present, the 5
  // come back and the comparison fails on size.
  return std::vector<std::string>(lines.begin(), lines.begin() + std::min(n, lines.size()));
}

// The fixture brings the test base class, so only the parameter interface is added; TestWithParam
// would bring in a second one.
class PrinterScenarios : public printer_test::PrinterFixture,
                         public ::testing::WithParamInterface<Row> {};

TEST_P(PrinterScenarios, InProcess) {
  const Row& row = GetParam();
  // Makes the simulator as well as the device, so it has to come before anything that reads the
  // transcript.
  KD_dev_t* dev = make(row.sim);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words)), row.out);
  // The simulator lives until TearDown, so its transcript can still be read after the operations
  // have ended.
  if (!row.host.empty()) {
    EXPECT_EQ(head(host_lines(), row.host.size()), row.host);
  }
}

// Returns void because the ASSERT macros leave the function with a plain return. Such a return
// ends only this helper, so its callers do nothing after it.
void run_commands(const Row& row, bool pty) {
  const std::string transcript = kd_drv_test::transcript_path();
  std::vector<std::string> sim_args = {PRINTER_SIM_BIN, "--transcript", transcript};
  if (pty) sim_args.push_back("--pty");
  sim_args.insert(sim_args.end(), row.sim.begin(), row.sim.end());
  support::Process sim;
  ASSERT_TRUE(sim.start(sim_args));
  // kdevctl cannot be started before this line is read, since its --location argument is cut from
  // it.
  const std::string first = sim.first_line();
  const std::string prefix = pty ? "pty " : "listening ";
  // The prefix also shows that the simulator took the wanted transport. A line "pty /dev/pts/3",
  // for example, leaves "/dev/pts/3" as the location.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << sim.err();
  std::vector<std::string> args = {KDEVCTL_BIN,
                                   "--type",
                                   row.type,
                                   "--conn",
                                   pty ? "SERIAL" : "IP",
                                   "--location",
                                   first.substr(prefix.size())};
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process ctl;
  ASSERT_TRUE(ctl.start(args));
  // Only a failed open is expected to exit with 1. A failed operation after a good open still
  // expects 0, as in the rows with FUNCNOTSUPPORTED, DEVICE_ERROR and NOPAPER.
  EXPECT_EQ(ctl.wait_exit(), row.out.find("== close") != std::string::npos ? 0 : 1);
  EXPECT_EQ(ctl.out(), row.out) << ctl.err();
  // Stopped before the transcript is read, so the simulator is no longer writing to the file.
  sim.stop();
  if (!row.host.empty()) {
    EXPECT_EQ(head(host_lines_of(transcript), row.host.size()), row.host);
  }
  std::remove(transcript.c_str());
}

// Shares the suite with InProcess but never calls make, so sim_ stays null and TearDown's reset
// has nothing to free.
TEST_P(PrinterScenarios, OverTcp) { run_commands(GetParam(), false); }

// A suite of its own, because its rows are a subset; it needs no in-process device and so uses the
// plain test base.
class PrinterPtyScenarios : public ::testing::TestWithParam<Row> {};

TEST_P(PrinterPtyScenarios, OverPty) { run_commands(GetParam(), true); }

std::vector<Row> pty_rows() {
  std::vector<Row> out;
  for (const Row& r : kRows) {
    if (r.pty) out.push_back(r);
  }
  return out;
}

// GoogleTest wants these names unique and made of letters, digits and underscores, which limits
// what a row may be called.
std::string row_name(const ::testing::TestParamInfo<Row>& i) { return i.param.name; }

// Both suites can use the prefix Rows because the suite name follows it, as in
// Rows/PrinterScenarios.OverTcp/SeikoStatusOrder.
INSTANTIATE_TEST_SUITE_P(Rows, PrinterScenarios, ::testing::ValuesIn(kRows), row_name);
INSTANTIATE_TEST_SUITE_P(Rows, PrinterPtyScenarios, ::testing::ValuesIn(pty_rows()), row_name);

}  // namespace
