// Scenario rows: simulator flags, kdevctl operation words, the exact output and the host's
// messages in the PIN pad's transcript. Each row runs as the commands over TCP and a pty (the
// first also over TLS), and in-process on the virtual clock over the memory stream pair.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "tests/support/files_ports.h"
#include "tests/support/process.h"
#include "tools/kdevctl/ops.h"
#include "xpi/device.h"

namespace {

// A row scripts the simulated PIN pad with flags, gives kdevctl its operation words and holds the
// exact text both sides must produce. The same row can run as two real processes joined by TCP,
// TLS or a pty, or in one process over a memory stream, and has to give the same output either
// way. The pad's transcript supplies the host's side of the talk, reduced to the messages the host
// sent. Two further tests turn on the full log and search it for the card data and PINs that their
// rows used.
struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  // The operations run in this order between an open and a close that kdevctl does by itself,
  // which is why the expected output has those two sections though no row names them.
  std::vector<std::string> words;
  const char* out;
  const char* host;  // the host's messages, one per line (its ACKs left out); null: not compared
  // Compared only when the row runs as commands; the in-process run checks the output and the
  // host's messages.
  int exit = 0;      // kdevctl's exit status (1: the open failed)
  bool in_process = true;  // false: a row that needs a second connection (the reboot)
};

// Names and values alternate, and facts_of relies on that. Additions made through m400_with must
// keep the pairs whole.
const std::vector<std::string> kM400 = {
    "--model",  "M400 WIFI/BT PINPAD", "--appver", "019.08", "--kernel", "703",
    "--serial", "123456789",           "--enc",    "NOE"};
std::vector<std::string> m400_with(std::initializer_list<std::string> more) {
  std::vector<std::string> flags = kM400;
  // The additions go last, and a name given twice takes its later value: with --appver 019.00
  // added, the pad reports 19.00 and not the 19.08 of the base flags.
  flags.insert(flags.end(), more);
  return flags;
}

// These are macros so that the compiler can join them with the literals around them. <FS> is how
// the transcript writes the field separator. An open refused for its version stops after S95, so
// that row spells out the shorter sequence, without E00 and without the close.
#define OPEN_HOST "S00200\nZ8WELCOME / BONJOU\nS01\nS95<FS>10\nE00\n"
#define CLOSE_HOST "S00211\nS01\n"
#define OPEN_OK "== open\nresult=SUCCESS\n"
#define CLOSE_OK "== close\nresult=SUCCESS\n"
// The empty line at the end belongs to the table: it closes the rows in the output of loas.
#define LOAS                                                                               \
  "loa=id,termtype,termcaps,addltermcaps,pinbypass\n1C,22,E0F8E8,F000F0A001,yes\n"         \
  "2C,22,E008C8,F000F0A001,no\n4C,22,E028C8,F000F0A001,yes\n5C,22,E0F8C8,F000F0A001,yes\n" \
  "9C,22,E0F8C8,F000F0A001,yes\n17C,22,E0D8C8,F000F0A001,yes\n\n"

