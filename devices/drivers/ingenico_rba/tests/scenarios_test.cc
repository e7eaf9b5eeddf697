// Scenario rows: simulator flags, kdevctl operation words, the exact output and the terminal's
// transcript. Each row runs as the commands over TCP and a pty, and in-process on the virtual
// clock over the memory HID pair.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "kbase/codec.hpp"
#include "ingenico_rba/device.h"
#include "tests/support/files_ports.h"
#include "tests/support/process.h"
#include "tools/kdevctl/ops.h"
#include "drivers/ingenico_rba/tests/commands.h"

namespace {

using rba_test::host_lines;
using rba_test::read_file;

// Runs a table of scenarios against a simulated terminal, and two further tests for results that a
// fixed row cannot hold. A row's flags shape the terminal and its words become the operations,
// performed between an open and a close. The printed output, and the host's messages where the row
// gives them, must equal the row's literals on each transport, so one changed byte in the driver's
// messages fails the row in all its runs. The upload and signature tests start the two programs
// themselves and examine chunk sizes and a decoded image, taken from the transcript and from the
// printed output.
struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  std::vector<std::string> words;
  const char* out;
  // The host's messages in order, one per line: the ACKs that answer the terminal's frames left
  // out, an ACK the host sends first (the open reset's) kept. Null: not compared (the clock's
  // time goes to the terminal).
  const char* host;
  // Defaults to null so that a row without a configuration can leave it out. The tip row sets it,
  // and its 15|18|20 comes back as the three button labels in the expected 24. message.
  const char* load = nullptr;  // the device's EMV configuration INI (kdevctl --load)
};

const std::vector<std::string> kIsc250 = {"--model", "iSC250", "--version", "23A1", "--serial",
                                          "12345", "--mfgsn", "99887766", "--kernel", "0526",
                                          "--enc", "7", "--reboot", "430"};

// The open and close of that terminal, forms present and settings matching.
#define ISC250_OPEN                                                                          \
  "<ACK>\n00.0000\n07.\n61.4<GS>10<FS>\n60.4<GS>10<GS>00012345\n00.0000\n61.91<GS>1\n"       \
  "61.7<GS>46\n33.01.0000<FS><FS><FS><FS>\n29.00000409\n29.00000410\n15.8\n"                 \
  "61.10<GS>1<FS>10<GS>2<FS>10<GS>3<FS>7<GS>1<FS>7<GS>15<FS>7<GS>22<FS>7<GS>28<FS>7<GS>45<FS>" \
  "7<GS>46<FS>13<GS>11<FS>13<GS>14<FS>9<GS>2<FS>9<GS>15<FS>22<GS>1<FS>22<GS>2<FS>22<GS>3<FS>"  \
  "22<GS>4<FS>22<GS>5<FS>22<GS>6<FS>11<GS>1<FS>11<GS>2<FS>19<GS>1<FS>19<GS>2<FS>19<GS>3<FS>"   \
  "19<GS>13<FS>8<GS>22<FS>10<GS>11\n"                                                        \
  "63./HOST/HVCSEL.K3Z\n63./HOST/HVASEL.K3Z\n63./HOST/HVCCOD.K3Z\n63./HOST/HVAMTV.K3Z\n"     \
  "63./HOST/HVAD.K3Z\n63./HOST/HVAD.PNG\n"
// A macro rather than a constant, like ISC250_OPEN, because the rows rely on the compiler joining
// adjacent string literals: a row writes the open, its own messages and the close side by side and
// gets one string. Each piece therefore has to end with its own newline.
#define ISC250_CLOSE "15.8\n33.01.0000<FS><FS><FS><FS>\n00.0000\n"

// That terminal's flags followed by `more` (a later flag wins).
std::vector<std::string> isc250_with(std::initializer_list<std::string> more) {
  // Works on a copy so that the shared list stays as it is for the other rows. The additions go at
  // the end because position decides: with {"--version", "2305"} both versions are in the list,
  // 23A1 first and 2305 last, and the last one counts. They must be whole pairs too.
  std::vector<std::string> flags = kIsc250;
  flags.insert(flags.end(), more);
  return flags;
}

