// kdevctl against a TCP listener: a type whose driver has no slots yet opens, answers every
// operation FUNCNOTSUPPORTED, and the open's refusals come out with their texts.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../tests/support/files_ports.h"
#include "core/dev/descriptor.h"
#include "kdevices/kd_enums.h"

namespace {

// kdevctl is built beside the test programs.
std::string kdevctl_path() {
  // readlink writes no terminating zero, so the string is built from the returned length. For a
  // test program at /b/tests/dev_test the result is /b/tests/kdevctl. When the link can't be read
  // the path is empty, access() then fails, and SetUp skips the test.
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/')) + "/kdevctl";
}

// The -1 stays when the shell can't be started or the tool dies of a signal, so it can't be
// mistaken for the exit codes 0, 1 and 2 the tests expect.
struct Ran {
  int status = -1;
  std::string out;
};

Ran run(const std::vector<std::string>& args) {
  std::string cmd = kdevctl_path();
  // Single quotes keep the shell from splitting or expanding an argument. An argument must
  // therefore hold no single quote itself.
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 2>/dev/null";
  Ran r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output is read to its end before this wait, so a child with much to print can't block on a
  // full pipe.
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

class KdevctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kdevctl_path().c_str(), X_OK) != 0) GTEST_SKIP() << "kdevctl is not built";
    ASSERT_GT(listener_.port(), 0);
  }
  std::string location() const { return "127.0.0.1:" + std::to_string(listener_.port()); }
  support::Listener listener_;
};

// The first device type reachable over IP that no listed family serves; null when every such
// type is served.
const char* driverless_ip_type() {
  // The walk relies on type numbers starting at 1 without gaps, because the first number without a
  // descriptor ends it.
  for (KD_dev_type_t t = 1; kd::descriptor(t) != nullptr; ++t) {
    const kd::Descriptor* d = kd::descriptor(t);
    if ((d->conns & KD_CONN_IP) != 0 && kd::family_slots(d->create) == nullptr) {
      return KD_dev_type_to_str(t);
    }
  }
  return nullptr;
}

TEST_F(KdevctlTest, DeviceWithoutDriverSlotsOpensAndAnswersNotSupported) {
  const char* type = driverless_ip_type();
  if (type == nullptr) GTEST_SKIP() << "every device type reachable over IP has a driver family";
  SCOPED_TRACE(std::string("driverless type ") + type);
  char log_path[] = "/tmp/kdevctl_log_XXXXXX";
  int fd = mkstemp(log_path);
  ASSERT_GE(fd, 0);
  // Only the unique name is wanted; kdevctl opens the file itself through --log.
  close(fd);
  Ran r = run({"--type", type, "--conn", "IP", "--location", location(),
               "--log", log_path, "info", "display:HELLO"});
  EXPECT_EQ(r.status, 0);
  // An operation answered FUNCNOTSUPPORTED doesn't change the exit status: it is 0 once the open
  // and close succeed.
  EXPECT_EQ(r.out,
            "== open\nresult=SUCCESS\n"
            "== info\nresult=FUNCNOTSUPPORTED\nerror=Operation start failure\n"
            "== display:HELLO\nresult=FUNCNOTSUPPORTED\nerror=Operation start failure\n"
            "== close\nresult=SUCCESS\n");
  std::ifstream in(log_path);
  std::stringstream text;
  text << in.rdbuf();
  std::remove(log_path);
  const std::string log = text.str();
  EXPECT_NE(log.find("OP START (1): device info"), std::string::npos) << log;
  EXPECT_NE(log.find("Message: HELLO"), std::string::npos) << log;
  EXPECT_NE(log.find(" [Dev 0x"), std::string::npos) << log;
}

TEST_F(KdevctlTest, OpenRefusalsPrintTheirResultAndText) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  };
  // The first location lacks a port and fails while being parsed. The second is complete, so only
  // the connection type is left to be refused.
  const Case cases[] = {
      {{"--type", "ingenico_rba", "--conn", "IP", "--location", "127.0.0.1", "info"},
       "== open\nresult=GENERICFAIL\nerror=Failed to parse: IP or Port missing\n"},
      {{"--type", "bbpos_cros", "--conn", "IP", "--location", location(), "info"},
       "== open\nresult=DEVICECONNUNSUPPORTED\nerror=Device does not support connection type\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Ran r = run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, c.out);
  }
  // An unknown type name exits with 2, which keeps it apart from the 1 of an open that was tried
  // and refused.
  EXPECT_EQ(run({"--type", "no_such_type", "--conn", "IP"}).status, 2);
}

}  // namespace
