// The deny list: the limits and spans of each event type, bans and their extension, the allow
// list's exemption, reaping, the caps on entries and history, and the reports.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../../../tests/support/wall_clock.h"
#include "core/client/connection.h"
#include "core/denylist/denylist.h"
#include "core/logging.h"
#include "core/settings.h"
#include "core/tests/settings_testing.h"
#include "kbase/csv.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace h::testing {
namespace {

constexpr char kPeer[] = "203.0.113.7";

class DenyList : public ::testing::Test {
 protected:
  void TearDown() override {
    h_bl_deinit();
    h_logging_deinit();
    h_settings_destroy();
  }

  // Loads a [deny_list] section (no allow list unless it names one) and starts the deny list.
  void start(const std::string& lines = "") {
    std::string section = "[deny_list]\n";
    if (lines.find("allowlist=") == std::string::npos) section += "allowlist=\n";
    write_file(dir_.file("halvani.ini"),
               "[payment_server]\nhost=h\nport=1\n[logging]\ntime_prefix=\"\"\n" + section + lines);
    ASSERT_TRUE(h_settings_init(dir_.file("halvani.ini").c_str()));
    h_logging_deinit();
    char err[256] = "";
    ASSERT_TRUE(h_logging_init(nullptr, err, sizeof err)) << err;
    h_bl_deinit();
    h_bl_init();
  }

  static bool event(int type, h_action_t action = 0, const char* peer = kPeer) {
    return h::bl::record_event(peer, nullptr, H_LOGID_CONN, type, action, true);
  }
  // `n` events; the number of the one that banned (0: none did).
  static int events(int n, int type, h_action_t action = 0, const char* peer = kPeer) {
    int banned_at = 0;
    for (int i = 1; i <= n; ++i)
      if (event(type, action, peer) && !banned_at) banned_at = i;
    return banned_at;
  }
  static bool banned(const char* peer = kPeer) {
    return h::bl::is_blacklisted(peer, nullptr, H_LOGID_CONN);
  }

  std::string log() {
    h_logging_flush(-1);
    return read_file(dir_.file("logs/halvani.log"));
  }

  static std::vector<std::vector<std::string>> report(char* text) {
    std::vector<std::vector<std::string>> rows;
    char err[128] = "";
    K_csv_t* csv = K_csv_parse(text, strlen(text), ',', '"', K_CSV_HEADER, err, sizeof err);
    free(text);
    EXPECT_NE(csv, nullptr) << err;
    if (!csv) return rows;
    std::vector<std::string> head;
    for (size_t c = 0; c < K_csv_get_numcols(csv); ++c) head.push_back(K_csv_get_header(csv, c));
    rows.push_back(head);
    for (size_t r = 0; r < K_csv_get_numrows(csv); ++r) {
      std::vector<std::string> row;
      for (size_t c = 0; c < K_csv_get_numcols(csv); ++c)
        row.push_back(K_csv_get_cellbynum(csv, c, r));
      rows.push_back(row);
    }
    K_csv_destroy(csv);
    return rows;
  }

