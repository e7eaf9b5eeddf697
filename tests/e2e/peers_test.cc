// Hostile and careless peers against the real process: connections that never start TLS, weak
// TLS 1.2 suites, and card numbers a client puts where the log and the refusals show them.

#include <fcntl.h>

#include <algorithm>

#include "store_testing.h"

namespace e2e {
namespace {

constexpr size_t kSilent = 1000;  // the default halvani.max_conns

// Each test ends its process here, so one that does not leave with exit code 0 on SIGTERM fails
// the test even when its replies were right.
void stop(Halvani& h) {
  h.process().signal(SIGTERM);
  EXPECT_EQ(h.process().wait_exit(), 0);
}

// The search moves on by one character, so overlapping matches count as well: "aa" is found twice
// in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Plain TCP connections to 127.0.0.1 that never send a byte.
class SilentPeers {
 public:
  // Stops at the first socket or connect that fails, so there may be fewer than `n` connections;
  // callers compare size() before relying on the number. A successful connect means only that the
  // kernel finished the TCP handshake, not that the server has accepted the connection yet.
  SilentPeers(int port, size_t n) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < n; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        break;
      }
      fds_.push_back(fd);
    }
  }
  ~SilentPeers() {
    for (int fd : fds_) close(fd);
  }
  // The object owns its descriptors and closes them in the destructor; a copy would close the same
  // numbers a second time, perhaps after they had been reused.
  SilentPeers(const SilentPeers&) = delete;
  SilentPeers& operator=(const SilentPeers&) = delete;

  size_t size() const { return fds_.size(); }

  // Waits until the server has closed every one (or the guard has passed); how many it closed.
  size_t wait_closed() {
    std::vector<bool> closed(fds_.size(), false);
    size_t n = 0;
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (n < fds_.size() && std::chrono::steady_clock::now() < deadline) {
      // The poll set is rebuilt each round from the connections still open, and `at` leads from a
      // poll entry back to its index in fds_. With 0 and 2 of four closed, open[0] is fds_[1] and
      // at[0] is 1.
      std::vector<pollfd> open;
      std::vector<size_t> at;
      for (size_t i = 0; i < fds_.size(); ++i) {
        if (closed[i]) continue;
        open.push_back({fds_[i], POLLIN, 0});
        at.push_back(i);
      }
      // Waits at most a second at a time, so the deadline is looked at again even when nothing
      // happens.
      if (poll(open.data(), open.size(), 1000) <= 0) continue;
      for (size_t j = 0; j < open.size(); ++j) {
        if (!open[j].revents) continue;
        char b;
        // 0 is an orderly close and -1 a reset, and both count. If the server sent bytes before
        // closing, each round takes one off, and the connection counts as closed only once they
        // are used up.
        if (recv(open[j].fd, &b, 1, MSG_DONTWAIT) <= 0) {
          closed[at[j]] = true;
          ++n;
        }
      }
    }
    return n;
  }

  // How many the server has closed by now, without waiting.
  size_t closed_now() const {
    size_t n = 0;
    for (int fd : fds_) {
      pollfd p{fd, POLLIN, 0};
      char b;
      if (poll(&p, 1, 0) > 0 && recv(fd, &b, 1, MSG_DONTWAIT) <= 0) ++n;
    }
    return n;
  }

 private:
  std::vector<int> fds_;
};

bool version_answered(int port) {
  const StxReply r = ask(port, "h_action=version\r\n");
  return r.pairs.count("h_errorcode") && r.pairs.at("h_errorcode") == "SUCCESS";
}

