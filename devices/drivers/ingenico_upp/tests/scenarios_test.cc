// UPP scenario rows against the simulator program (--app upp) driven by kdevctl over TCP and a
// pty: the exact output and the host's messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/ingenico_rba/tests/commands.h"

namespace {

struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  std::vector<std::string> words;
  const char* out;
  const char* host;  // the host's messages, as the RBA rows write them; null: not compared
  int exit = 0;      // kdevctl's exit status
};

const std::vector<std::string> kLane5000 = {
    "--app", "upp", "--model", "L5000", "--version", "7.80.10", "--serial", "12345",
    "--mfgsn", "99887766", "--kernel", "90100", "--enc", "7", "--reboot", "430"};

// The first open of that terminal: the status request answered idle (no reset before the unit
// data), no card-removal poll, the UPP settings, twelve forms.
#define LANE5000_OPEN                                                                         \
  "<ACK>\n11.\n07.\n61.4<GS>10<FS>\n60.4<GS>10<GS>00012345\n00.0000\n61.91<GS>1\n"            \
  "61.7<GS>46\n29.00000409\n29.00000410\n15.8\n"                                               \
  "61.10<GS>1<FS>7<GS>1<FS>7<GS>15<FS>7<GS>22<FS>7<GS>28<FS>7<GS>45<FS>7<GS>46<FS>13<GS>11<FS>" \
  "13<GS>14<FS>9<GS>2<FS>9<GS>15<FS>22<GS>1<FS>22<GS>2<FS>22<GS>3<FS>22<GS>4<FS>22<GS>5<FS>"    \
  "22<GS>6<FS>11<GS>1<FS>11<GS>2<FS>19<GS>1<FS>19<GS>2<FS>19<GS>3<FS>19<GS>9<FS>19<GS>13<FS>"   \
  "19<GS>21<FS>19<GS>22<FS>8<GS>24<FS>7<GS>14<FS>10<GS>11\n"                                    \
  "63./HOST/HVCSEL.K3Z\n63./HOST/HVASEL.K3Z\n63./HOST/HVCCOD.K3Z\n63./HOST/HVAMTV.K3Z\n"      \
  "63./HOST/HVAD.K3Z\n63./HOST/HVAD.PNG\n63./HOST/HVAPPRMC.K3Z\n63./HOST/HVAPPRVI.K3Z\n"      \
  "63./HOST/HVAPPRDI.K3Z\n63./HOST/HVAPPRMC.WEBM\n63./HOST/HVAPPRVI.WEBM\n"                   \
  "63./HOST/HVAPPRDI.WEBM\n"

// clang-format off
const Row kRows[] = {
  {"Lane 5000 opens and tells what it is", kLane5000, {"info", "capabilities", "loas"},
   "== open\nresult=SUCCESS\n"
   "== info\nresult=SUCCESS\ndevice_app=UPP\ndevice_appver=078010\n"
   "device_encryption=Veilstrand\ndevice_kernver=90100\ndevice_manuf=Ingenico\n"
   "device_manuf_sn=99887766\ndevice_model=L5000\ndevice_reboot_time=04:30\n"
   "pole_line_len=25\npole_lines=5\npole_scroll=yes\nserialnum=12345\n"
   "== capabilities\nresult=SUCCESS\ncapabilities=32503807\n"
   "== loas\nresult=SUCCESS\nloa=id,termtype,termcaps,addltermcaps,pinbypass\n"
   "1C,22,E0F8C8,F000F0A001,yes\n2C,22,60B8C8,6000F02001,no\n4C,22,60F8C8,6000F0A001,yes\n"
   "8C,22,E008C8,F000F0A001,no\n10C,22,E028C8,F000F0A001,no\n12C,25,60D8C8,6000F05001,yes\n"
   "13C,25,6098C8,6000F05001,yes\n14C,25,6008C8,6000F05001,no\n\n"
   "== close\nresult=SUCCESS\n",
   LANE5000_OPEN "15.8\n33.01.0000<FS><FS><FS><FS>\n00.0000\n"},
  {"a Visa approval plays its form to the end", [] {
     std::vector<std::string> f = kLane5000;
     f.insert(f.end(), {"--video-ms", "200"});
     return f;
   }(), {"approval:VISA"},
   "== open\nresult=SUCCESS\n== approval:VISA\nresult=SUCCESS\n== close\nresult=SUCCESS\n",
   LANE5000_OPEN "24.HVAPPRVI.K3Z\n15.8\n00.0000\n15.8\n33.01.0000<FS><FS><FS><FS>\n00.0000\n"},
  {"a swipe: amount, type, pole line and card request once each", [] {
     std::vector<std::string> f = kLane5000;
     f.insert(f.end(), {"--card", "swipe"});
     return f;
   }(), {"payment:1234"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=SUCCESS\ntrackdata=<63 bytes>\n"
   "== close\nresult=SUCCESS\n",
   LANE5000_OPEN "13.1234\n14.01\n28.90000120PURCHASE $12.34\n"
   "23.INSERT SWIPE OR TAP<FS>HVCCOD.K3Z<FS>1<FS>MCS\n"
   "15.8\n33.01.0000<FS><FS><FS><FS>\n00.0000\n"},
  {"two contactless cards at once", [] {
     std::vector<std::string> f = kLane5000;
     f.insert(f.end(), {"--card", "exit=CC"});
     return f;
   }(), {"payment:1234"},
   "== open\nresult=SUCCESS\n== payment:1234\nresult=FAILURE_CLESS_2PCARD\n"
   "error=Too many cards present\nrfid=yes\n== close\nresult=SUCCESS\n",
   nullptr},
  {"a version below 5.4 is refused",
   {"--app", "upp", "--model", "L5000", "--version", "5.3.9", "--kernel", "90100"}, {"info"},
   "== open\nresult=DEVICE_UNSUPPORTED\nerror=UPP version not supported: 050309\n",
   "<ACK>\n11.\n07.\n00.0000\n", 1},  // the failed open resets the terminal
};
// clang-format on

TEST(UppScenarios, Commands) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    for (const char* conn : {"IP", "SERIAL"}) {
      rba_test::run_commands(
          {"ingenico_upp", row.sim_flags, row.words, row.out, row.host, nullptr, row.exit}, conn);
    }
  }
}

// The info row over TLS, the simulator's self-signed certificate taken unverified; with
// verification on (the library's default) the same terminal is refused before any message.
TEST(UppScenarios, InfoOverTls) {
  const Row& info = kRows[0];
  rba_test::run_commands(
      {"ingenico_upp", info.sim_flags, info.words, info.out, info.host, nullptr, info.exit}, "TLS");
  rba_test::run_commands({"ingenico_upp", info.sim_flags, info.words,
                          "== open\nresult=GENERICFAIL\nerror=TLS handshake failed (self-signed "
                          "certificate): certificate verify failed\n",
                          "", nullptr, 1},
                         "TLS", true);
}

}  // namespace