  TempDir dir_;
  support::TestWallClock clock_{1700000000};
};

// How many events of one kind within their span ban a peer under the default limits.
struct LimitCase {
  const char* name;
  int type;
  h_action_t action;
  int banned_at;  // the event that bans; 0 for none within `sent`
  int sent;
};
constexpr LimitCase kDefaults[] = {
    {"connect", H_BL_EVENT_CONNECT, 0, 41, 45},
    {"request", H_BL_EVENT_REQUEST, H_ACTION_TXNREQUEST, 41, 45},
    {"status requests are no request events", H_BL_EVENT_REQUEST, H_ACTION_STATUS, 0, 2000},
    {"failure", H_BL_EVENT_FAILURE, 0, 6, 8},
    {"restricted", H_BL_EVENT_FAILURE_RESTRICTED, 0, 6, 8},
    {"validation", H_BL_EVENT_FAILURE_VALIDATION, 0, 6, 8},
    {"connection failure", H_BL_EVENT_FAILURE_CONNECTION, 0, 6, 8},
    {"authentication failure", H_BL_EVENT_FAILURE_AUTHENTICATION, 0, 6, 8},
    {"action", H_BL_EVENT_ACTION, H_ACTION_TXNREQUEST, 21, 25},
    {"ping", H_BL_EVENT_ACTION, H_ACTION_PING, 2001, 2005},
    {"status", H_BL_EVENT_ACTION, H_ACTION_STATUS, 1201, 1205},
    {"refresh only", H_BL_EVENT_NONE, 0, 0, 100},
    {"unknown type", 99, 0, 0, 100},
};

TEST_F(DenyList, DefaultLimitsWithinTheirSpans) {
  start();
  for (const LimitCase& c : kDefaults) {
    SCOPED_TRACE(c.name);
    h_bl_deinit();
    h_bl_init();
    EXPECT_EQ(events(c.sent, c.type, c.action), c.banned_at);
    EXPECT_EQ(banned(), c.banned_at != 0);
  }
}

TEST_F(DenyList, SettingsReplaceTheLimitsAndZeroSwitchesAChecksOff) {
  struct Case {
    const char* lines;
    int type;
    h_action_t action;
    int banned_at;
    int sent;
  };
  const Case cases[] = {
      {"max_connect=0\n", H_BL_EVENT_CONNECT, 0, 0, 500},
      {"max_connect=3\n", H_BL_EVENT_CONNECT, 0, 4, 5},
      {"max_connect=-1\n", H_BL_EVENT_CONNECT, 0, 41, 45},
      {"max_failures=0\n", H_BL_EVENT_FAILURE, 0, 0, 100},
      {"max_failures=1\n", H_BL_EVENT_FAILURE_VALIDATION, 0, 2, 3},
      {"max_action=0\n", H_BL_EVENT_ACTION, H_ACTION_TXNREQUEST, 0, 100},
      {"max_ping=0\n", H_BL_EVENT_ACTION, H_ACTION_PING, 0, 3000},
      {"max_status=2\n", H_BL_EVENT_ACTION, H_ACTION_STATUS, 3, 4},
      {"max_requests=0\n", H_BL_EVENT_REQUEST, H_ACTION_TXNREQUEST, 0, 100},
      {"max_authentication_failures=0\n", H_BL_EVENT_FAILURE_AUTHENTICATION, 0, 0, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    start(c.lines);
    EXPECT_EQ(events(c.sent, c.type, c.action), c.banned_at);
  }
}

TEST_F(DenyList, EventsOutsideTheSpanNoLongerCount) {
  start();
  EXPECT_EQ(events(40, H_BL_EVENT_CONNECT), 0);
  clock_.advance(121);  // the connect span is 120 s
  EXPECT_EQ(events(40, H_BL_EVENT_CONNECT), 0);
  EXPECT_EQ(events(1, H_BL_EVENT_CONNECT), 1);

  // Failures count over 300 s.
  EXPECT_EQ(events(5, H_BL_EVENT_FAILURE, 0, "198.51.100.1"), 0);
  clock_.advance(299);
  EXPECT_EQ(events(1, H_BL_EVENT_FAILURE, 0, "198.51.100.1"), 1);
  EXPECT_EQ(events(5, H_BL_EVENT_FAILURE, 0, "198.51.100.2"), 0);
  clock_.advance(301);
  EXPECT_EQ(events(5, H_BL_EVENT_FAILURE, 0, "198.51.100.2"), 0);
}

TEST_F(DenyList, TimeSettingsAreMinutes) {
  start("time_span=1\nban_time=2\nban_extend=1\nmax_connect=2\n");
  EXPECT_EQ(events(2, H_BL_EVENT_CONNECT), 0);
  clock_.advance(61);
  EXPECT_EQ(events(2, H_BL_EVENT_CONNECT), 0);
  EXPECT_EQ(events(1, H_BL_EVENT_CONNECT), 1);
  clock_.advance(119);
  EXPECT_TRUE(banned());  // refused: the ban now ends 60 s later
  clock_.advance(60);
  EXPECT_TRUE(banned());
  clock_.advance(120);
  EXPECT_FALSE(banned());

  start("time_span=-1\nmax_connect=2\n");  // a negative time keeps 120 s
  EXPECT_EQ(events(2, H_BL_EVENT_CONNECT), 0);
  clock_.advance(100);
  EXPECT_EQ(events(1, H_BL_EVENT_CONNECT), 1);
}

TEST_F(DenyList, FailuresAndAuthenticationFailuresShareOneList) {
  start();
  EXPECT_EQ(events(5, H_BL_EVENT_FAILURE), 0);
  EXPECT_TRUE(event(H_BL_EVENT_FAILURE_AUTHENTICATION));

  // With a larger limit of its own, the authentication failure is measured against that one.
  start("max_authentication_failures=9\n");
  EXPECT_EQ(events(5, H_BL_EVENT_FAILURE), 0);
  EXPECT_EQ(events(5, H_BL_EVENT_FAILURE_AUTHENTICATION), 5);
}

TEST_F(DenyList, RefusedAttemptsProlongTheBan) {
  start();
  ASSERT_EQ(events(41, H_BL_EVENT_CONNECT), 41);
  const int64_t begun = clock_.now();
  clock_.advance(600);
  EXPECT_TRUE(banned());
  auto rows = report(h_bl_banned_report());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1],
            (std::vector<std::string>{kPeer, "LIMIT EXCEEDED (CONNECT)",
                                      std::to_string(begun + 25 * 60)}));
  clock_.set(begun + 25 * 60 - 1);
  EXPECT_TRUE(banned());
  clock_.set(begun + 35 * 60);  // the second refusal moved the end to 35 minutes
  EXPECT_FALSE(banned());
  EXPECT_FALSE(banned());
  EXPECT_EQ(report(h_bl_banned_report()).size(), 1u);
  const std::string l = log();
  EXPECT_NE(l.find("(ABORT) Disconnecting 203.0.113.7 adding to ban list (expires " +
                   std::to_string(begun + 900) + "): LIMIT EXCEEDED (CONNECT)"),
            std::string::npos)
      << l;
  EXPECT_NE(l.find("(ABORT) 203.0.113.7 is banned (expires " + std::to_string(begun + 1500) +
                   "): Refusing connection"),
            std::string::npos)
      << l;
}