// clang-format off
const Row kRows[] = {
  {"the M400 opens, tells what it is, shows a text and closes", kM400,
   {"info", "capabilities", "loas", "display:INSERT CARD OR TAP HERE"},
   OPEN_OK "== info\nresult=SUCCESS\ndevice_app=XPI\ndevice_appver=19.08\ndevice_encryption=None\n"
   "device_kernver=703\ndevice_manuf=Verifone\ndevice_model=M400 WIFI/BT PINPAD\n"
   "serialnum=123456789\n== capabilities\nresult=SUCCESS\ncapabilities=6815623\n"
   "== loas\nresult=SUCCESS\n" LOAS
   "== display:INSERT CARD OR TAP HERE\nresult=SUCCESS\n" CLOSE_OK,
   OPEN_HOST "S14INSERT CARD OR<FS>TAP HERE<FS><FS><FS>99999\n" CLOSE_HOST},
  {"a version below the range is refused as sent", m400_with({"--appver", "019.00"}), {"info"},
   "== open\nresult=DEVICE_UNSUPPORTED\nerror=Unsupported xpi version: 19.00\n",
   "S00200\nZ8WELCOME / BONJOU\nS01\nS95<FS>10\n", 1},
  {"a model other than the M400 is refused", m400_with({"--model", "M400"}), {"info"},
   "== open\nresult=DEVICE_UNSUPPORTED\nerror=Unsupported device model: M400\n", nullptr, 1},
  {"an unknown encryption type is refused", m400_with({"--enc", "ABC"}), {"info"},
   "== open\nresult=DEVICE_UNSUPPORTED\nerror=Encryption type: ABC UNSUPPORTED\n", nullptr, 1},
  {"a TRA PIN pad gives its key id", m400_with({"--enc", "TRA", "--keyid", "K1"}), {"info"},
   OPEN_OK "== info\nresult=SUCCESS\ndevice_app=XPI\ndevice_appver=19.08\ndevice_encryption=TRA\n"
   "device_encryption_keyid=K1\ndevice_kernver=703\ndevice_manuf=Verifone\n"
   "device_model=M400 WIFI/BT PINPAD\nserialnum=123456789\n" CLOSE_OK,
   OPEN_HOST "E14\n" CLOSE_HOST},
  {"a swipe gives its tracks and the tap", m400_with({"--swipe", "T1,T2,x,1"}), {"swipe"},
   OPEN_OK "== swipe\nresult=SUCCESS\nrfid=yes\ntrackdata=<4 bytes>\n" CLOSE_OK,
   OPEN_HOST "S20000\n" CLOSE_HOST},
  {"a TRA swipe gives the encrypted track and no clear one",
   m400_with({"--enc", "TRA", "--keyid", "K1", "--swipe", "T1,;4111111111111111=2612?,x,0",
              "--e07", "DF9052=ENC2,DF9003=2612"}),
   {"swipe"},
   OPEN_OK "== swipe\nresult=SUCCESS\ne_id=TransArmor|K1\ne_trackdata=<30 bytes>\n"
   "expdate=<4 bytes>\n" CLOSE_OK,
   OPEN_HOST "E14\nS20000\nE06\n" CLOSE_HOST},
  {"the small operations reach their flows", m400_with({"--loadid", "LOAD-7"}),
   {"set_datetime", "loadid", "remove_card", "display:"},
   OPEN_OK "== set_datetime\nresult=SUCCESS\n== loadid\nresult=SUCCESS\nloadid=LOAD-7\n"
   "== remove_card\nresult=SUCCESS\n== display:\nresult=SUCCESS\n" CLOSE_OK,
   nullptr},
  {"display text cannot end or forge a frame", kM400, {"display:AB\\x1CC\\x03D\\x04E"},
   OPEN_OK "== display:AB\\x1CC\\x03D\\x04E\nresult=SUCCESS\n" CLOSE_OK,
   OPEN_HOST "S14ABCDE<FS> <FS><FS><FS>99999\n" CLOSE_HOST},
  {"reboot, then the reopen sends the status request alone", kM400, {"reboot", "display:HI"},
   OPEN_OK "== reboot\nresult=SUCCESS\n== display:HI\nresult=SUCCESS\n" CLOSE_OK,
   OPEN_HOST "S14REBOOTING<FS> <FS><FS><FS>99999\nM421\nS01\nS14HI<FS> <FS><FS><FS>99999\n"
   CLOSE_HOST, 0, false},
};
// clang-format on

// The host's messages of a transcript, without its ACK and NAK bytes.
std::string host_lines(const std::string& transcript) {
  std::string out;
  std::istringstream in(transcript);
  std::string line;
  while (std::getline(in, line)) {
    // Lines that start with "> " came from the host; the others are skipped. Acknowledgements are
    // left out so that a row lists only messages.
    if (line.rfind("> ", 0) != 0 || line == "> <ACK>" || line == "> <NAK>") continue;
    // Cuts the two-character mark: "> S01" becomes "S01".
    out += line.substr(2) + "\n";
  }
  return out;
}

