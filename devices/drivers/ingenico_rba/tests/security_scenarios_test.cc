// Scenario rows of the security operations and the EMV load: simulator flags, the EMV record
// given with --load (or none), kdevctl operation words, the exact output and the host's messages
// of the operations. Each row runs as the commands over TCP and a pty, and in-process on the
// virtual clock over the memory HID pair.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "ingenico_rba/device.h"
#include "tests/support/files_ports.h"
#include "tests/support/process.h"
#include "tools/kdevctl/ops.h"

namespace {

// Checks the security operations and the EMV load from both sides: the text printed to the user
// and the messages the terminal received. A row's flags set up the simulator and its words are run
// between an open and a close. sent_lines then cuts the transcript down to the part that starts at
// the row's first expected message, and expected_out wraps the row's output in the open and close
// results. The command runs and the in-process run share both helpers, so a row must hold
// unchanged on each transport. A row needs at least one entry in sent, because its first entry
// marks where the comparison begins.
struct SecurityRow {
  const char* name;
  std::vector<std::string> sim_flags;
  bool with_load;  // the record of tests/data/load.ini
  std::vector<std::string> words;
  const char* out;
  // The host's messages from the first operation on, ACKs left out and each uploaded file as
  // one line "62. NAME".
  std::vector<std::string> sent;
};

// Finds the fixture next to this source file, not in the working directory. The path is the one
// the compiler was given, so it must still resolve from where the test runs.
std::string load_ini_path() {
  const std::string here = __FILE__;
  return here.substr(0, here.rfind('/')) + "/data/load.ini";
}

// A single operation word with fields divided by '|'. The row's expected output spells it out
// again because the word is echoed in the result header, so a change here needs the same change
// there. TERMID 1234 goes to the terminal as 00001234. It must stay above the table, which copies
// it when it is initialised.
const std::string kE2ePackage =
    "e2e:keytype:IngenicoRSA|ver:RBA23|KEYID:K1|SECURITY:U0VDS0VZ|SECBINID:S1|SECBIN:U0JJTg==|"
    "TERMID:1234";

// Holds the open's two lines only; expected_out adds those of the close after the row's output.
const char* const kOpenClose = "== open\nresult=SUCCESS\n";

// clang-format off
const SecurityRow kSecurityRows[] = {
  {"MAC generate and verify, credentials",
   {"--model", "iSC250", "--version", "2305", "--enc", "7"}, false,
   {"macgen:,hello", "macverify:,hello,a1b2c3d4", "credentials"},
   "== macgen:,hello\nresult=SUCCESS\nmac=A1B2C3D4\nmac_ksn=FFFF9876543210E00001\n"
   "== macverify:,hello,a1b2c3d4\nresult=SUCCESS\n"
   "== credentials\nresult=SUCCESS\npassword=<10 bytes>\nusername=HVSIMUSER\n",
   {"80.02000000000000000000000000aGVsbG8=", "81.02000000000000000000000000aGVsbG8=",
    "61.14<GS>4<FS>14<GS>5<FS>"}},
  {"the security application's failure",
   {"--model", "iSC250", "--version", "2305", "--enc", "7", "--mac", "fail9"}, false,
   {"macgen:,hello"},
   "== macgen:,hello\nresult=DEVICE_ERROR\nerror=Security Application Failure (9)\n",
   {"80.02000000000000000000000000aGVsbG8="}},
  {"an E2E package on a TransArmor terminal, then one of another version",
   {"--model", "iSC250", "--version", "2305", "--enc", "10"}, false,
   {kE2ePackage, "e2e:keytype:IngenicoRSA|ver:RBA22|KEYID:K1"},
   "== " "e2e:keytype:IngenicoRSA|ver:RBA23|KEYID:K1|SECURITY:U0VDS0VZ|SECBINID:S1|"
   "SECBIN:U0JJTg==|TERMID:1234\nresult=SUCCESS\n"
   "== e2e:keytype:IngenicoRSA|ver:RBA22|KEYID:K1\nresult=PARAMNOTSUPPORTED\n"
   "error=E2E Incorrect RBA version (RBA22)\n",
   {"61.0091<GS>0015", "62. SECURITY.PGZ", "61.0092<GS>0002", "62. SECBIN.PGZ",
    "61.0004<GS>0013", "60.4<GS>13<GS>00001234", "00.0000", "00.0000",
    "24.MSG.K3Z<FS>TPROMPTLINE1,LOADING...", "00.0000"}},
  {"the EMV load of the fixture record",
   {"--model", "iSC250", "--version", "2305", "--enc", "7"}, true,
   {"load", "needs_reboot"},
   "== load\nresult=SUCCESS\n== needs_reboot\nresult=SUCCESS\nneeds_reboot=yes\n",
   {"24.MSG.K3Z<FS>TPROMPTLINE1,LOADING...",
    "60.21<GS>1<GS>A0000000031010   55 2 02 0 0 0 2<FS>21<GS>2<GS>A0000000041010   55 0 01 0 0 0 0"
    "<FS>21<GS>3<GS>A0000002771010   55 0 03 0 1 0 0<FS>21<GS>4<GS>A0000000032010   55 0 02 0 0 0 0"
    "<FS>21<GS>5<GS>A00000002501     55 0 04 0 0 0 0<FS>21<GS>6<GS>A0000001523010   55 0 05 0 0 0 0"
    "<FS>21<GS>7<GS>A0000000980840   55 0 02 1 0 0 0<FS>21<GS>8<GS>A0000000042203   55 0 01 1 0 0 0"
    "<FS>21<GS>9<GS>A0000001524010   55 0 05 1 0 0 0<FS>21<GS>10<GS>A0000006200620   55 0 06 1 0 0 0"
    "<FS>21<GS>11<GS>A0000003330101   55 0 07 0 0 0 0<FS>21<GS>12<GS>A0000000651010   55 0 08 0 0 0 0",
    "62. EMVCONTACT.XML", "62. EMVCLESS.XML", "62. EMVCLPR.XML", "60.8<GS>1<GS>9<FS>",
    "60.14<GS>3<GS>3F2A", "00.0000"}},
};
// clang-format on

// The host's messages of a transcript text, as SecurityRow::sent writes them, from the first
// of `first` on.
std::vector<std::string> sent_lines(const std::string& transcript, const std::string& first) {
  std::vector<std::string> out;
  std::istringstream in(transcript);
  std::string line;
  bool started = false;
  while (std::getline(in, line)) {
    // Keeps the host's side only and drops its bare ACKs, whose number depends on how many frames
    // the terminal sends.
    if (line.rfind("> ", 0) != 0 || line == "> <ACK>") continue;
    std::string msg = line.substr(2);
    // Skips the open's messages. A normal first entry must match a message in full, but an upload
    // entry is written as "62. NAME" and never equals the raw message, so there any 62. message
    // starts the list.
    started = started || msg == first || (first.rfind("62. ", 0) == 0 && msg.rfind("62.", 0) == 0);
    if (!started) continue;
    if (msg.rfind("62.", 0) == 0) {
      // An upload is listed once however many chunks it takes. Only a chunk marked '0' or '1'
      // after "62." carries the file name, so the others are skipped, as are messages too short to
      // hold the 13 character header.
      if (msg.size() < 13 || (msg[3] != '0' && msg[3] != '1')) continue;
      // The text is still in transcript notation here, so the separator after the name is looked
      // for as the four characters <FS>.
      msg = "62. " + msg.substr(13, msg.find("<FS>") - 13);
    }
    out.push_back(msg);
  }
  return out;
}

std::string file_text(const std::string& path) {
  // A file that cannot be opened gives an empty string. No messages are then found, and the
  // comparison with the row's sent list fails.
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string expected_out(const SecurityRow& row) {
  return std::string(kOpenClose) + row.out + "== close\nresult=SUCCESS\n";
}

// The row over a connection of the simulator program: "IP" or "SERIAL".
void run_security_commands(const SecurityRow& row, const std::string& conn) {
  // The ASSERTs below leave only this function, so after a failure the caller still goes on to the
  // other connection and the remaining rows. The trace tells which connection failed.
  SCOPED_TRACE(conn);
  const support::TempDir dir("rba_security");
  const std::string transcript = dir.file("transcript.txt");
  std::vector<std::string> sim = {INGENICO_RBA_SIM_BIN, "--transcript", transcript};
  sim.insert(sim.end(), row.sim_flags.begin(), row.sim_flags.end());
  if (conn == "IP") {
    // Port 0 asks the system for a free port; the simulator reports the one it got in its first
    // line, which is also the sign that kdevctl may start.
    sim.insert(sim.end(), {"--port", "0"});
  } else {
    sim.push_back("--pty");
  }
  support::Process terminal;
  ASSERT_TRUE(terminal.start(sim));
  const std::string first = terminal.first_line();
  const std::string prefix = conn == "IP" ? "listening " : "pty ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << terminal.err();
  std::vector<std::string> args = {KDEVCTL_BIN, "--type", "ingenico_rba", "--conn", conn,
                                   "--location", first.substr(prefix.size())};
  // The option has to come before the operation words, which are appended last.
  if (row.with_load) args.insert(args.end(), {"--load", load_ini_path()});
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process kdevctl;
  ASSERT_TRUE(kdevctl.start(args));
  EXPECT_EQ(kdevctl.wait_exit(), 0) << kdevctl.err();
  EXPECT_EQ(kdevctl.out(), expected_out(row));
  // The simulator is stopped before its transcript is read, so the text is complete.
  EXPECT_EQ(terminal.stop(), 0) << terminal.err();
  const std::vector<std::string> sent = sent_lines(file_text(transcript), row.sent.front());
  // Only as many messages as the row lists are compared, because the close's messages follow the
  // last operation. Taking the smaller size keeps the range valid when fewer arrived, and the
  // shorter list then fails the comparison.
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + std::min(sent.size(), row.sent.size())),
            row.sent);
}

