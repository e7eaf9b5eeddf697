// Augusta scenario rows: simulator flags, kdevctl operation words, the exact output and the
// host's requests as the simulator's transcript names them. The Augusta is HID only: each row
// runs in-process on the virtual clock over the memory HID pair.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/idtech_nga/tests/augusta_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "tools/kdevctl/ops.h"

namespace {

using augusta_test::base_flags;

// One scenario as data: how the simulator is set up, what the tool is told to do, and what must
// come out on both sides. For every row the test builds a simulator from the flags, lets the tool
// run the words on a new device and compares its printed output. The requests that reached the
// reader are then compared through the transcript, so a change in the order of requests fails a
// row even when the output stays the same.
struct Row {
  const char* name;
  // Complete flag lists built by `base_flags`; a row's own flags come last, so they override the
  // base values.
  std::vector<std::string> sim_flags;
  // The open and the close are not listed, because the run adds them around the words. After an
  // open that fails, as with the unknown firmware text, neither the words nor the close appear in
  // the output. In the payment words, 1234,1,1 leads to the swipe requests and 1234,1,2 to the
  // chip start.
  std::vector<std::string> words;
  // The whole text printed, one block per step under its "==" line, with the keys in alphabetical
  // order after the result. Long values appear as their size, such as icc=<36 bytes>. The
  // capabilities of the two models differ by 4 (6815749 and 6815745), in line with the missing
  // stripe reader.
  const char* out;
  // Covers the entire run, including what the close sends: after `begin` leaves a transaction
  // open, the close adds an EMV cancel and the LED request.
  const char* host;  // the host's transcript lines; null: not compared
  // Limit for the run in virtual time. The row that waits 150 s for a card raises it to 200000, as
  // the default of 60000 would end first.
  long timeout_ms = 60000;
};

// The requests of a normal open, in order, as a literal that rows extend by writing more text
// after it. The serial number is asked before and after the firmware version. The two 73 53 lines
// are the MSR settings; rows whose model has no stripe reader or is unknown spell out their own
// list without them.
#define AUGUSTA_OPEN                                                                        \
  "> 78 46 02 serial number\n> 78 31 firmware version\n> 78 46 02 serial number\n"           \
  "> 78 46 20 model number\n> 72 46 08 02 kernel version\n"                                  \
  "> 73 53 01 50 01 31 expiry date shown\n> 73 53 01 49 01 06 first six digits shown\n"      \
  "> 72 46 02 01 read terminal data\n> 72 53 01 29 01 30 quick chip off\n"

// A header line and two entries, closed by an empty line that belongs to the expected output. Kept
// apart from the row so that the table stays readable.
#define AUGUSTA_LOA                                                                         \
  "loa=id,termtype,termcaps,addltermcaps,pinbypass\n5C,21,6028C8,F000F0A001,no\n"            \
  "4C,25,6008C8,6000F05001,no\n\n"

// clang-format off
const Row kRows[] = {
  {"Augusta opens, tells what it is and closes without a word", base_flags(),
   {"info", "capabilities", "loas", "loadid"},
   "== open\nresult=SUCCESS\n"
   "== info\nresult=SUCCESS\ndevice_app=NGA - Low Level\ndevice_appver=1.02.003\n"
   "device_fwver=1.02.003\ndevice_kernver=1.10.037\ndevice_manuf=ID TECH\n"
   "device_model=IDT-AUGUSTA\nloadid=\nserialnum=0123456789\n"
   "== capabilities\nresult=SUCCESS\ncapabilities=6815749\n"
   "== loas\nresult=SUCCESS\n" AUGUSTA_LOA
   "== loadid\nresult=SUCCESS\nloadid=\n"
   "== close\nresult=SUCCESS\n",
   AUGUSTA_OPEN},
  {"MiniSmart II skips the MSR settings and has no stripe reader",
   base_flags({"--fw", "ID TECH MiniSmart II USB-HID V2.0", "--loadid", "LOAD7"}),
   {"capabilities", "loadid"},
   "== open\nresult=SUCCESS\n"
   "== capabilities\nresult=SUCCESS\ncapabilities=6815745\n"
   "== loadid\nresult=SUCCESS\nloadid=LOAD7\n"
   "== close\nresult=SUCCESS\n",
   "> 78 46 02 serial number\n> 78 31 firmware version\n> 78 46 02 serial number\n"
   "> 78 46 20 model number\n> 72 46 08 02 kernel version\n"
   "> 72 46 02 01 read terminal data\n> 72 53 01 29 01 30 quick chip off\n"},
  {"an unknown firmware text is reported and the open goes on",
   base_flags({"--fw", "Some Reader V9"}), {"info"},
   "== open\nresult=DEVICE_ERROR\nerror=Could not determine device model: Some Reader V9\n",
   // The model is unknown: no MSR settings.
   "> 78 46 02 serial number\n> 78 31 firmware version\n> 78 46 02 serial number\n"
   "> 78 46 20 model number\n> 72 46 08 02 kernel version\n"
   "> 72 46 02 01 read terminal data\n> 72 53 01 29 01 30 quick chip off\n"},
  {"an open EMV transaction is cancelled before the firmware version is asked",
   base_flags({"--emv-open"}), {},
   "== open\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
   // The model is not known yet when the transaction is cancelled: no LED request.
   "> 78 46 02 serial number\n> 72 46 06 EMV cancel\n"
   "> 78 31 firmware version\n> 78 46 02 serial number\n"
   "> 78 46 20 model number\n> 72 46 08 02 kernel version\n"
   "> 73 53 01 50 01 31 expiry date shown\n> 73 53 01 49 01 06 first six digits shown\n"
   "> 72 46 02 01 read terminal data\n> 72 53 01 29 01 30 quick chip off\n"},
  {"chip payment: start, continue and complete",
   base_flags({"--card", "chip", "--start-status", "0010", "--continue-status", "0004",
               "--complete-status", "0002"}),
   {"payment:1234", "continue:1234", "complete:8A023030"},
   "== open\nresult=SUCCESS\n"
   "== payment:1234\nresult=SUCCESS\nicc=<36 bytes>\nneedcontinue=yes\n"
   "== continue:1234\nresult=SUCCESS\ngoonline=yes\nicc=<58 bytes>\nneedcomplete=yes\n"
   "== complete:8A023030\nresult=SUCCESS\nicc=<8 bytes>\n"
   "== close\nresult=SUCCESS\n",
   AUGUSTA_OPEN "> 72 46 20 01 ICC LED on\n> 72 46 05 01 EMV start\n> 72 46 05 02 EMV continue\n"
   "> 72 46 05 03 EMV complete\n> 72 46 20 00 00 00 ICC LED off\n"},
  {"begin runs the start and the continue in one operation",
   base_flags({"--card", "chip"}), {"begin:1234"},
   "== open\nresult=SUCCESS\n"
   "== begin:1234\nresult=SUCCESS\ngoonline=yes\nicc=<58 bytes>\nneedcomplete=yes\n"
   "== close\nresult=SUCCESS\n",
   // The close leaves the reader idle: its open transaction is cancelled.
   AUGUSTA_OPEN "> 72 46 20 01 ICC LED on\n> 72 46 05 01 EMV start\n> 72 46 05 02 EMV continue\n"
   "> 72 46 06 EMV cancel\n> 72 46 20 00 00 00 ICC LED off\n"},
  {"a start that is only acknowledged waits 150 s for the card, then cancels",
   base_flags(), {"payment:1234,1,2"},
   "== open\nresult=SUCCESS\n== payment:1234,1,2\nresult=TIMEOUT\nerror=timeout\n"
   "== close\nresult=SUCCESS\n",
   AUGUSTA_OPEN "> 72 46 20 01 ICC LED on\n> 72 46 05 01 EMV start\n> 72 46 06 EMV cancel\n"
   "> 72 46 20 00 00 00 ICC LED off\n> 72 46 24 card status\n",
   200000},
  {"swipe payment", base_flags({"--card", "swipe", "--swipe-after-polls", "1"}),
   {"payment:1234,1,1"},
   "== open\nresult=SUCCESS\n"
   "== payment:1234,1,1\nresult=SUCCESS\ne_id=Veilstrand|ffff9876543210e00001\n"
   "e_trackdata=<261 bytes>\n"
   "== close\nresult=SUCCESS\n",
   AUGUSTA_OPEN "> 73 53 01 1A 01 32 MSR buffer on\n> 73 46 50 01 30 arm swipe\n"
   "> 73 46 51 01 30 swipe data\n> 73 46 51 01 30 swipe data\n"},
};
// clang-format on

std::string host_lines(const devsim::Transcript& t) {
  std::string out;
  for (const devsim::Transcript::Line& l : t.lines()) {
    // Keeps the host's lines only; whatever else the transcript holds is left out, so rows need
    // not describe the reader's replies.
    if (l.text.rfind("> ", 0) == 0) out += l.text + "\n";
  }
  return out;
}

class AugustaScenarios : public augusta_test::AugustaFixture {};

TEST_F(AugustaScenarios, MemoryHid) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The transcript is shared by all readers of the fixture, so without this a row would also see
    // the requests of the rows before it.
    transcript_.clear();
    // Comes before the device is made, so that an endpoint is ready for its first connection. It
    // also replaces the simulated reader of the previous row.
    simulate(row.sim_flags);
    ASSERT_NE(device(), nullptr);
    // `release` takes the device out of the fixture and hands it to the run, so each row starts
    // with a device of its own and TearDown does not destroy it a second time.
    EXPECT_EQ(kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words), row.timeout_ms),
              row.out);
    if (row.host != nullptr) EXPECT_EQ(host_lines(transcript_), row.host);
  }
}

}  // namespace
