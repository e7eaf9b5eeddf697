// The Spectrum Pro driver against the simulated reader (and its PIN pad), in-process on the
// virtual clock over the memory HID pair: each row gives the simulator's facts, kdevctl's
// operation words, what must be in the output and the requests the reader must get, in order.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "idtech_nga/nga.h"
#include "drivers/idtech_nga/spectrum_messages.h"
#include "idtech_nga/spectrum.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kbase/wall_clock.hpp"
#include "tools/kdevctl/ops.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns a constant, so whatever is derived from the wall clock is the same in each run. It has
// nothing to do with the loop's virtual time, by which the requests are timed.
struct SpectrumClock : k::WallClock {
  int64_t now() const override { return 1709647629; }
};

// Upper case on purpose: the rows' prefixes are compared as text with the payloads that run()
// encodes in upper case.
std::string hex_of(const std::string& text) {
  return k::hex_encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                       true);
}

// The payloads in hex, with the loop time each came at.
struct Sent {
  // Parallel to `at`: entry i of one belongs to entry i of the other. run() fills them from two
  // sources, the reader's frames and the transcript.
  std::vector<std::string> hex;
  std::vector<int64_t> at;
  // The times of the requests that begin with `prefix`.
  std::vector<int64_t> times(const std::string& prefix) const {
    std::vector<int64_t> out;
    // Bounded by both lists, because they are collected separately and may differ in length.
    for (size_t i = 0; i < hex.size() && i < at.size(); ++i) {
      if (hex[i].rfind(prefix, 0) == 0) out.push_back(at[i]);
    }
    return out;
  }
};

// Each time minus the first.
std::vector<int64_t> relative(std::vector<int64_t> t) {
  // Runs from the last entry to the first, so that t[0] keeps its value until the others have been
  // reduced by it: {500, 1500, 2500} becomes {0, 1000, 2000}. Counting upwards would zero t[0]
  // first and leave the rest as they were. An empty list passes through.
  for (size_t i = t.size(); i-- > 0;) t[i] -= t[0];
  return t;
}

// One scenario from input to expectation. run() uses the fields that set up the simulator, the
// device and the operations; the expectations (`out_has`, `sent`, `not_sent`, `timing`, `log_has`)
// are checked by the test that calls it, so a row run on its own checks none of them.
struct Row {
  const char* name;
  // Simulator options in their command-line spelling, parsed by spectrum_facts_from().
  std::vector<std::string> flags;
  std::vector<std::string> words;
  // Each is searched for as a substring of the whole output, so an entry may span several lines
  // and the order of entries doesn't matter.
  std::vector<std::string> out_has;  // lines of the output
  // Other requests may come in between. A prefix listed twice needs two separate requests, since
  // the search goes on behind the last match.
  std::vector<std::string> sent;     // request prefixes (hex), in this order among the requests
  // Looked for among all requests of the run, including those of the open and the close.
  std::vector<std::string> not_sent = {};  // request prefixes that must not come
  // Simulator rules in the scenario file's format, for replies that differ from the simulated
  // reader's usual ones.
  const char* scenario = "";
  // Virtual milliseconds for the run. Rows that wait for a driver timeout need a limit beyond it,
  // while a limit of 3000 cuts a wait short and gives CANCEL, as in CancelInTheInsertWait.
  long timeout_ms = 60000;
  bool silent = false;  // the reader answers nothing
  // A plain function pointer, so the lambdas in the rows can't capture anything.
  void (*timing)(const struct Sent&) = nullptr;  // checks of when the requests came
  const char* stored_serial = nullptr;  // the serial number an earlier open stored
  // -1 leaves the language as the open sets it.
  int lang = -1;  // the device's current language when set
  const char* cashback_options = nullptr;  // the load record's, when given
  const char* tip_options = nullptr;
  bool prompts = false;  // the input prompts installed
  const char* load_ini = nullptr;  // the device's EMV configuration, as kdevctl's --load reads it
  Bytes (*file)() = nullptr;  // written to a file whose path stands for "@FILE" in the words
  // A list with entries also turns the log file on for the row; without them nothing is logged to
  // a file.
  std::vector<std::string> log_has = {};  // lines of the log with every level on
};