TEST_F(DenyList, AllowListedPeersAreNeverBanned) {
  start("allowlist=203.0.113.0/24\n");
  EXPECT_EQ(events(100, H_BL_EVENT_CONNECT), 0);
  EXPECT_FALSE(banned());
  EXPECT_EQ(events(41, H_BL_EVENT_CONNECT, 0, "198.51.100.9"), 41);
  EXPECT_NE(log().find("(ALERT) 203.0.113.7 is allow listed: Ignoring violation - LIMIT EXCEEDED "
                       "(CONNECT)"),
            std::string::npos);

  start("allowlist=203.0.113.0/24\nallowlist_log=no\n");
  const size_t before = log().size();
  EXPECT_EQ(events(41, H_BL_EVENT_CONNECT), 0);
  EXPECT_EQ(log().find("(ALERT)", before), std::string::npos)
      << "no alert line with the log switched off";
}

TEST_F(DenyList, DeviceFailuresNameTheirDevice) {
  start();
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(h::bl::record_event_device(kPeer, nullptr, "dev1", false));
  EXPECT_TRUE(h::bl::record_event_device(kPeer, nullptr, "dev2", false));
  auto rows = report(h_bl_banned_report());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][1], "LIMIT EXCEEDED (FAILURE DEVICE) 'dev2'");

  // Open failures: 32 per device, or more than 6 devices.
  const char* p2 = "198.51.100.2";
  for (int i = 0; i < 32; ++i) EXPECT_FALSE(h::bl::record_event_device(p2, nullptr, "d", true));
  EXPECT_TRUE(h::bl::record_event_device(p2, nullptr, "d", true));
  const char* p3 = "198.51.100.3";
  for (int i = 0; i < 6; ++i)
    EXPECT_FALSE(h::bl::record_event_device(p3, nullptr, std::to_string(i).c_str(), true));
  EXPECT_TRUE(h::bl::record_event_device(p3, nullptr, "seventh", true));
  // Open failures of devices that have aged out no longer count as devices.
  const char* p4 = "198.51.100.4";
  for (int i = 0; i < 6; ++i)
    EXPECT_FALSE(h::bl::record_event_device(p4, nullptr, std::to_string(i).c_str(), true));
  clock_.advance(121);
  EXPECT_FALSE(h::bl::record_event_device(p4, nullptr, "seventh", true));
  rows = report(h_bl_banned_report());
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[2][1], "LIMIT EXCEEDED (FAILURE DEVICE OPEN) 'd'");
}

