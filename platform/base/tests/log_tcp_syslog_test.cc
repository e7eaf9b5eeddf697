/*
 * Checks the bytes that the TCP syslog output sends, using a server in the same process on the
 * loopback address. A test adds an output, accepts the connection it makes, logs, and reads
 * messages back in the framing of the chosen format: counted for RFC 5424, ended by a newline for
 * RFC 3164. A fixed clock, the UTC zone and the process's own host name and pid make whole
 * messages predictable. Other tests cut or withhold the connection, and the last one checks the
 * facility codes of the local syslog output, which needs no server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "kbase/log.h"

namespace {

// The bit selects outputs; the severity registered with it in SetUp goes into the message
// priority.
constexpr uint32_t kMaskError = 0x1;
constexpr uint32_t kMaskInfo = 0x2;
constexpr uint32_t kMaskDebug = 0x4;
// 2023-11-14T22:13:20.123Z
constexpr int64_t kNowMs = 1700000000123;

int64_t fixed_clock(void*) { return kNowMs; }

// A loopback syslog server: one listening socket, and the connection it accepted last.
class Listener {
 public:
  // Port 0 lets the system choose a free port, so parallel runs do not collide.
  Listener() { open_on(0); }
  ~Listener() {
    drop();
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  uint16_t port() const { return port_; }

  // Also used to come back on a port that was just closed. SO_REUSEADDR is needed for that,
  // because old connections in TIME_WAIT could make bind fail. A failure is kept in ok_, which the
  // caller must check.
  void open_on(uint16_t port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          listen(listen_fd_, 4) == 0;
    // Reads back the port actually bound, which is unknown until now if 0 was asked for.
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  bool ok() const { return ok_; }
  // Stops listening; connections are refused until open_on is called again.
  void close_listener() {
    close(listen_fd_);
    // Marks it closed, so the destructor does not close the same number twice.
    listen_fd_ = -1;
  }
  // Blocks until the output connects.
  void accept_one() {
    drop();
    conn_ = accept(listen_fd_, nullptr, nullptr);
  }
  void drop() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
    // Bytes left from the old connection must not be taken for the start of the next one.
    pending_.clear();
  }
  // The next `n` bytes from the connection ("" when it ended first).
  std::string read_bytes(size_t n) {
    // TCP keeps no message borders: one recv may bring half a message or several. What goes beyond
    // n stays in pending_ for the next call.
    while (pending_.size() < n) {
      char buf[4096];
      ssize_t r = recv(conn_, buf, sizeof buf, 0);
      if (r <= 0) return "";
      pending_.append(buf, size_t(r));
    }
    std::string out = pending_.substr(0, n);
    pending_.erase(0, n);
    return out;
  }
  // One octet-counted message: "LEN SP MSG"; returns MSG.
  std::string read_counted() {
    // For "5 hello" it collects "5", stops at the blank and returns "hello". A tenth digit gives
    // "<bad length>", so a stream that is not counted ends the loop early and the number stays
    // small enough for stoul.
    std::string len;
    for (;;) {
      std::string c = read_bytes(1);
      if (c.empty()) return "<closed>";
      if (c == " ") break;
      len += c;
      if (len.size() > 9) return "<bad length>";
    }
    return read_bytes(size_t(std::stoul(len)));
  }
  // One LF-terminated message, LF included.
  std::string read_line() {
    std::string out;
    for (;;) {
      std::string c = read_bytes(1);
      // Keeps what came before the end, so a failed comparison shows how far the message got.
      if (c.empty()) return out + "<closed>";
      out += c;
      if (c == "\n") return out;
    }
  }

 private:
  int listen_fd_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  bool ok_ = false;
  std::string pending_;
};

std::string hostname() {
  // Zeroed and passed one byte short, because gethostname need not terminate a name it cuts. "-"
  // is how RFC 5424 writes an unknown value.
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  return h[0] ? h : "-";
}

class TcpSyslog : public testing::Test {
 protected:
  void SetUp() override {
    // RFC 3164 stamps local time; pin the zone so the expected text is fixed.
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_TRUE(server_.ok());
    log_ = K_log_create();
    ASSERT_NE(log_, nullptr);
    ASSERT_EQ(K_log_add_tag(log_, kMaskError, "ERROR", 3), 0);
    ASSERT_EQ(K_log_add_tag(log_, kMaskInfo, "INFO", 6), 0);
    ASSERT_EQ(K_log_add_tag(log_, kMaskDebug, "DEBUG", 7), 0);
    K_log_set_clock(log_, fixed_clock, nullptr);
  }
  void TearDown() override { K_log_destroy(log_, 0); }

  // A port of 0 stands for the port of server_. The output takes every tag.
  K_log_output_t* add(K_log_syslog_format_t format, int facility, uint16_t port = 0) {
    K_log_output_opts_t o{~0u, 0, nullptr, nullptr};
    K_log_tcp_syslog_opts_t t{"Halvani", facility, "127.0.0.1", port ? port : server_.port(),
                              format};
    char err[256];
    K_log_output_t* out = K_log_add_tcp_syslog(log_, &o, &t, err, sizeof err);
    EXPECT_NE(out, nullptr) << err;
    return out;
  }

  Listener server_;
  K_log_t* log_ = nullptr;
  // The output runs in this process, so these are the values its messages must carry.
  const std::string host_ = hostname();
  const std::string pid_ = std::to_string(getpid());
};

struct PriCase {
  const char* name;
  int facility;
  uint32_t tag;
  int pri;
};

// The facility codes are already multiplied by 8, so the priority is facility plus severity: 128 +
// 3 = 131 and 184 + 6 = 190. Facility 0 is taken as not set and becomes user, 8 + 3 = 11.
const PriCase kPri[] = {
    {"local0 error", K_LOG_FACILITY_LOCAL0, kMaskError, 131},
    {"local7 info", K_LOG_FACILITY_LOCAL0 + 7 * 8, kMaskInfo, 190},
    {"daemon debug", K_LOG_FACILITY_DAEMON, kMaskDebug, 31},
    {"user info", K_LOG_FACILITY_USER, kMaskInfo, 14},
    {"no facility is user", 0, kMaskError, 11},
};

TEST_F(TcpSyslog, Rfc5424MessagesAreOctetCountedWithPriority) {
  for (const PriCase& c : kPri) {
    SCOPED_TRACE(c.name);
    K_log_output_t* out = add(K_LOG_SYSLOG_RFC5424, c.facility);
    // Each case has a connection of its own; this drops the one before and waits for the new
    // output to connect.
    server_.accept_one();
    K_log(log_, c.tag, "hello %d", 5);
    const char* tag_name = K_log_tag_name(log_, c.tag);
    // No newline at the end, since the count marks the border. The two dashes are the empty
    // message id and structured data.
    EXPECT_EQ(server_.read_counted(), "<" + std::to_string(c.pri) +
                                          ">1 2023-11-14T22:13:20.123Z " + host_ +
                                          " Halvani " + pid_ + " - - " + tag_name + ": hello 5");
    K_log_output_remove(log_, out, -1);
  }
}

// Newlines inside the text stay, as the count and not the newline ends a message. Reading "next"
// correctly shows that the count covered the whole dump.
TEST_F(TcpSyslog, Rfc5424KeepsAMultiLineTextInOneMessage) {
  add(K_LOG_SYSLOG_RFC5424, K_LOG_FACILITY_LOCAL0);
  server_.accept_one();
  K_log(log_, kMaskInfo, "dump\n\t00 01\n\t02");
  K_log(log_, kMaskInfo, "next");
  std::string head = "<134>1 2023-11-14T22:13:20.123Z " + host_ + " Halvani " + pid_ + " - - ";
  EXPECT_EQ(server_.read_counted(), head + "INFO: dump\n\t00 01\n\t02");
  EXPECT_EQ(server_.read_counted(), head + "INFO: next");
}

// Here a newline ends the message, so the text is split at its newlines. Each part gets the full
// header, the tag stands just before the first, and the empty line is left out: four pieces, three
// messages.
TEST_F(TcpSyslog, Rfc3164SendsEachLineOfATextAsAMessage) {
  add(K_LOG_SYSLOG_RFC3164, K_LOG_FACILITY_LOCAL0);
  server_.accept_one();
  K_log(log_, kMaskError, "dump\n\t00 01\n\n\t02");
  std::string head = "<131>Nov 14 22:13:20 " + host_ + " Halvani[" + pid_ + "]: ";
  EXPECT_EQ(server_.read_line(), head + "ERROR: dump\n");
  EXPECT_EQ(server_.read_line(), head + "\t00 01\n");
  EXPECT_EQ(server_.read_line(), head + "\t02\n");
}

TEST_F(TcpSyslog, ReconnectsWhenTheServerClosesTheConnection) {
  K_log_output_t* out = add(K_LOG_SYSLOG_RFC5424, K_LOG_FACILITY_USER);
  server_.accept_one();
  K_log(log_, kMaskInfo, "on the first link");
  // Makes sure the first line was sent before the link is cut, so the count of drops must stay 0.
  ASSERT_TRUE(K_log_flush(log_, -1));
  EXPECT_NE(server_.read_counted().find("INFO: on the first link"), std::string::npos);
  server_.drop();
  // The idle writer sees the close and connects again by itself.
  server_.accept_one();
  K_log(log_, kMaskInfo, "on the second link");
  EXPECT_NE(server_.read_counted().find("INFO: on the second link"), std::string::npos);
  EXPECT_EQ(K_log_output_dropped(out), 0u);
}

TEST_F(TcpSyslog, LinesWaitWhileTheServerIsDownAndArriveInOrder) {
  const uint16_t port = server_.port();
  server_.close_listener();
  K_log_output_t* out = add(K_LOG_SYSLOG_RFC5424, K_LOG_FACILITY_USER, port);
  for (int i = 0; i < 5; ++i) K_log(log_, kMaskInfo, "queued %d", i);
  // With a limit of 0 this returns at once, and false, because the lines are still queued.
  EXPECT_FALSE(K_log_flush(log_, 0));
  EXPECT_FALSE(K_log_tcp_syslog_connected(out));
  server_.open_on(port);
  ASSERT_TRUE(server_.ok());
  // The output has to keep trying by itself; nothing is logged after the server returns that could
  // prompt it.
  server_.accept_one();
  for (int i = 0; i < 5; ++i) {
    std::string want = "INFO: queued " + std::to_string(i);
    std::string got = server_.read_counted();
    EXPECT_EQ(got.substr(got.size() - want.size()), want);
  }
  EXPECT_TRUE(K_log_flush(log_, -1));
  EXPECT_TRUE(K_log_tcp_syslog_connected(out));
}

TEST_F(TcpSyslog, RemovingWhileTheServerIsUnreachableEnds) {
  const uint16_t port = server_.port();
  server_.close_listener();
  K_log_output_t* out = add(K_LOG_SYSLOG_RFC3164, 0, port);
  K_log(log_, kMaskInfo, "never sent");
  // The line can never be delivered. With 0 the removal must give it up and return, or the test
  // would hang here.
  K_log_output_remove(log_, out, 0);
}

// Each case spoils one setting and leaves the others valid. 184 is the highest facility accepted,
// so 192 is one step of 8 too far.
TEST_F(TcpSyslog, BadSettingsAreRefusedWithAReason) {
  struct {
    const char* name;
    const char* host;
    uint16_t port;
    int facility;
    int format;
  } const cases[] = {
      {"no host", nullptr, 514, 8, K_LOG_SYSLOG_RFC5424},
      {"empty host", "", 514, 8, K_LOG_SYSLOG_RFC5424},
      {"port 0", "127.0.0.1", 0, 8, K_LOG_SYSLOG_RFC5424},
      {"facility not a multiple of 8", "127.0.0.1", 514, 9, K_LOG_SYSLOG_RFC5424},
      {"facility past local7", "127.0.0.1", 514, 192, K_LOG_SYSLOG_RFC5424},
      {"negative facility", "127.0.0.1", 514, -8, K_LOG_SYSLOG_RFC5424},
      {"unknown format", "127.0.0.1", 514, 8, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    K_log_tcp_syslog_opts_t t{"Halvani", c.facility, c.host, c.port, c.format};
    char err[256] = "";
    EXPECT_EQ(K_log_add_tcp_syslog(log_, nullptr, &t, err, sizeof err), nullptr);
    EXPECT_NE(err[0], '\0');
  }
}

// The rule is that of the TCP output: 0 or a multiple of 8 up to 184. So 4 is refused for not
// being a multiple, 192 for being too high and -8 for being negative.
TEST(LocalSyslog, FacilityMustBeASyslogFacilityCode) {
  K_log_t* log = K_log_create();
  ASSERT_NE(log, nullptr);
  struct {
    int facility;
    bool ok;
  } const cases[] = {{0, true},   {K_LOG_FACILITY_USER, true}, {K_LOG_FACILITY_DAEMON, true},
                     {184, true}, {4, false},                  {192, false},
                     {-8, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.facility);
    // No tags: the output is made and removed without writing to the system log.
    K_log_output_opts_t o{0, 0, nullptr, nullptr};
    char err[128] = "";
    K_log_output_t* out = K_log_add_syslog(log, &o, "halvani-test", c.facility, err, sizeof err);
    EXPECT_EQ(out != nullptr, c.ok) << err;
    if (!c.ok) {
      EXPECT_NE(err[0], '\0');
    }
    // For refused cases out is null, which the removal ignores.
    K_log_output_remove(log, out, -1);
  }
  K_log_destroy(log, -1);
}

}  // namespace
