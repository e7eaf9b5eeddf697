// Heartbeats of the terminals idle at the server, on the virtual clock: every 45 s per terminal,
// at most the slot count at once, the server's wake-up interval retimed by the number of
// terminals, and the outcomes that drop a terminal.

#include <gtest/gtest.h>

#include <string>

#include "ipserver_testing.h"

namespace kd_test {
namespace {

using kd::ipserver::kHeartbeatMs;
using IpHeartbeat = IpServerTest;

TEST(IpHeartbeatInterval, ShortensWithMoreTerminalsThanSlots) {
  struct Case {
    size_t count, slots;
    int64_t ms;
  };
  // With no more terminals than slots the interval stays 45000, which also covers a count of 0.
  // Above that the values follow 45000 * slots / count in whole numbers, less 250, and never below
  // 500: 150 terminals on 75 slots give 22500 - 250 = 22250. Zero slots end at the lower limit
  // too.
  const Case cases[] = {
      {0, 75, 45000},   {75, 75, 45000},  {76, 75, 44157},   // 44407 - 250
      {150, 75, 22250}, {1000, 75, 3125}, {10000, 75, 500},  // 337 is raised to 500
      {2, 1, 22250},    {1000, 1, 500},   {5, 0, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.count) + " terminals, " + std::to_string(c.slots) + " slots");
    EXPECT_EQ(kd::ipserver::heartbeat_interval(c.count, c.slots), c.ms);
  }
}

TEST_F(IpHeartbeat, IdleTerminalIsBeatenEvery45Seconds) {
  SimTerminal& sim = connect("SN1");
  // Stops 1 ms short of the beat, so that the next single millisecond pins down the exact moment.
  advance(kHeartbeatMs - 1);
  EXPECT_EQ(sim.count("ping?"), 0);
  advance(1);
  EXPECT_EQ(sim.count("ping?"), 1);
  advance(kHeartbeatMs);
  EXPECT_EQ(sim.count("ping?"), 2);
  EXPECT_EQ(g_log.beats, (std::vector<std::string>{"0|equinox_epe|SN1", "0|equinox_epe|SN1"}));
  EXPECT_TRUE(g_log.has("debug", "Starting heartbeat for device 'SN1'"));
  EXPECT_TRUE(g_log.has("debug", "Heartbeat finished for device 'SN1' - 2 heartbeats"));
  EXPECT_TRUE(sim.connected());
}

TEST_F(IpHeartbeat, TerminalWithoutHeartbeatCountsAsAlive) {
  g_ip_driver.has_heartbeat = false;
  SimTerminal& sim = connect("SN1");
  advance(kHeartbeatMs);
  EXPECT_TRUE(sim.connected());
  // Nothing is sent to the terminal, yet the round counts as a heartbeat in the log line below and
  // the terminal stays connected.
  EXPECT_EQ(sim.count("ping?"), 0);
  EXPECT_TRUE(g_log.has("debug", "Heartbeat finished for device 'SN1' - 1 heartbeats"));
  EXPECT_EQ(KD_ipserver_client_count(), 1u);
}

TEST_F(IpHeartbeat, ApplicationCanAskToDropATerminal) {
  SimTerminal& sim = connect("SN1");
  // The application's answer is changed before the first beat. The terminal does reply, so the
  // beat is counted as 1 before the disconnect; a beat that times out is logged with 0.
  g_log.heartbeat_answer = 0;
  advance(kHeartbeatMs);
  EXPECT_TRUE(g_log.has(
      "warn", "Heartbeat requested disconnect for 'SN1' - 1 heartbeats - connected for 45s"));
  EXPECT_FALSE(sim.connected());
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
  EXPECT_EQ(g_log.of("disconnected"),
            std::vector<std::string>{"(CLOSE) :0 CLEAN (45s): serial number 'SN1' 1 heartbeats"});
}

TEST_F(IpHeartbeat, TerminalThatDoesNotAnswerIsDropped) {
  SimTerminal& sim = connect("SN1");
  sim.silent_pong = true;
  // The extra step covers the wait for the missing answer: the log shows 48 s, 3 s after the beat
  // began at 45 s.
  advance(kHeartbeatMs + kStepMs);
  EXPECT_TRUE(g_log.has(
      "warn",
      "Heartbeat monitor failed for 'SN1': TIMEOUT (timeout) - 0 heartbeats - connected for 48s"));
  EXPECT_FALSE(sim.connected());
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
}

TEST_F(IpHeartbeat, TerminalThatHangsUpDuringItsHeartbeatIsRemoved) {
  SimTerminal& sim = connect("SN1");
  // Holding the answer keeps the heartbeat open, so the hang-up falls in the middle of it. The
  // clock isn't advanced afterwards: the hang-up has to end the beat, not the timeout.
  sim.hold_pong = true;
  advance(kHeartbeatMs);
  ASSERT_EQ(sim.count("ping?"), 1);
  sim.hang_up();  // the device's own handler takes this end, not the server's
  idle();
  EXPECT_TRUE(g_log.has_prefix("warn", "Heartbeat monitor failed for 'SN1': DEVICE_DISCONNECTED"));
  EXPECT_EQ(KD_ipserver_client_count(), 0u);
  EXPECT_TRUE(snapshot().empty());
}

TEST_F(IpHeartbeat, NoMoreHeartbeatsRunAtOnceThanSlots) {
  KD_ipserver_set_heartbeat_slots(1);
  SimTerminal& a = connect("SN1");
  SimTerminal& b = connect("SN2");
  SimTerminal& c = connect("SN3");
  a.hold_pong = b.hold_pong = c.hold_pong = true;
  advance(kHeartbeatMs);
  // Captures by reference and counts again on each call, so it shows the state at that moment.
  const auto pings = [&] {
    return std::vector<int>{a.count("ping?"), b.count("ping?"), c.count("ping?")};
  };
  // All three are due, but the first holds the only slot for as long as its answer is held back.
  EXPECT_EQ(pings(), (std::vector<int>{1, 0, 0}));
  // A freed slot goes to the next due terminal at once, not when the timer comes round.
  a.release_pong();
  idle();
  EXPECT_EQ(pings(), (std::vector<int>{1, 1, 0}));
  b.release_pong();
  idle();
  EXPECT_EQ(pings(), (std::vector<int>{1, 1, 1}));
  c.release_pong();
  idle();
  // Each is beaten once in its 45 s: the next round finds none due.
  advance(kHeartbeatMs - 1);
  // Three terminals on one slot shorten the interval to 45000 / 3 - 250 = 14750 ms, so rounds do
  // pass in this time; they must not beat a terminal before its own 45 s are up.
  EXPECT_EQ(pings(), (std::vector<int>{1, 1, 1}));
  EXPECT_TRUE(a.connected() && b.connected() && c.connected());
}

TEST_F(IpHeartbeat, AWaitingTerminalThatHungUpIsSkipped) {
  KD_ipserver_set_heartbeat_slots(1);
  SimTerminal& a = connect("SN1");
  SimTerminal& b = connect("SN2");
  SimTerminal& c = connect("SN3");
  a.hold_pong = true;
  advance(kHeartbeatMs);
  ASSERT_EQ(a.count("ping?"), 1);
  // SN2 is due and waiting for the slot when it goes away. Once SN1 frees the slot, it must pass
  // to SN3 and not be spent on the terminal that left; the two others remain.
  b.hang_up();
  idle();
  a.release_pong();
  idle();
  EXPECT_EQ(b.count("ping?"), 0);
  EXPECT_EQ(c.count("ping?"), 1);
  EXPECT_EQ(KD_ipserver_client_count(), 2u);
}

TEST_F(IpHeartbeat, RetimingWakesTheServerMoreOftenWithMoreTerminalsThanSlots) {
  KD_ipserver_set_heartbeat_slots(1);
  connect("SN1");
  connect("SN2");
  advance(kHeartbeatMs);
  EXPECT_TRUE(g_log.has("debug", "Calculated heartbeat timeout: interval set to 22250 ms"));
  std::vector<int64_t> wakeups;
  // Drops the round at 45000, so that just the rounds after the retiming are collected.
  g_log.lines.clear();
  // The window ends at 135000, which takes in four wake-ups; a fifth would come at 156250.
  advance(2 * kHeartbeatMs);
  for (const ServerLog::Line& l : g_log.lines) {
    if (l.text.rfind("Heartbeat: ", 0) == 0) wakeups.push_back(l.time_ms);
  }
  // 45000 + 22250 k.
  EXPECT_EQ(wakeups, (std::vector<int64_t>{67250, 89500, 111750, 134000}));
}

TEST_F(IpHeartbeat, FewTerminalsKeepTheInterval) {
  connect("SN1");
  advance(kHeartbeatMs);
  // The message is checked because the interval is 45000 either way; the text shows that the
  // comparison with the slots was made.
  EXPECT_TRUE(
      g_log.has("debug", "Calculated heartbeat timeout: count <= slots: interval set to 45000 ms"));
}

TEST_F(IpHeartbeat, RestartingTheRegistryKeepsOneSetOfTimers) {
  // Stops and starts in an uneven order. A second set of timers left behind would double the two
  // debug lines and the device count below.
  KD_ipserver_stop_all();
  KD_ipserver_stop_all();
  KD_ipserver_init();
  KD_ipserver_stop_all();
  advance(kHeartbeatMs);
  EXPECT_EQ(g_log.of("debug").size(), 2u);  // one heartbeat round, one retiming
  // 45 s have already passed, so this brings the clock exactly to the first device count.
  advance(kd::ipserver::kDeviceCountMs - kHeartbeatMs);
  EXPECT_EQ(g_log.of("info"), std::vector<std::string>{"Number of devices connected: 0"});
}

}  // namespace
}  // namespace kd_test