// clang-format off
const Row kRows[] = {
  {"iSC250 opens, tells what it is and closes", kIsc250,
   {"info", "capabilities", "needs_reboot", "loas"},
   "== open\nresult=SUCCESS\n"
   "== info\nresult=SUCCESS\ndevice_app=RBA\ndevice_appver=231001\n"
   "device_encryption=Veilstrand\ndevice_kernver=0526\ndevice_manuf=Ingenico\n"
   "device_manuf_sn=99887766\ndevice_model=iSC250\ndevice_reboot_time=04:30\n"
   "pole_line_len=25\npole_lines=5\npole_scroll=yes\nserialnum=12345\n"
   "== capabilities\nresult=SUCCESS\ncapabilities=32503759\n"
   "== needs_reboot\nresult=SUCCESS\nneeds_reboot=no\n"
   "== loas\nresult=SUCCESS\nloa=id,termtype,termcaps,addltermcaps,pinbypass\n"
   "3C,25,6008C8,6000F05001,no\n8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n"
   "1C,22,E0F8C8,F000F0A001,yes\n11C,25,60D8C8,6000F05001,no\n\n"
   "== close\nresult=SUCCESS\n",
   ISC250_OPEN ISC250_CLOSE},
  {"upload names refused with nothing sent; display text cannot end the frame", kIsc250,
   {"upload:f,FILE.TEXT", "upload:f,A/B.TXT", "display:AB\\x1CBbtny,S\\x03C"},
   "== open\nresult=SUCCESS\n"
   "== upload:f,FILE.TEXT\nresult=INVALIDUSE\nerror=Filename extension must be 3 characters\n"
   "== upload:f,A/B.TXT\nresult=INVALIDUSE\n"
   "error=Filename contains characters that are not allowed\n"
   "== display:AB\\x1CBbtny,S\\x03C\nresult=SUCCESS\n"
   "== close\nresult=SUCCESS\n",
   ISC250_OPEN "24.MSG.K3Z<FS>TPROMPTLINE1,ABBbtny,SC\n" ISC250_CLOSE},
  {"the small operations reach their flows", kIsc250,
   {"language:fr", "set_datetime", "loadid", "remove_card", "reset_state", "print:HELLO\\n",
    "heartbeat"},
   "== open\nresult=SUCCESS\n== language:fr\nresult=SUCCESS\n== set_datetime\nresult=SUCCESS\n"
   "== loadid\nresult=SUCCESS\nloadid=\n== remove_card\nresult=SUCCESS\n"
   "== reset_state\nresult=SUCCESS\n== print:HELLO\\n\nresult=SUCCESS\n"
   "== heartbeat\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
   nullptr},
  {"a swipe gives its tracks", {"--model", "iSC250", "--version", "2305", "--enc", "7", "--card", "swipe"},
   {"payment:1234"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\ntrackdata=<63 bytes>\n"
   "== close\nresult=SUCCESS\n",
   nullptr},
  {"a contactless card over the limit", {"--model", "iSC250", "--version", "2305", "--enc", "7", "--card", "exit=4C"},
   {"payment:1234"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=CLESS_OVERLIMIT\n"
   "error=Over Contactless Limit\ninterface_disabled=4\nrfid=yes\n== close\nresult=SUCCESS\n",
   nullptr},
  {"a chip card through continue and complete, then a PIN", {"--model", "iSC250", "--version", "2305", "--enc", "7", "--card", "chip"},
   {"payment:1234", "continue:1234", "complete:8A023030", "pin:dukpt,4111111111111111"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\nicc=<116 bytes>\nneedcontinue=yes\n"
   "== continue:1234\nresult=SUCCESS\ngoonline=yes\nicc=<160 bytes>\nneedcomplete=yes\n"
   "== complete:8A023030\nresult=SUCCESS\nicc=<38 bytes>\n"
   "== pin:dukpt,4111111111111111\nresult=SUCCESS\nksn=9876543210E00001\npin=<16 bytes>\n"
   "== close\nresult=SUCCESS\n",
   nullptr},
  {"PIN entry without a key, and without an account", {"--model", "iSC250", "--version", "2305", "--enc", "7", "--pin", "nokey"},
   {"pin:dukpt,4111111111111111", "pin:dukpt,"},
   "== open\nresult=SUCCESS\n== pin:dukpt,4111111111111111\nresult=GENERICFAIL\n"
   "error=PIN key not loaded\n== pin:dukpt,\nresult=INVALIDUSE\n"
   "error=Account required for this pin type\n== close\nresult=SUCCESS\n",
   nullptr},
  {"keyed entry in clear: the account, then the CVV and the ZIP code",
   isc250_with({"--version", "2305", "--enc", "0"}), {"keyed:1000,EXP|CVV|ZIP"},
   "== open\nresult=SUCCESS\n== keyed:1000,EXP|CVV|ZIP\nresult=SUCCESS\naccount=<16 bytes>\n"
   "cv=<3 bytes>\nexpdate=<4 bytes>\nzip=12345\n== close\nresult=SUCCESS\n",
   ISC250_OPEN "28.90000120PURCHASE $10.00\n60.0007<GS>0029<GS>2\n00.0000\n"
   "23.<FS>HVCCOD.K3Z<FS>1<FS>H\n21.00304155<FS>%z%m3%M4\n21.00509249<FS>%z%m5%M9\n"
   ISC250_CLOSE},
  {"card class and list answered; list text cannot end the frame; unknown names refused",
   isc250_with({"--button", "A", "--list", "3"}),
   {"cardclass:CREDIT|DEBIT", "list:T,a,b\\x1C,c", "cardclass:CREDIT|CASH", "keyed:100,EXP|PIN"},
   "== open\nresult=SUCCESS\n== cardclass:CREDIT|DEBIT\nresult=SUCCESS\ncardclass=2\n"
   "== list:T,a,b\\x1C,c\nresult=SUCCESS\nidx=2\n== cardclass:CREDIT|CASH\nresult=INVALIDUSE\n"
   "== keyed:100,EXP|PIN\nresult=INVALIDUSE\n== close\nresult=SUCCESS\n",
   ISC250_OPEN "24.HVCSEL.K3Z<FS>Bbtna,S<FS>Bbtna,DEBIT<FS>Bbtnb,S<FS>Bbtnb,CREDIT<FS>Bbtnc,H<FS>"
   "Bbtnc,EBTCB<FS>Bbtnd,H<FS>Bbtnd,EBTFS<FS>Bbtne,H<FS>Bbtne,GIFT\n"
   "35.<FS>T<FS>1<FS>a<FS>b<FS>c<FS>\n" ISC250_CLOSE},
  {"confirm with a long message of two lines", kIsc250, {"confirm:OK?,LINE 1\\nLINE 2"},
   "== open\nresult=SUCCESS\n== confirm:OK?,LINE 1\\nLINE 2\nresult=SUCCESS\nconfirmed=yes\n"
   "== close\nresult=SUCCESS\n",
   ISC250_OPEN "28.90000120PURCHASE\n24.HVAMTV.K3Z<FS>TPROMPTLINE1,OK?<FS>Bbtny,S<FS>Bbtnn,S<FS>\n"
   "28.90000104LINE 1\n28.90000104LINE 2\n" ISC250_CLOSE},
  {"tip chosen from the load record's options", isc250_with({"--version", "2305", "--button", "B"}),
   {"select_amount:tip,1000"},
   "== open\nresult=SUCCESS\n== select_amount:tip,1000\nresult=SUCCESS\npercent=18\n"
   "== close\nresult=SUCCESS\n",
   ISC250_OPEN "28.90000120PURCHASE $10.00\n24.HVASEL.K3Z<FS>TPROMPTLINE1,ADD A TIP?<FS>Bbtnn,S<FS>"
   "Bbtnn,NO<FS>Bbtno,H<FS>Bbtno,OTHER<FS>Bbtna,S<FS>Bbtna,15%<FS>Bbtnb,S<FS>Bbtnb,18%<FS>"
   "Bbtnc,S<FS>Bbtnc,20%<FS>\n" ISC250_CLOSE,
   "[config]\ntip_options = 15|18|20\n"},
  {"signature of eleven blocks is refused and the terminal reset",
   isc250_with({"--sig-blocks", "11"}), {"signature"},
   "== open\nresult=SUCCESS\n== signature\nresult=DEVICE_ERROR\n"
   "error=Invalid number of blocks returned\n== close\nresult=SUCCESS\n",
   ISC250_OPEN "20.PLEASE SIGN\n29.10000712\n00.0000\n" ISC250_CLOSE},
  {"signature cancelled on the terminal", isc250_with({"--sign", "cancel"}), {"signature"},
   "== open\nresult=SUCCESS\n== signature\nresult=CANCEL\nerror=Canceled\n"
   "== close\nresult=SUCCESS\n",
   ISC250_OPEN "20.PLEASE SIGN\n00.0000\n" ISC250_CLOSE},
};
// clang-format on

constexpr K_io_memory_opts_t kScenarioHid32 = {K_IO_MEMORY_HID, 32, 32, 0, {}};

void run_commands(const Row& row, const std::string& conn) {
  // Fills the shared helper's row by position, with the device type as the first value, so the
  // order here has to follow that type. The qualified name is needed to reach the helper and not
  // this function.
  rba_test::run_commands({"ingenico_rba", row.sim_flags, row.words, row.out, row.host, row.load},
                         conn);
}

// A file of the host for the upload rows, in the directory the commands run in.
class HostFile {
 public:
  // The body uses path_ because the parameter has already been moved from. The stream is a
  // temporary, so it is flushed and closed at the end of the statement and the file is complete
  // before any command can open it. Binary mode keeps the byte count exact.
  HostFile(std::string path, const std::string& bytes) : path_(std::move(path)) {
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  // Removes the file by the same path it was created with, so a relative path needs the working
  // directory to be unchanged until then.
  ~HostFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RbaScenarios, Commands) {
  // The upload rows name this file as "f", so it has to exist while the rows run. Both of those
  // uploads are expected to fail on the name given for the terminal, not on a missing host file.
  HostFile f("f", "x");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    run_commands(row, "IP");
    run_commands(row, "SERIAL");
  }
}

// The simulator's facts of a row's flags (--name value pairs).
rbasim::Facts facts_of(const std::vector<std::string>& flags) {
  rbasim::Facts f;
  devsim::Scenario s;
  // Steps over name and value together. The bound i + 1 < size keeps flags[i + 1] in range, and a
  // last name without a value would be passed over silently. Repeated names are added in list
  // order, which is what lets the later one win.
  for (size_t i = 0; i + 1 < flags.size(); i += 2) {
    std::string key = flags[i].substr(2);
    // Facts are keyed with underscores where the command line has dashes: "--sig-blocks", "11"
    // loses its two leading dashes and becomes sig_blocks with the value 11.
    for (char& c : key) c = c == '-' ? '_' : c;
    s.device.emplace_back(key, flags[i + 1]);
  }
  std::string bad;
  EXPECT_TRUE(rbasim::apply_facts(s, &f, &bad)) << bad;
  return f;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class RbaScenariosInProcess : public kd_drv_test::DriverFixture {};

TEST_F(RbaScenariosInProcess, MemoryHid) {
  HostFile f("f", "x");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // A new terminal for each row, so no state or transcript carries over from the row before. It
    // takes its end of the pair before the driver is created, and has to outlive the run because
    // its transcript is read afterwards.
    rbasim::Terminal terminal(&make_endpoint(&kScenarioHid32), facts_of(row.sim_flags), 32);
    std::vector<kdevctl::Op> ops;
    for (const std::string& w : row.words) {
      kdevctl::Op op;
      // A failed ASSERT leaves the whole test function, so a word that does not parse stops the
      // remaining rows as well, not just this one.
      ASSERT_TRUE(kdevctl::parse_op(w, &op).ok()) << w;
      ops.push_back(op);
    }
    // Stays null for a row without a configuration, and create is then given null.
    KD_load_t* load = nullptr;
    if (row.load != nullptr) {
      load = KD_load_create();
      ASSERT_TRUE(kdevctl::read_load_ini(row.load, load).ok());
    }
    ASSERT_NE(create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID, load), nullptr);
    // The record is destroyed before the operations run, so nothing in the run may depend on this
    // pointer still being valid. For rows without a configuration this call gets null.
    KD_load_destroy(load);
    // The expected text is the very string the command runs are held to, so the in-process path
    // has to print the same headers and fields as the program.
    EXPECT_EQ(kdevctl::run_in_process(el_, release(), ops), row.out);
    if (row.host != nullptr) EXPECT_EQ(host_lines(terminal.transcript().text()), row.host);
  }
}

}  // namespace

namespace {

// The data bytes of each 62. chunk among a transcript's host lines.
std::vector<size_t> upload_chunks(const std::string& transcript) {
  // Works on the transcript's notation decoded back to bytes, because a separator written as <FS>
  // takes four characters in the text but is a single byte on the wire. Counting the text would
  // make the first chunk too long.
  std::vector<size_t> sizes;
  std::istringstream in(transcript);
  std::string line;
  while (std::getline(in, line)) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The "> " marks the host's side, so the terminal's replies to the upload are not counted.
    if (line.rfind("> 62.", 0) != 0) continue;
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(devsim::from_notation(line.substr(2), &bytes).ok()) << line;
    std::string p(bytes.begin(), bytes.end());
    // The data starts after 13 bytes of header, so a chunk must have at least that many; substr
    // throws on a shorter one.
    std::string data = p.substr(13);
    // The character after "62." tells whether the chunk carries the file name. With '0' or '1' the
    // name and a separator come before the data and are cut off, so only file bytes are counted;
    // other chunks hold data straight after the header.
    if (p[3] == '0' || p[3] == '1') data = data.substr(data.find('\x1c') + 1);
    sizes.push_back(data.size());
  }
  return sizes;
}

// A 2000-byte upload to a terminal at RBA 16.0.2: 247-byte chunks over serial, one over IP.
TEST(RbaScenarios, UploadChunksBySerialLimit) {
  std::string bytes;
  for (int i = 0; i < 2000; ++i) bytes += static_cast<char>('A' + i % 26);
  const support::TempDir dir("rba_upload");
  // Declared after the directory, so it is destroyed first and removes its file while the
  // directory still exists.
  HostFile file(dir.file("rba_upload.txt"), bytes);
  for (const std::string conn : {"SERIAL", "IP"}) {
    SCOPED_TRACE(conn);
    const std::string transcript = dir.file("transcript_" + conn + ".txt");
    std::vector<std::string> sim = {INGENICO_RBA_SIM_BIN, "--transcript", transcript};
    sim.insert(sim.end(), kIsc250.begin(), kIsc250.end());
    // Comes after the shared flags so that it overrides their 23A1.
    sim.insert(sim.end(), {"--version", "1602"});
    sim.push_back(conn == "IP" ? "--port" : "--pty");
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The port actually
    // chosen is read from the simulator's first line.
    if (conn == "IP") sim.push_back("0");
    support::Process terminal;
    ASSERT_TRUE(terminal.start(sim));
    // Waiting for this line also orders the two programs: kdevctl is started only once the
    // simulator has announced where it can be reached.
    const std::string first = terminal.first_line();
    const std::string prefix = conn == "IP" ? "listening " : "pty ";
    ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << terminal.err();
    support::Process kdevctl;
    ASSERT_TRUE(kdevctl.start({KDEVCTL_BIN, "--type", "ingenico_rba", "--conn", conn,
                               "--location", first.substr(prefix.size()),
                               "upload:" + file.path() + ",DATA.TXT"}));
    EXPECT_EQ(kdevctl.wait_exit(), 0) << kdevctl.err();
    EXPECT_NE(kdevctl.out().find("== upload:" + file.path() + ",DATA.TXT\nresult=SUCCESS\n"),
              std::string::npos)
        << kdevctl.out();
    // Stopped before the transcript is read, so that the simulator is no longer writing to it.
    EXPECT_EQ(terminal.stop(), 0) << terminal.err();
    const std::vector<size_t> chunks = upload_chunks(read_file(transcript));
    size_t total = 0;
    for (size_t n : chunks) {
      total += n;
      EXPECT_LE(n, conn == "SERIAL" ? 247u : 4000u);
    }
    EXPECT_EQ(total, 2000u);
    if (conn == "IP") {
      EXPECT_EQ(chunks.size(), 1u);
    } else {
      // In numbers: the first chunk takes 239 bytes, the 8 characters of DATA.TXT making up the
      // difference to 247. Seven full chunks bring the sum to 239 + 1729 = 1968, and the ninth
      // carries the last 32.
      EXPECT_EQ(chunks.size(), 9u);  // 239 after the name, then 247 at a time
    }
  }
}

// The signature of three blocks through the commands: the requests in order and an image that
// is a TIFF file (its printed Base64 differs by the time it was drawn, so no row holds it).
TEST(RbaScenarios, SignatureOfThreeBlocksPrintsATiffImage) {
  const support::TempDir dir("rba_signature");
  const std::string transcript = dir.file("transcript.txt");
  std::vector<std::string> sim = {INGENICO_RBA_SIM_BIN, "--transcript", transcript};
  sim.insert(sim.end(), kIsc250.begin(), kIsc250.end());
  sim.insert(sim.end(), {"--sig-blocks", "3", "--port", "0"});
  support::Process terminal;
  ASSERT_TRUE(terminal.start(sim));
  const std::string first = terminal.first_line();
  ASSERT_EQ(first.rfind("listening ", 0), 0u) << first << terminal.err();
  support::Process kdevctl;
  // The prefix "listening " checked above is 10 characters long, so what remains is the location
  // to connect to.
  ASSERT_TRUE(kdevctl.start({KDEVCTL_BIN, "--type", "ingenico_rba", "--conn", "IP", "--location",
                             first.substr(10), "signature"}));
  EXPECT_EQ(kdevctl.wait_exit(), 0) << kdevctl.err();
  EXPECT_EQ(terminal.stop(), 0) << terminal.err();
  const std::string out = kdevctl.out();
  const std::string head = "== signature\nresult=SUCCESS\nimage=";
  const size_t at = out.find(head);
  ASSERT_NE(at, std::string::npos) << out;
  const size_t from = at + head.size();
  std::vector<uint8_t> tiff;
  // The Base64 text runs from just after "image=" to the end of that line; the close's output
  // follows it and must not reach the decoder.
  ASSERT_TRUE(k::base64_decode(out.substr(from, out.find('\n', from) - from), &tiff).ok());
  // Guards the next check, which would otherwise form an iterator past the end of a short image.
  ASSERT_GE(tiff.size(), 4u);
  // The four bytes that open a little-endian TIFF file. The length is given explicitly because the
  // last byte is zero, and a string built from the literal alone would stop after three
  // characters.
  EXPECT_EQ(std::string(tiff.begin(), tiff.begin() + 4), std::string("II*\0", 4));
  // Searched for as one run of text, since the open and close messages surround it. The run fixes
  // the order and allows nothing in between: 29.10000712 first, then one request for each of the
  // three blocks, ending in 700, 701 and 702.
  EXPECT_NE(host_lines(read_file(transcript))
                .find("20.PLEASE SIGN\n29.10000712\n29.10000700\n29.10000701\n29.10000702\n"),
            std::string::npos);
}

}  // namespace
