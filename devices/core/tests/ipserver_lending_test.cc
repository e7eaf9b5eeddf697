// Terminals that connect in: identification by serial number, lending the connection to an
// IPCLIENT device and taking it back, replacement by a newer connection of the same terminal.

#include <gtest/gtest.h>

#include <string>

#include "ipserver_testing.h"

namespace kd_test {
namespace {

using IpLending = IpServerTest;

// Follows one terminal through the whole cycle: identified and idle, lent to a borrower, given
// back on close, lent a second time. Each stage is checked from three sides: the questions the
// terminal was asked, the server's snapshot and the recorded callbacks.
TEST_F(IpLending, IdentifiedTerminalIsCountedLentAndComesBackAfterClose) {
  SimTerminal& sim = connect("SN1");
  // This question comes from the server's own open after the accept, before any borrower exists.
  // Its answer supplies the serial number under which the connection is filed.
  EXPECT_EQ(sim.count("serial?"), 1);
  EXPECT_EQ(KD_ipserver_client_count(), 1u);
  EXPECT_TRUE(g_log.has("info", "Device opened: Serial number 'SN1'"));
  ASSERT_EQ(g_log.opened.size(), 1u);
  EXPECT_EQ(g_log.opened[0], "|0|equinox_epe|SN1");  // the in-memory transport has no address
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_TRUE(snapshot()[0].idle);

  KD_dev_t* dev = borrower("SN1");
  ASSERT_NE(dev, nullptr);
  Outcome opened;
  // The return value covers only the taking of the request. The outcome reaches the record
  // callback while the loop runs, so idle() has to come before the checks.
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(opened.calls, 1);
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
  EXPECT_EQ(sim.count("open?"), 1);  // the borrower's driver spoke over the lent connection
  EXPECT_FALSE(snapshot()[0].idle);
  // A connection can have one borrower at a time: while it is lent, asking for the same serial
  // number answers null.
  EXPECT_EQ(KD_ipserver_get_io(kIpType, "SN1"), nullptr);

  Outcome info;
  ASSERT_EQ(KD_dev_info(dev, record, &info), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(info.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(info.kv["reply"], "I am SN1");

  Outcome closed;
  ASSERT_EQ(KD_close(dev, record, &closed), 1);
  idle();
  EXPECT_EQ(closed.calls, 1);
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  // Closing the borrower ends the loan, not the connection. The terminal stays connected, keeps
  // its place in the count and turns idle again.
  EXPECT_TRUE(sim.connected());
  EXPECT_EQ(KD_ipserver_client_count(), 1u);
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_TRUE(snapshot()[0].idle);

  // Back at the server it is beaten again, and can be lent again.
  advance(kd::ipserver::kHeartbeatMs);
  // The virtual clock has not moved before this advance, so one full period gives exactly one
  // ping.
  EXPECT_EQ(sim.count("ping?"), 1);
  Outcome again;
  ASSERT_EQ(KD_open(dev, record, &again, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(again.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(sim.count("open?"), 2);
}

// A borrower can be created for a serial number nobody has connected with. The lookup fails at
// open, and the failure arrives through the callback, not as the return value of KD_open.
TEST_F(IpLending, OpenOfATerminalThatIsNotConnectedFails) {
  connect("SN1");
  KD_dev_t* dev = borrower("SN9");
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(opened.calls, 1);
  EXPECT_EQ(opened.result, KD_RESULT_GENERICFAIL);
  EXPECT_EQ(opened.error(), "Client not connected");
}

TEST_F(IpLending, OpenDuringAHeartbeatWaitsForItsEnd) {
  SimTerminal& sim = connect("SN1");
  // With hold_pong set the terminal counts the ping but does not answer it, so the heartbeat stays
  // in progress until release_pong().
  sim.hold_pong = true;
  advance(kd::ipserver::kHeartbeatMs);
  ASSERT_EQ(sim.count("ping?"), 1);
  EXPECT_EQ(KD_ipserver_get_io(kIpType, "SN1"), nullptr);  // busy with its heartbeat

  KD_dev_t* dev = borrower("SN1");
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  // The open is neither refused nor started. Had it written its question now, the late "pong"
  // would have been the first line it read, and the driver's open accepts nothing but "OK".
  EXPECT_EQ(opened.calls, 0);
  EXPECT_EQ(sim.count("open?"), 0);

  // The clock stands still between the ping and this answer, so the heartbeat's step timeout of
  // kStepMs cannot fire first.
  sim.release_pong();
  idle();
  ASSERT_EQ(opened.calls, 1);
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS) << opened.error();
  EXPECT_EQ(sim.count("open?"), 1);
  EXPECT_TRUE(g_log.has("debug", "Heartbeat finished for device 'SN1' - 1 heartbeats"));
}

// The server keeps one connection per serial number. When the older one is idle, it is closed as
// soon as the newer one has identified itself, and later loans use the newer one.
TEST_F(IpLending, NewerConnectionOfAnIdleTerminalReplacesTheOlder) {
  SimTerminal& first = connect("SN1");
  SimTerminal& second = connect("SN1");
  EXPECT_FALSE(first.connected());
  EXPECT_TRUE(second.connected());
  EXPECT_EQ(KD_ipserver_client_count(), 1u);
  EXPECT_TRUE(g_log.has_prefix("info", "Device serial number 'SN1' connection changed from 0x"));
  // The older connection's end is reported as a disconnect of the same terminal.
  ASSERT_EQ(g_log.of("disconnected").size(), 1u);
  // The in-memory transport gives an empty address and port 0, hence ":0". The duration is 0s
  // because the virtual clock never advanced.
  EXPECT_EQ(g_log.of("disconnected")[0], "(CLOSE) :0 CLEAN (0s): serial number 'SN1' 0 heartbeats");

  KD_dev_t* dev = borrower("SN1");
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(opened.result, KD_RESULT_SUCCESS);
  EXPECT_EQ(second.count("open?"), 1);
  EXPECT_EQ(first.count("open?"), 0);
}

// Unlike the idle case above, the older connection cannot be closed at once because a borrower is
// using it. The newer one takes over the terminal's record, and the older is closed when the
// borrower returns it.
TEST_F(IpLending, ConnectionLentWhileTheTerminalReconnectsIsDroppedWhenGivenBack) {
  SimTerminal& first = connect("SN1");
  KD_dev_t* dev = borrower("SN1");
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS);

  SimTerminal& second = connect("SN1");
  EXPECT_TRUE(first.connected());  // still in use by the borrower
  // Two connections are up here, but both carry the same serial number and count as one terminal.
  EXPECT_EQ(KD_ipserver_client_count(), 1u);

  Outcome closed;
  ASSERT_EQ(KD_close(dev, record, &closed), 1);
  idle();
  EXPECT_EQ(closed.result, KD_RESULT_SUCCESS);
  EXPECT_TRUE(g_log.has("warn", "Device serial number 'SN1' connection changed while in use"));
  // Giving back normally makes a connection idle again. Here the place is already taken by the
  // second one, so the returned connection is closed.
  EXPECT_FALSE(first.connected());
  EXPECT_TRUE(second.connected());
  EXPECT_EQ(KD_ipserver_client_count(), 1u);
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_TRUE(snapshot()[0].idle);
}

// The reboot operation spans two connections: it drops the first, waits, then borrows whichever
// connection the terminal has made since. The borrower calls KD_open only once, at the start.
TEST_F(IpLending, RebootedTerminalIsBorrowedAgainWhenItConnectsBackIn) {
  SimTerminal& before = connect("SN1");
  KD_dev_t* dev = borrower("SN1");
  Outcome opened;
  ASSERT_EQ(KD_open(dev, record, &opened, nullptr, 0), KD_RESULT_SUCCESS);
  idle();
  ASSERT_EQ(opened.result, KD_RESULT_SUCCESS);

  Outcome rebooted;
  ASSERT_EQ(KD_dev_reboot(dev, record, &rebooted), KD_RESULT_SUCCESS);
  idle();
  EXPECT_FALSE(before.connected());
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
  advance(5000);
  SimTerminal& after = connect("SN1");  // back after its restart
  // The terminal coming back does not finish the reboot by itself. The callback stays silent until
  // the timed attempt, which is 5000 ms + 10000 ms = 15 s after the disconnect.
  EXPECT_EQ(rebooted.calls, 0);
  // The type's reboot timing: the first attempt 15 s after the disconnect.
  advance(10000);
  ASSERT_EQ(rebooted.calls, 1);
  EXPECT_EQ(rebooted.result, KD_RESULT_SUCCESS) << rebooted.error();
  // The driver's open after a reboot also asks "open?", and it must arrive on the new connection.
  EXPECT_EQ(after.count("open?"), 1);
  ASSERT_EQ(snapshot().size(), 1u);
  EXPECT_FALSE(snapshot()[0].idle);
  Outcome info;
  ASSERT_EQ(KD_dev_info(dev, record, &info), KD_RESULT_SUCCESS);
  idle();
  EXPECT_EQ(info.kv["reply"], "I am SN1");
}

// Both ways of handing back a connection that is to be closed must also remove the terminal's
// record, otherwise the count would still include a terminal that has gone.
TEST_F(IpLending, ConnectionHandedBackToBeClosedTakesItsTerminalAlong) {
  struct Case {
    const char* name;
    void (*hand_back)(K_io_t* io);
  };
  const Case cases[] = {
      {"give back to close", [](K_io_t* io) { KD_ipserver_give_io(kIpType, "SN1", io, true); }},
      {"destroy", [](K_io_t* io) { KD_ipserver_io_destroy(kIpType, io); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimTerminal& sim = connect("SN1");
    // Borrows the raw connection directly, without a device, so the test itself has to hand it
    // back.
    K_io_t* io = KD_ipserver_get_io(kIpType, "SN1");
    ASSERT_NE(io, nullptr);
    c.hand_back(io);
    idle();
    EXPECT_FALSE(sim.connected());
    EXPECT_EQ(KD_ipserver_client_count(), 0u);
    EXPECT_TRUE(
        g_log.has("disconnected", "(CLOSE) :0 CLEAN (0s): serial number 'SN1' 0 heartbeats"));
    // Both cases log the same text, so without this the second case would be satisfied by the line
    // of the first.
    g_log.lines.clear();
  }
}

// In the "NOSN" case the driver's open succeeds but stores no serial number, so it is the server
// that turns the connection away. In the "ERR" case the driver itself fails.
TEST_F(IpLending, TerminalThatCannotBeIdentifiedIsDropped) {
  struct Case {
    const char* name;
    const char* answer;
    const char* line;
  };
  const Case cases[] = {
      {"open fails", "ERR",
       "(ABORT) :0 (0s) 0 heartbeats - Failed to open device - e: device answered ERR"},
      {"no serial number", "NOSN",
       "(ABORT) :0 (0s) 0 heartbeats - Failed to open device - n: Missing serial number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_log.lines.clear();
    g_log.events.clear();
    // Built by hand instead of with connect(), which runs the loop at once: the scripted answer
    // must be set before the server asks for the serial number.
    terminals_.push_back(std::make_unique<SimTerminal>(el_, "SN1"));
    SimTerminal& sim = *terminals_.back();
    sim.serial_answer = c.answer;
    kd::ipserver::TEST_accept(kIpType, sim.take(), false);
    idle();
    EXPECT_FALSE(sim.connected());
    EXPECT_EQ(KD_ipserver_client_count(), 0u);
    EXPECT_EQ(g_log.of("failure"), std::vector<std::string>{c.line});
    // A connection that was never identified ends as a failure only. A disconnect line is reserved
    // for terminals that had a serial number.
    EXPECT_TRUE(g_log.of("disconnected").empty());
    // Counted against the peer's address in the deny list: connect, then failure.
    EXPECT_EQ(g_log.events,
              (std::vector<int>{KD_IPSERVER_EVENT_CONNECT, KD_IPSERVER_EVENT_FAILURE}));
  }
}

TEST_F(IpLending, RefusedConnectionsAreClosedWithoutOpeningTheDevice) {
  struct Case {
    const char* name;
    bool ban, refuse;
    size_t max_conns;
    const char* error;  // nullptr: closed silently
  };
  const Case cases[] = {
      {"banned", true, false, 1000, nullptr},
      {"deny list refuses", false, true, 1000, nullptr},
      {"over the limit", false, false, 1, "(ABORT) :0 Exceeds maximum allowed connections"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty server with the limit raised and the refusals off, so that
    // "FIRST" gets in whatever the case before has set.
    KD_ipserver_stop_all();
    idle();
    KD_ipserver_set_max_conns(1000);
    g_log.ban = g_log.refuse_connect = false;
    connect("FIRST");
    g_log.lines.clear();
    g_log.ban = c.ban;
    g_log.refuse_connect = c.refuse;
    // Set only after "FIRST" is counted: with a limit of 1 the next connection is the one too
    // many.
    KD_ipserver_set_max_conns(c.max_conns);
    terminals_.push_back(std::make_unique<SimTerminal>(el_, "SN2"));
    SimTerminal& sim = *terminals_.back();
    kd::ipserver::TEST_accept(kIpType, sim.take(), false);
    idle();
    EXPECT_FALSE(sim.connected());
    // The refusal comes before the device is opened, so the terminal never sees "serial?".
    EXPECT_TRUE(sim.asked.empty());
    EXPECT_EQ(KD_ipserver_client_count(), 1u);
    if (c.error != nullptr) {
      EXPECT_EQ(g_log.of("error"), std::vector<std::string>{c.error});
    } else {
      EXPECT_TRUE(g_log.of("error").empty());
    }
  }
}

TEST_F(IpLending, StoppingTheServerDropsItsTerminals) {
  SimTerminal& a = connect("SN1");
  SimTerminal& b = connect("SN2");
  ASSERT_EQ(KD_ipserver_client_count(), 2u);
  KD_ipserver_stop(KD_DEV_TYPE_INGENICO_RBA);  // another type's server: nothing
  EXPECT_EQ(KD_ipserver_client_count(), 2u);
  KD_ipserver_stop(kIpType);
  idle();
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
  EXPECT_FALSE(a.connected());
  EXPECT_FALSE(b.connected());
  // After the stop the serial number is unknown again, so there is nothing to lend.
  EXPECT_EQ(KD_ipserver_get_io(kIpType, "SN1"), nullptr);
}

TEST_F(IpLending, SnapshotListsIdentifiedTerminals) {
  connect("SN1", true);
  terminals_.push_back(std::make_unique<SimTerminal>(el_, "X"));
  // This second terminal fails its identification, so the snapshot below has one entry, not two.
  terminals_.back()->serial_answer = "ERR";
  kd::ipserver::TEST_accept(kIpType, terminals_.back()->take(), false);
  idle();
  KD_enumerate_ipclient_t* s = KD_enumerate_ipclient_create();
  ASSERT_EQ(KD_enumerate_ipclient_len(s), 1u);
  EXPECT_EQ(KD_enumerate_ipclient_type(s, 0), kIpType);
  EXPECT_STREQ(KD_enumerate_ipclient_serialnum(s, 0), "SN1");
  EXPECT_TRUE(KD_enumerate_ipclient_idle(s, 0));
  // The kept flag says TLS, but an idle terminal reports its connection's own layers.
  EXPECT_FALSE(KD_enumerate_ipclient_tls(s, 0));
  EXPECT_GT(KD_enumerate_ipclient_connected_ts(s, 0), 0);
  // The model contains a semicolon, which also separates the pairs, so its value is quoted.
  EXPECT_STREQ(KD_enumerate_ipclient_dev_info(s, 0), "serialnum=SN1;device_model=\"SIM;LUXE\"");
  // Past the end.
  EXPECT_EQ(KD_enumerate_ipclient_type(s, 1), 0u);
  EXPECT_EQ(KD_enumerate_ipclient_serialnum(s, 1), nullptr);
  EXPECT_EQ(KD_enumerate_ipclient_port(s, 1), 0);
  // Past the end and for a null snapshot, idle answers true, whereas type, port and length answer
  // 0 and the serial number null.
  EXPECT_TRUE(KD_enumerate_ipclient_idle(s, 1));
  KD_enumerate_ipclient_destroy(s);
  EXPECT_TRUE(KD_enumerate_ipclient_idle(nullptr, 0));
  EXPECT_EQ(KD_enumerate_ipclient_len(nullptr), 0u);
}

// The callbacks run after the server let go of its locks: they may ask the server again.
size_t g_count_seen = 0;
size_t g_listed_seen = 0;
void opened_and_ask(KD_ipserver_client_t*, const char*, int, KD_dev_type_t, const char*) {
  g_count_seen = KD_ipserver_client_count();
  KD_enumerate_ipclient_t* s = KD_enumerate_ipclient_create();
  g_listed_seen = KD_enumerate_ipclient_len(s);
  KD_enumerate_ipclient_destroy(s);
}
void disconnected_and_ask(KD_ipserver_client_t*, const char*, int, KD_dev_type_t, const char*,
                          const char*) {
  // The offset tells this callback's result from the other's: 100 means it ran and found no
  // terminal, 101 would mean the record was still there, and 1 that it never ran.
  g_count_seen = KD_ipserver_client_count() + 100;
}

TEST_F(IpLending, CallbacksMayCallTheServer) {
  KD_ipserver_register_device_opened(opened_and_ask);
  // These registrations replace the recorder's callbacks for this test. SetUp registers the
  // recorder again for the next one.
  KD_ipserver_register_log_conn(nullptr, nullptr, nullptr, disconnected_and_ask);
  SimTerminal& sim = connect("SN1");
  EXPECT_EQ(g_count_seen, 1u);
  EXPECT_EQ(g_listed_seen, 1u);
  sim.hang_up();
  idle();
  EXPECT_EQ(g_count_seen, 100u);  // the record is gone when the application hears of it
}

// A key or value is put in quotes when it contains a semicolon, an equals sign, a quote or a
// backslash. Inside the quotes, a quote or backslash gets a backslash in front, so c:\x becomes
// "c:\\x".
TEST(IpServerInfoText, QuotesValuesThatWouldBreakThePairs) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> info;
    const char* text;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"serialnum", "SN1"}}, "serialnum=SN1"},
      {{{"a", "1"}, {"b", "2"}}, "a=1;b=2"},
      {{{"model", "x;y"}}, "model=\"x;y\""},
      {{{"k", "a=b"}}, "k=\"a=b\""},
      {{{"q", "say \"hi\""}}, "q=\"say \\\"hi\\\"\""},
      {{{"path", "c:\\x"}}, "path=\"c:\\\\x\""},
      {{{"odd;key", "v"}}, "\"odd;key\"=v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    K_hash_dict_t* info = K_hash_dict_create(8, 0);
    // The expected text for two pairs, a=1;b=2, follows the order of insertion.
    for (const auto& [k, v] : c.info) K_hash_dict_insert(info, k, v);
    EXPECT_EQ(kd::ipserver::serialise_info(info), c.text);
    K_hash_dict_destroy(info);
  }
}

}  // namespace
}  // namespace kd_test
