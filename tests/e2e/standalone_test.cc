// Terminals that connect in to the IP device server end to end: halvani-headless-scripted and
// payserver-sim as processes, the test as the terminals, whose answers come from the scripted
// device double. A standalone port runs the menu sale of SIM0002 (its credentials, menu choice,
// amount and swipe); a configuration change keeps the terminals that are connected.

#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "../support/ip_terminal.h"
#include "../support/secrets_check.h"
#include "scripted_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

// SIM0002: swipe, confirm, input, lists, text display and stored credentials (u1/p1); PURCHASE
// on the first menu, every later selection waits; 500 keyed as the amount.
std::string standalone_device() {
  return std::string("[device SIM0002]\ncaps = 0x1078004\n") +
         "[answer SIM0002 get_credentials]\nusername = u1\npassword = p1\n"
         "[answer SIM0002 select_list 1]\nidx = 0\n"
         "[answer SIM0002 select_list]\nhold = yes\n"
         "[answer SIM0002 input]\ninput = 500\n"
         "[answer SIM0002 payment_start]\ntrackdata = " +
         support::kSecretCard.trackdata() + "\n";
}

TEST(StandaloneEndToEnd, TerminalConnectingInRunsTheMenuSaleAndHangingUpEndsTheLoop) {
  const int port = support::free_port();
  ScriptedRun run(
      standalone_device(), {}, kDeviceUsers,
      "[device_server]\nipserver_standalone = ingenico_rba:" + std::to_string(port) + "\n");
  ASSERT_TRUE(run.start()) << run.start_error();
  // The device servers start after the client port.
  std::unique_ptr<support::IpTerminal> terminal;
  ASSERT_TRUE(wait_for_change(run.halvani().dir() + "/logs", [&] {
    terminal = std::make_unique<support::IpTerminal>(port, "SIM0002");
    return terminal->connected();
  }));

  const auto reqs = run.sim().requests_until([](const auto& r) {
    return find_request_with(r, 0, {{"action", "sale"}}) != std::string::npos;
  });
  const size_t at = find_request_with(reqs, 0, {{"action", "sale"}});
  ASSERT_NE(at, std::string::npos);
  const auto& sale = reqs[at];
  EXPECT_EQ(sale.at("amount"), "5.00");
  // The simulator's log hides "nsf"; its in-process tests check it.
  EXPECT_EQ(sale.count("nsf"), 1u);
  EXPECT_EQ(sale.at("laneid"), "0002");
  EXPECT_TRUE(std::regex_match(sale.at("ordernum"), std::regex(R"(0002-\d\d/\d\d-\d\d:\d\d)")))
      << sale.at("ordernum");

  // The menu of the next sale waits; the loop ends when the terminal hangs up.
  const std::string record_dir = run.record_path().substr(0, run.record_path().rfind('/'));
  ASSERT_TRUE(wait_for_change(record_dir, [&] { return run.calls_of("select_list").size() >= 2; }));
  terminal->hang_up();
  const std::string ended =
      "Stand alone processing failed (serial number 'SIM0002'): Could not select action";
  EXPECT_TRUE(wait_for_change(run.halvani().dir() + "/logs", [&] {
    return run.halvani().log().find(ended) != std::string::npos;
  })) << run.halvani().log();

  for (const std::string& f : find_scripted_secrets(run, {}, support::kSecretCard))
    ADD_FAILURE() << "card data leaked: " << f;
}

// A configuration change that leaves the device servers' settings alone keeps them running.
constexpr int kTerminals = 50;

std::string serial(int i) { return "T" + std::to_string(100 + i); }

// The identified terminals that the service reports.
std::string ip_clients(int port) {
  StxReply r = ask(port, "h_action=sysinfo\r\nh_sysinfo=stats\r\n");
  return r.pairs["ip_client_devices"];
}

TEST(DeviceServerEndToEnd, ModifyingTheLogLevelKeepsConnectedTerminalsAndTakesNewOnes) {
  std::string devices;
  for (int i = 0; i < kTerminals; ++i) devices += "[device " + serial(i) + "]\ncaps = MSR\n";
  devices += "[device NEW1]\ncaps = MSR\n";
  const int port = support::free_port();
  ScriptedRun run(devices, {}, kDeviceUsers,
                  "[device_server]\nipserver = ingenico_rba:" + std::to_string(port) + "\n");
  ASSERT_TRUE(run.start()) << run.start_error();
  const std::string logs = run.halvani().dir() + "/logs";

  // The device servers start after the client port.
  std::vector<std::unique_ptr<support::IpTerminal>> terminals;
  ASSERT_TRUE(wait_for_change(logs, [&] {
    terminals.push_back(std::make_unique<support::IpTerminal>(port, serial(0)));
    if (terminals.back()->connected()) return true;
    terminals.pop_back();
    return false;
  }));
  for (int i = 1; i < kTerminals; ++i) {
    terminals.push_back(std::make_unique<support::IpTerminal>(port, serial(i)));
    ASSERT_TRUE(terminals.back()->connected()) << serial(i);
  }
  const std::string all = std::to_string(kTerminals);
  ASSERT_TRUE(wait_for_change(logs, [&] { return ip_clients(run.port()) == all; }))
      << ip_clients(run.port()) << " identified";

  StxReply m = ask(run.port(), "h_action=modifyconfig\r\nlogging.level=debug\r\n");
  ASSERT_EQ(m.pairs["verbiage"], "Configuration modified") << m.pairs["h_errorcode"];
  EXPECT_EQ(ip_clients(run.port()), all) << "the connected terminals were dropped";

  support::IpTerminal late(port, "NEW1");
  ASSERT_TRUE(late.connected()) << "nothing listens after the change";
  const std::string more = std::to_string(kTerminals + 1);
  ASSERT_TRUE(wait_for_change(logs, [&] { return ip_clients(run.port()) == more; }))
      << ip_clients(run.port()) << " identified";
  for (const auto& t : terminals) EXPECT_TRUE(t->open()) << "the server closed a terminal";
}

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
