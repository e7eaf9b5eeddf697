// A standalone device end to end: halvani-headless-scripted with a standalone device server
// port and payserver-sim, both as processes; the test connects in as the terminal SIM0002,
// whose credentials, menu choice, amount and swipe come from the scripted device double.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <thread>

#include "../support/ip_terminal.h"
#include "../support/secrets_check.h"
#include "scripted_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(HALVANI_SCRIPTED_BIN)

// The terminal's side of the device server's lines, answered on a thread of its own until the
// test hangs up.
class Terminal {
 public:
  Terminal(int port, std::string serial)
      : serial_(std::move(serial)), fd_(support::connect_loopback(port)) {
    if (fd_ < 0) return;
    connected_ = true;
    thread_ = std::thread([this] { answer(); });
  }
  ~Terminal() { hang_up(); }

  bool connected() const { return connected_; }
  void hang_up() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  void answer() {
    std::string pending;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The slice only bounds how late a hang-up is noticed.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[256];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        const std::string reply = support::terminal_answer(line, serial_);
        if (!reply.empty() && write(fd_, reply.data(), reply.size()) < 0) return;
      }
    }
  }

  std::string serial_;
  int fd_ = -1;
  bool connected_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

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
  std::unique_ptr<Terminal> terminal;
  ASSERT_TRUE(wait_for_change(run.halvani().dir() + "/logs", [&] {
    terminal = std::make_unique<Terminal>(port, "SIM0002");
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

#endif  // PAYSERVER_SIM_BIN && HALVANI_SCRIPTED_BIN

}  // namespace
}  // namespace e2e
