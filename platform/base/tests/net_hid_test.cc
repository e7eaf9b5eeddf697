// USB HID without devices: report descriptors, the sysfs entries of hidraw devices (in a tree
// of the test's own), and the transport over a socket pair that keeps report boundaries.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../../../tests/support/files_ports.h"
#include "../net/hid_sysfs.h"
#include "kbase/event.h"
#include "kbase/io.h"
#include "net_testing.h"

namespace {

using k::net::hid::DeviceInfo;
using k::net::hid::ReportSizes;
using nettest::Peer;

// Feeds HID code with hand-made input and compares the results. Two tables drive the descriptor
// and uevent parsers row by row. The HidTree fixture then writes the same kinds of data to disk
// for enumerate, borrowing the first descriptor row, so the sizes 64 and 32 expected there come
// from that row. The HidTransport fixture gives one socket to a connection and plays the device on
// the other. It waits for the connected event before a test begins and destroys the connection
// before its loop.
struct DescriptorCase {
  const char* what;
  std::vector<uint8_t> desc;
  bool ok;
  // In bytes, like output below; rows with ok false have their sizes ignored.
  size_t input;
  size_t output;
};

// HidTree::SetUp takes row 0 by position, so putting another row first also changes what the
// enumeration test must expect.
const std::vector<DescriptorCase> kDescriptors = {
    {"one report each way, no IDs",
     {0x05, 0x01, 0x09, 0x00, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
      0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0x95, 0x20, 0x09, 0x02, 0x91, 0x02, 0xC0},
     true,
     64,
     32},
    {"numbered reports add their ID byte and the largest counts",
     {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x75, 0x08, 0x95, 0x3F,
      0x81, 0x02, 0x85, 0x02, 0x95, 0x0F, 0x81, 0x02, 0x95, 0x3F, 0x91, 0x02, 0xC0},
     true,
     64,
     64},
    {"bits are summed then rounded up to bytes",
     {0x75, 0x01, 0x95, 0x05, 0x81, 0x02, 0x75, 0x03, 0x95, 0x01, 0x81, 0x01, 0x75, 0x01, 0x95,
      0x03, 0x81, 0x02},
     true,
     2,
     0},
    {"pop restores what push saved",
     {0x75, 0x08, 0x95, 0x04, 0xA4, 0x95, 0x10, 0x81, 0x02, 0xB4, 0x91, 0x02},
     true,
     16,
     4},
    {"long items are skipped",
     {0xFE, 0x02, 0x10, 0xAA, 0xBB, 0x75, 0x08, 0x95, 0x02, 0x81, 0x02},
     true,
     2,
     0},
    {"four-byte data", {0x75, 0x08, 0x97, 0x08, 0x00, 0x00, 0x00, 0x81, 0x02}, true, 8, 0},
    {"feature reports do not count", {0x75, 0x08, 0x95, 0x08, 0xB1, 0x02}, true, 0, 0},
    {"empty", {}, true, 0, 0},
    {"truncated item", {0x75}, false, 0, 0},
    {"truncated four-byte item", {0x27, 0xFF, 0xFF}, false, 0, 0},
    {"truncated long item", {0xFE, 0x05, 0x10, 0xAA}, false, 0, 0},
    {"pop without push", {0xB4}, false, 0, 0},
    {"reserved item type", {0x0C}, false, 0, 0},
    {"report ID 0", {0x85, 0x00}, false, 0, 0},
    {"report too large", {0x75, 0xFF, 0x96, 0xFF, 0xFF, 0x81, 0x02}, false, 0, 0},
};

TEST(HidDescriptor, ReportSizesAreTheLargestReportOfEachDirection) {
  for (const DescriptorCase& c : kDescriptors) {
    // Adds the row's description to a failure, since the checks below look the same for each row.
    SCOPED_TRACE(c.what);
    ReportSizes s;
    k::Status st = k::net::hid::report_sizes(c.desc.data(), c.desc.size(), &s);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    // A refused descriptor promises nothing about the sizes, so the zeros in those rows are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(s.input, c.input);
    EXPECT_EQ(s.output, c.output);
  }
}

// The second row has no final newline, name or serial and must still parse, leaving both texts
// empty. The refused rows fix the limits of the ID: 00010000 is one above the largest 16-bit
// value, FFFF, and must fail rather than be cut to 0, while a stray letter after the digits spoils
// an otherwise good number.
TEST(HidUevent, TheHidIdNameAndSerialAreRead) {
  struct {
    const char* text;
    bool ok;
    uint16_t vendor, product;
    const char* name;
    const char* serial;
  } cases[] = {
      {"DRIVER=hid-generic\nHID_ID=0003:00000B00:00000080\nHID_NAME=Acme Reader\n"
       "HID_PHYS=usb-0000:00:14.0-1/input0\nHID_UNIQ=SN123\nMODALIAS=hid:b0003\n",
       true, 0x0B00, 0x0080, "Acme Reader", "SN123"},
      {"HID_ID=0003:0000046D:0000C52B", true, 0x046D, 0xC52B, "", ""},
      {"HID_NAME=no id\n", false, 0, 0, "no id", ""},
      {"HID_ID=0003:XYZ\n", false, 0, 0, "", ""},
      {"HID_ID=0003:00010000:00000001\n", false, 0, 0, "", ""},
      {"HID_ID=0003:00000001:00000002x\n", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A fresh object per row, so that a field one text leaves unset cannot show the value of the
    // row before.
    DeviceInfo d;
    EXPECT_EQ(k::net::hid::parse_uevent(c.text, &d), c.ok);
    // For refused texts the return value alone counts; the other columns of those rows are not
    // compared.
    if (!c.ok) continue;
    EXPECT_EQ(d.vendor, c.vendor);
    EXPECT_EQ(d.product, c.product);
    EXPECT_EQ(d.name, c.name);
    EXPECT_EQ(d.serial, c.serial);
  }
}

// Builds a class directory with good entries, entries that must be skipped, and one entry whose
// descriptor is bad.
class HidTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    root_ = tmp_.path();
    std::filesystem::create_directory(root_ + "/dev");
    const std::vector<uint8_t> desc = kDescriptors[0].desc;
    // Added first and numbered 10 on purpose: neither creation order nor text order, where
    // "hidraw10" sorts before "hidraw2", gives the expected sequence 0, 2, 10.
    add("hidraw10", "HID_ID=0003:00000B00:00000081\nHID_UNIQ=B2\n", desc);
    add("hidraw0", "HID_ID=0003:00000B00:00000080\nHID_UNIQ=A1\nHID_NAME=Pad\n", desc);
    // The one-byte descriptor is the "pop without push" row, which report_sizes refuses; the
    // device itself must still be listed.
    add("hidraw2", "HID_ID=0003:00000B00:00000080\nHID_UNIQ=B2\n", {0xB4});
    add("hidraw3", "HID_ID=0003:0000FFFF:00000080\n", desc);
    add("hidraw4", "NO_ID=1\n", desc);
    std::filesystem::create_directories(root_ + "/class/hidraw5/device");  // no uevent
    std::filesystem::create_directories(root_ + "/class/other/device");
  }
  void add(const std::string& name, const std::string& uevent, const std::vector<uint8_t>& desc) {
    std::string dir = root_ + "/class/" + name + "/device";
    std::filesystem::create_directories(dir);
    // Both streams are temporaries that close at the end of their statement, so the files are
    // complete before enumerate reads them.
    std::ofstream(dir + "/uevent") << uevent;
    std::ofstream(dir + "/report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(desc.data()),
               static_cast<std::streamsize>(desc.size()));
  }
  std::vector<std::string> paths(const k::net::hid::Filter& f) {
    std::vector<std::string> out;
    for (const DeviceInfo& d : k::net::hid::enumerate(root_ + "/class", root_ + "/dev", f)) {
      // Cuts the temporary directory off the front, so expectations can be written as fixed
      // "/dev/..." paths. The tree's dev directory stays empty, so a listed path does not depend
      // on a device node being there.
      out.push_back(d.path.substr(root_.size()));
    }
    return out;
  }