TEST(HostilePeers, SilentConnectionsAreClosedAtTheHandshakeTimeoutNotTheIdleTimeout) {
  Halvani h("req_receive_timeout = 1\nidle_conn_timeout = 600\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  // As many peers as the default limit allows: the server is full but not over it, so any refusal
  // for too many connections, checked below, would be wrong.
  SilentPeers silent(h.port(), kSilent);
  ASSERT_EQ(silent.size(), kSilent);
  EXPECT_EQ(silent.wait_closed(), kSilent);
  // The log line may follow the close that the peer sees, so the test waits for all thousand
  // before it takes the copy that the negative checks read. The setting of 1 second appears as
  // 1000 ms, which tells this timeout from the idle one of 600. A failure prints just the start of
  // the long log.
  ASSERT_TRUE(h.process().wait_output([](const std::string& out, const std::string&) {
    return count(out, "TLS handshake not completed within 1000 ms") >= kSilent;
  })) << h.process().out().substr(0, 4000);
  const std::string out = h.process().out();
  EXPECT_NE(out.find("(ABORT) 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(out.find("(IDLE DISCONNECT)"), std::string::npos);
  EXPECT_EQ(out.find("Exceeds maximum allowed connections"), std::string::npos);
  // Each was a connection failure too: the history holds them.
  Peer admin("127.0.0.1", h.port());
  ASSERT_TRUE(admin.send(stx_frame("F", "h_action=sysinfo\r\nh_sysinfo=connection_fails\r\n")));
  const std::string fails = admin.text(1);
  EXPECT_NE(fails.find("127.0.0.1"), std::string::npos) << fails.substr(0, 2000);
  EXPECT_NE(fails.find("TLS handshake not completed within 1000 ms"), std::string::npos);

  EXPECT_TRUE(version_answered(h.port()));
  stop(h);
}

TEST(HostilePeers, WithRoomForOneMoreAClientIsServedWhileSilentOnesAreHeld) {
  // One place more than the silent peers take: 1000 of them and the client make 1001.
  Halvani h("max_conns = 1001\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  SilentPeers silent(h.port(), kSilent);
  ASSERT_EQ(silent.size(), kSilent);
  // Stays open to the end of the test. Were it closed after its reply, the extra peer would get
  // its place and not be refused.
  Peer client("127.0.0.1", h.port());
  ASSERT_TRUE(client.send(stx_frame("V", "h_action=version\r\n")));
  const std::vector<StxReply> r = client.replies(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pairs.at("h_errorcode"), "SUCCESS");
  // The silent ones and the client fill the limit: one more is refused.
  SilentPeers extra(h.port(), 1);
  EXPECT_EQ(extra.wait_closed(), 1u);
  EXPECT_TRUE(h.process().wait_output([](const std::string& out, const std::string&) {
    return out.find("Exceeds maximum allowed connections") != std::string::npos;
  }));
  // The newcomer was turned away without any held connection being dropped to make room.
  EXPECT_EQ(silent.closed_now(), 0u);
  stop(h);
}

// Whether openssl's client completes a TLS 1.2 handshake with `cipher` only.
bool tls12_handshake(int port, const std::string& cipher) {
  // The cipher list offers this one suite, so the handshake either uses it or fails, and openssl
  // then prints "Cipher is (NONE)". Input from /dev/null ends the client once it has connected.
  const std::string out =
      run_command("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                  " -tls1_2 -cipher " + cipher + " </dev/null 2>&1");
  return out.find("Cipher is " + cipher) != std::string::npos;
}

TEST(HostilePeers, TlsOnePointTwoOffersOnlyEcdheWithAeadUnlessConfigured) {
  Halvani h;
  ASSERT_TRUE(h.start()) << h.process().err();
  // Each falls short in its own way: AES128-SHA has neither ECDHE nor AEAD, AES256-GCM-SHA384
  // lacks ECDHE, ECDHE-RSA-AES128-SHA lacks AEAD, and the last has AEAD but plain DHE.
  for (const char* weak :
       {"AES128-SHA", "AES256-GCM-SHA384", "ECDHE-RSA-AES128-SHA", "DHE-RSA-AES128-GCM-SHA256"}) {
    EXPECT_FALSE(tls12_handshake(h.port(), weak)) << weak;
  }
  for (const char* strong : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-AES256-GCM-SHA384",
                             "ECDHE-RSA-CHACHA20-POLY1305"}) {
    EXPECT_TRUE(tls12_handshake(h.port(), strong)) << strong;
  }
  stop(h);

  // The operator's list is used as it is given.
  Halvani configured("ssl_ciphers = AES128-SHA\n");
  ASSERT_TRUE(configured.start()) << configured.process().err();
  // Both results are the reverse of the default's: the list replaces the built-in choice and does
  // not add to it.
  EXPECT_TRUE(tls12_handshake(configured.port(), "AES128-SHA"));
  EXPECT_FALSE(tls12_handshake(configured.port(), "ECDHE-RSA-AES128-GCM-SHA256"));
  stop(configured);
}

TEST(HostilePeers, CardNumbersInShownValuesKeysAndRefusalsAreMasked) {
  Halvani h;
  ASSERT_TRUE(h.start()) << h.process().err();
  constexpr char kPan[] = "4111111111111111";
  // The first six and last four digits stay and the rest become stars: 16 digits leave six stars.
  constexpr char kMasked[] = "411111******1111";
  Peer p("127.0.0.1", h.port());
  // The number goes in three places that are shown in different ways: a logged value, a value the
  // refusal quotes, and a key. The bad h_flags gets the request refused, so no payment server is
  // needed.
  ASSERT_TRUE(p.send(stx_frame("C", std::string("h_action=txnrequest\r\naction=sale\r\namount=") +
                                        kPan + "\r\nh_flags=" + kPan + "\r\n" + kPan + "=1\r\n")));
  const std::vector<StxReply> r = p.replies(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].pairs.at("verbiage"),
            std::string("'h_flags' has invalid value: '") + kMasked + "'");
  // Waiting for the response line puts the request and its refusal in the copied log, so the
  // search for the bare number covers the whole exchange.
  ASSERT_TRUE(h.process().wait_output([](const std::string& out, const std::string&) {
    return out.find("RESP: ") != std::string::npos;
  }));
  const std::string out = h.process().out();
  EXPECT_NE(out.find(std::string("amount=\"") + kMasked + "\""), std::string::npos) << out;
  EXPECT_NE(out.find(std::string(kMasked) + "=<HIDDEN...1>"), std::string::npos) << out;
  EXPECT_NE(out.find(std::string("invalid value: '") + kMasked + "'"), std::string::npos) << out;
  for (const auto& [k, v] : r[0].pairs) EXPECT_EQ((k + v).find(kPan), std::string::npos);
  EXPECT_EQ(out.find(kPan), std::string::npos) << out;
  stop(h);
}

}  // namespace
}  // namespace e2e
