// Hostile input on the client port of the running process: oversized headers, stray bytes,
// smuggled requests and floods of malformed requests cost one reply and a few log lines each
// and end the connection where they must; pipelined HTTP replies keep their order; a client
// that asks to close gets its reply and then the end of the connection.

#include <cstdlib>
#include <iterator>
#include <nlohmann/json.hpp>

#include "e2e_testing.h"

namespace e2e {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The resident memory of a process in KiB (0 when it cannot be read).
size_t resident_kib(pid_t pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// The whole Content-Length framed HTTP responses at the front of `bytes`, in order.
std::vector<HttpReply> http_replies(const std::string& bytes) {
  std::vector<HttpReply> out;
  size_t pos = 0;
  HttpReply r;
  while (parse_http(bytes.substr(pos), &r)) {
    out.push_back(r);
    pos = bytes.find("\r\n\r\n", pos) + 4 + r.body.size();
  }
  return out;
}

std::string get(const std::string& target, const std::string& version = "HTTP/1.1",
                const std::string& headers = "") {
  return "GET " + target + " " + version + "\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

const std::string kBareRefusal400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string kSmuggled =
    "POST /api/v1/system HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
    "Content-Length: 3\r\n\r\n0\r\n\r\nGET /api/v1/system/version HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string kVersionParsed = "TRANSACTION (ReST - GET -> '/api/v1/system/version') parsed";

// One process for the suite, with an idle timeout far beyond any wait here, so that every close
// seen comes from the request, never from the idle timer.
class HostileInput : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // AddressSanitizer holds freed memory back (256 MiB by default) before it is used again,
    // which would hide in the resident figure what the flood leaves behind; a small quarantine
    // keeps the figure the program's own. Other builds ignore the setting.
    const char* old = std::getenv("ASAN_OPTIONS");
    const std::string saved = old ? old : "";
    setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=8").c_str(),
           1);
    halvani_ = new Halvani("idle_conn_timeout = 300\n");
    const bool started = halvani_->start();
    if (old)
      setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
      unsetenv("ASAN_OPTIONS");
    ASSERT_TRUE(started) << halvani_->process().err();
    // The start-up's probe of the port is served once the loop runs, after every start-up line:
    // from its close on, what the process logs comes from the tests' requests.
    ASSERT_TRUE(wait_closes(1));
  }
  static void TearDownTestSuite() {
    halvani_->process().signal(SIGTERM);
    EXPECT_EQ(halvani_->process().wait_exit(), 0);
    delete halvani_;
    halvani_ = nullptr;
  }
  static int port() { return halvani_->port(); }
  // What the process has logged to its console so far.
  static std::string console() { return halvani_->process().out(); }
  // Waits until the process has logged the close of `n` connections in all.
  static bool wait_closes(size_t n) {
    return halvani_->process().wait_output(
        [n](const std::string& out, const std::string&) { return count_of(out, "(CLOSE) ") >= n; });
  }

  // Sends `bytes` on a connection of its own and collects what comes back until the server
  // closes it (and has logged so); false when it does not close.
  static bool send_until_closed(const std::string& bytes, std::string* in) {
    const size_t closes = count_of(console(), "(CLOSE) ");
    TlsClient c(port());
    if (!c.send(bytes) || !c.closed()) return false;
    *in = c.wait([](const std::string&) { return false; });
    return wait_closes(closes + 1);
  }

  static Halvani* halvani_;
};
Halvani* HostileInput::halvani_ = nullptr;

TEST_F(HostileInput, MebibyteHeaderGetsOne431AndTheConnectionCloses) {
  std::string in;
  ASSERT_TRUE(send_until_closed(
      get("/api/v1/system/version", "HTTP/1.1", "X: " + std::string(1048576, 'h') + "\r\n"), &in));
  EXPECT_EQ(in,
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\n"
            "Content-Length: 0\r\n\r\n");
}

// The bound: one refusal for the whole run, and at most six lines in all (the run's warning
// and its reply, the warning that closes the connection, its open and close lines, and the
// deny list's allow-list alert once its failure limit is passed).
TEST_F(HostileInput, StrayBytesGetOneReplyAFewLogLinesAndAClose) {
  const size_t logged_before = console().size();
  std::string in;
  ASSERT_TRUE(send_until_closed(std::string(65536, 'x'), &in));
  const std::vector<std::string> frames = stx_frames(in);
  ASSERT_EQ(frames.size(), 1u) << in.substr(0, 200);
  StxReply r = parse_stx(frames[0]);
  EXPECT_EQ(r.pairs["h_errorcode"], "INVALID_USE");
  EXPECT_EQ(r.pairs["verbiage"], "Missing STX");
  const std::string lines = console().substr(logged_before);
  EXPECT_LE(count_of(lines, "\n"), 6u) << lines;
  EXPECT_EQ(count_of(lines, "Failed to parse TRANSACTION"), 1u) << lines;
}

