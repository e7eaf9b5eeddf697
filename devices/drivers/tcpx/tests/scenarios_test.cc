// Scenario rows: simulator flags, kdevctl operation words, the exact output and the host's
// transcript lines. Every row runs in-process on the virtual clock over a memory byte stream;
// the first also runs as the commands over TCP, the second over a pty.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/tcpx/tests/terminal_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "tests/support/files_ports.h"
#include "tests/support/process.h"
#include "tools/kdevctl/ops.h"

namespace {

// One row serves two runners. MemoryStream turns the flags into facts and runs the words inside
// the test process, for each row. Commands passes the same flags and words to the simulator and
// kdevctl as separate processes, for rows that name a connection. Both compare the output with out
// and, unless it is null, the transcript with host, so a row's expectations must hold for either
// way of running it.
struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  std::vector<std::string> words;
  const char* out;
  // The host's messages in order, one per line ('|' between them): the ACKs that answer the
  // terminal's frames left out, the ACK the open sends first kept. Null: not compared.
  const char* host;
  const char* conn = nullptr;  // also run as the commands over "IP" or "SERIAL"
  int exit = 0;                // kdevctl's exit status there
};

// These are macros so that the compiler can join them with the neighbouring string literals in a
// row. One row uses this block with just --ack-direct given, so the serial number, kernel and
// contactless values must also match the simulator's defaults.
#define TCPX_INFO                                                             \
  "== info\nresult=SUCCESS\ndevice_app=TCPX\ndevice_appver=0312\n"            \
  "device_has_contactless=true\ndevice_kernver=5.26\ndevice_manuf=Ingenico\n" \
  "device_model=iPP320\nloadid=\nserialnum=12345678\n"
// The list expected for kernel 5.26, and the one below for 5.09. Five of the six ids differ, 1C
// being the common one, and so does one termcaps value, 6098C8 against 6090C8. The closing blank
// line is part of the output.
#define TCPX_LOAS_NEW                                                                      \
  "loa=id,termtype,termcaps,addltermcaps,pinbypass\n10C,22,E028C8,F000F0A001,no\n"         \
  "7C,22,E0B8C8,F000F0A001,yes\n1C,22,E0F8C8,F000F0A001,yes\n3C,25,6008C8,6000F05001,no\n" \
  "5C,25,6098C8,6000F05001,no\n15C,25,60D8C8,6000F05001,no\n\n"
#define TCPX_LOAS_OLD                                                                       \
  "loa=id,termtype,termcaps,addltermcaps,pinbypass\n8C,22,E028C8,F000F0A001,no\n"           \
  "4C,22,E0B8C8,F000F0A001,yes\n1C,22,E0F8C8,F000F0A001,yes\n13C,25,6008C8,6000F05001,no\n" \
  "12C,25,6090C8,6000F05001,no\n14C,25,60D8C8,6000F05001,no\n\n"
// The text-protocol half of an open. Its order matters to the DUKPT row, whose transcript ends
// after "5D.0": the key type is judged before anything further is sent.
#define TCPX_OPEN_TEXT "<ACK>|50.|5D.0|51.S|5D.5|60.0|5D.3|"
// Kept apart from the text half because the row with a session left open expects an extra pair of
// sync messages between the two.
#define TCPX_OPEN_VEGA                                                               \
  "F1 sync type=2 status=0|F1 emv seq=00 scode=17 rcode=00|F1 sync type=3 status=0|" \
  "F1 sync type=2 status=0|F1 emv seq=00 scode=19 rcode=FF|F1 ack seq=01|"           \
  "F1 sync type=3 status=0|"
// Fills the text field of a 58 frame with spaces, which clears the screen. The frame keeps the
// same length as one with text, where a line is padded to sixteen columns: "AB" stands between
// seven spaces on each side.
#define TCPX_BLANK_LINES "                                                                "
// Closing ends the session first, then deals with the card, and blanks the display last. The card
// removal row ends differently, with the welcome text, so it spells its close out in full.
#define TCPX_CLOSE                                                                               \
  "F1 sync type=3 status=0|F0 card type=7 sub=18|F0 card type=7 sub=12|58.0040" TCPX_BLANK_LINES \
  "|6U.0000000|"

