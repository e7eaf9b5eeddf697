// Scanner scenario rows: barcode-sim and kdevctl over TCP, and in-process over the memory HID
// pair on the virtual clock, with the same output.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../../../tests/support/process.h"
#include "barcode/device.h"
#include "drivers/testing/driver_fixture.h"
#include "drivers/testing/scenario_rows.h"
#include "tools/kdevctl/ops.h"

namespace {

// Runs every row in two ways and holds both to the same expected text. In process, the simulator
// and the operations share the fixture's loop over a memory HID pair. As commands, the simulator
// starts first and prints where it can be reached, and kdevctl is then pointed at that place. A
// change in the output of either route therefore shows up as a difference from the row.
struct Row {
  const char* name;
  std::string scan;  // barcode-sim --scan, as given on a command line
  // The same scan with its escapes already turned into bytes, since the in-process simulator is
  // handed them directly. Both fields must be changed together.
  std::string scan_bytes;
  const char* type;
  bool serial;  // as the commands over a pty (the type has no IP connection)
  std::vector<std::string> words;
  std::string out;
};

// The info rows ask twice because the answers differ: the first prints only its result, the second
// adds device_manuf.
const Row kRows[] = {
    {"GenericScan",
     "0123456789\\r\\n",
     "0123456789\r\n",
     "generic_barcode",
     false,
     {"barcode"},
     "== open\nresult=SUCCESS\n== barcode\nresult=SUCCESS\nbarcode=0123456789\n"
     "== close\nresult=SUCCESS\n"},
    {"InateckInfoTwice",
     "1\\r",
     "1\r",
     "inateck",
     true,
     {"info", "info", "capabilities"},
     "== open\nresult=SUCCESS\n== info\nresult=SUCCESS\n== info\nresult=SUCCESS\n"
     "device_manuf=Inateck\n== capabilities\nresult=SUCCESS\ncapabilities=33554432\n"
     "== close\nresult=SUCCESS\n"},
    {"GenericInfoTwice",
     "1\\r",
     "1\r",
     "generic_barcode",
     false,
     {"info", "info"},
     "== open\nresult=SUCCESS\n== info\nresult=SUCCESS\n== info\nresult=SUCCESS\n"
     "device_manuf=Unknown\n== close\nresult=SUCCESS\n"},
};

// Any name but "inateck" gives the generic type, so a row for a further type needs a branch here.
KD_dev_type_t type_named(const std::string& t) {
  return t == "inateck" ? KD_DEV_TYPE_INATECK : KD_DEV_TYPE_GENERIC_BARCODE;
}

class BarcodeScenarios : public kd_drv_test::DriverFixture,
                         public ::testing::WithParamInterface<Row> {
 protected:
  void TearDown() override {
    sim_.reset();  // before its endpoint and loop go
    DriverFixture::TearDown();
  }
  std::unique_ptr<devsim::barcode::BarcodeSim> sim_;
};

TEST_P(BarcodeScenarios, InProcessOverHid) {
  const Row& row = GetParam();
  K_io_memory_opts_t hid{};
  hid.flavour = K_IO_MEMORY_HID;
  hid.hid_input_report_size = 64;
  hid.hid_output_report_size = 64;
  // The 200 matches the --every-ms value given to the simulator command below.
  sim_ = std::make_unique<devsim::barcode::BarcodeSim>(&make_endpoint(&hid),
                                                       devsim::barcode::Facts{row.scan_bytes, 200});
  ASSERT_NE(create(type_named(row.type), KD_CONN_HID, nullptr, ""), nullptr);
  // The device is created above but not opened, because the run's expected output starts with its
  // own open.
  EXPECT_EQ(kdevctl::run_in_process(el_, release(), kd_drv_test::ops_of(row.words)), row.out);
}

TEST_P(BarcodeScenarios, AsTheCommands) {
  const Row& row = GetParam();
  support::Process sim;
  std::vector<std::string> sim_args = {BARCODE_SIM_BIN, "--scan", row.scan, "--every-ms", "200"};
  if (row.serial) sim_args.push_back("--pty");
  ASSERT_TRUE(sim.start(sim_args));
  // kdevctl's arguments can't be built before this line is there, as it carries the location:
  // "listening " is cut off and the rest is passed on.
  const std::string first = sim.first_line();
  const std::string prefix = row.serial ? "pty " : "listening ";
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first << sim.err();
  std::vector<std::string> args = {KDEVCTL_BIN,
                                   "--type",
                                   row.type,
                                   "--conn",
                                   row.serial ? "SERIAL" : "IP",
                                   "--location",
                                   first.substr(prefix.size())};
  args.insert(args.end(), row.words.begin(), row.words.end());
  support::Process ctl;
  ASSERT_TRUE(ctl.start(args));
  EXPECT_EQ(ctl.wait_exit(), 0);
  EXPECT_EQ(ctl.out(), row.out) << ctl.err();
  sim.stop();
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Rows, BarcodeScenarios, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& i) { return i.param.name; });

}  // namespace