TEST_F(DenyList, ActionBansNameTheAction) {
  start();
  EXPECT_EQ(events(21, H_BL_EVENT_ACTION, H_ACTION_CARDREQUEST), 21);
  auto hist = report(h_bl_banned_history_report());
  ASSERT_EQ(hist.size(), 2u);
  EXPECT_EQ(hist[0], (std::vector<std::string>{"ipaddr", "ban_event", "banned_ts"}));
  EXPECT_EQ(hist[1], (std::vector<std::string>{kPeer, "LIMIT EXCEEDED (ACTION) 'cardrequest'",
                                               std::to_string(clock_.now())}));
  // Each action has a list of its own.
  EXPECT_EQ(events(20, H_BL_EVENT_ACTION, H_ACTION_TXNREQUEST, "198.51.100.5"), 0);
  EXPECT_EQ(events(20, H_BL_EVENT_ACTION, H_ACTION_DEVICEINFO, "198.51.100.5"), 0);
}

// A request's two events in one call: the request event (unless left out), then the action
// event, each banning on its own; the call answers for the action event.
TEST_F(DenyList, ARequestCountsItsRequestEventThenItsAction) {
  struct Case {
    const char* lines;
    h_action_t action;
    bool count_request;
    int sent;
    int first_true;  // the first request whose call answered true (0: none)
    size_t history;  // ban records after `sent`
  };
  const Case cases[] = {
      {"", H_ACTION_TXNREQUEST, true, 45, 21, 25 + 5},
      {"max_requests=1\n", H_ACTION_PING, false, 5, 0, 0},
      {"max_requests=1\nmax_action=0\n", H_ACTION_TXNREQUEST, true, 3, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    start(c.lines);
    int first_true = 0;
    for (int i = 1; i <= c.sent; ++i)
      if (h::bl::record_request(kPeer, nullptr, H_LOGID_CONN, c.action, c.count_request, true) &&
          !first_true)
        first_true = i;
    EXPECT_EQ(first_true, c.first_true);
    EXPECT_EQ(report(h_bl_banned_history_report()).size(), c.history + 1);
  }

  // At the 41st request both lists go over: the request's ban is recorded first.
  start();
  for (int i = 0; i < 41; ++i)
    h::bl::record_request(kPeer, nullptr, H_LOGID_CONN, H_ACTION_TXNREQUEST, true, true);
  auto hist = report(h_bl_banned_history_report());
  ASSERT_EQ(hist.size(), 1 + 21 + 1u);
  EXPECT_EQ(hist[20][1], "LIMIT EXCEEDED (ACTION) 'txnrequest'");
  EXPECT_EQ(hist[21][1], "LIMIT EXCEEDED (REQUEST)");
  EXPECT_EQ(hist[22][1], "LIMIT EXCEEDED (ACTION) 'txnrequest'");

  // An allow-listed peer: both lines, in that order.
  start("allowlist=203.0.113.0/24\nmax_requests=1\nmax_action=1\n");
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(
        h::bl::record_request(kPeer, nullptr, H_LOGID_CONN, H_ACTION_TXNREQUEST, true, true));
  const std::string l = log();
  const std::string alert = "(ALERT) 203.0.113.7 is allow listed: Ignoring violation - ";
  const size_t request = l.find(alert + "LIMIT EXCEEDED (REQUEST)\n");
  const size_t action = l.find(alert + "LIMIT EXCEEDED (ACTION) 'txnrequest'\n");
  ASSERT_NE(request, std::string::npos) << l;
  ASSERT_NE(action, std::string::npos) << l;
  EXPECT_LT(request, action);
}

TEST_F(DenyList, ReapDropsIdleEntriesButNotBans) {
  start();
  event(H_BL_EVENT_CONNECT, 0, "198.51.100.1");
  events(41, H_BL_EVENT_CONNECT);
  clock_.advance(299);
  h_bl_reap();
  EXPECT_EQ(h::bl::TEST_entry_count(), 2u);
  clock_.advance(1);
  h_bl_reap();
  EXPECT_EQ(h::bl::TEST_entry_count(), 1u) << "the banned peer stays";
  clock_.advance(900);
  h_bl_reap();
  EXPECT_EQ(h::bl::TEST_entry_count(), 0u);
}

std::string peer_number(const char* prefix, size_t i) {
  return std::string(prefix) + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) +
         "." + std::to_string(i % 256);
}