// A stand-in for the maker's enciphered prompt: 256 bytes counting up from `seed`.
Bytes prompt_blob(uint8_t seed) {
  Bytes b(256);
  // The cast wraps after FF, so seed 1 gives 01 to FF and then 00. Different seeds give different
  // blobs, which tells a row's request which prompt it carries.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}
// Seed 1 is the prompt run() installs at index 1, and input:1 must send it. The ZIP code row
// expects seed 6 in the same way.
const std::string kPhonePrompt = k::hex_encode(prompt_blob(1), true);

// The first request beginning with `to` after the one just before `marker` that begins with
// `from` comes `ms` after it.
template <int64_t Ms>
void after_marker(const Sent& s, const char* from, const char* marker, const char* to) {
  // Finds the marker first. It singles out one part of the run when `from` is also sent elsewhere:
  // 724620010001 goes out during the open too, but the beep belongs to the prompt being timed.
  size_t m = 0;
  while (m < s.hex.size() && s.hex[m].rfind(marker, 0) != 0) ++m;
  ASSERT_LT(m, s.hex.size());
  // Walks back from the marker to the nearest `from`. When `from` and `marker` are the same
  // prefix, this is the marker itself. With no match on the way, it ends at the first request.
  size_t a = m;
  while (a > 0 && s.hex[a].rfind(from, 0) != 0) --a;
  // The search for `to` starts at the marker, so earlier requests with that prefix, such as the
  // status polls of the open, don't count.
  size_t b = m;
  while (b < s.hex.size() && s.hex[b].rfind(to, 0) != 0) ++b;
  ASSERT_LT(b, s.hex.size());
  // The times are a separate list, so having a request at this index doesn't prove there is a time
  // for it.
  ASSERT_LT(b, s.at.size());
  EXPECT_EQ(s.at[b] - s.at[a], Ms);
}

const std::string kPayNow = "8A462600" + k::hex_encode(std::span(
    reinterpret_cast<const uint8_t*>("PAY NOW?"), 8), true);
// The requests of a yes/no question in order: the PIN pad enabled, the beep, four display lines
// and the first wait for a key, 75460B. Unused lines are sent as a single space (20), and the last
// line is filled to 20 characters so that F1 and F3 stand at its two ends.
const std::vector<std::string> kConfirmScreen = {
    "724620010001", "754601024130304643383030", kPayNow, "8A46260120", "8A46260220",
    "8A462603" + k::hex_encode(std::span(reinterpret_cast<const uint8_t*>("F1-YES         NO-F3"),
                                         20), true),
    "75460B"};
// Appends to a copy, so the shared list stays as it is for the other rows.
std::vector<std::string> confirm_then(std::initializer_list<std::string> more) {
  std::vector<std::string> v = kConfirmScreen;
  v.insert(v.end(), more);
  return v;
}
// The same request that single_beep_hex(0) builds.
constexpr const char* kBeep = "754601024130304643383030";
// Display line `n` (0-3) as its request.
std::string line_hex(int n, const std::string& text) {
  return "8A46260" + std::to_string(n) + hex_of(text);
}
// The body is 14 bytes (0E00) and ends with a length of 2 and the text "EN". The French row has
// the same body with "FR" at the end, while German falls back to this one.
constexpr const char* kPinDe = "7646AE0E00010102009600020014000200454E";

// The nine requests an open makes to a reader without a PIN pad. Their order is part of what is
// tested: the reader is disabled first, then identified, and the status poll comes last.
const std::vector<std::string> kOpenNoPinpad = {
    "724620010000",
    "7646210E00080000010203040506070200FFFF",
    "7246060000",
    "734644040053500131",
    "734644040053490106",
    "724608020000",
    "7646230000",
    "724602010000",
    "7646250000"};

// The status bytes decide what the driver takes to be connected: 0038... is a paired PIN pad,
// 0030... one that isn't paired, and zeros mean none.
const std::vector<std::string> kPinpad = {"--serial", "SP0001", "--status", "003800000010",
                                          "--no-terminal-data"};
// Adds options to a copy of the paired PIN pad's, so a row names just what is special to it.
std::vector<std::string> pinpad_with(std::initializer_list<std::string> more) {
  std::vector<std::string> f = kPinpad;
  f.insert(f.end(), more);
  return f;
}

// Load records: a CAPK and a contact AID with the configuration named, or only the
// configuration.
constexpr const char* kLoad1C =
    "[global]\nloa_id = 1C\ntermcaps = 60F8C8\nloadid = LOAD0001\n"
    "[capk A000000003 01]\nmodulus = ABCD\nexponent = 03\n"
    "checksum = 0123456789ABCDEF0123456789ABCDEF01234567\n"
    "[contact A0000000031010]\ntac_deny = 0000000000\n";
// Differs from the 1C record in two ways that the rows rely on: there is no CA key, so 72460403
// must not be sent, and 4C leaves the PIN pad unpaired.
constexpr const char* kLoad4C =
    "[global]\nloa_id = 4C\ntermcaps = 6008C8\nloadid = LOAD0004\n"
    "[contact A0000000031010]\ntac_deny = 0000000000\n";
// The order of a 1C load: the CA keys are cleared and sent, then the terminal data is cleared, the
// configuration chosen and the data sent, and the 01 pair follows. The configuration request ends
// in 31, the character "1"; for 4C it ends in 34.
const std::vector<std::string> kLoadSteps = {
    "724604040000", "72460403", "724602020000", "724688030300010031", "72460203",
    "724601040000", "72460103"};
// Works on a copy. Rows use it for the pairing request, 7646380000, which must come after the last
// load step.
std::vector<std::string> load_then(std::initializer_list<std::string> more) {
  std::vector<std::string> v = kLoadSteps;
  v.insert(v.end(), more);
  return v;
}
// The terminal data of the load holds the configuration's flags.
void terminal_flags_1c(const Sent& s) {
  // Checks the first terminal data request and returns. DFEE1E is followed by the length 08 and
  // the eight bytes expected for 1C.
  for (const std::string& h : s.hex) {
    if (h.rfind("72460203", 0) == 0) {
      EXPECT_NE(h.find("DFEE1E08F0DC3CF0C29E9400"), std::string::npos) << h;
      return;
    }
  }
  // Reached when no terminal data was sent, which must fail and not pass for want of something to
  // check.
  ADD_FAILURE() << "no terminal data";
}
constexpr const char* kPairingFailed =
    "error=pinpad pairing failed - enable removal detection on pinpad + reader, and make sure "
    "that a pairing key was injected into both devices by ID TECH\n";

// Firmware files: bytes of a counting pattern; the L100's with its load address, version and
// device name.
constexpr uint32_t kL100Address = 0x00012000;
Bytes pattern(size_t n) {
  Bytes f(n);
  // Gives 03, 0A, 11 and so on, with the cast dropping the high bits. The pattern repeats after
  // 256 bytes, so blocks that start a multiple of 256 apart look alike, and it is their number or
  // address that tells them apart.
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(i * 7 + 3);
  return f;
}
// Builds an image with the places the driver reads: the load address at offset 18 and tagged texts
// from 64 on. There is no bounds check, so `n` must leave room for both texts; the callers pass
// 1856 bytes or more.
Bytes bootloader_file(size_t n, const std::string& device) {
  Bytes f = pattern(n);
  // High byte first: 0x00012000 is stored as 00 01 20 00. In the block requests the same address
  // goes out low byte first, as 00 20 01 00.
  for (int i = 0; i < 4; ++i) f[18 + i] = static_cast<uint8_t>(kL100Address >> (24 - 8 * i));
  // Each text is a tag, a length and its characters. The version has tag 01 at offset 64, and its
  // 13 characters put the device name's tag 02 at offset 79.
  size_t at = 64;
  uint8_t tag = 0x01;
  for (const std::string& field : {std::string("Version 1.2.3"), device}) {
    f[at++] = tag++;
    f[at++] = static_cast<uint8_t>(field.size());
    for (char c : field) f[at++] = static_cast<uint8_t>(c);
  }
  return f;
}
// One byte more than the first block holds, which makes it the shortest file here that is
// accepted. The start request carries the size as 01010000, and the second block has a single
// byte.
Bytes reader_fw_257() { return pattern(257); }
// The first block alone, with nothing after it, which the driver refuses as partial before it
// sends a request.
Bytes reader_fw_256() { return pattern(256); }
// The size is 64 leading bytes that aren't sent, two header blocks of 256, one data block of 1024
// and a footer of 256: 1856, or 832 + 1024.
Bytes l100_fw() { return bootloader_file(832 + 1024, "SmartPIN L100"); }
// Same layout and size; the name alone makes the driver refuse it.
Bytes l100_fw_of_another_device() { return bootloader_file(832 + 1024, "Augusta"); }
// The slice must lie within the file, because subspan() doesn't check its bounds.
std::string file_hex(const Bytes& f, size_t from, size_t n) {
  return k::hex_encode(std::span(f).subspan(from, n), true);
}
// Defined ahead of kRows, whose initializers slice both files. Objects in one source file are
// initialized in the order of their definition, so moving these below the table would leave it
// reading empty vectors.
const Bytes kReaderFile = reader_fw_257();
const Bytes kL100File = l100_fw();

// Rows are independent: each gets a new reader and device in run(). The early ones list their
// fields by position, so a field added in the middle of Row would shift them; the later ones name
// their fields. The strings and lists the rows use must be defined above the table.
const Row kRows[] = {
    {"OpenWithoutPinpad",
     {"--serial", "SP0001", "--status", "000000000000", "--no-terminal-data"},
     {"info", "capabilities", "loas", "set_datetime"},
     {"== open\nresult=SUCCESS\n== info\nresult=SUCCESS\ndevice_app=SPPro\n"
      "device_appver=2.00.010\ndevice_encryption=Veilstrand\ndevice_fwver=1.01.095\n"
      "device_kernver=1.10.037\ndevice_manuf=ID TECH\ndevice_model=Spectrum Pro\nloadid=\n"
      "pinpad_status=not connected\nserialnum=SP0001\n== capabilities\nresult=SUCCESS\n"
      "capabilities=6815749\n== loas\nresult=SUCCESS\n"
      "loa=id,termtype,termcaps,addltermcaps,pinbypass\n4C,25,6008C8,6000F05001,no\n"
      "5C,21,6028C8,F000F0A001,no\n\n== set_datetime\nresult=FUNCNOTSUPPORTED\n"
      "error=Operation start failure\n== close\nresult=SUCCESS\n"},
     [] {
       // The open's nine requests, then one more status poll and a second 764621 whose body ends
       // in 0000, where the open's ends in FFFF.
       std::vector<std::string> s = kOpenNoPinpad;
       s.push_back("7646250000");
       s.push_back("7646210E000800000102030405060702000000");
       return s;
     }(),
     {"75", "78", "8A"}},
    {"OpenWithPairedPinpad",
     kPinpad,
     {"info", "capabilities"},
     {"pinpad_status=connected and paired", "capabilities=7188997",
      "pinpad_fwver=1.00.023", "pinpad_modelnum=L100", "pinpad_serialnum=L100A0001"},
     {"7646250000", "724620010001", "754609", "784601", "784620", "784602", "724620010000"}},
    {"OpenWithUnpairedPinpad",
     {"--status", "003000000010"},
     {"info", "capabilities"},
     {"pinpad_status=connected, but not paired", "capabilities=7188485"},
     {"7646250000", "724620010001", "754609"}},
    {"PinpadLogsFullAreDumped",
     pinpad_with({"--logs-full"}),
     {"info"},
     {"== open\nresult=SUCCESS\n"},
     {"724620010001", "754609", "78520151", "754609", "784601"}},
    {"LoadidFromTerminalData",
     {"--loadid", "LOAD0042"},
     {"loadid"},
     {"== loadid\nresult=SUCCESS\nloadid=LOAD0042\n"},
     {"724602010000"}},
    {"ChipPaymentWithPinpad",
     pinpad_with({"--card", "chip", "--insert-after-polls", "2"}),
     {"payment:1234,1,2"},
     {"needcontinue=yes"},
     {"8A462600" + hex_of("PURCHASE $12.34"), "8A46260120", "8A462602" + hex_of("INSERT CARD"),
      "8A46260320", "7546010100", "75460B", "7646250000", "7646250000", "754609",
      "7546010101", "724620010000", "724605016300" "01FFFFFFFF5C009F0206000000001234"}},
    {"CancelKeyInTheInsertWait",
     pinpad_with({"--keys", "cancel"}),
     {"payment:1234,1,2"},
     {"result=CANCEL\nerror=Canceled\n"},
     {"75460B", "754601024130304636343030", "754601024130304636343030",
      "754601024130304636343030", "724620010000"},
     {"72460501"}},
    {"ContinueAndCompleteWithoutPinpad",
     {"--card", "chip"},
     {"payment:1234,1,2", "continue:1234", "complete:8A023030"},
     {"needcontinue=yes", "goonline=yes", "needcomplete=yes"},
     {"72460501", "72460502360000FFFF31009F0206000000001234",
      "724605031A00018A023030DFEE1B0830303031303500" "00DF1006656E667265" "73"}},
    {"SwipeWithoutPinpad",
     {"--card", "swipe", "--insert-after-polls", "1", "--remove-after-polls", "1"},
     {"payment:1234,1,1"},
     {"result=SUCCESS\n"},
     {"7646250000", "7646250000", "7646300000", "7646250000", "7646300000"}},
    {"SwipeWithNoStatusReplies",
     {"--mute-status-after-polls", "1"},
     {"payment:1234,1,1"},
     {"result=TIMEOUT\nerror=No response from device\n"},
     {"7646250000", "7646250000", "7646250000", "7646250000"},
     {},
     "",
     60000,
     false,
     [](const Sent& s) {
       // The open's poll, the three unanswered ones 500 ms apart, then the close's at 1500 ms.
       const std::vector<int64_t> polls = s.times("7646250000");
       // Needed before the slice below, which takes polls 1 to 4 and would run past the end of a
       // shorter list. Poll 0 belongs to the open.
       ASSERT_GE(polls.size(), 5u);
       EXPECT_EQ(relative({polls.begin() + 1, polls.begin() + 5}),
                 (std::vector<int64_t>{0, 500, 1000, 1500}));
     }},
    {"ReaderSilentToTheOpenCancel",
     {},
     {"info"},
     {"== open\nresult=SUCCESS\n"},
     {"7246060000", "734644040053500131"},
     {},
     "[rule mute]\non = rF<06><00><00>\nact = silent\n"},
    {"AnotherReaderOnTheSameHandle",
     {},
     {"info"},
     {"== open\nresult=DEVICE_SWAPPED\nerror=session_response failed: Device swapped!\n"
      "serialnum=SP0001\nserialnum_previous=OLD0000001\n"},
     {"7646210E00", "7646250000"},
     {},
     "",
     60000,
     false,
     nullptr,
     "OLD0000001"},
    {"CancelInTheInsertWait",
     {},
     {"payment:1234,1,1"},
     {"result=CANCEL\nerror=Cancel\n"},
     {"7646250000", "7646250000"},
     {"7646300000"},
     "",
     3000},
    {"SilentReader",
     {},
     {"info"},
     {"== open\nresult=TIMEOUT\nerror=timeout\n"},
     {"724620010000"},
     {"764621"},
     "",
     60000,
     true,
     [](const Sent& s) {
       // The disable request and its three resends, 1000 ms apart; the 4000 ms step ends it.
       EXPECT_EQ(relative(s.times("724620010000")), (std::vector<int64_t>{0, 1000, 2000, 3000}));
     }},
    {"NoPinpadEmvStartTimesOut",
     {"--card", "chip", "--silent-after-ack", "--remove-after-polls", "2"},
     {"payment:1234,1,2"},
     {"result=TIMEOUT\nerror=timeout\n"},
     {"7646250000", "72460501", "7246060000", "7646250000"},
     {},
     "",
     200000,
     false,
     [](const Sent& s) {
       // The start must go out exactly once: no resend is allowed once the reader has acknowledged
       // it.
       const std::vector<int64_t> start = s.times("72460501");
       const std::vector<int64_t> cancel = s.times("7246060000");
       ASSERT_EQ(start.size(), 1u);
       ASSERT_FALSE(cancel.empty());
       // Takes the last cancel, because the open sends the same request before the start. The
       // start's own comes 150000 ms after it, and the row's limit of 200000 leaves room for that.
       EXPECT_EQ(cancel.back() - start[0], 150000);
     }},
    {"MenuOutputMessageFailsTheStart",
     {"--card", "chip", "--remove-after-polls", "1", "--start-output",
      "2746B00D000101001E01001E0200454E0000"},
     {"payment:1234,1,2"},
     {"result=FUNCNOTSUPPORTED\nerror=USER INTERACTION NOT YET SUPPORTED\n"},
     {"72460501", "7246060000", "7646250000"}},
    {"CardPulledDuringTheStart",
     {"--card", "chip", "--remove-after-polls", "1"},
     {"payment:1234,1,2"},
     {"result=CARDREMOVED\nerror=emv start - card removed prematurely\n"},
     {"72460501", "7246060000"},
     {},
     "[rule pulled]\non = rF<05><01>\nact = nak\nreply = <90>2\n"},
    {"NoApplicationFallsBackToTheStripe",
     {"--card", "swipe", "--remove-after-polls", "2", "--start-status", "5005"},
     {"payment:1234,1,3"},
     {"result=SUCCESS", "e_trackdata=<"},
     {"72460501", "7646300000", "7646250000", "7646300000"}},
    {"BeginRunsTheContinue",
     {"--card", "chip"},
     {"begin:1234,1,2"},
     {"goonline=yes", "needcomplete=yes"},
     {"72460501", "72460502"}},
    {"DisplayFourLinesAndClear",
     kPinpad,
     {"display:HELLO WORLD", "display:"},
     {"== display:HELLO WORLD\nresult=SUCCESS\n"},
     {"724620010001", "8A462600" + hex_of("HELLO WORLD"), "8A46260120", "8A46260220",
      "8A46260320", "724620010000", "724620010001", "8A4601FF", "724620010000"}},
    {"RebootWithPinpad",
     kPinpad,
     {"reboot"},
     {},
     {"724620010001", "8A462600" + hex_of("REBOOTING"), "784649", "724620010000", "76462E0000"}},
    {"RebootWithoutPinpad",
     {},
     {"reboot"},
     {},
     {"76462E0000"},
     {"784649", "8A"}},
    {"RemoveCardShowsThePromptAndBeepsAfterThreeSeconds",
     pinpad_with({"--card", "chip", "--insert-after-polls", "1", "--remove-after-polls", "8"}),
     {"remove_card"},
     {"result=SUCCESS"},
     {"7646250000", "8A462600" + hex_of("PLEASE REMOVE CARD"), "754601024130304646343031",
      "8A4601FF"},
     {},
     "",
     60000,
     false,
     [](const Sent& s) {
       const std::vector<int64_t> prompt = s.times("8A462600");
       const std::vector<int64_t> beep = s.times("754601024130304646343031");
       ASSERT_FALSE(prompt.empty());
       ASSERT_FALSE(beep.empty());
       // A lower bound: the beep may come later, but not within the first 2500 ms after the
       // prompt.
       EXPECT_GE(beep[0] - prompt[0], 2500);
     }},
    {"RemoveCardLeftIn",
     {"--card", "chip"},
     {"remove_card"},
     {"== remove_card\nresult=TIMEOUT\nerror=timeout\n"},
     {"7646250000", "7646250000"},
     {},
     "",
     200000},
    {"ConfirmYes",
     pinpad_with({"--keys", "f1"}),
     {"confirm:PAY NOW?"},
     {"== confirm:PAY NOW?\nresult=SUCCESS\nconfirmed=yes\n"},
     confirm_then({"8A4601FF", "724620010000"})},
    {"ConfirmNo", pinpad_with({"--keys", "f3"}), {"confirm:PAY NOW?"}, {"confirmed=no"},
     confirm_then({"8A4601FF", "724620010000"})},
    {"ConfirmEnterIsYesAfterIgnoredKeys", pinpad_with({"--keys", "f2,timeout,enter"}),
     {"confirm:PAY NOW?"}, {"confirmed=yes"}, confirm_then({"75460B", "75460B", "8A4601FF"})},
    {"ConfirmClearCancels", pinpad_with({"--keys", "clear"}), {"confirm:PAY NOW?"},
     {"result=CANCEL\nerror=Canceled\n"}, confirm_then({"8A4601FF", "724620010000"})},
    {"ConfirmControlBytesDropped", pinpad_with({"--keys", "f1"}), {"confirm:PAY\tNOW?"},
     {"confirmed=yes"}, {"8A462600" + hex_of("PAYNOW?")}},
    {"ConfirmTimesOut",
     kPinpad,
     {"confirm:PAY NOW?"},
     {"result=TIMEOUT\nerror=timeout\n"},
     confirm_then({"754609", "8A4601FF", "724620010000"}),
     {},
     "",
     700000,
     false,
     [](const Sent& s) {
       // Measured from the enable request just before the beep, since the open also enables the
       // PIN pad. The row's limit of 700000 has to lie beyond these 600000, or the run would be
       // cut off before the driver's own timeout.
       after_marker<600000>(s, "724620010001", "754601024130304643383030", "754609");
     }},
    {"ConfirmWithoutPinpad", {"--status", "000000000000"}, {"confirm:PAY NOW?"},
     {"== confirm:PAY NOW?\nresult=FUNCNOTSUPPORTED\n"}, {}, {"75460B"}},
    {"PinInGermanAsksInEnglish",
     kPinpad,
     {"pin:dukpt"},
     {"== pin:dukpt\nresult=SUCCESS\nksn=ffff9876543210e00001\npin=<16 bytes>\n"},
     {kPinDe},
     {"7646AE010000"},
     "",
     60000,
     false,
     nullptr,
     nullptr,
     KD_LANG_DE},
    {"PinInFrench", kPinpad, {"pin:dukpt"}, {"result=SUCCESS"},
     {"7646AE0E00010102009600020014000200" + hex_of("FR")}, {}, "", 60000, false, nullptr,
     nullptr, KD_LANG_FR},
    {"PinCancelledOnThePad", pinpad_with({"--pin", "cancel"}), {"pin:dukpt"},
     {"== pin:dukpt\nresult=CANCEL\nerror=Cancelled\n"}, {kPinDe}, {"7646AE010000"}},
    {"PinCancelledByTheCaller",
     pinpad_with({"--pin", "silent"}),
     {"pin:dukpt"},
     {"== pin:dukpt\nresult=CANCEL\n"},
     {kPinDe, "7646AE010000"},
     {},
     "",
     3000},
    {"PinTimesOutAfterItsStep",
     pinpad_with({"--pin", "silent"}),
     {"pin:dukpt"},
     {"== pin:dukpt\nresult=TIMEOUT\n"},
     {kPinDe},
     {},
     "",
     200000,
     false,
     [](const Sent& s) { EXPECT_EQ(s.times("7646AE0E").size(), 1u); }},
    {"PinWithoutKsnIsAFault", pinpad_with({"--pin-ksn", ""}), {"pin:dukpt"},
     {"result=DEVICE_ERROR\nerror=receive pin response failed: KSN missing\n"}, {kPinDe}},
    {"PinOtherThanDukpt", kPinpad, {"pin:ms"}, {"== pin:ms\nresult=FUNCNOTSUPPORTED\n"}, {},
     {"7646AE"}},
    {"PinWithUnpairedPinpad", {"--status", "003000000010"}, {"pin:dukpt"},
     {"== pin:dukpt\nresult=FUNCNOTSUPPORTED\n"}, {}, {"7646AE"}},
    {.name = "CardclassWithoutPairingLeavesGift",
     .flags = {"--status", "003000000010"},
     .words = {"cardclass:DEBIT|GIFT"},
     .out_has = {"== cardclass:DEBIT|GIFT\nresult=SUCCESS\ncardclass=16\n"},
     .sent = {},
     .not_sent = {kBeep, "75460B"}},
    {.name = "CardclassMenuScrollsDown",
     .flags = pinpad_with({"--keys", "f2,f2,f2,enter"}),
     .words = {"cardclass:CREDIT|DEBIT|EBTCB|EBTFS|GIFT"},
     .out_has = {"result=SUCCESS\ncardclass=8\n"},
     .sent = {"724620010001", kBeep, line_hex(0, "* CREDIT          "),
              line_hex(1, "  DEBIT           "), line_hex(2, "  EBT CASH        "),
              line_hex(3, "       DOWN  SELECT "), "75460B",
              line_hex(0, "  CREDIT          "), line_hex(1, "* DEBIT           "),
              line_hex(3, "UP     DOWN  SELECT "), "75460B", line_hex(2, "* EBT CASH        "),
              "75460B", line_hex(0, "  DEBIT           "), line_hex(2, "* EBT FOOD        "),
              "75460B", "8A4601FF", "724620010000"}},
    {.name = "CardclassMenuKeysAtTheEdges",
     .flags = pinpad_with({"--keys", "f1,f2,clear,f3"}),
     .words = {"cardclass:CREDIT|GIFT"},
     .out_has = {"cardclass=1\n"},
     .sent = {line_hex(0, "* CREDIT          "), line_hex(1, "  GIFT            "),
              "75460B", "75460B", line_hex(1, "* GIFT            "),
              line_hex(3, "UP           SELECT "), "75460B", line_hex(0, "* CREDIT          ")}},
    {.name = "CardclassMenuCancel",
     .flags = pinpad_with({"--keys", "cancel"}),
     .words = {"cardclass:CREDIT|GIFT"},
     .out_has = {"result=CANCEL\nerror=Canceled\n"},
     .sent = {"75460B", "8A4601FF", "724620010000"}},
    {.name = "CardclassMenuTimesOut",
     .flags = kPinpad,
     .words = {"cardclass:CREDIT|GIFT"},
     .out_has = {"result=TIMEOUT\nerror=timeout\n"},
     .sent = {"75460B", "754609", "8A4601FF", "724620010000"},
     .timing = [](const Sent& s) { after_marker<20000>(s, "724620010001", kBeep, "754609"); }},
    {.name = "CardclassNone",
     .flags = kPinpad,
     .words = {"cardclass:"},
     .out_has = {"result=INVALIDUSE"},
     .sent = {},
     .not_sent = {kBeep}},
    {.name = "CashbackChoice",
     .flags = pinpad_with({"--keys", "f2,enter"}),
     .words = {"select_amount:cashback,0"},
     .out_has = {"== select_amount:cashback,0\nresult=SUCCESS\namount=2000\n"},
     // An entry longer than its 18 characters keeps its amount.
     .sent = {kBeep, line_hex(0, "* SHBACK AMOUNT: $10"), line_hex(1, "  SHBACK AMOUNT: $20"),
              line_hex(2, "  SHBACK AMOUNT: $40"), "75460B", line_hex(1, "* SHBACK AMOUNT: $20")},
     .cashback_options = "10|20|40"},
    {.name = "TipChoice",
     .flags = pinpad_with({"--keys", "enter"}),
     .words = {"select_amount:tip,1000"},
     .out_has = {"result=SUCCESS\npercent=15\n"},
     .sent = {kBeep},
     .tip_options = "15|20"},
    {.name = "AmountChoiceWithAnEmptyList",
     .flags = kPinpad,
     .words = {"select_amount:tip,1000"},
     .out_has = {"result=INVALIDUSE\nerror=No amount list specified\n"},
     .sent = {},
     .not_sent = {kBeep},
     .tip_options = "other"},
    {.name = "InputPhoneNumber",
     .flags = pinpad_with({"--input", "5551212345"}),
     .words = {"input:1"},
     .out_has = {"== input:1\nresult=SUCCESS\ninput=5551212345\n"},
     .sent = {"724620010001", kBeep, "754622000A01" + kPhonePrompt, "724620010000"},
     .prompts = true},
    {.name = "InputZipCode",
     .flags = pinpad_with({"--input", "12345"}),
     .words = {"input:3"},
     .out_has = {"input=12345\n"},
     .sent = {"7546220009" "05" + k::hex_encode(prompt_blob(6), true)},
     .prompts = true},
    {.name = "InputTimesOut",
     .flags = kPinpad,
     .words = {"input:1"},
     .out_has = {"== input:1\nresult=TIMEOUT\nerror=timeout\n"},
     .sent = {"754622000A01", "754609", "724620010000"},
     .timeout_ms = 200000,
     .timing = [](const Sent& s) { after_marker<150000>(s, "754622", "754622", "754609"); },
     .prompts = true},
    {.name = "InputAmountIsNotSupported",
     .flags = kPinpad,
     .words = {"input:4"},
     .out_has = {"== input:4\nresult=INVALIDUSE\nerror=Input type not supported.\n"},
     .sent = {"724620010001", kBeep, "724620010000"},
     .not_sent = {"754622"},
     .prompts = true},
    {.name = "InputWithoutPrompts",
     .flags = pinpad_with({"--input", "5551212345"}),
     .words = {"input:1"},
     .out_has = {"== input:1\nresult=GENERICFAIL\n"
                 "error=Couldn't get encrypted version of prompt message\n"},
     .sent = {"724620010001", kBeep, "724620010000"},
     .not_sent = {"754622"}},
    {.name = "LoadWithPairing",
     .flags = {"--status", "003000000010"},
     .words = {"load", "info", "capabilities", "loadid"},
     .out_has = {"== load\nresult=SUCCESS\n", "pinpad_status=connected and paired",
                 "capabilities=7188997", "== loadid\nresult=SUCCESS\nloadid=LOAD0001\n"},
     .sent = load_then({"7646380000"}),
     .timing = terminal_flags_1c,
     .load_ini = kLoad1C,
     .log_has = {"1C config selected, attempting to pair pinpad to reader",
                 "pinpad pairing successful"}},
    {.name = "Load4CSkipsThePairing",
     .flags = {"--status", "003000000010"},
     .words = {"load", "capabilities"},
     .out_has = {"== load\nresult=SUCCESS\n", "capabilities=7188485"},
     .sent = {"724604040000", "724602020000", "724688030300010034", "72460203", "724601040000",
              "72460103"},
     // No CA key in the record: none is sent.
     .not_sent = {"764638", "72460403"},
     .load_ini = kLoad4C,
     .log_has = {"4C config selected, skipping pinpad pair"}},
    {.name = "LoadWithNoKeysToClear",
     .flags = {"--status", "003000000010"},
     .words = {"load"},
     .out_has = {"== load\nresult=SUCCESS\n"},
     .sent = {"724604040000", "724602020000"},
     .scenario = "[rule nokeys]\non = rF<04><04>\nact = nak\nreply = <F2><04>\n",
     .load_ini = kLoad4C},
    {.name = "LoadPairingRefused",
     .flags = {"--status", "003000000010"},
     .words = {"load", "capabilities", "loadid"},
     .out_has = {std::string("== load\nresult=DEVICE_ERROR\n") + kPairingFailed,
                 "capabilities=7188485", "loadid=LOAD0001\n"},
     .sent = load_then({"7646380000"}),
     .scenario = "[rule pair]\non = vF8\nact = nak\nreply = <90><61>\n",
     .timing = [](const Sent& s) { EXPECT_EQ(s.times("764638").size(), 1u); },
     .load_ini = kLoad1C},
    {.name = "LoadPairingUnanswered",
     .flags = {"--status", "003000000010"},
     .words = {"load"},
     .out_has = {"== load\nresult=TIMEOUT\nerror=timeout\n"},
     .sent = load_then({"7646380000"}),
     .scenario = "[rule pair]\non = vF8\nact = silent\n",
     .timing = [](const Sent& s) {
       // One request and three resends, 1600 ms apart.
       EXPECT_EQ(relative(s.times("764638")), (std::vector<int64_t>{0, 1600, 3200, 4800}));
       // The last resend gets its full 1600 ms as well, so the next status poll comes after 4 x
       // 1600 = 6400 ms.
       after_marker<6400>(s, "764638", "764638", "7646250000");
     },
     .load_ini = kLoad1C},
    {.name = "FullLoadPairsAPairedPinpadAgain",
     .flags = kPinpad,
     .words = {"load:full"},
     .out_has = {"== load:full\nresult=SUCCESS\n"},
     .sent = load_then({"7646380000"}),
     .load_ini = kLoad1C},
    {.name = "PartialLoadLeavesThePairing",
     .flags = kPinpad,
     .words = {"load"},
     .out_has = {"== load\nresult=SUCCESS\n"},
     .sent = kLoadSteps,
     .not_sent = {"764638"},
     .load_ini = kLoad1C,
     .log_has = {"1C config selected, pinpad already paired to reader"}},
    {.name = "LoadFailsAndForgetsTheOldLoadId",
     .flags = {"--status", "003000000010", "--loadid", "OLD00001"},
     .words = {"load", "loadid"},
     .out_has = {"== load\nresult=GENERICFAIL\nerror=receive EMV CAPK load response failed: "
                 "[EMV-L2 Err] invalid or missing RID for CA key\n",
                 "== loadid\nresult=SUCCESS\nloadid=\n"},
     .sent = {"724604040000", "72460403"},
     .not_sent = {"724602020000"},
     .scenario = "[rule capk]\non = rF<04><03>\nact = nak\nreply = <F2><05>\n",
     .load_ini = kLoad1C},
    {.name = "LoadRefusesTermcapsWithoutPin",
     .flags = {"--status", "003000000010"},
     .words = {"load"},
     .out_has = {"== load\nresult=GENERICFAIL\nerror=[Terminal] device requires PIN CVM, please "
                 "enable Online/Offline PIN in merchant EMV settings\n"},
     .sent = {"724604040000", "724602020000"},
     .not_sent = {"724688", "72460203", "764638"},
     .load_ini = "[global]\nloa_id = 1C\ntermcaps = 6028C8\nloadid = LOAD0001\n"},
    {.name = "ReaderFirmwareK21",
     .flags = {},
     .words = {"upload:@FILE,sp k21 app v1.bin"},
     .out_has = {"result=SUCCESS\n"},
     .sent = {"7246801A000D00" + hex_of("SP K21 APP V1") + "0100000000040001010000",
              "724681040100000001" + file_hex(kReaderFile, 0, 256),
              "724681050001000100" + file_hex(kReaderFile, 256, 1), "7246820000"},
     .timing = [](const Sent& s) {
       // The close's first request comes when the update ended: 1500 ms after the finish.
       after_marker<1500>(s, "7246820000", "7246820000", "7646250000");
     },
     .file = reader_fw_257,
     .log_has = {"Updating firmware for K21 Hub (Spectrum Pro)",
                 "Sending firmware data block 1 of 1"}},
    {.name = "ReaderFirmwareMaxq",
     .flags = {},
     .words = {"upload:@FILE,sp max app v1.bin"},
     .out_has = {"result=SUCCESS\n"},
     .sent = {"7646801A000D00" + hex_of("SP MAX APP V1"), "76468104010000", "764681050001",
              "7646820000"},
     .not_sent = {"724680", "724681"},
     .file = reader_fw_257,
     .log_has = {"Updating firmware for Maxq1050 processor (Spectrum Pro)"}},
    {.name = "ReaderFirmwareFinishResent",
     .flags = {},
     .words = {"upload:@FILE,sp k21 app v1.bin"},
     .out_has = {"result=TIMEOUT\nerror=timeout\n"},
     .sent = {"724680", "724681", "724681", "7246820000"},
     .scenario = "[rule finish]\non = rF<82>\nact = silent\n",
     .timeout_ms = 300000,
     .timing = [](const Sent& s) {
       // Four sends 60000 ms apart, each waiting its full time, so the failure comes at 240000 ms;
       // the row's limit is set to 300000 for that reason.
       EXPECT_EQ(relative(s.times("7246820000")),
                 (std::vector<int64_t>{0, 60000, 120000, 180000}));
       after_marker<240000>(s, "7246820000", "7246820000", "7646250000");
     },
     .file = reader_fw_257},
    {.name = "ReaderFirmwareTooShort",
     .flags = {},
     .words = {"upload:@FILE,sp k21 app v1.bin"},
     .out_has = {"result=INVALIDUSE\nerror=invalid firmware file, file is partial or empty\n"},
     .sent = {},
     .not_sent = {"724680"},
     .file = reader_fw_256},
    {.name = "ReaderFirmwareOfAnotherName",
     .flags = {},
     .words = {"upload:@FILE,firmware.bin"},
     .out_has = {"result=INVALIDUSE\nerror=invalid firmware file name, must look like: SP [targ] "
                 "APP Vx.xx.xxx.bin, where [targ] is K21 or MAX\n"},
     .sent = {},
     .not_sent = {"724680", "764680"},
     .file = reader_fw_257},
    {.name = "ReaderFirmwareNameLeavingItsDirectory",
     .flags = {},
     .words = {"upload:@FILE,../sp k21 app v1.bin"},
     .out_has = {"result=INVALIDUSE\n"},
     .sent = {},
     .not_sent = {"724680"},
     .file = reader_fw_257},
    {.name = "PinpadFirmware",
     .flags = pinpad_with({"--block-size", "1024"}),
     .words = {"upload:@FILE,L100_App"},
     .out_has = {"result=SUCCESS\n"},
     .sent = {"724620010001", "78467A495246570000000000000000", "784601",
              "4200000000" + file_hex(kL100File, 64, 256),
              "4201000000" + file_hex(kL100File, 320, 256),
              "4200200100" + file_hex(kL100File, 576, 1024),
              "42FFFFFFFF" + file_hex(kL100File, 1600, 256), "724620010000"},
     .file = l100_fw,
     .log_has = {"Loading SmartPIN L100 firmware: Version 1.2.3",
                 "Loading SmartPIN L100 using bootloader version V1.04.2",
                 "Sending firmware header block 2 of 2", "Sending firmware data block 1 of 1",
                 "Sending firmware footer block and verifying firmware integrity"}},
    {.name = "PinpadFirmwareBadBlockSize",
     .flags = pinpad_with({"--block-size", "1000"}),
     .words = {"upload:@FILE,L100_App"},
     .out_has = {"result=DEVICE_ERROR\nerror=Invalid block size in bootloader status response\n"},
     .sent = {"78467A", "784601", "724620010000"},
     .not_sent = {"42"},
     .file = l100_fw},
    {.name = "PinpadFirmwareForAnotherDevice",
     .flags = kPinpad,
     .words = {"upload:@FILE,L100_App"},
     .out_has = {"result=INVALIDUSE\nerror=invalid firmware file, device name was 'Augusta', "
                 "expected 'SmartPIN L100'\n"},
     .sent = {"724620010001", "724620010000"},
     .not_sent = {"78467A"},
     .file = l100_fw_of_another_device},
    {.name = "PinpadFirmwareWithoutPinpad",
     .flags = {},
     .words = {"upload:@FILE,L100_App"},
     .out_has = {"result=FUNCNOTSUPPORTED\n"},
     .sent = {},
     .not_sent = {"78467A", "724620010001"},
     .file = l100_fw},
};


// Runs a row in one process: run() builds a simulated reader on a memory HID endpoint, creates the
// device, lets kdevctl's operations run on the virtual clock and returns their output. The
// requests come back through Sent, and what the reader took in firmware stays in record_ for the
// test to look at.
class SpectrumScenarios : public kd_drv_test::DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    // Installed for the length of a test, with the time zone set to UTC so that local times don't
    // depend on the machine.
    k::set_wall_clock(&clock_);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    // The base class cleans up first, while the fixed clock is still installed. The clock is then
    // taken out, because it is a member of this fixture and would be left dangling.
    DriverFixture::TearDown();
    k::set_wall_clock(nullptr);
  }

  // Runs a row; the output and what the reader got.
  std::string run(const Row& row, Sent* sent) {
    // Turns the row's options into the facts the simulated reader answers from. An unknown option
    // should fail here, with the parser's message.
    ngasim::SpectrumFacts facts;
    std::string error;
    // EXPECT and not ASSERT here and below: ASSERT returns without a value, which a function
    // returning a string can't do.
    EXPECT_TRUE(ngasim::spectrum_facts_from(row.flags, &facts, &error)) << error;
    // The 65 given to the reader below must agree with the sizes here, since both ends share the
    // same reports.
    static constexpr K_io_memory_opts_t kHid65 = {K_IO_MEMORY_HID, 65, 65, 0, {}};
    devsim::MemoryEndpoint& ep = make_endpoint(&kHid65);
    ngasim::Reader reader(&ep, ngasim::Reader::Wire::kHid, 65);
    devsim::Scenario scenario;
    EXPECT_TRUE(devsim::read_scenario(row.scenario, &scenario).ok());
    // Scenario, transcript and reader are locals handed over by pointer, so the whole run has to
    // finish inside this function, as it does.
    devsim::Transcript transcript;
    reader.set_scenario(&scenario);
    reader.use_transcript(&transcript);
    // Cleared for each run, so the block counts in the firmware tests refer to the last run alone.
    record_ = ngasim::SpectrumRecord{};
    reader.set_answerer(ngasim::spectrum_answerer(facts, &reader, &record_));
    // The fault is set on top of the answerer, so a silent reader still records the requests it
    // gets.
    if (row.silent) reader.set_fault(ngasim::Fault::kSilent, 0);
    // The prompts aren't tied to a device, so a row without them has to pass null to remove what
    // an earlier row installed. The blob's seed equals its index, which lets a test see which
    // prompt was sent.
    for (uint8_t row_index : {0, 1, 6}) {
      const Bytes blob = prompt_blob(row_index);
      KD_TEST_set_spectrum_prompt(row_index, KD_LANG_EN, row.prompts ? blob.data() : nullptr,
                                  row.prompts ? blob.size() : 0);
    }
    KD_load_t* load = KD_load_create();
    if (row.load_ini != nullptr) EXPECT_TRUE(kdevctl::read_load_ini(row.load_ini, load).ok());
    // Set after the INI text is read, and before the device is created with the record.
    if (row.cashback_options != nullptr) {
      KD_load_set_configfield(load, KD_LOAD_CONFIG_CASHBACK_OPTIONS, row.cashback_options);
    }
    if (row.tip_options != nullptr) {
      KD_load_set_configfield(load, KD_LOAD_CONFIG_TIP_OPTIONS, row.tip_options);
    }
    KD_dev_t* d = create(KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_CONN_HID, load);
    // The record is gone from here on; nothing further down may use it.
    KD_load_destroy(load);
    EXPECT_NE(d, nullptr);
    if (d != nullptr && row.lang >= 0) {
      // The open makes the default language the current one.
      KD_dev_set_default_language(d, static_cast<KD_lang_t>(row.lang));
      // Setting the default alone isn't enough for a device that is already created, and setting
      // the current language alone would be undone by the open.
      KD_dev_set_current_language(d, static_cast<KD_lang_t>(row.lang));
    }
    if (log_path_ != nullptr) KD_dev_logging_enable_file(d, log_path_, 0xFFFFFFFF);
    if (d != nullptr && row.stored_serial != nullptr) {
      // The dictionary may not exist before the first open, so it is made here to hold the serial
      // number that the open then compares with the reader's SP0001.
      if (d->info == nullptr) d->info = K_hash_dict_create(8, 0);
      K_hash_dict_insert(d->info, "serialnum", row.stored_serial);
    }
    // A copy, because the row is const and "@FILE" is replaced below.
    std::vector<std::string> words = row.words;
    // The process id keeps test processes that run at the same time from using one another's file.
    const std::string file_path = ::testing::TempDir() + "spectrum_fw_" + std::to_string(getpid());
    if (row.file != nullptr) {
      const Bytes bytes = row.file();
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the upload reads it.
      std::ofstream(file_path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
      for (std::string& w : words) {
        // Replaces the first "@FILE" of a word and leaves the rest, for example the name after the
        // comma, which the driver checks on its own.
        if (const size_t at = w.find("@FILE"); at != std::string::npos) w.replace(at, 5, file_path);
      }
    }
    // Comes back when the operations are done or the row's limit is reached, so the reader's
    // frames and the transcript are complete when they are read below.
    std::string out =
        kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(words), row.timeout_ms);
    if (row.file != nullptr) std::remove(file_path.c_str());
    for (const ngasim::Frame& f : reader.received()) sent->hex.push_back(k::hex_encode(f.payload, true));
    for (const devsim::Transcript::Line& l : transcript.lines()) {
      // Lines with "> " are requests to the reader; replies are skipped. One such line per
      // received frame keeps the times in step with the payloads.
      if (l.text.rfind("> ", 0) == 0) sent->at.push_back(l.time_ms);
    }
    return out;
  }

  // The index of the first request from `from` on that begins with `prefix`; -1 when none.
  static int find(const Sent& s, const std::string& prefix, size_t from) {
    // Starting at `from` lets a caller look for several requests in order, passing the index
    // behind the last match each time.
    for (size_t i = from; i < s.hex.size(); ++i) {
      if (s.hex[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    }
    return -1;
  }

  SpectrumClock clock_;
  // Not owned: the string behind it must live until run() returns.
  const char* log_path_ = nullptr;  // every log level goes there when set
  ngasim::SpectrumRecord record_;   // what the last run's reader took
};

// One request per line, for the failure messages.
std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + "\n";
  return s;
}