// The row as the commands over "IP", "SERIAL" or "TLS" (the simulator's self-signed certificate
// taken unverified); `log_all`, when given, is kdevctl's log.
void run_commands(const Row& row, const std::string& conn, const std::string& log_all = "",
                  const std::string& load_file = "") {
  SCOPED_TRACE(conn);
  // Declared before the two processes, so it is destroyed after them and the transcript's
  // directory outlasts the pad that writes to it.
  const support::TempDir dir("xpi_scenario");
  const std::string transcript = dir.file("transcript.txt");
  std::vector<std::string> sim = {XPI_SIM_BIN, "--transcript", transcript};
  sim.insert(sim.end(), row.sim_flags.begin(), row.sim_flags.end());
  if (conn == "SERIAL") {
    sim.push_back("--pty");
  } else {
    // Port 0 lets the system choose a free port, so runs do not collide. The real one is read from
    // the pad's first line.
    sim.insert(sim.end(), {"--port", "0"});
    if (conn == "TLS") sim.push_back("--tls");
  }
  support::Process pad;
  ASSERT_TRUE(pad.start(sim));
  // Waiting for this line also makes sure that the pad is ready before kdevctl tries to connect.
  const std::string first = pad.first_line();
  const std::string prefix = conn == "SERIAL" ? "pty " : "listening ";
  // The rest of the line after the prefix becomes the --location. A failed assertion leaves this
  // function only; the caller goes on with its next run.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << pad.err();
  std::vector<std::string> args = {
      KDEVCTL_BIN, "--type", "xpi", "--conn", conn, "--location", first.substr(prefix.size())};
  if (conn == "TLS") args.push_back("--tls-insecure");
  if (!log_all.empty()) args.insert(args.end(), {"--log-all", log_all});
  if (!load_file.empty()) args.insert(args.end(), {"--load", load_file});
  // The operation words come last, after all the options.
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process kdevctl;
  ASSERT_TRUE(kdevctl.start(args));
  // The exit is awaited before the output is compared, so the text is complete. A row whose open
  // is refused expects 1 here.
  EXPECT_EQ(kdevctl.wait_exit(), row.exit) << kdevctl.err();
  EXPECT_EQ(kdevctl.out(), row.out);
  // The pad is stopped before its transcript is read; reading earlier could miss the last messages
  // of the close.
  EXPECT_EQ(pad.stop(), 0) << pad.err();
  if (row.host != nullptr) EXPECT_EQ(host_lines(support::read_file(transcript)), row.host);
}

TEST(XpiScenarios, Commands) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    run_commands(row, "IP");
    run_commands(row, "SERIAL");
  }
  SCOPED_TRACE(kRows[0].name);
  // TLS changes the transport and not the messages, so one row is enough to cover it.
  run_commands(kRows[0], "TLS");
}

// The simulator's facts of a row's flags (--name value pairs).
xpisim::Facts facts_of(const std::vector<std::string>& flags) {
  xpisim::Facts f;
  devsim::Scenario s;
  // The bound i + 1 keeps a last name without a value from reading past the end. The cut of two
  // characters removes the dashes, so --model becomes model. Repeated names stay in order, which
  // lets the later one win.
  for (size_t i = 0; i + 1 < flags.size(); i += 2)
    s.device.emplace_back(flags[i].substr(2), flags[i + 1]);
  std::string bad;
  // A bad flag fails the test and prints its reason, but the facts are still returned, so the row
  // runs on.
  EXPECT_TRUE(xpisim::apply_facts(s, &f, &bad)) << bad;
  return f;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class XpiScenariosInProcess : public kd_drv_test::DriverFixture {};

TEST_F(XpiScenariosInProcess, MemoryStream) {
  for (const Row& row : kRows) {
    // A reboot needs a second connection, which the single memory stream of a row cannot give.
    if (!row.in_process) continue;
    SCOPED_TRACE(row.name);
    // A new pad on a new endpoint for each row, so no state carries over. It is in place before
    // the device is created, ready for the first bytes of the open.
    xpisim::PinPad pad(&make_endpoint(), facts_of(row.sim_flags));
    ASSERT_NE(create(KD_DEV_TYPE_XPI, KD_CONN_SERIAL), nullptr);
    EXPECT_EQ(kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words)), row.out);
    if (row.host != nullptr) EXPECT_EQ(host_lines(pad.transcript().text()), row.host);
    // This compares pointers, not text, and so picks out the first row, whose host text differs
    // from the others.
    if (row.host == kRows[0].host) {
      // The first bytes on the wire are the framed cancel.
      const std::vector<uint8_t> first = endpoint().received().front().bytes;
      // The frame is 02, the text S00200, 03 and a check byte. The check byte is the XOR of
      // everything after the 02: the four 30s cancel out, 53 with 32 gives 61, and 61 with 03
      // gives 62.
      EXPECT_EQ(first,
                (std::vector<uint8_t>{0x02, 0x53, 0x30, 0x30, 0x32, 0x30, 0x30, 0x03, 0x62}));
    }
  }
}