// The entries and the history stay within their caps, but a ban in force is never dropped.
TEST_F(DenyList, CapsNeverDropABanInForce) {
  start("max_connect=1\n");
  events(2, H_BL_EVENT_CONNECT);
  for (size_t i = 0; i < H_BL_MAX_ENTRIES + 50; ++i)
    event(H_BL_EVENT_CONNECT, 0, peer_number("10.", i).c_str());
  EXPECT_EQ(h::bl::TEST_entry_count(), H_BL_MAX_ENTRIES);
  EXPECT_TRUE(banned()) << "the least recently seen entry, banned, was kept";

  // Bans of other peers fill the history; theirs end, the one of kPeer is prolonged.
  const size_t half = H_BL_MAX_HISTORY / 2;
  for (size_t i = 0; i < half; ++i) events(2, H_BL_EVENT_CONNECT, 0, peer_number("172.", i).c_str());
  clock_.advance(901);
  EXPECT_TRUE(banned());
  for (size_t i = half; i < H_BL_MAX_HISTORY + 20; ++i)
    events(2, H_BL_EVENT_CONNECT, 0, peer_number("172.", i).c_str());
  auto hist = report(h_bl_banned_history_report());
  ASSERT_EQ(hist.size(), H_BL_MAX_HISTORY + 1);
  EXPECT_EQ(hist[1][0], kPeer);
  EXPECT_EQ(hist[2][0], peer_number("172.", 21)) << "the oldest ended bans went";
  EXPECT_EQ(h::bl::TEST_entry_count(), H_BL_MAX_ENTRIES);
  EXPECT_TRUE(banned());
}

// Requests read from one connection (an in-memory pair behind a PROXY header), whose address
// and entry the recording thread keeps for the next requests.
class ConnRequests : public DenyList {
 protected:
  static constexpr char kRelayed[] = "198.51.100.77";

  void SetUp() override {
    DenyList::SetUp();
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    char err[160] = "";
    ASSERT_EQ(K_io_memory_pair(nullptr, &client_, &server_, err, sizeof err), K_IO_OK) << err;
    ASSERT_EQ(K_io_proxy_add(server_, 256, 0, err, sizeof err), K_IO_OK) << err;
    ASSERT_EQ(K_io_add_to_loop(client_, el_, &ConnRequests::ignore, nullptr), K_IO_OK);
    ASSERT_EQ(K_io_add_to_loop(server_, el_, &ConnRequests::ignore, nullptr), K_IO_OK);
    const std::string header = std::string("PROXY TCP4 ") + kRelayed + " 192.0.2.1 5555 443\r\n";
    ASSERT_EQ(K_io_write(client_, header.data(), header.size()), K_IO_OK);
    K_event_loop_run_until_idle(el_);
    ASSERT_TRUE(K_io_proxy_relayed(server_));
    conn_ = h::comm::Connection::create(server_, 0, true);
  }
  void TearDown() override {
    conn_.reset();
    K_io_destroy(client_);
    K_io_destroy(server_);
    K_event_loop_run_until_idle(el_);
    K_event_loop_destroy(el_);
    DenyList::TearDown();
  }
  static void ignore(K_event_loop_t*, int, K_io_t*, void*) {}

  // `n` requests of the connection; true when one of their action events banned.
  bool requests(int n) {
    bool banned = false;
    for (int i = 0; i < n; ++i)
      banned |= h_bl_record_request(*conn_, H_LOGID_CONN, H_ACTION_TXNREQUEST, true, false);
    return banned;
  }
  // One more action event of the relayed address, recorded by address.
  static bool by_address() { return event(H_BL_EVENT_ACTION, H_ACTION_TXNREQUEST, kRelayed); }

  K_event_loop_t* el_ = nullptr;
  K_io_t* client_ = nullptr;
  K_io_t* server_ = nullptr;
  std::shared_ptr<h::comm::Connection> conn_;  // the record of server_
};

