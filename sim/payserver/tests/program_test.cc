// The payserver-sim program as it is run by hand: started with a scenario file, it answers STX
// sales sent through `openssl s_client` (approve, decline and partial approval as scripted),
// and stops on SIGTERM. Its usage errors are clear.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../../../tests/support/files_ports.h"
#include "test_client.h"

// Runs the simulator and openssl as child processes and judges them by their output, exit status
// and the files left in a temporary directory. Child owns one process and the parent's ends of its
// pipes, and frames_in turns collected output into replies, so read_until can wait for a given
// number of whole frames. Order matters: the simulator's start text is read before its port is
// used, and the simulator is stopped and waited for before its log is checked. The children get
// the test's own environment through this variable.
extern char** environ;

namespace paysim::test {
namespace {

// posix_spawn does no PATH search, so it is done here. An empty PATH entry means the current
// directory: "/usr/bin::/bin" tries /usr/bin, then ".", then /bin. The result is empty when
// nothing executable is found, and the caller then skips its test.
std::string find_in_path(const std::string& name) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // "<=" lets a trailing colon count as a last empty entry: for "/bin:" start reaches 5, the size,
  // and substr still accepts it.
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? colon : colon - start);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

// A child process with a pipe to its stdin and one from its stdout; stderr to a pipe or away.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool keep_stderr = false) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps these descriptors out of other children; a stray copy of a stdin write
    // end would keep that child from seeing end of file. The dup2 copies made below don't carry
    // the flag, so the child keeps its 0, 1 and 2. On failure pid_ stays -1 and started() is
    // false.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (keep_stderr) {
      // A pipe nobody reads could fill up and block the child, so stderr goes there only on
      // request.
      posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    } else {
      posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The call returns an error number instead of setting errno, and may leave pid_ undefined on
    // failure, hence the reset to -1.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copies of the child's ends: while it held a write end, reads from
    // out_ or err_ would never meet end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    // An ASSERT that leaves a test early must not leave a process behind. Once wait() has reaped
    // the child its pid may belong to another process, so it is not signalled again.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close_stdin();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void write_all(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // A pipe may take only part of the data, hence the loop. An error ends it silently and shows
      // up later as missing replies.
      ssize_t n = write(in_, s.data() + off, s.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  void close_stdin() {
    if (in_ >= 0) close(in_);
    // Resetting to -1 makes a second call, such as the destructor's, harmless.
    in_ = -1;
  }
  // Reads stdout until `done(text so far)` holds or it ends (or hangs: kWait).
  template <class Pred>
  bool read_until(std::string* text, Pred done) {
    // One deadline covers the whole call; output that trickles in does not extend it.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    // The predicate is asked before the first read, so text kept from an earlier call may already
    // satisfy it.
    while (!done(*text)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return done(*text);
      text->append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Blocks until the write end is closed, so it is meant for a child that has ended; what that
  // child wrote is still in the pipe.
  std::string read_stderr() {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  // Waits for the end; the exit status, or -1 when it did not exit normally.
  int wait() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    // An exit with status 2 gives 2; a process ended by SIGKILL gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int in_ = -1, out_ = -1, err_ = -1;
};

// The STX frames in `bytes` (other output is skipped).
std::vector<Frame> frames_in(const std::string& bytes) {
  std::vector<Frame> out;
  size_t off = 0;
  while (off < bytes.size()) {
    K_stx_msg_t m;
    int rc = K_stx_read(bytes.data() + off, bytes.size() - off, 0, &m);
    // The bytes end inside a frame. Callers pass the whole text again once more has arrived, so
    // nothing needs to be remembered here.
    if (rc == K_STX_INCOMPLETE) break;
    if (rc == K_STX_COMPLETE) {
      Frame f;
      if (m.id) f.id.assign(reinterpret_cast<const char*>(m.id), m.id_len);
      if (m.body) f.body.assign(reinterpret_cast<const char*>(m.body), m.body_len);
      out.push_back(std::move(f));
    }
    // Moves past a frame and past skipped bytes alike; the loop relies on the length being above
    // zero in both cases.
    off += m.length;
  }
  return out;
}

class Program : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    dir_ = tmp_.path();
  }
  std::string write_file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // program is started on it.
    std::ofstream(path) << text;
    return path;
  }
  support::TempDir tmp_{"payserver-sim-test"};
  std::string dir_;
};

TEST_F(Program, AnswersSalesFromOpensslAsScripted) {
  std::string openssl = find_in_path("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  std::string scenario = write_file("scenario.ini",
                                    "[rule decline]\naction = sale\nwhen = amount=13.00\n"
                                    "act = decline\n"
                                    "[rule partial]\naction = sale\nwhen = amount=20.00\n"
                                    "act = partial\n");
  // Port 0 lets the system pick a free one; the real number is read from the output below.
  Child sim({PAYSERVER_SIM_BIN, "-p", "0", "-d", dir_ + "/state", "-s", scenario, "--lanes", "3"});
  ASSERT_TRUE(sim.started());
  std::string out;
  // The newline test makes sure the last line is whole. It comes second because back() needs a
  // text that isn't empty.
  ASSERT_TRUE(sim.read_until(&out, [](const std::string& t) {
    return t.find("request log:") != std::string::npos && t.back() == '\n';
  })) << out;
  size_t at = out.find("listening on 127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << out;
  int port = atoi(out.c_str() + at + strlen("listening on 127.0.0.1:"));
  ASSERT_GT(port, 0);

  // The address is numeric but the certificate is checked for "localhost", against the CA the
  // simulator has put in its state directory. A failed verification ends the client, so the
  // replies below also prove the certificate chain.
  Child client({openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-CAfile",
                dir_ + "/state/caroots/ca.pem", "-verify_return_error", "-verify_hostname", "localhost",
                "-quiet"});
  ASSERT_TRUE(client.started());
  struct Case {
    const char* id;
    const char* amount;
    const char* code;
    const char* authamount;  // null: absent
  } cases[] = {{"S1", "5.00", "AUTH", nullptr},
               {"S2", "13.00", "DENY", nullptr},
               {"S3", "20.00", "AUTH", "10.00"}};
  // The separator has its own literal because a hex escape runs on: in "\x1caction" the letters a
  // and c would be taken as hex digits.
  for (const Case& c : cases)
    client.write_all(std::string("\x02") + c.id + "\x1c" + "action=sale\r\namount=" + c.amount +
                     "\r\naccount=4111111111111111\r\nexpdate=1229\r\nusername=clerk\r\n"
                     "password=secret\r\n\x03");
  std::string replies;
  ASSERT_TRUE(client.read_until(&replies, [](const std::string& t) {
    return frames_in(t).size() >= 3;
  })) << replies;
  std::vector<Frame> frames = frames_in(replies);
  ASSERT_EQ(frames.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Replies are matched by id and not by position.
    auto it = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) { return f.id == c.id; });
    ASSERT_NE(it, frames.end());
    EXPECT_EQ(it->get("code"), c.code);
    EXPECT_EQ(it->has("authamount"), c.authamount != nullptr);
    if (c.authamount) {
      EXPECT_EQ(it->get("authamount"), c.authamount);
    }
  }
  kill(client.pid(), SIGTERM);
  client.wait();

  kill(sim.pid(), SIGTERM);
  // Status 0 shows that SIGTERM leads to a normal exit; death by the signal would give -1. The
  // last output can still be read from the pipe afterwards.
  EXPECT_EQ(sim.wait(), 0);
  ASSERT_TRUE(sim.read_until(&out, [](const std::string& t) {
    return t.find("payserver-sim stopped") != std::string::npos;
  })) << out;

  // Stopped, the program has written every line it held.
  std::ifstream log(dir_ + "/state/requests.jsonl");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("\"id\":\"S3\""), std::string::npos);
  EXPECT_EQ(text.find("4111111111111111"), std::string::npos) << "a clear account in the log";

  // A second run in the same directory keeps the CA and the standin key, so that clients set up
  // for the first one keep working.
  Child again({PAYSERVER_SIM_BIN, "-p", "0", "-d", dir_ + "/state"});
  std::string out2;
  ASSERT_TRUE(again.read_until(&out2, [](const std::string& t) {
    return t.find("request log:") != std::string::npos && t.back() == '\n';
  })) << out2;
  auto line_of = [](const std::string& text, const char* head) {
    size_t at = text.find(head);
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_EQ(line_of(out2, "standin key id:"), line_of(out, "standin key id:"));
  // Two missing lines would compare equal as empty strings, so the line must also be there.
  EXPECT_FALSE(line_of(out, "standin key id:").empty());
  EXPECT_EQ(line_of(out2, "CA certificate:"), line_of(out, "CA certificate:"));
  kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.wait(), 0);
}