TEST(RbaSecurityScenarios, Commands) {
  for (const SecurityRow& row : kSecurityRows) {
    SCOPED_TRACE(row.name);
    run_security_commands(row, "IP");
    run_security_commands(row, "SERIAL");
  }
}

rbasim::Facts security_facts(const std::vector<std::string>& flags) {
  rbasim::Facts f;
  devsim::Scenario s;
  // Drops the two leading dashes and leaves the rest of the name as it is. That is enough for the
  // flags in this table, none of which has a dash inside its name. Flags must come in name and
  // value pairs.
  for (size_t i = 0; i + 1 < flags.size(); i += 2) s.device.emplace_back(flags[i].substr(2), flags[i + 1]);
  std::string bad;
  EXPECT_TRUE(rbasim::apply_facts(s, &f, &bad)) << bad;
  return f;
}

// Exists to give the in-process run its own suite name; the behaviour is the fixture's.
class RbaSecurityScenariosInProcess : public kd_drv_test::DriverFixture {};

TEST_F(RbaSecurityScenariosInProcess, MemoryHid) {
  constexpr K_io_memory_opts_t kHid = {K_IO_MEMORY_HID, 32, 32, 0, {}};
  KD_load_t* load = nullptr;
  // The fixture record is read once and shared by the rows. A failure here ends the test before
  // any row runs.
  ASSERT_TRUE(kdevctl::read_load_file(load_ini_path(), &load).ok());
  for (const SecurityRow& row : kSecurityRows) {
    SCOPED_TRACE(row.name);
    // Created anew for each row and before the driver, so the transcript read below holds this
    // row's messages alone.
    rbasim::Terminal terminal(&make_endpoint(&kHid), security_facts(row.sim_flags), 32);
    std::vector<kdevctl::Op> ops;
    for (const std::string& w : row.words) {
      kdevctl::Op op;
      ASSERT_TRUE(kdevctl::parse_op(w, &op).ok()) << w;
      ops.push_back(op);
    }
    // Rows without with_load get null even though the record is in memory, which matches the
    // command runs that leave out --load.
    ASSERT_NE(create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, row.with_load ? load : nullptr),
              nullptr);
    EXPECT_EQ(kdevctl::run_in_process(el_, release(), ops), expected_out(row));
    const std::vector<std::string> sent = sent_lines(terminal.transcript().text(), row.sent.front());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + std::min(sent.size(), row.sent.size())),
              row.sent);
  }
  // Must stay after the loop, since any later row may still pass the record to create.
  KD_load_destroy(load);
}

}  // namespace
