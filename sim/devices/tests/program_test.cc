// The simulator program frame: its options, its first line, and a signal ending its loop.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/program.h"

namespace {

// Takes the simulator program through parse, start and run as a main function would, and checks
// the line it prints about where it listens or connects. The parse helper builds an argv from
// strings, and first_line reads back what start wrote to a temporary file. Expected lines are
// built from the ports and paths that the endpoints report, since these are chosen at run time.
bool parse(devsim::Program* p, std::vector<std::string> args) {
  args.insert(args.begin(), "test-sim");
  std::vector<char*> argv;
  // The pointers lead into args itself, which is a copy that stays unchanged until parse returns.
  for (std::string& a : args) argv.push_back(a.data());
  return p->parse(static_cast<int>(argv.size()), argv.data());
}

std::string first_line(std::FILE* f) {
  // The writer left the position at the end of the text, so reading has to start over. The result
  // keeps its newline, and an empty file gives "".
  std::rewind(f);
  char buf[512] = "";
  if (std::fgets(buf, sizeof buf, f) == nullptr) return "";
  return buf;
}

TEST(SimProgram, ListensOnAFreePortAndEndsOnSigterm) {
  devsim::Program p("test-sim");
  std::string model;
  bool broken = false;
  p.add_string("model", "the model", &model);
  p.add_flag("broken", "answers nothing", &broken);
  ASSERT_TRUE(parse(&p, {"--model", "iSC250", "--broken"}));
  EXPECT_EQ(model, "iSC250");
  EXPECT_TRUE(broken);
  std::FILE* out = std::tmpfile();
  ASSERT_TRUE(p.start(out));
  const std::string line = first_line(out);
  std::fclose(out);
  // The cast is unchecked; it fits because neither --pty nor --connect was given, which leaves the
  // listening TCP endpoint.
  auto& tcp = static_cast<devsim::TcpEndpoint&>(p.endpoint());
  EXPECT_EQ(line, "listening 127.0.0.1:" + std::to_string(tcp.port()) + "\n");
  // The handler must be in place by now, or the default action would end the test process. The
  // signal also comes before run, which must still notice it and return.
  raise(SIGTERM);  // caught: the loop ends
  EXPECT_EQ(p.run(), 0);
}

TEST(SimProgram, PtyAndTranscriptFile) {
  char path[] = "/tmp/sim_transcript_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Just the unique name is needed; the program opens the path itself.
  close(fd);
  {
    // The inner block ends the program's life before the file is read back below.
    devsim::Program p("test-sim");
    ASSERT_TRUE(parse(&p, {"--pty", "--transcript", path}));
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(p.start(out));
    const std::string line = first_line(out);
    std::fclose(out);
    EXPECT_EQ(line, "pty " + static_cast<devsim::PtyEndpoint&>(p.endpoint()).slave_path() + "\n");
    const uint8_t msg[] = {'0', '0', '.', 0x1C};
    p.transcript().host(0, msg);
  }
  std::FILE* f = std::fopen(path, "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(first_line(f), "> 00.<FS>\n");
  std::fclose(f);
  unlink(path);
}

TEST(SimProgram, ConnectsInToALoopbackPort) {
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  ASSERT_NE(el, nullptr);
  std::unique_ptr<devsim::TcpEndpoint> server;
  ASSERT_TRUE(devsim::TcpEndpoint::create(el, &server, false, 0).ok());
  {
    devsim::Program p("test-sim");
    ASSERT_TRUE(parse(&p, {"--connect", "127.0.0.1:" + std::to_string(server->port())}));
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(p.start(out));
    // The server's loop has not run yet, so this line cannot depend on the server having accepted
    // the connection.
    EXPECT_EQ(first_line(out), "connecting 127.0.0.1:" + std::to_string(server->port()) + "\n");
    std::fclose(out);
  }
  server.reset();
  K_event_loop_run_until_idle(el);
  K_event_loop_destroy(el);
}

TEST(SimProgram, BadOptionsAreRefused) {
  // 65536 is one more than a 16-bit port can hold. The --connect values fail in turn for an
  // address that is not loopback, for port 0 and for a missing port.
  const std::vector<std::vector<std::string>> kBad = {
      {"--port", "65536"}, {"--port", "x"}, {"--nosuch"}, {"stray"},
      {"--connect", "10.0.0.1:4000"}, {"--connect", "127.0.0.1:0"}, {"--connect", "127.0.0.1"},
      {"--scenario", "/nonexistent/scenario.ini"}};
  for (const auto& args : kBad) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    devsim::Program p("test-sim");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse(&p, args));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("usage: test-sim"), std::string::npos);
  }
}

}  // namespace
