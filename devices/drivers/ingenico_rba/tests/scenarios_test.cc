// Scenario rows: simulator flags, kdevctl operation words, the exact output and the terminal's
// transcript. Each row runs as the commands over TCP and a pty, and in-process on the virtual
// clock over the memory HID pair.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivers/testing/driver_fixture.h"
#include "ingenico_rba/device.h"
#include "tests/support/process.h"
#include "tools/kdevctl/ops.h"

namespace {

struct Row {
  const char* name;
  std::vector<std::string> sim_flags;
  std::vector<std::string> words;
  const char* out;
  const char* transcript;
};

// clang-format off
const Row kRows[] = {
  {"unopened terminal answers by its empty facts", {},
   {"capabilities", "payment:1234", "loas", "pole:HI"},
   "== open\nresult=SUCCESS\n"
   "== capabilities\nresult=SUCCESS\ncapabilities=0\n"
   "== payment:1234\nresult=VERSIONNOTSUPPORTED\nerror=Operation start failure\n"
   "== loas\nresult=DEVICE_UNSUPPORTED\nerror=Kernel version is not supported\n"
   "== pole:HI\nresult=FUNCNOTSUPPORTED\n"
   "== close\nresult=SUCCESS\n",
   ""},
};
// clang-format on

constexpr K_io_memory_opts_t kScenarioHid32 = {K_IO_MEMORY_HID, 32, 32, 0, {}};

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The row over a connection of the simulator program: "IP" or "SERIAL".
void run_commands(const Row& row, const std::string& conn) {
  SCOPED_TRACE(conn);
  const std::string transcript = testing::TempDir() + "rba_transcript_" + conn + ".txt";
  std::vector<std::string> sim = {INGENICO_RBA_SIM_BIN, "--transcript", transcript};
  sim.insert(sim.end(), row.sim_flags.begin(), row.sim_flags.end());
  if (conn == "IP") {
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
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process kdevctl;
  ASSERT_TRUE(kdevctl.start(args));
  EXPECT_EQ(kdevctl.wait_exit(), 0) << kdevctl.err();
  EXPECT_EQ(kdevctl.out(), row.out);
  EXPECT_EQ(terminal.stop(), 0) << terminal.err();
  EXPECT_EQ(read_file(transcript), row.transcript);
}

TEST(RbaScenarios, Commands) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    run_commands(row, "IP");
    run_commands(row, "SERIAL");
  }
}

class RbaScenariosInProcess : public kd_drv_test::DriverFixture {};

TEST_F(RbaScenariosInProcess, MemoryHid) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    rbasim::Terminal terminal(&make_endpoint(&kScenarioHid32), rbasim::Facts{}, 32);
    std::vector<kdevctl::Op> ops;
    for (const std::string& w : row.words) {
      kdevctl::Op op;
      ASSERT_TRUE(kdevctl::parse_op(w, &op).ok()) << w;
      ops.push_back(op);
    }
    ASSERT_NE(create(KD_DEV_TYPE_INGENICO_RBA, KD_CONN_HID), nullptr);
    EXPECT_EQ(kdevctl::run_in_process(el_, release(), ops), row.out);
    EXPECT_EQ(terminal.transcript().text(), row.transcript);
  }
}

}  // namespace