// The kernel "05026" is reported as 5.26 and is the first that gets the newer levels of assurance.
const std::vector<std::string> kTerminal = {"--serial", "12345678", "--kernel",
                                            "05026",    "--cless",  "yes"};

// clang-format off
const Row kRows[] = {
  {"opens, tells what it is and closes", kTerminal, {"info", "capabilities", "loas", "loadid"},
   "== open\nresult=SUCCESS\n" TCPX_INFO "== capabilities\nresult=SUCCESS\ncapabilities=6599183\n"
   "== loas\nresult=SUCCESS\n" TCPX_LOAS_NEW "== loadid\nresult=SUCCESS\nloadid=\n"
   "== close\nresult=SUCCESS\n",
   TCPX_OPEN_TEXT TCPX_OPEN_VEGA TCPX_CLOSE, "IP"},
  {"without contactless no TAP capability", {"--serial", "12345678", "--cless", "no"},
   {"capabilities"},
   "== open\nresult=SUCCESS\n== capabilities\nresult=SUCCESS\ncapabilities=6599181\n"
   "== close\nresult=SUCCESS\n",
   TCPX_OPEN_TEXT TCPX_OPEN_VEGA TCPX_CLOSE, "SERIAL"},
  {"a failed contactless check reads as no contactless reader", {"--cless", "fail"},
   {"capabilities"},
   "== open\nresult=SUCCESS\n== capabilities\nresult=SUCCESS\ncapabilities=6599181\n"
   "== close\nresult=SUCCESS\n", nullptr},
  {"a kernel before 5.26 gets the older levels of assurance", {"--kernel", "05009"}, {"loas"},
   "== open\nresult=SUCCESS\n== loas\nresult=SUCCESS\n" TCPX_LOAS_OLD
   "== close\nresult=SUCCESS\n", nullptr},
  {"a DUKPT terminal is refused", {"--keytype", "U"}, {"info"},
   "== open\nresult=DEVICE_UNSUPPORTED\nerror=injected key is unsupported: DUKPT ('U')\n",
   "<ACK>|50.|5D.0|", nullptr, 1},
  {"a session found open is closed once and opened again", {"--session-open"}, {},
   "== open\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
   TCPX_OPEN_TEXT "F1 sync type=2 status=0|F1 sync type=3 status=0|" TCPX_OPEN_VEGA TCPX_CLOSE},
  {"the same run without link ACKs of the VEGA frames", {"--ack-direct", "no"}, {"info"},
   "== open\nresult=SUCCESS\n" TCPX_INFO "== close\nresult=SUCCESS\n",
   TCPX_OPEN_TEXT TCPX_OPEN_VEGA TCPX_CLOSE},
  {"a saved load id, and the display text cannot end the frame", {"--loadid", "LOAD-42"},
   {"loadid", "display:A\\x03B"},
   "== open\nresult=SUCCESS\n== loadid\nresult=SUCCESS\nloadid=LOAD-42\n"
   "== display:A\\x03B\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
   TCPX_OPEN_TEXT TCPX_OPEN_VEGA "58.0040       AB       " "                                                |"
   TCPX_CLOSE},
  {"a card removal with the card already out, and a missing logo", {"--bitmap", "no"},
   {"remove_card"},
   "== open\nresult=SUCCESS\n== remove_card\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
   TCPX_OPEN_TEXT TCPX_OPEN_VEGA "F0 card type=7 sub=18|F0 card type=7 sub=12|"
   "F1 sync type=3 status=0|F0 card type=7 sub=18|F0 card type=7 sub=12|58.0040" TCPX_BLANK_LINES
   "|6U.0000000|58.0040   WELCOME /        BONJOUR     " "                                |"},
  {"a swipe payment", {"--cless", "yes", "--card", "swipe"}, {"payment:1234"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\ntrackdata=<63 bytes>\n"
   "== close\nresult=SUCCESS\n",
   TCPX_OPEN_TEXT TCPX_OPEN_VEGA "F1 sync type=2 status=0|"
   "F1 emv seq=00 scode=25 rcode=FF data=FF040001009F0200060000000012349F030006000000000000|"
   "F1 ack seq=02|F0 card type=4 sub=3|F0 card type=7 sub=7|"
   "58.A040PURCHASE $12.34                 INSERT SWIPE OR       TAP       |"
   "50.|F0 card type=7 sub=18|F1 emv seq=01 scode=17 rcode=00|F1 sync type=3 status=0|"
   TCPX_CLOSE},
  {"a chip payment, its continue and its complete",
   {"--card", "chip", "--apps", "VISA CREDIT\nA0000000031010", "--remove-after-ms", "1000"},
   {"payment:1234", "continue:1234", "complete:8A023030"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\nicc=<82 bytes>\nlanguage=en\n"
   "needcontinue=yes\n== continue:1234\nresult=SUCCESS\ngoonline=yes\nicc=<82 bytes>\n"
   "needcomplete=yes\n== complete:8A023030\nresult=SUCCESS\nicc=<82 bytes>\n"
   "== close\nresult=SUCCESS\n", nullptr},
  {"a chip payment begun and completed, the next one withdrawn",
   {"--card", "chip,chip", "--remove-after-ms", "1000"},
   {"begin:1234", "complete:8A023030", "payment:1234", "payment_start_cancel"},
   "== open\nresult=SUCCESS\n== begin:1234\nresult=SUCCESS\ngoonline=yes\nicc=<82 bytes>\n"
   "language=en\nneedcomplete=yes\n== complete:8A023030\nresult=SUCCESS\nicc=<82 bytes>\n"
   "== payment:1234\nresult=SUCCESS\nicc=<82 bytes>\nlanguage=en\nneedcontinue=yes\n"
   "== payment_start_cancel\nresult=SUCCESS\n== close\nresult=SUCCESS\n", nullptr},
  {"a tap", {"--card", "tap"}, {"payment:1234"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\ngoonline=yes\nicc=<132 bytes>\n"
   "rfid=yes\n== close\nresult=SUCCESS\n", nullptr},
  {"a magnetic-stripe tap", {"--card", "tapmsd"}, {"payment:1234"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\ngoonline=yes\n"
   "icc_nonemv=<132 bytes>\nrfid=yes\ntrackdata=<26 bytes>\n== close\nresult=SUCCESS\n", nullptr},
  {"a contactless reader that cannot be armed", {"--cless-arm", "fail", "--card", "swipe"},
   {"payment:1234", "payment:1234,1,4"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\ninterface_disabled=4\n"
   "trackdata=<63 bytes>\n== payment:1234,1,4\nresult=DEVICE_ERROR\nerror=device claims to "
   "support contactless, but activation of contactless reader failed (rcode = 0xA1)\n"
   "interface_disabled=4\n== close\nresult=SUCCESS\n", nullptr},
};
// clang-format on

std::string lines_of(const std::vector<std::string>& lines) {
  std::string out;
  // A bar follows each line, the last one included, so expected transcripts must end with one too.
  // An empty list gives an empty string.
  for (const std::string& l : lines) out += l + "|";
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  // A file that could not be opened reads as empty text, which then shows up as a difference in
  // the caller's comparison.
  ss << in.rdbuf();
  return ss.str();
}

// The simulator's facts of a row's flags ("--name value" pairs; --session-open, --confirm-app,
// --prev-amount and --phone-tap alone).
tcpxsim::Facts facts_of(const std::vector<std::string>& flags) {
  tcpxsim::Facts f;
  devsim::Scenario s;
  for (size_t i = 0; i < flags.size(); ++i) {
    // Turns a command-line flag into a scenario key: "--remove-after-ms" loses its dashes in front
    // and becomes "remove_after_ms".
    std::string key = flags[i].substr(2);
    for (char& c : key) c = c == '-' ? '_' : c;
    // Flags that stand alone. A new one without a value has to be added here, or the branch below
    // would take the next flag as its value.
    if (key == "session_open" || key == "confirm_app" || key == "prev_amount" ||
        key == "phone_tap") {
      s.device.emplace_back(key, "yes");
      continue;
    }
    if (key == "final") key = "final_result";
    // Steps over the value as well, so a flag that reaches this line must be followed by one.
    s.device.emplace_back(key, flags[++i]);
  }
  std::string bad;
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void and this one
  // returns the facts.
  EXPECT_TRUE(tcpxsim::apply_facts(s, &f, &bad)) << bad;
  return f;
}

void run_commands(const Row& row) {
  // The row must name a connection, since a string cannot be made from a null pointer. Commands
  // skips the rows without one.
  const std::string conn = row.conn;
  SCOPED_TRACE(conn);
  const support::TempDir dir("tcpx_scenario");
  const std::string transcript = dir.file("transcript.txt");
  std::vector<std::string> sim = {TCPX_SIM_BIN, "--transcript", transcript};
  sim.insert(sim.end(), row.sim_flags.begin(), row.sim_flags.end());
  if (conn == "SERIAL") {
    sim.push_back("--pty");
  } else {
    // Port 0 lets the system pick a free port, so test runs side by side do not collide. The
    // simulator prints the port it got.
    sim.insert(sim.end(), {"--port", "0"});
  }
  support::Process terminal;
  ASSERT_TRUE(terminal.start(sim));
  // The first line tells where the terminal can be reached. Waiting for it also makes sure that
  // kdevctl starts only once the simulator is up. What follows the prefix becomes the --location
  // argument.
  const std::string first = terminal.first_line();
  const std::string prefix = conn == "SERIAL" ? "pty " : "listening ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << terminal.err();
  std::vector<std::string> args = {KDEVCTL_BIN,
                                   "--type",
                                   "ingenico_tcpx",
                                   "--conn",
                                   conn,
                                   "--location",
                                   first.substr(prefix.size())};
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process kdevctl;
  ASSERT_TRUE(kdevctl.start(args));
  EXPECT_EQ(kdevctl.wait_exit(), row.exit) << kdevctl.err();
  EXPECT_EQ(kdevctl.out(), row.out);
  // The simulator is stopped before its transcript is read, so the file is complete by then.
  EXPECT_EQ(terminal.stop(), 0) << terminal.err();
  std::vector<devsim::Transcript::Line> lines;
  std::istringstream in(read_file(transcript));
  // The file gives text lines only. They are wrapped as transcript lines with a zero in the first
  // field, so that the same host_lines() filter serves both runners.
  for (std::string line; std::getline(in, line);) lines.push_back({0, line});
  if (row.host != nullptr) EXPECT_EQ(lines_of(tcpx_test::host_lines(lines)), row.host);
}

TEST(TcpxScenarios, Commands) {
  for (const Row& row : kRows) {
    if (row.conn == nullptr) continue;
    SCOPED_TRACE(row.name);
    run_commands(row);
  }
}

// Adds nothing to the base. The separate name is needed because GoogleTest does not allow TEST and
// TEST_F in one suite, and TcpxScenarios uses TEST.
class TcpxScenariosInProcess : public tcpx_test::TcpxTerminal {};

TEST_F(TcpxScenariosInProcess, MemoryStream) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Each row gets a new terminal, attached before the device is created. The reference is kept
    // because the transcript is read after the run.
    tcpxsim::Terminal& t = attach(facts_of(row.sim_flags));
    const std::vector<kdevctl::Op> ops = kd_drv_test::ops_of(row.words);
    ASSERT_NE(create(KD_DEV_TYPE_INGENICO_TCPX, KD_CONN_IP, nullptr, "127.0.0.1:12000"), nullptr);
    // The device is handed over through release(), so each row creates its own. The run includes
    // the open and the close, and both appear in the expected output.
    EXPECT_EQ(kdevctl::run_in_process(el_, release(), ops), row.out);
    if (row.host != nullptr)
      EXPECT_EQ(lines_of(tcpx_test::host_lines(t.transcript().lines())), row.host);
  }
}

}  // namespace

namespace {

// The chip card's magnetic-stripe tracks of a TCPX result are card data for kdevctl too.
TEST(TcpxScenarios, NonEmvTracksArePrintedAsTheirLength) {
  // The tap rows above rely on this: their output shows both values as "<132 bytes>". The tracks
  // under "icc_nonemv" need masking as much as the chip data does.
  EXPECT_TRUE(kdevctl::masked_key("icc_nonemv"));
  EXPECT_TRUE(kdevctl::masked_key("icc"));
}

}  // namespace

namespace {

// kdevctl --log-all against a terminal whose session-closed notices carry an account number and
// track 2 data: the log holds neither, and the raw trace gives sizes only.
TEST(TcpxScenarios, LogWithEveryLevelHoldsNoCardData) {
  const support::TempDir dir("tcpx_log");
  const std::string scenario = dir.file("scenario.ini");
  // Two entries, each with a tag and a length of four hex digits. 005A with length 0008 holds the
  // 16 digits of the account. 0057 with length 000C holds 12 bytes, the 24 characters of track 2.
  support::write_file(scenario,
                      "[device]\nclosed_tags = 005A00084111111111111111"
                      "0057000C4111111111111111D2512101\n");
  support::Process terminal;
  ASSERT_TRUE(terminal.start({TCPX_SIM_BIN, "--scenario", scenario, "--port", "0"}));
  const std::string first = terminal.first_line();
  ASSERT_EQ(first.rfind("listening ", 0), 0u) << first << terminal.err();
  const std::string log = dir.file("device.log");
  support::Process kdevctl;
  // "listening " is ten characters long, so the rest of the line is the location. The info command
  // alone is enough, because the tags arrive with the close at the end of the run.
  ASSERT_TRUE(kdevctl.start({KDEVCTL_BIN, "--type", "ingenico_tcpx", "--conn", "IP", "--location",
                             first.substr(10), "--log-all", log, "info"}));
  EXPECT_EQ(kdevctl.wait_exit(), 0) << kdevctl.err();
  EXPECT_EQ(terminal.stop(), 0) << terminal.err();
  // Shows that the tags did reach kdevctl and were printed as a length. Without this the searches
  // for absent text could pass because no card data ever came.
  EXPECT_NE(kdevctl.out().find("== close\nresult=SUCCESS\nicc=<"), std::string::npos)
      << kdevctl.out();
  const std::string text = read_file(log);
  // The tag 5A and its length 08 stay readable in the log, and just the value is replaced by its
  // size.
  EXPECT_NE(text.find("close session - tag: 5A08<8 bytes>"), std::string::npos);
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos);
  // The part of track 2 after the separator is searched for on its own, so a log that hides the
  // account but keeps the rest still fails.
  EXPECT_EQ(text.find("2512101"), std::string::npos);
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Lines of the raw trace carry one of these two marks; other lines are skipped.
    const size_t at =
        line.find(": READ: ") != std::string::npos ? line.find(": READ: ") : line.find(": WRITE: ");
    if (at == std::string::npos) continue;
    // Moving two characters past the mark's start skips its colon and space, so the next space
    // found is the one after "READ:" or "WRITE:". In "12 bytes" the check then sees " bytes" and
    // nothing else; data printed after the size would make it fail.
    const std::string rest = line.substr(line.find(' ', at + 2) + 1);
    EXPECT_EQ(rest.substr(rest.find(' ')), " bytes") << line;
  }
}

}  // namespace