TEST_F(Program, UsageErrorsAreClear) {
  std::string bad_scenario = write_file("bad.ini", "[rule a]\nact = explode\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* stdout_part;
    const char* stderr_part;
  } cases[] = {
      {{"--help"}, 0, "Usage: payserver-sim", ""},
      {{"--port", "70000"}, 2, "", "bad port"},
      {{"--frobnicate"}, 2, "", "Usage: payserver-sim"},
      {{"extra"}, 2, "", "unexpected argument"},
      {{"--delay", "sale"}, 2, "", "ACTION:MS"},
      {{"--lanes", "0"}, 2, "", "bad lane count"},
      {{"-s", bad_scenario, "-d", dir_ + "/x"}, 1, "", "not a known act"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args = {PAYSERVER_SIM_BIN};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Child p(args, true);
    ASSERT_TRUE(p.started());
    std::string out;
    // Stdout is drained before wait(), so the child can't block on a full pipe. The predicate
    // never holds, so false is the normal result here and is ignored.
    p.read_until(&out, [](const std::string&) { return false; });  // to the end of stdout
    EXPECT_EQ(p.wait(), c.status);
    EXPECT_NE(out.find(c.stdout_part), std::string::npos) << out;
    std::string err = p.read_stderr();
    EXPECT_NE(err.find(c.stderr_part), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace paysim::test
