// The NGA simulator as a command over a pseudo-terminal: a scenario rule answers a frame, and
// the transcript names what came and went.

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files_ports.h"
#include "tests/support/process.h"

namespace {

// Copies the whole stream buffer into a string. A file that can't be opened gives an empty string,
// so a missing transcript shows up as a failed search in the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NgaSimCommand, PtyRuleAnswersAFrameAndTheTranscriptNamesIt) {
  const support::TempDir dir("nga_sim");
  ASSERT_TRUE(dir.ok());
  const std::string scenario = dir.file("s.ini");
  const std::string transcript = dir.file("t.txt");
  // The temporary stream closes at the end of this statement, so the scenario is complete on disk
  // before the simulator starts.
  std::ofstream(scenario) << "[rule id]\non = xF<02>\nact = reply\nreply = 12345\n";
  support::Process sim;
  ASSERT_TRUE(sim.start({IDTECH_NGA_SIM_BIN, "--pty", "--scenario", scenario, "--transcript",
                         transcript}));
  const std::string first = sim.first_line();
  ASSERT_EQ(first.rfind("pty ", 0), 0u) << first << sim.err();
  const int fd = open(first.substr(4).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // Raw mode has to be set before the first write: otherwise the terminal could echo, translate
  // bytes or hold input back until a newline, and these frames contain none.
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  cfmakeraw(&t);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
  // The length 03 00 is low byte first. The payload 78 46 02 is followed by its XOR, 3C, and its
  // sum, C0.
  const uint8_t frame[] = {0x02, 0x03, 0x00, 0x78, 0x46, 0x02, 0x3C, 0xC0, 0x03};
  ASSERT_EQ(write(fd, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
  // The payload is 06 and "12345". Its XOR is 37, and its sum 0x105 keeps the low byte 05.
  const std::vector<uint8_t> want = {0x02, 0x06, 0x00, 0x06, 0x31, 0x32,
                                     0x33, 0x34, 0x35, 0x37, 0x05, 0x03};
  std::vector<uint8_t> got;
  const auto end = std::chrono::steady_clock::now() + support::kGuard;
  // The reply may arrive in pieces, so bytes are gathered until enough came or the guard time is
  // over.
  while (got.size() < want.size() && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    uint8_t buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
  close(fd);
  EXPECT_EQ(got, want);
  // Each transcript line is written and flushed before the bytes it names go out.
  const std::string text = read_file(transcript);
  EXPECT_NE(text.find("> 78 46 02 serial number\n"), std::string::npos) << text;
  EXPECT_NE(text.find("< <ACK>12345\n"), std::string::npos) << text;
}

}  // namespace
