// halvani, the desktop program, as a cashier uses it: its own X server (Xvfb), payserver-sim
// and a sale that names no device, entered at the window by typed keys (xdotool).

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "store_testing.h"

namespace e2e {
namespace {

#ifdef HALVANI_DESKTOP_BIN

constexpr char kKsn[] = "FFFF9876543210E00001";
constexpr char kWedge[] =
    "%B4111111111111111^CARD/TEST^2512?|0600|AB12|CD34||||0000000||FFFF9876543210E00001|1A2B||"
    "3C4D";
constexpr char kEveryLevel[] =
    "\n[logging]\nlevel = CRIT|ERROR|WARN|INFO|CONN|TRAN_DETAIL|KEL_DETAIL|FLOW|SQL|TRAN_IO|"
    "KEL_IO|DEBUG\n";

// The program's path on PATH; "" when there is none.
std::string which(const char* program) {
  std::string path = run_command(std::string("command -v ") + program + " 2>/dev/null");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
  return path;
}

// An X server on a display it picks itself.
class Display {
 public:
  bool start() {
    if (!proc_.start(
            {which("Xvfb"), "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}))
      return false;
    number_ = proc_.first_line();
    return !number_.empty();
  }
  std::string env() const { return "DISPLAY=:" + number_; }
  // Runs xdotool with `args` on this display; its exit code.
  int xdotool(const std::string& args) const {
    return std::system(
        ("DISPLAY=:" + number_ + " timeout 60 xdotool " + args + " >/dev/null").c_str());
  }
  bool wait_window(const std::string& title) const {
    return xdotool("search --sync --name '^" + title + "$'") == 0;
  }

 private:
  Process proc_;
  std::string number_;
};

class DesktopSale : public ::testing::Test {
 protected:
  void SetUp() override {
    if (which("Xvfb").empty() || which("xdotool").empty())
      GTEST_SKIP() << "Xvfb or xdotool missing";
    ASSERT_TRUE(display_.start());
  }

  // The program's environment: the display, and the suppressions of the toolkit's and the
  // session bus's allocations kept until exit.
  std::vector<std::string> env() const {
    return {display_.env(), "LSAN_OPTIONS=suppressions=" HALVANI_DESKTOP_LSAN_SUPP};
  }

  // A sale at the window: `enter` types at the prompt while the request waits for its reply.
  StxReply sale(Halvani& h, const std::string& flags, const std::function<void()>& enter) {
    StxReply reply;
    std::thread client([&] {
      reply = ask(h.port(),
                  "h_action=txnrequest\r\naction=sale\r\namount=10.00\r\n"
                  "username=demo\r\npassword=x\r\nh_flags=" +
                      flags + "\r\n");
    });
    enter();
    client.join();
    return reply;
  }

  // The sale's line of the simulator's request log, as the log shows it.
  static std::map<std::string, std::string> sale_request(PaySim& sim) {
    const auto is_sale = [](const std::map<std::string, std::string>& req) {
      auto it = req.find("action");
      return it != req.end() && it->second == "sale";
    };
    for (const auto& req : sim.requests_until(
             [&](const auto& reqs) { return std::any_of(reqs.begin(), reqs.end(), is_sale); })) {
      if (is_sale(req)) return req;
    }
    return {{"account", ""}, {"expdate", ""}, {"e_id", ""}};
  }

  static void expect_no_card_data(Halvani& h) {
    const std::string log = h.log() + h.process().out() + h.process().err();
    EXPECT_EQ(log.find("4111111111111111"), std::string::npos);
    EXPECT_EQ(log.find("AB12|CD34"), std::string::npos);
  }

  Display display_;
};

TEST_F(DesktopSale, KeyedAtTheWindow) {
  PaySim sim;
  ASSERT_TRUE(sim.start()) << sim.process().err();
  Halvani h(HALVANI_DESKTOP_BIN, env(), "", sim.payment_server() + kEveryLevel);
  ASSERT_TRUE(h.start()) << h.process().err();
  StxReply r = sale(h, "GUIONLY|KEY", [&] {
    ASSERT_TRUE(display_.wait_window("Enter Card Information..."));
    display_.xdotool("type --delay 5 4111111111111111");
    display_.xdotool("key Tab");
    display_.xdotool("type --delay 5 1230");
    display_.xdotool("key Return");
  });
  EXPECT_EQ(r.pairs["code"], "AUTH");
  const auto req = sale_request(sim);
  EXPECT_EQ(req.at("account"), "411111******1111");
  EXPECT_EQ(req.at("expdate"), "<hidden 4>");
  stop(h);
  expect_no_card_data(h);
}

// The server types the card: the reader's data are only readable there.
TEST_F(DesktopSale, SwipedOnAWedgeReader) {
  PaySim sim("", {"--reader-card", std::string(kKsn) + ":4111111111111111=2512101"});
  ASSERT_TRUE(sim.start()) << sim.process().err();
  Halvani h(HALVANI_DESKTOP_BIN, env(), "", sim.payment_server() + kEveryLevel);
  ASSERT_TRUE(h.start()) << h.process().err();
  StxReply r = sale(h, "GUIONLY", [&] {
    ASSERT_TRUE(display_.wait_window("Swipe Card..."));
    display_.xdotool(std::string("type --delay 2 '") + kWedge + "'");
  });
  EXPECT_EQ(r.pairs["code"], "AUTH");
  EXPECT_EQ(sale_request(sim).at("e_id"), std::string("Veilstrand|") + kKsn);
  stop(h);
  expect_no_card_data(h);
}

TEST_F(DesktopSale, CannotStartWithoutDisplayOrPort) {
  Halvani h(HALVANI_DESKTOP_BIN, env());
  Process bare;
  ASSERT_TRUE(bare.start({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u",
                          "QT_QPA_PLATFORM", "LSAN_OPTIONS=suppressions=" HALVANI_DESKTOP_LSAN_SUPP,
                          HALVANI_DESKTOP_BIN, "-c", h.ini_path()}));
  EXPECT_EQ(bare.wait_exit(), 2);
  EXPECT_NE(bare.err().find("Halvani cannot start: No display: "), std::string::npos) << bare.err();

  // The port taken: the reason in a box; Return closes it and the program exits 2.
  Halvani first(HALVANI_DESKTOP_BIN, env());
  ASSERT_TRUE(first.start()) << first.process().err() << read_file(first.ini_path());
  write_file(h.ini_path(), read_file(first.ini_path()));
  ASSERT_TRUE(h.launch());
  ASSERT_TRUE(display_.wait_window("ERROR"));
  display_.xdotool("search --name '^ERROR$' windowfocus --sync");
  display_.xdotool("key Return");
  EXPECT_EQ(h.process().wait_exit(), 2);
  // With the window up the reason goes to the box alone.
  EXPECT_EQ(h.process().err().find("cannot start"), std::string::npos) << h.process().err();
  stop(first);
}

#endif

}  // namespace
}  // namespace e2e