  support::TempDir tmp_{"net_hid"};
  std::string root_;
};

// An unset filter field matches everything: vendor 0 adds hidraw3 to the three devices of vendor
// 0B00. The entries without an ID, without a uevent file or with another kind of name appear in no
// result.
TEST_F(HidTree, EnumerationFiltersByVendorProductsAndSerialInDeviceNumberOrder) {
  using F = k::net::hid::Filter;
  EXPECT_EQ(paths(F{0x0B00, {}, ""}),
            (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw2", "/dev/hidraw10"}));
  EXPECT_EQ(paths(F{0, {}, ""}), (std::vector<std::string>{"/dev/hidraw0", "/dev/hidraw2",
                                                           "/dev/hidraw3", "/dev/hidraw10"}));
  // One matching product in the list is enough; no device here has 0x0099.
  EXPECT_EQ(paths(F{0x0B00, {0x0081, 0x0099}, ""}), std::vector<std::string>{"/dev/hidraw10"});
  EXPECT_EQ(paths(F{0x0B00, {}, "B2"}),
            (std::vector<std::string>{"/dev/hidraw2", "/dev/hidraw10"}));
  EXPECT_EQ(paths(F{0x0B00, {0x0080}, "B2"}), std::vector<std::string>{"/dev/hidraw2"});
  EXPECT_TRUE(paths(F{0x1234, {}, ""}).empty());
  std::vector<DeviceInfo> found =
      k::net::hid::enumerate(root_ + "/class", root_ + "/dev", F{0x0B00, {0x0080}, ""});
  // Must stop the test on failure, because the next lines index the vector.
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "Pad");
  EXPECT_EQ(found[0].sizes.input, 64u);
  EXPECT_EQ(found[0].sizes.output, 32u);
  EXPECT_EQ(found[1].sizes.input, 0u) << "a bad descriptor leaves the sizes unknown";
  // A missing class directory is an empty result, not an error.
  EXPECT_TRUE(k::net::hid::enumerate(root_ + "/none", root_ + "/dev", F{}).empty());
}

TEST(HidOpen, NoMatchingDeviceFailsWithAText) {
  uint16_t products[] = {0xFFFE};
  char err[256] = "";
  // The IDs are meant to match nothing on the machine that runs the test. The error text must name
  // the ID in lower-case hex.
  EXPECT_EQ(K_io_hid_open(0xFFFE, products, 1, "nobody", err, sizeof err), nullptr);
  EXPECT_NE(std::string(err).find("fffe"), std::string::npos) << err;
  // A null product array with a count of 1 must also end in a null result.
  EXPECT_EQ(K_io_hid_open(0xFFFE, nullptr, 1, nullptr, err, sizeof err), nullptr);
  // Finding nothing still yields an object, of length 0, which the caller has to destroy. Indexes
  // past its end give a null path and vendor 0.
  K_io_hid_enum_t* e = K_io_hid_enumerate(0xFFFE, products, 1, nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(K_io_hid_enum_len(e), 0u);
  EXPECT_EQ(K_io_hid_enum_path(e, 0), nullptr);
  EXPECT_EQ(K_io_hid_enum_vendor(e, 3), 0);
  K_io_hid_enum_destroy(e);
  EXPECT_EQ(K_io_hid_enum_len(nullptr), 0u);
}

// The transport over a socket pair, whose packets keep their boundaries as hidraw reports do.
class HidTransport : public testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    // Non-blocking on both ends, so the recv the test polls with returns at once when nothing has
    // come.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, sv), 0);
    device_ = sv[1];
    DeviceInfo info;
    info.path = "/dev/hidraw-test";
    // No descriptor is parsed here; the sizes are stated by hand and must come back from the size
    // getters.
    info.sizes = ReportSizes{64, 32};
    el_ = K_event_loop_create(1);
    nettest::add(k::net::hid::connection_on_fd(sv[0], info), el_, &hid_);
    hid_.manual_read = true;
    nettest::spin_until(el_, [&] { return hid_.connected(); });
  }
  void TearDown() override {
    K_io_destroy(hid_.io);
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
    // A test that closed the device itself sets -1; closing the number twice could hit a
    // descriptor opened since.
    if (device_ >= 0) close(device_);
  }

  K_event_loop_t* el_ = nullptr;
  int device_ = -1;
  Peer hid_;
};