TEST_F(HostileInput, SmuggledRequestGetsOne400AndIsNotRun) {
  const size_t parsed_before = count_of(console(), kVersionParsed);
  std::string in;
  ASSERT_TRUE(send_until_closed(kSmuggled, &in));
  EXPECT_EQ(in, kBareRefusal400);
  EXPECT_EQ(count_of(console(), kVersionParsed), parsed_before) << "the hidden GET ran";
}

TEST_F(HostileInput, PipelinedRestRequestsAreAnsweredInOrder) {
  constexpr size_t kRequests = 200;
  std::string requests;
  for (size_t i = 0; i < kRequests; ++i)
    requests += get(i % 2 == 0 ? "/api/v1/system/version" : "/api/v1/system/nowhere");
  TlsClient c(port());
  ASSERT_TRUE(c.send(requests));
  const std::string in =
      c.wait([](const std::string& s) { return http_replies(s).size() >= kRequests; });
  const std::vector<HttpReply> replies = http_replies(in);
  ASSERT_EQ(replies.size(), kRequests);
  for (size_t i = 0; i < kRequests; ++i) {
    SCOPED_TRACE(i);
    const nlohmann::json j = nlohmann::json::parse(replies[i].body);
    if (i % 2 == 0) {
      EXPECT_EQ(replies[i].status, 200);
      EXPECT_EQ(j["h_errorcode"], "SUCCESS");
      EXPECT_NE(j["verbiage"].get<std::string>().find("(linux)"), std::string::npos);
    } else {
      EXPECT_EQ(replies[i].status, 404);
      EXPECT_EQ(j["verbiage"], "Endpoint not found");
    }
  }
}

TEST_F(HostileInput, ClientAskingToCloseReadsItsReplyThenTheEnd) {
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"Connection: close", get("/api/v1/system/version", "HTTP/1.1", "Connection: close\r\n")},
      {"HTTP/1.0 without keep-alive", get("/api/v1/system/version", "HTTP/1.0")},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string in;
    ASSERT_TRUE(send_until_closed(k.request, &in));
    std::vector<HttpReply> replies = http_replies(in);
    ASSERT_EQ(replies.size(), 1u) << in;
    EXPECT_EQ(replies[0].status, 200);
    EXPECT_EQ(replies[0].headers["connection"], "close");
    EXPECT_EQ(nlohmann::json::parse(replies[0].body)["h_errorcode"], "SUCCESS");
  }
}

// A flood of 10,000 malformed requests of mixed kinds, fifty to a connection: each connection
// holds requests refused for their content, two malformed STX runs and, last, one that closes
// it. Afterwards the server still answers, its log grew by under five lines a request, and its
// resident memory is within 64 MiB of the figure before.
TEST_F(HostileInput, FloodOfMalformedRequestsLeavesTheServerAsItWas) {
  const std::string content[] = {
      stx_frame("E", "no pairs here"),
      http_post(port(), "{\"PaymentTrans\":", "application/json"),
      http_post(port(), "<PaymentTrans><Trans", "application/xml"),
      http_post(port(), "{}", "application/json"),
      get("/api/v1/nowhere/at/all"),
      get("/api/v2/system"),
      "POST /api/v1/transaction/request HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
  };
  const std::string stray[] = {"garbage!", "\x02no-fs\x03"};
  const std::string closing[] = {
      get("/index.html"),
      kSmuggled,
      get("/", "HTTP/1.1", "X: " + std::string(70000, 'h') + "\r\n"),
      std::string(20000, 'x'),
  };
  constexpr size_t kPerConnection = 50;
  constexpr size_t kConnections = 200;  // 10,000 requests

  // One batch first, so that the figures start from a server that has served such requests.
  auto batch = [&](size_t n) {
    std::string bytes;
    for (size_t i = 0; i + 3 < kPerConnection; ++i) bytes += content[(n + i) % std::size(content)];
    for (const std::string& s : stray) bytes += s;
    return bytes + closing[n % std::size(closing)];
  };
  std::string in;
  ASSERT_TRUE(send_until_closed(batch(0), &in));
  const pid_t pid = halvani_->process().pid();
  const size_t rss_before = resident_kib(pid);
  ASSERT_GT(rss_before, 0u);
  const size_t logged_before = console().size();

  for (size_t n = 0; n < kConnections; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(send_until_closed(batch(n), &in));
    ASSERT_FALSE(in.empty());
  }
  const size_t rss_after = resident_kib(pid);
  const size_t lines = count_of(console().substr(logged_before), "\n");
  std::printf("flood of %zu requests: resident %zu KiB before, %zu KiB after; %zu log lines\n",
              kConnections * kPerConnection, rss_before, rss_after, lines);
  EXPECT_LT(lines, 5 * kConnections * kPerConnection);
  EXPECT_LT(rss_after, rss_before + 64 * 1024);

  TlsClient c(port());
  ASSERT_TRUE(c.send(get("/api/v1/system/version")));
  HttpReply r;
  c.wait([&](const std::string& s) { return parse_http(s, &r); });
  EXPECT_EQ(r.status, 200);
}

}  // namespace
}  // namespace e2e
