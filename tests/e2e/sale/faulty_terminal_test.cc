// Sales on faulty terminals through the programs a user runs: each row starts ingenico-rba-sim
// with a fault rule and sends one sale of 10.00 to halvani-headless, which answers it in bounded
// time with the device's failure.

#include <chrono>

#include "../../support/secrets_check.h"
#include "../store_testing.h"
#include "sale_testing.h"

namespace e2e {
namespace {

#if defined(PAYSERVER_SIM_BIN) && defined(INGENICO_RBA_SIM_BIN)

constexpr char kUser[] = "clerk7";
constexpr char kPassword[] = "Zq8vR3mW6tY1pKx7";
// The card wait of the sales, in seconds.
constexpr int kCardWait = 10;

struct FaultRow {
  const char* name;
  const char* rules;  // the terminal's scenario
  const char* errorcode;
  const char* verbiage;
  std::chrono::seconds bound;
};

class FaultyTerminals : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string scenario =
        std::string("[server]\nusers = ") + kUser + ":" + kPassword + "\n" +
        read_file(std::string(HALVANI_SOURCE_DIR) + "/config/payserver-sim.ini");
    sim_ = new PaySim(scenario);
    ASSERT_TRUE(sim_->start()) << sim_->process().err();
    halvani_ = new Halvani("cardwait = " + std::to_string(kCardWait) + "\n",
                           sim_->payment_server("\n[standin]\nenabled = no\n"));
    ASSERT_TRUE(halvani_->start()) << halvani_->process().err();
  }
  static void TearDownTestSuite() {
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

TEST_F(FaultyTerminals, EverySaleEndsInBoundedTimeWithTheDevicesFailure) {
  const FaultRow rows[] = {
      {"NAKs every frame from the open", "[rule nak]\non =\nact = nak\n", "DEVICE_ERROR",
       "Could not open device: (TIMEOUT) timeout", std::chrono::seconds(7 + 10)},
      {"framed garbage reply at the card prompt",
       "[rule garbage]\non = 23.\nreply = 23.9<FF><FE>%%<1F>ZZZ<FS><FS>\n", "BAD_READ",
       "Max card entry attempts reached", std::chrono::seconds(kCardWait + 10)},
      {"link dropped at the card prompt", "[rule drop]\non = 23.\nact = drop\n", "DEVICE_ERROR",
       "Failure - Payment: (DEVICE_DISCONNECTED) Device unexpectedly disconnected",
       std::chrono::seconds(kCardWait + 10)},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    TerminalSim terminal(row.rules);
    ASSERT_TRUE(terminal.start()) << terminal.process().err();
    const auto start = std::chrono::steady_clock::now();
    const Pairs r = ask_pairs(halvani_->port(), sale_body(terminal));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(value(r, "h_errorcode"), row.errorcode) << value(r, "verbiage");
    EXPECT_EQ(value(r, "verbiage"), row.verbiage);
    EXPECT_LE(took, row.bound);
    EXPECT_EQ(terminal.process().stop(), 0);
  }
}

#endif

}  // namespace
}  // namespace e2e