// A missing file reads as an empty string, so the searches in it fail with a message.
std::string log_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs the table and checks each row's expectations in turn: log, output, order of requests,
// forbidden requests and timing. Failures are reported without ending the loop, and the trace
// names the row.
TEST_F(SpectrumScenarios, RowsInProcess) {
  const std::string log = ::testing::TempDir() + "spectrum_rows_" + std::to_string(getpid());
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Sent sent;
    // Reset for each row, so a row that expects no log lines doesn't write to the file of an
    // earlier one.
    log_path_ = row.log_has.empty() ? nullptr : log.c_str();
    const std::string out = run(row, &sent);
    if (!row.log_has.empty()) {
      const std::string text = log_text(log);
      // Removed before the next row, which must not find this row's lines.
      std::remove(log.c_str());
      for (const std::string& want : row.log_has) {
        EXPECT_NE(text.find(want), std::string::npos) << "want " << want << " in the log";
      }
    }
    for (const std::string& want : row.out_has) {
      EXPECT_NE(out.find(want), std::string::npos) << "want " << want << "\nin\n" << out;
    }
    size_t from = 0;
    for (const std::string& want : row.sent) {
      const int at = find(sent, want, from);
      EXPECT_GE(at, 0) << "no request " << want << " in order in\n" << joined(sent.hex);
      // Moves past the match, so a repeated prefix needs another request. After a miss the
      // position stays, and the remaining prefixes are still checked from the last match.
      if (at >= 0) from = static_cast<size_t>(at) + 1;
    }
    for (const std::string& never : row.not_sent) {
      EXPECT_EQ(find(sent, never, 0), -1) << never << " was sent:\n" << joined(sent.hex);
    }
    // Comes last; its checks work on the same list of requests, with their times.
    if (row.timing != nullptr) row.timing(sent);
  }
}

