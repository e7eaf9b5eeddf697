// Sales on faulty terminals through the programs a user runs: each row starts ingenico-rba-sim
// with a fault rule and sends one sale of 10.00 to halvani-headless, which answers it in bounded
// time with the device's failure.

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>

#include "../../support/secrets_check.h"
#include "../store_testing.h"
#include "sale_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(INGENICO_RBA_SIM_BIN)

constexpr char kUser[] = "clerk7";
// The same user and password go into the simulator's users line and into each sale body, so both
// places have to keep using these constants for the login to match.
constexpr char kPassword[] = "Zq8hG6mD0sY3uAm3";
// The card wait of the sales, in seconds.
constexpr int kCardWait = 10;

// One row pairs a terminal fault with the reply Halvani must give: h_errorcode and verbiage are
// compared for equality, and bound caps the time from sending the sale to having its reply.
struct FaultRow {
  const char* name;
  std::string rules;  // the terminal's scenario
  const char* errorcode;
  std::string verbiage;
  std::chrono::seconds bound;
};

// One payment server and one Halvani serve the whole suite, while the test makes a separate
// terminal for each row. Halvani's configuration is built from sim_, so sim_ is created and
// started first and stopped last.
class FaultyTerminals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string scenario =
        std::string("[server]\nusers = ") + kUser + ":" + kPassword + "\n" +
        read_file(std::string(HALVANI_SOURCE_DIR) + "/config/payserver-sim.ini");
    sim_ = new PaySim(scenario);
    ASSERT_TRUE(sim_->start()) << sim_->process().err();
    // The card wait comes from the constant that card_bound is computed from, so changing it moves
    // both the configuration and the limit.
    halvani_ = new Halvani("cardwait = " + std::to_string(kCardWait) + "\n",
                           sim_->payment_server("\n[standin]\nenabled = no\n"));
    ASSERT_TRUE(halvani_->start()) << halvani_->process().err();
  }
  static void TearDownTestSuite() {
    // A failed ASSERT in SetUpTestSuite returns early and can leave this pointer null, yet
    // googletest still runs the teardown.
    if (halvani_ != nullptr) {
      halvani_->process().signal(SIGTERM);
      EXPECT_EQ(halvani_->process().wait_exit(), 0);
    }
    if (sim_ != nullptr) EXPECT_EQ(sim_->process().stop(), 0);
    delete halvani_;
    delete sim_;
    halvani_ = nullptr;
    sim_ = nullptr;
  }

  static std::string sale_body(const TerminalSim& t) {
    return "h_action=txnrequest\r\nh_device=" + t.device() +
           "\r\nh_devicetype=ingenico_rba\r\naction=sale\r\namount=10.00\r\nusername=" + kUser +
           "\r\npassword=" + kPassword + "\r\n";
  }

  static inline PaySim* sim_ = nullptr;
  static inline Halvani* halvani_ = nullptr;
};

// 4 KiB of bytes as a terminal that lost its framing might send them, in the rules' notation.
std::string random_bytes_notation() {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(50);
  std::string out;
  for (int i = 0; i < 4096; ++i) {
    char hex[8];
    // The mask keeps each value to two hex digits, so 10 becomes <0A>: four characters and the
    // terminating null, which fit the buffer.
    std::snprintf(hex, sizeof hex, "<%02X>", static_cast<unsigned>(gen() & 0xFF));
    out += hex;
  }
  return out;
}

// The rows run side by side, each on a terminal of its own at an address of its own.
TEST_F(FaultyTerminals, EverySaleEndsInBoundedTimeWithTheDevicesFailure) {
  using std::chrono::seconds;
  // With a card wait of 10 this is 20 seconds, the wait itself plus 10 of slack.
  const seconds card_bound(kCardWait + 10);
  const std::string timeout = "Timeout waiting for card presentation";
  // The last row alone expects an approval, because its link drops after the card has been read.
  const FaultRow rows[] = {
      {"NAKs every frame from the open", "[rule nak]\non =\nact = nak\n", "DEVICE_ERROR",
       "Could not open device: (TIMEOUT) timeout", seconds(7 + 10)},
      {"framed garbage reply at the card prompt",
       "[rule garbage]\non = 23.\nreply = 23.9<FF><FE>%%<1F>ZZZ<FS><FS>\n", "BAD_READ",
       "Max card entry attempts reached", card_bound},
      {"silent at the card prompt", "[rule r]\non = 23.\nact = silent\n", "TIMEOUT", timeout,
       card_bound},
      {"NAK at the card prompt", "[rule r]\non = 23.\nact = nak\n", "TIMEOUT", timeout, card_bound},
      {"link dropped at the card prompt", "[rule r]\non = 23.\nact = drop\n", "DEVICE_ERROR",
       "Failure - Payment: (DEVICE_DISCONNECTED) Device unexpectedly disconnected", card_bound},
      {"4 KiB of random bytes at the card prompt",
       "[rule r]\non = 23.\nraw = yes\nreply = " + random_bytes_notation() + "\n", "TIMEOUT",
       timeout, card_bound},
      {"one 1 MiB frame at the card prompt",
       "[rule r]\non = 23.\nreply = 23.0M" + std::string(1 << 20, 'A') + "\n", "TIMEOUT", timeout,
       card_bound},
      {"ACK, then nothing at the card prompt", "[rule r]\non = 23.\nact = ack_only\n", "TIMEOUT",
       timeout, card_bound},
      {"disconnects after the card read",
       "[rule r]\non = 24.MSG.K3Z<FS>TPROMPTLINE1,PLEASE WAIT\nact = drop\n", "SUCCESS", "APPROVED",
       card_bound},
  };
  struct Seen {
    bool started = false;
    Pairs reply;
    std::chrono::steady_clock::duration took{};
  };
  // Sized before any thread starts, so elements never move, and each thread writes only its own,
  // which needs no lock.
  std::vector<Seen> seen(std::size(rows));
  std::vector<std::unique_ptr<TerminalSim>> terminals;
  for (const FaultRow& row : rows) terminals.push_back(std::make_unique<TerminalSim>(row.rules));
  std::vector<std::thread> sales;
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The index is copied because the loop changes it while threads run; the rest is captured by
    // reference and outlives them through the join below.
    sales.emplace_back([&, i] {
      TerminalSim& t = *terminals[i];
      seen[i].started = t.start();
      // A failed start is only recorded here, since an ASSERT inside the lambda would leave the
      // lambda and not the test.
      if (!seen[i].started) return;
      // Timing begins once the terminal is up, so its start does not count against the bound.
      const auto start = std::chrono::steady_clock::now();
      seen[i].reply = ask_pairs(halvani_->port(), sale_body(t));
      seen[i].took = std::chrono::steady_clock::now() - start;
    });
  }
  // Joining comes before any ASSERT that could return, as destroying a joinable std::thread
  // terminates the program.
  for (std::thread& t : sales) t.join();
  for (size_t i = 0; i < std::size(rows); ++i) {
    const FaultRow& row = rows[i];
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(seen[i].started) << terminals[i]->process().err();
    EXPECT_EQ(value(seen[i].reply, "h_errorcode"), row.errorcode)
        << value(seen[i].reply, "verbiage");
    EXPECT_EQ(value(seen[i].reply, "verbiage"), row.verbiage);
    EXPECT_LE(seen[i].took, row.bound)
        << std::chrono::duration_cast<std::chrono::milliseconds>(seen[i].took).count() << " ms";
    // The simulator must still exit with 0 after playing its fault.
    EXPECT_EQ(terminals[i]->process().stop(), 0);
  }
}

#endif

}  // namespace
}  // namespace e2e