TEST_F(HidTransport, EachReadIsOneReportAndEachWriteOneReport) {
  EXPECT_EQ(K_io_hid_max_input_report_size(hid_.io), 64u);
  EXPECT_EQ(K_io_hid_max_output_report_size(hid_.io), 32u);
  EXPECT_EQ(nettest::peer_addr(hid_.io), "/dev/hidraw-test");
  // One report of the full 64 bytes and one of 5. A byte stream could hand both over as 69 bytes
  // in one read.
  std::string r1 = nettest::pattern(64, 1), r2 = "short";
  ASSERT_EQ(send(device_, r1.data(), r1.size(), 0), 64);
  ASSERT_EQ(send(device_, r2.data(), r2.size(), 0), 5);
  nettest::spin_until(el_, [&] { return hid_.count(K_EVENT_READ) > 0; });
  std::vector<std::string> reports;
  nettest::spin_until(el_, [&] {
    char buf[256];
    // Set again on each turn, because the read replaces it with the count it delivered.
    size_t n = sizeof buf;
    if (K_io_read_bytes(hid_.io, buf, &n) == K_IO_OK) reports.emplace_back(buf, n);
    return reports.size() == 2;
  });
  EXPECT_EQ(reports, (std::vector<std::string>{r1, r2}));

  ASSERT_EQ(K_io_write(hid_.io, "first", 5), K_IO_OK);
  ASSERT_EQ(K_io_write(hid_.io, "second", 6), K_IO_OK);
  std::vector<std::string> sent;
  nettest::spin_until(el_, [&] {
    char buf[256];
    ssize_t n = recv(device_, buf, sizeof buf, 0);
    if (n > 0) sent.emplace_back(buf, static_cast<size_t>(n));
    return sent.size() == 2;
  });
  // The writes arrive with 5 and 6 bytes, not filled up to the output size of 32.
  EXPECT_EQ(sent, (std::vector<std::string>{"first", "second"}));
}

TEST_F(HidTransport, ADeviceThatGoesAwayEndsTheConnection) {
  close(device_);
  device_ = -1;
  nettest::spin_until(el_, [&] { return hid_.ended(); });
  // The far end closing counts as a disconnect, not as an error.
  EXPECT_EQ(hid_.events.back(), K_EVENT_DISCONNECTED);
}

}  // namespace