// The blocks the reader and the L100 took, put back together, are the file.
Bytes reader_fw_three_blocks() { return pattern(256 + 4096 + 100); }
// Two data blocks of 2048 between the parts that have a fixed size.
Bytes l100_fw_two_blocks() { return bootloader_file(832 + 2 * 2048, "SmartPIN L100"); }
// Just 1024 data bytes, half of the block size of 2048 that its test sets.
Bytes l100_fw_half_block() { return bootloader_file(832 + 1024, "SmartPIN L100"); }

// Low byte first: 00 20 01 00 gives 0x00012000. The top byte is cast before the shift, because
// shifting it as an int could reach the sign bit. Four bytes must be present from `at` on, which
// the callers check first.
uint32_t le32(const Bytes& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

// Looks inside the requests, where the table compares prefixes. The file of 4452 bytes must come
// as blocks of 256, 4096 and 100, numbered from 0, which together give the file again.
TEST_F(SpectrumScenarios, ReaderFirmwareArrivesWholeInNumberedBlocks) {
  const Row row{.name = "ThreeBlocks",
                .flags = {},
                .words = {"upload:@FILE,SP K21 APP V1.00.001.BIN"},
                .out_has = {"result=SUCCESS\n"},
                .sent = {},
                .file = reader_fw_three_blocks};
  Sent sent;
  const std::string out = run(row, &sent);
  EXPECT_NE(out.find("== upload:"), std::string::npos);
  EXPECT_NE(out.find("result=SUCCESS\n"), std::string::npos) << out;
  const Bytes file = reader_fw_three_blocks();
  ASSERT_EQ(record_.firmware.size(), 5u);  // start, three blocks, finish
  const Bytes& start = record_.firmware[0];
  // The name's length in two bytes, the 20 characters left of the name without ".BIN", seven
  // further bytes and the file's size in four.
  ASSERT_EQ(start.size(), 2u + 20 + 7 + 4);
  EXPECT_EQ(std::string(start.begin() + 2, start.begin() + 22), "SP K21 APP V1.00.001");
  // Offset 29 is behind the length, the name and the seven bytes: 2 + 20 + 7.
  EXPECT_EQ(le32(start, 29), file.size());
  Bytes joined;
  const uint16_t lengths[] = {256, 4096, 100};
  for (uint16_t n = 0; n < 3; ++n) {
    const Bytes& b = record_.firmware[1 + n];
    ASSERT_GE(b.size(), 4u);
    // Number and length are two bytes each, low byte first; the data begins at offset 4.
    EXPECT_EQ(b[0] | b[1] << 8, n);
    EXPECT_EQ(b[2] | b[3] << 8, lengths[n]);
    joined.insert(joined.end(), b.begin() + 4, b.end());
  }
  EXPECT_EQ(joined, file);
  // The finish request has no body.
  EXPECT_TRUE(record_.firmware[4].empty());
}

// Follows the PIN pad's image through its three kinds of block. Headers are numbered 0 and 1, data
// blocks carry the load address, which grows by the block size of 2048, and the footer is marked
// by FFFFFFFF.
TEST_F(SpectrumScenarios, PinpadFirmwareArrivesWholeAtGrowingAddresses) {
  const Row row{.name = "TwoDataBlocks",
                .flags = pinpad_with({"--block-size", "2048"}),
                .words = {"upload:@FILE,l100_app"},
                .out_has = {},
                .sent = {},
                .file = l100_fw_two_blocks};
  Sent sent;
  const std::string out = run(row, &sent);
  EXPECT_NE(out.find("result=SUCCESS\n"), std::string::npos) << out;
  const Bytes file = l100_fw_two_blocks();
  ASSERT_EQ(record_.firmware.size(), 5u);  // two header blocks, two data blocks, the footer
  const uint32_t leads[] = {0, 1, kL100Address, kL100Address + 2048, 0xFFFFFFFF};
  Bytes joined;
  for (size_t i = 0; i < 5; ++i) {
    const Bytes& b = record_.firmware[i];
    ASSERT_GE(b.size(), 4u);
    // A header's number is read from its first byte; the other blocks use all four leading bytes
    // as one number.
    EXPECT_EQ(i < 2 ? b[0] : le32(b, 0), leads[i]) << i;
    joined.insert(joined.end(), b.begin() + 4, b.end());
  }
  // The first 64 bytes of the file aren't sent. The driver reads the load address from them, and
  // the blocks begin with the tagged texts.
  EXPECT_EQ(joined, Bytes(file.begin() + 64, file.end()));
}

// After the headers and the footer 1024 bytes remain, which don't fill a block of 2048. The driver
// must notice this before the first block goes out, so that the PIN pad isn't left with part of an
// image.
TEST_F(SpectrumScenarios, PinpadFirmwareNotFittingTheBlockSizeSendsNoBlock) {
  const Row row{.name = "HalfBlock",
                .flags = pinpad_with({"--block-size", "2048"}),
                .words = {"upload:@FILE,L100_App"},
                .out_has = {},
                .sent = {},
                .file = l100_fw_half_block};
  Sent sent;
  const std::string out = run(row, &sent);
  EXPECT_NE(out.find("result=GENERICFAIL\nerror=size inconsistency after final firmware block, "
                     "possible software bug\n"),
            std::string::npos)
      << out;
  // No block was recorded, not even a header.
  EXPECT_TRUE(record_.firmware.empty());
  EXPECT_NE(find(sent, "724620010000", 0), -1);
}

// Runs the operations that handle card, PIN and prompt data with all log levels on, and searches
// both the log and the output for strings that must not appear there.
TEST_F(SpectrumScenarios, CardDataNeverReachesTheLog) {
  const std::string path = ::testing::TempDir() + "spectrum_log_" + std::to_string(getpid());
  log_path_ = path.c_str();
  const Row rows[] = {
      {"Chip", pinpad_with({"--card", "chip"}), {"payment:1234,1,2", "continue:1234"}, {}, {}},
      {"Swipe",
       {"--card", "swipe", "--remove-after-polls", "2"},
       {"payment:1234,1,1"},
       {"e_trackdata=<"},
       {}},
      {"Pin", kPinpad, {"pin:dukpt"}, {"pin=<16 bytes>"}, {}},
      {.name = "Input",
       .flags = pinpad_with({"--input", "5551212345"}),
       .words = {"input:1"},
       .out_has = {"input=5551212345"},
       .sent = {},
       .prompts = true},
      {.name = "Load",
       .flags = kPinpad,
       .words = {"load:full"},
       .out_has = {"== load:full\nresult=SUCCESS\n"},
       .sent = {},
       .load_ini = kLoad1C},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Sent sent;
    const std::string out = run(row, &sent);
    for (const std::string& want : row.out_has) EXPECT_NE(out.find(want), std::string::npos) << out;
    std::ifstream in(path);
    std::stringstream log;
    log << in.rdbuf();
    // Without this check the searches below would pass on an empty log, even if logging had never
    // been turned on.
    EXPECT_FALSE(log.str().empty());
    EXPECT_EQ(log.str().find("4111111111111111"), std::string::npos) << log.str();
    EXPECT_EQ(out.find("4111111111111111"), std::string::npos) << out;
    // The same leading bytes in three spellings, lower case, upper case and spaced, since a log
    // may print bytes in any of these ways.
    for (const char* block : {"1a2b3c4d5e6f7081", "1A2B3C4D5E6F7081", "1A 2B 3C 4D"}) {
      EXPECT_EQ(log.str().find(block), std::string::npos) << log.str();
      EXPECT_EQ(out.find(block), std::string::npos) << out;
    }
    // Nor the enciphered prompt, in any case.
    const std::string prompt_part = kPhonePrompt.substr(64, 32);
    // The part searched for is 32 hex digits from the middle of the prompt, bytes 21 to 30, so a
    // dump that leaves out the beginning is found as well.
    std::string lower = prompt_part;
    // tolower() needs a value in the range of unsigned char, hence the inner cast.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& p : {prompt_part, lower}) {
      EXPECT_EQ(log.str().find(p), std::string::npos) << log.str();
    }
    // Each row starts with a fresh file, so a match points to the row named in the trace.
    std::remove(path.c_str());
  }
}

}  // namespace
