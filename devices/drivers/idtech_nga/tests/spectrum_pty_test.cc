// The Spectrum Pro as the commands run it: the simulator on a pseudo-terminal and kdevctl over
// the serial connection, the requests read back from the simulator's transcript.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files_ports.h"
#include "tests/support/process.h"

namespace {

constexpr const char* kOpenInfo =
    "== open\nresult=SUCCESS\n== info\nresult=SUCCESS\ndevice_app=SPPro\n"
    "device_appver=2.00.010\ndevice_encryption=Veilstrand\ndevice_fwver=1.01.095\n"
    "device_kernver=1.10.037\ndevice_manuf=ID TECH\ndevice_model=Spectrum Pro\nloadid=\n"
    "pinpad_status=not connected\nserialnum=SP0001\n== capabilities\nresult=SUCCESS\n"
    "capabilities=6815749\n== loas\nresult=SUCCESS\n"
    "loa=id,termtype,termcaps,addltermcaps,pinbypass\n4C,25,6008C8,6000F05001,no\n"
    "5C,21,6028C8,F000F0A001,no\n\n== set_datetime\nresult=FUNCNOTSUPPORTED\n"
    "error=Operation start failure\n== close\nresult=SUCCESS\n";

TEST(SpectrumCommands, OpenInfoAndCloseOverSerial) {
  const support::TempDir dir("spectrum_pty");
  ASSERT_TRUE(dir.ok());
  const std::string transcript = dir.file("t.txt");
  support::Process sim;
  ASSERT_TRUE(sim.start({IDTECH_NGA_SIM_BIN, "--reader", "spectrum-pro", "--pty", "--serial",
                         "SP0001", "--status", "000000000000", "--no-terminal-data",
                         "--transcript", transcript}));
  const std::string first = sim.first_line();
  ASSERT_EQ(first.rfind("pty ", 0), 0u) << first << sim.err();
  support::Process ctl;
  ASSERT_TRUE(ctl.start({KDEVCTL_BIN, "--type", "idtech_spectrum_pro", "--conn", "SERIAL",
                         "--location", first.substr(4), "info", "capabilities", "loas",
                         "set_datetime"}));
  EXPECT_EQ(ctl.wait_exit(), 0);
  EXPECT_EQ(ctl.out(), kOpenInfo) << ctl.err();
  sim.stop();
  std::ifstream in(transcript);
  std::stringstream text;
  text << in.rdbuf();
  // Only the PIN pad's commands begin 75, 78 or 8A: none goes to a reader without one.
  for (const char* never : {"> 75 ", "> 78 ", "> 8A "}) {
    EXPECT_EQ(text.str().find(never), std::string::npos) << text.str();
  }
  EXPECT_NE(text.str().find("> 76 46"), std::string::npos) << text.str();
}

}  // namespace