// Every log level on: no track text, account, encrypted value or expiry date reaches the log.
TEST(XpiScenarios, LogWithEveryLevelHoldsNoCardData) {
  // Chosen by position: this is the swipe with encrypted tracks. A row inserted above it in kRows
  // would shift the index, and the test would search for data that the row never used.
  const Row& tra = kRows[6];
  // The two tracks are 36 and 23 characters long, which makes the 59 bytes in the expected output.
  // The output names only the length, so it shows no card data either.
  const Row clear = {
      "a clear swipe",
      m400_with({"--swipe", "%B4111111111111111^CARD/HOLDER^2612?,;4111111111111111=2612?,x,0"}),
      {"swipe"},
      OPEN_OK "== swipe\nresult=SUCCESS\ntrackdata=<59 bytes>\n" CLOSE_OK,
      nullptr};
  for (const Row* row : {&tra, &clear}) {
    SCOPED_TRACE(row->name);
    const support::TempDir dir("xpi_log");
    const std::string log = dir.file("all.log");
    run_commands(*row, "IP", log);
    const std::string text = support::read_file(log);
    // Shows that the log was written and covers the swipe. Without this check an empty log would
    // pass the search below.
    EXPECT_NE(text.find("XPI SEND: S20000"), std::string::npos) << text;
    // The list mixes both rows: ENC2 comes from the encrypted swipe and CARD/HOLDER from the clear
    // one. The account and the expiry 2612 are in both.
    for (const char* secret : {"4111111111111111", "CARD/HOLDER", "ENC2", "2612", "=2612"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
  }
}

// ---- Payment, PIN, prompts and the EMV load ----

// One Visa AID, contact and contactless, and one CA key of 176 bytes.
const char* const kLoadIni =
    "[global]\nloadid = LOAD-9\n[contact A0000000031010]\ntermcaps = E0F8C8\n"
    "offline_floor_limit = 10.00\n[cless A0000000031010]\ntermcaps = E0F8C8\n"
    "[capk A000000003 92]\nexponent = 03\nchecksum = CC\nmodulus = ";

// clang-format off
const Row kChipRows[] = {
  {"a chip payment runs start, continue and complete", m400_with({"--card", "chip", "--cid", "80"}),
   {"payment:500", "continue:500", "complete:8A0230307108AABBCCDDEEFF0011"},
   OPEN_OK "== payment:500\nresult=SUCCESS\ngoonline=yes\nicc=<48 bytes>\nneedcontinue=yes\n"
   "== continue:500\nresult=SUCCESS\ngoonline=yes\nicc=<90 bytes>\nneedcomplete=yes\n"
   "== complete:8A0230307108AABBCCDDEEFF0011\nresult=SUCCESS\nicc=<8 bytes>\n" CLOSE_OK,
   nullptr},
  {"PIN, keyed entry and the prompts",
   m400_with({"--keyed", "4111111111111111,2612,C7V", "--entry", "90210", "--confirm", "2",
              "--sig-parts", "2"}),
   {"pin:dukpt,4111111111111111", "keyed:500,CVV|ZIP", "input:3", "confirm:OK?",
    "list:T,a,b,c,d,e", "signature"},
   OPEN_OK "== pin:dukpt,4111111111111111\nresult=SUCCESS\nksn=FFFF9876543210E00001\n"
   "pin=<16 bytes>\n== keyed:500,CVV|ZIP\nresult=SUCCESS\naccount=<16 bytes>\ncv=<3 bytes>\n"
   "expdate=<4 bytes>\nzip=90210\n== input:3\nresult=SUCCESS\ninput=90210\n"
   "== confirm:OK?\nresult=SUCCESS\nconfirmed=no\n== list:T,a,b,c,d,e\nresult=SUCCESS\nidx=0\n"
   "== signature\nresult=SUCCESS\nimage=iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8"
   "z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==\n" CLOSE_OK,
   OPEN_HOST "Z62.4111111111111111<FS>0412NENTER PIN AND OK<FS><FS>PLEASE WAIT\n"
   "S160<FS>0101<FS>10<FS>999\nS18ENTER ZIP CODE<FS> <FS><FS>05<FS>15<FS>0<FS>255\n"
   "S18ENTER ZIP CODE<FS> <FS><FS>05<FS>15<FS>0<FS>255\nS11OK?<FS> <FS><FS><FS>\n"
   "S13T<FS> <FS>a<FS>b<FS>c<FS>d<FS>\nS22<FS>0<FS>1\nS22<FS>1<FS>1\n" CLOSE_HOST},
  {"the security code is typed in clear and masked on the pad",
   m400_with({"--entry", "PINQ8"}), {"pin:seccode"},
   OPEN_OK "== pin:seccode\nresult=SUCCESS\npin=<5 bytes>\n" CLOSE_OK,
   OPEN_HOST "S18ENTER PIN AND OK<FS> <FS><FS>05<FS>15<FS>1<FS>255\n" CLOSE_HOST},
  {"the EMV load uploads five files, then the load id", kM400, {"load", "loadid"},
   OPEN_OK "== load\nresult=SUCCESS\n== loadid\nresult=SUCCESS\nloadid=LOAD-9\n" CLOSE_OK,
   nullptr},
  {"a refused upload ends the load before the load id", m400_with({"--upload-status", "04"}),
   {"load"}, OPEN_OK "== load\nresult=DEVICE_ERROR\nerror=Checksum error\n" CLOSE_OK, nullptr},
};
// clang-format on

TEST(XpiScenarios, PaymentPinPromptsAndLoad) {
  const support::TempDir dir("xpi_load");
  const std::string ini = dir.file("L.ini");
  {
    std::ofstream out(ini);
    // The block around the stream closes it, and so flushes the file, before kdevctl reads it.
    // kLoadIni ends in the middle of the modulus line; the 352 hex digits added here are the 176
    // bytes of the key.
    out << kLoadIni << std::string(352, 'A') << "\n";
  }
  for (const Row& row : kChipRows) {
    SCOPED_TRACE(row.name);
    // Each row gets the load file, including those without the word load. The empty string stands
    // for no log.
    run_commands(row, "SERIAL", "", ini);
  }
  SCOPED_TRACE(kChipRows[0].name);
  // The other transport is tried with the chip payment alone.
  run_commands(kChipRows[0], "IP", "", ini);
}

// Every log level on: no account, KSN, PIN block, CVV or entered PIN reaches the log.
TEST(XpiScenarios, LogOfPinAndKeyedEntryHoldsNoSecrets) {
  const support::TempDir dir("xpi_pinlog");
  const std::string ini = dir.file("L.ini");
  {
    std::ofstream out(ini);
    out << kLoadIni << std::string(352, 'A') << "\n";
  }
  // Taken by position: the chip payment, the PIN with keyed entry and prompts, and the security
  // code. The last two supply the secrets searched for below, so a change in the order of
  // kChipRows has to be followed here.
  for (const Row* row : {&kChipRows[0], &kChipRows[1], &kChipRows[2]}) {
    SCOPED_TRACE(row->name);
    const std::string log = dir.file("all.log");
    run_commands(*row, "IP", log, ini);
    const std::string text = support::read_file(log);
    // As with the swipes, this shows that messages did reach the log, so the absence of the
    // secrets means something.
    EXPECT_NE(text.find("XPI SEND:"), std::string::npos);
    for (const char* secret :
         {"4111111111111111", "9876543210E00001", "1234567890ABCDEF", "C7V", "PINQ8"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
    }
  }
}

}  // namespace