// The kept entry may leave the table (reaped, dropped to make room, the list restarted): the
// next request counts in the address's entry of the day, never in the gone one.
TEST_F(ConnRequests, CountInTheRelayedAddressCurrentEntry) {
  start("max_action=3\n");
  EXPECT_FALSE(requests(3));
  EXPECT_TRUE(by_address()) << "the requests counted for the relayed address";

  clock_.advance(901);  // the ban is over and the entry idle
  h_bl_reap();
  ASSERT_EQ(h::bl::TEST_entry_count(), 0u);
  EXPECT_FALSE(requests(3));
  EXPECT_EQ(h::bl::TEST_entry_count(), 1u);
  EXPECT_TRUE(by_address()) << "after reaping";

  clock_.advance(901);
  for (size_t i = 0; i < H_BL_MAX_ENTRIES; ++i)
    event(H_BL_EVENT_NONE, 0, peer_number("10.", i).c_str());
  EXPECT_FALSE(requests(3));
  EXPECT_TRUE(by_address()) << "after the entry was dropped to make room";

  h_bl_deinit();
  h_bl_init();
  EXPECT_FALSE(requests(3));
  EXPECT_EQ(h::bl::TEST_entry_count(), 1u);
  EXPECT_TRUE(by_address()) << "after a restart";
  auto rows = report(h_bl_banned_report());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], kRelayed);
}

TEST_F(DenyList, DeviceServerCallbacksAndClosedList) {
  EXPECT_FALSE(event(H_BL_EVENT_CONNECT));
  EXPECT_FALSE(banned());
  EXPECT_EQ(h::bl::TEST_entry_count(), 0u);
  EXPECT_FALSE(h_bl_devipserver_record_event_cb(nullptr, 1));
  EXPECT_FALSE(h_bl_devipserver_is_bl_cb(nullptr));
  EXPECT_STREQ(h_bl_event_type_to_str(0), "LIMIT EXCEEDED (FAILURE)");
  EXPECT_STREQ(h_bl_event_type_to_str(13), "SECURITY VIOLATION");
  EXPECT_STREQ(h_bl_event_type_to_str(-1), "SECURITY VIOLATION");
}

// A device on IPv4 reaching a dual-stack device server: its connection names it 127.0.0.1, and an
// IPv4 range of the allow list covers it.
TEST_F(DenyList, DeviceServerPeerOnADualStackSocketMatchesIpv4Ranges) {
  K_io_t* listener = K_io_tcp_listen(nullptr, 0, K_IO_NET_ANY, nullptr, 0);
  ASSERT_NE(listener, nullptr);
  if (K_io_peer_family(listener) != K_IO_NET_IPV6) {
    K_io_destroy(listener);
    GTEST_SKIP() << "no dual-stack socket";
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(K_io_local_port(listener)));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  const std::string peer = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
  K_io_t* io = nullptr;
  // The kernel completes the connection at once; the accept needs no loop.
  ASSERT_EQ(K_io_accept(listener, &io), K_IO_OK);

  start("allowlist=127.0.0.0/8\nmax_connect=1\n");
  EXPECT_FALSE(h_bl_devipserver_record_event_cb(io, 1));
  EXPECT_FALSE(h_bl_devipserver_record_event_cb(io, 1));
  EXPECT_FALSE(h_bl_devipserver_is_bl_cb(io));
  EXPECT_NE(log().find("(ALERT) " + peer + " is allow listed: Ignoring violation - LIMIT EXCEEDED "
                       "(CONNECT)"),
            std::string::npos)
      << log();

  start("max_connect=1\n");  // no allow list: the same peer is banned
  EXPECT_FALSE(h_bl_devipserver_record_event_cb(io, 1));
  EXPECT_TRUE(h_bl_devipserver_record_event_cb(io, 1));
  EXPECT_TRUE(h_bl_devipserver_is_bl_cb(io));
  auto rows = report(h_bl_banned_report());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "127.0.0.1");

  K_io_destroy(io);
  K_io_destroy(listener);
  close(fd);
}

TEST_F(DenyList, HealthCheckListOnlyWhenSet) {
  start();
  EXPECT_FALSE(h_bl_is_health_checker("127.0.0.1"));
  start("health_check_list=198.51.100.0/24\n");
  EXPECT_TRUE(h_bl_is_health_checker("198.51.100.20"));
  EXPECT_FALSE(h_bl_is_health_checker("127.0.0.1"));
}

}  // namespace
}  // namespace h::testing
