// halvani-headless as a process: its exit codes and messages when it cannot start, and the
// graceful shutdown on a termination signal.

#include "e2e_testing.h"

namespace e2e {
namespace {

// The file name is only built, never written, so the path points into an existing but empty
// directory. Exit code 2 stands for a start that failed, as in the other configuration tests here,
// while bad options give 1.
TEST(HeadlessStart, MissingConfigurationExitsTwoWithItsMessage) {
  TempDir dir;
  const std::string path = dir.file("missing.ini");
  Process p;
  ASSERT_TRUE(p.start({HALVANI_HEADLESS_BIN, "-c", path}));
  EXPECT_EQ(p.wait_exit(), 2);
  // Equality, not a search: the message must be the whole of stderr, so one extra line there fails
  // the test.
  EXPECT_EQ(p.err(), "Halvani cannot start: Couldn't load INI file from '" + path +
                         "': does not exist. Please copy halvani.ini to this path and restart "
                         "Halvani.\n");
  EXPECT_EQ(p.out(), "");
}

// The same failure as a missing configuration file, with the same exit code. Only the message goes
// away, which leaves the code as the one sign a caller gets.
TEST(HeadlessStart, SilentStartupPrintsNothing) {
  TempDir dir;
  Process p;
  ASSERT_TRUE(p.start({HALVANI_HEADLESS_BIN, "--silent-startup", "--config", dir.file("x.ini")}));
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(p.err(), "");
}

TEST(HeadlessStart, BadOptionsExitOneWithTheUsage) {
  // Each row fails option parsing in its own way: an unknown option, an option without its
  // argument, a value for a flag that takes none, and a stray positional argument. A new row needs
  // at least two elements, because the loop reads args[1] for its trace.
  const std::vector<std::vector<std::string>> cases = {
      {HALVANI_HEADLESS_BIN, "--bogus"},
      {HALVANI_HEADLESS_BIN, "-c"},
      {HALVANI_HEADLESS_BIN, "--silent-startup=yes"},
      {HALVANI_HEADLESS_BIN, "stray"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    Process p;
    ASSERT_TRUE(p.start(args));
    EXPECT_EQ(p.wait_exit(), 1);
    const std::string out = p.out();
    // rfind with position 0 can match only at the very start, so this is a prefix test: 0 when the
    // usage opens the output, npos otherwise.
    EXPECT_EQ(
        out.rfind(std::string("USAGE ") + HALVANI_HEADLESS_BIN + " [options]\n\nOPTIONS:\n", 0), 0u)
        << out;
    for (const char* option : {"port", "config", "silent-startup"})
      EXPECT_NE(out.find(option), std::string::npos) << option;
  }
}

// The file exists and its first two lines are well formed, so it is the third line, with neither a
// section nor a key and value, that fails. The reason given differs from that for a missing file.
TEST(HeadlessStart, UnparsableConfigurationGivesItsOwnReason) {
  TempDir dir;
  write_file(dir.file("halvani.ini"), "[halvani]\nport = 8123\nnot an ini line\n");
  Process p;
  ASSERT_TRUE(p.start({HALVANI_HEADLESS_BIN, "-c", dir.file("halvani.ini")}));
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(p.err(), "Halvani cannot start: Could not parse halvani config file at '" +
                         dir.file("halvani.ini") + "'\n");
}

TEST(HeadlessStart, InvalidPortsStopStartUp) {
  TempDir dir;
  write_file(dir.file("halvani.ini"),
             "[payment_server]\nhost = 127.0.0.1\nport = 1\n[halvani]\nport = 8123\n");
  Process p;
  // The command line wins over the file: the message names 70000, above the largest TCP port
  // 65535, and not the valid 8123 written above.
  ASSERT_TRUE(p.start({HALVANI_HEADLESS_BIN, "-c", dir.file("halvani.ini"), "-p", "70000"}));
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(p.err(), "Halvani cannot start: Halvani port (70000) is invalid\n");
}

TEST(HeadlessStart, DeviceServerEntryWithoutPortStopsStartUp) {
  TempDir dir;
  // Only the device server's own port is left out. The other two come from free_port(), so that a
  // port already in use does not stop the start first with another message.
  write_file(dir.file("halvani.ini"),
             "[payment_server]\nhost = 127.0.0.1\nport = " + std::to_string(free_port()) +
                 "\n[halvani]\nport = " + std::to_string(free_port()) +
                 "\n[device_server]\nipserver = ingenico_rba\n");
  Process p;
  ASSERT_TRUE(p.start({HALVANI_HEADLESS_BIN, "-c", dir.file("halvani.ini")}));
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(p.err(),
            "Halvani cannot start: Failed to start Device Server: server config invalid\n");
}

TEST(HeadlessRun, SigtermShutsDownGracefully) {
  Halvani h;
  ASSERT_TRUE(h.start()) << h.process().err();
  {
    // A client still connected is disconnected by the shutdown.
    TlsClient idle(h.port());
    // The reply is awaited up to its closing ETX byte (0x03), so the connection is known to be
    // established and served before the signal goes out. The client stays in scope until the
    // process has exited, so the exit cannot depend on the client leaving first.
    ASSERT_TRUE(idle.send(stx_frame("T1", "h_action=version\r\n")));
    idle.wait([](const std::string& in) { return in.find('\x03') != std::string::npos; });
    h.process().signal(SIGTERM);
    EXPECT_EQ(h.process().wait_exit(), 0);
  }
  const std::string log = h.log();
  // 15 is the number of SIGTERM. The log is read after the exit, when the last shutdown lines have
  // been written.
  EXPECT_NE(log.find("Caught Signal 15 ... Gracefully shutting down"), std::string::npos) << log;
  EXPECT_NE(log.find("DEINIT: Halvani is shutting down ..."), std::string::npos);
  EXPECT_NE(log.find("DEINIT Halvani is exiting ..."), std::string::npos);
}

TEST(HeadlessRun, OtherSignalsAreIgnored) {
  Halvani h;
  ASSERT_TRUE(h.start()) << h.process().err();
  h.process().signal(SIGHUP);
  // Waiting for the log line (SIGHUP is signal 1) proves that the signal was handled before the
  // next request. Without the wait, the request could be answered first and show nothing.
  ASSERT_TRUE(h.process().wait_output([](const std::string& out, const std::string&) {
    return out.find("Caught Signal 1 ... Safely Ignoring") != std::string::npos;
  }));
  // Still answering.
  TlsClient c(h.port());
  ASSERT_TRUE(c.send(stx_frame("T9", "h_action=version\r\n")));
  const std::string in =
      c.wait([](const std::string& s) { return s.find('\x03') != std::string::npos; });
  EXPECT_NE(in.find("h_errorcode=SUCCESS"), std::string::npos);
  // SIGINT is not among the ignored signals: it ends the process with code 0, as SIGTERM does.
  h.process().signal(SIGINT);
  EXPECT_EQ(h.process().wait_exit(), 0);
}

TEST(HeadlessRun, MissingPaymentServerRunsInConfigurationErrorMode) {
  // The section has a port but no host. Unlike the failures above, this does not stop the start:
  // the process listens and answers requests with the problem.
  Halvani h("", "[payment_server]\nport = 17443\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  const std::string problem = "payment_server/host missing from '" + h.ini_path() + "'";
  TlsClient c(h.port());
  ASSERT_TRUE(c.send(stx_frame("E",
                               "h_action=txnrequest\r\naction=sale\r\namount=1.00\r\n"
                               "username=u\r\npassword=p\r\n")));
  const std::string in =
      c.wait([](const std::string& s) { return s.find('\x03') != std::string::npos; });
  // The assertion also guards the index into the frames below.
  ASSERT_EQ(stx_frames(in).size(), 1u) << in;
  StxReply r = parse_stx(stx_frames(in)[0]);
  EXPECT_EQ(r.pairs["h_errorcode"], "INI_INVALID_PARAM");
  EXPECT_EQ(r.pairs["verbiage"], problem);
  h.process().signal(SIGTERM);
  EXPECT_EQ(h.process().wait_exit(), 0);
  // The settings are not used in this mode: the log is the default file, not the console.
  EXPECT_NE(h.log().find("CONFIG ERROR: " + problem), std::string::npos);
}

}  // namespace
}  // namespace e2e
