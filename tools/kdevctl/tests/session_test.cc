// One run of operation words gives the same lines as the kdevctl command over TCP and
// in-process over a memory pair on the virtual clock.

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/dev/descriptor.h"
#include "drivers/testing/driver_fixture.h"
#include "tools/kdevctl/ops.h"
#include "../../../tests/support/files_ports.h"
#include "../../../tests/support/process.h"

namespace {

// A type that no driver family serves, so every operation answers from the framework: the first
// one reachable over IP and serial; 0 when every such type is served.
KD_dev_type_t driverless_type() {
  for (KD_dev_type_t t = 1; kd::descriptor(t) != nullptr; ++t) {
    const kd::Descriptor* d = kd::descriptor(t);
    const KD_conn_type_t both = KD_CONN_IP | KD_CONN_SERIAL;
    if ((d->conns & both) == both && kd::family_slots(d->create) == nullptr) return t;
  }
  return 0;
}

const std::vector<std::string> kSessionWords = {"info", "display:HELLO", "pole:HI", "print:A\\nB"};
constexpr char kLines[] =
    "== open\nresult=SUCCESS\n"
    "== info\nresult=FUNCNOTSUPPORTED\nerror=Operation start failure\n"
    "== display:HELLO\nresult=FUNCNOTSUPPORTED\nerror=Operation start failure\n"
    "== pole:HI\nresult=FUNCNOTSUPPORTED\n"
    "== print:A\\nB\nresult=FUNCNOTSUPPORTED\nerror=Operation start failure\n"
    "== close\nresult=SUCCESS\n";

class KdevctlSession : public kd_drv_test::DriverFixture {};

TEST_F(KdevctlSession, SameLinesInProcessAndAsTheCommand) {
  const KD_dev_type_t type = driverless_type();
  if (type == 0) GTEST_SKIP() << "every type reachable over IP and serial has a driver family";
  SCOPED_TRACE(std::string("driverless type ") + KD_dev_type_to_str(type));
  std::vector<kdevctl::Op> ops;
  for (const std::string& w : kSessionWords) {
    kdevctl::Op op;
    ASSERT_TRUE(kdevctl::parse_op(w, &op).ok()) << w;
    ops.push_back(op);
  }
  make_endpoint();
  ASSERT_NE(create(type, KD_CONN_IP, nullptr, "127.0.0.1:1"), nullptr);
  const int64_t start = clock.now_ms();
  EXPECT_EQ(kdevctl::run_in_process(el_, release(), ops), kLines);
  EXPECT_LT(clock.now_ms() - start, 1000);  // it ends at its own time, not a timeout's

  // The command over TCP and over a pty.
  support::Listener listener;
  ASSERT_GT(listener.port(), 0);
  std::unique_ptr<devsim::PtyEndpoint> pty;
  ASSERT_TRUE(devsim::PtyEndpoint::create(el_, &pty).ok());
  const std::pair<const char*, std::string> kConns[] = {{"IP", listener.location()},
                                                       {"SERIAL", pty->slave_path()}};
  char log[] = "/tmp/kdevctl_session_XXXXXX";
  const int fd = mkstemp(log);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const auto& [conn, location] : kConns) {
    SCOPED_TRACE(conn);
    std::vector<std::string> args = {KDEVCTL_BIN, "--type", KD_dev_type_to_str(type), "--conn", conn,
                                     "--location", location, "--log-all", log};
    args.insert(args.end(), kSessionWords.begin(), kSessionWords.end());
    support::Process p;
    ASSERT_TRUE(p.start(args));
    EXPECT_EQ(p.wait_exit(), 0) << p.err();
    EXPECT_EQ(p.out(), kLines);
  }
  // Every level: the result dumps of the DEBUG level too.
  const std::string text = support::read_file(log);
  unlink(log);
  EXPECT_NE(text.find("OP START (1): device info"), std::string::npos) << text;
  EXPECT_NE(text.find("OP DONE KVS"), std::string::npos) << text;
}

TEST_F(KdevctlSession, RefusedOpenEndsTheRunWithItsText) {
  kdevctl::Op info;
  ASSERT_TRUE(kdevctl::parse_op("info", &info).ok());
  // bbpos_cros has no IP connection.
  ASSERT_NE(create(KD_DEV_TYPE_BBPOS_CROS, KD_CONN_IP, nullptr, "127.0.0.1:1"), nullptr);
  EXPECT_EQ(kdevctl::run_in_process(el_, release(), {info}),
            "== open\nresult=DEVICECONNUNSUPPORTED\nerror=Device does not support connection "
            "type\n");
}

}  // namespace
