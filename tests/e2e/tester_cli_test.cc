// halvani-tester run as a program: its command line, one request against a fake Halvani and
// against halvani-headless, HOME and the configuration directory in scratch directories.

#ifdef HALVANI_TESTER_BIN

#include <ctime>

#include "e2e_testing.h"
#include "payserver.h"
#include "store_testing.h"  // hmac_hex

namespace e2e {
namespace {

struct TesterRun {
  int status = -1;
  std::string out, err;
};

// A scratch home whose settings.json trusts `cafile` for Halvani.
class TesterHome {
 public:
  explicit TesterHome(const std::string& cafile = "") {
    std::filesystem::create_directories(home_.file("config/Halvani Tester"));
    if (!cafile.empty())
      write_file(home_.file("config/Halvani Tester/settings.json"),
                 "{\"tls\": {\"cafile\": \"" + cafile + "\"}}");
    std::filesystem::create_directories(logs());
  }
  std::string logs() const { return home_.file("logs"); }

  TesterRun run(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + home_.path(),
                                     "XDG_CONFIG_HOME=" + home_.file("config"),
                                     "LSAN_OPTIONS=suppressions=" HALVANI_TESTER_LSAN_SUPP,
                                     "QT_QPA_PLATFORM=offscreen", HALVANI_TESTER_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p;
    TesterRun r;
    if (!p.start(argv)) return r;
    r.status = p.wait_exit();
    r.out = p.out();
    r.err = p.err();
    return r;
  }

 private:
  TempDir home_;
};

TEST(TesterCommandLine, RefusedArgumentsExitWithStatusTwo) {
  TesterHome home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u", "nocolon"}, {"bareword"}, {"--nosuch"}}) {
    SCOPED_TRACE(args[0]);
    const TesterRun r = home.run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out.rfind("Unknown option or invalid option argument: ", 0), 0u) << r.out;
    const size_t eol = r.out.find('\n');
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(r.out.substr(eol + 1), "Use --help to get a list of valid options\n");
  }
}

TEST(TesterCommandLine, TestPlanWithoutLogDirectoryExitsThree) {
  TesterHome home;
  const TesterRun r = home.run({"--testplan", "p.csv"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "Error: Test plan requires a log directory");
  // Help wins over the profile list; an empty profile list is the heading alone.
  const TesterRun help = home.run({"--list-profiles", "--help"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(help.out.rfind(std::string("Usage: ") + HALVANI_TESTER_BIN + " [OPTIONS]\n", 0), 0u);
  EXPECT_NE(help.out.find("Kelvara username including sub user"), std::string::npos);
  const TesterRun list = home.run({"--list-profiles"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Profiles:\n");
}

TEST(TesterCommandLine, ADesktopLaunchIgnoresTheWholeCommandLine) {
  // Started with nothing: the preset location, a certificate nobody trusts here.
  TesterHome home;
  const TesterRun r = home.run({"--nosuch", "-PSN_0_1234", "bareword"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Error: Halvani connection failed: ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(":8123\n"), std::string::npos) << r.out;
}

class TesterAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    fake_ = paysim::Server::start(paysim::Options{}, &err);
    ASSERT_TRUE(fake_) << err;
    paysim::Rule version;
    version.when = {{"h_action", "version"}};
    version.act = paysim::Act::kReply;
    version.set = {{"h_errorcode", "SUCCESS"}, {"verbiage", "fake 1.0"}};
    fake_->add_rule(version);
  }
  TesterRun version(TesterHome& home, bool secret) {
    std::vector<std::string> args = {"--location", "127.0.0.1:" + std::to_string(fake_->port()),
                                     "--action", "version", "--connectivity", "None",
                                     "--flags", "", "--logdir", home.logs()};
    if (secret) args.insert(args.end(), {"--sharedsecret", "s3"});
    return home.run(args);
  }
  std::unique_ptr<paysim::Server> fake_;
};

TEST_F(TesterAgainstFake, TheVersionQueryIsSignedOverItsFourFields) {
  TesterHome home(fake_->ca_file());
  const TesterRun r = version(home, true);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("--sharedsecret on the command line"), std::string::npos);
  const std::vector<paysim::Request> reqs = fake_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const paysim::Pairs& first = reqs[0].pairs;
  ASSERT_EQ(first.size(), 5u);
  std::map<std::string, std::string> p(first.begin(), first.end());
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>("h_action", "version")));
  const int64_t ts = std::stoll(p["h_req_timestamp"]);
  EXPECT_LE(std::llabs(ts - static_cast<int64_t>(std::time(nullptr))), 60);
  std::string upper = hmac_hex("s3", "version" + p["h_id"] + p["h_req_sequence"] +
                                         p["h_req_timestamp"]);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(p["h_req_hmacsha256"], upper);
  // The request itself carries no flags and no device.
  std::map<std::string, std::string> second(reqs[1].pairs.begin(), reqs[1].pairs.end());
  EXPECT_EQ(second.count("h_flags"), 0u);
  EXPECT_EQ(second.count("h_device"), 0u);
  EXPECT_EQ(second["h_action"], "version");
}

TEST_F(TesterAgainstFake, WithoutASecretTheVersionQueryIsTheActionAlone) {
  TesterHome home(fake_->ca_file());
  const TesterRun r = version(home, false);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<paysim::Request> reqs = fake_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].pairs, (paysim::Pairs{{"h_action", "version"}}));
}

TEST_F(TesterAgainstFake, SecretsComeFromTheEnvironmentWithoutAWarning) {
  TesterHome home(fake_->ca_file());
  setenv("HALVANI_TESTER_SHAREDSECRET", "s3", 1);
  const TesterRun r = version(home, false);
  unsetenv("HALVANI_TESTER_SHAREDSECRET");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("on the command line"), std::string::npos);
  const std::vector<paysim::Request> reqs = fake_->requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].pairs.size(), 5u);
}

class TesterAgainstHalvani : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    halvani_ = new Halvani("sharedsecret = s3\n");
    ASSERT_TRUE(halvani_->start()) << halvani_->process().err();
  }
  static void TearDownTestSuite() {
    halvani_->process().signal(SIGTERM);
    EXPECT_EQ(halvani_->process().wait_exit(), 0);
    delete halvani_;
    halvani_ = nullptr;
  }
  static TesterRun version(TesterHome& home, const std::string& secret) {
    return home.run({"--location", "127.0.0.1:" + std::to_string(halvani_->port()),
                     "--sharedsecret", secret, "--action", "version", "--connectivity", "None",
                     "--logdir", home.logs()});
  }
  static Halvani* halvani_;
};
Halvani* TesterAgainstHalvani::halvani_ = nullptr;

TEST_F(TesterAgainstHalvani, SignedVersionSucceedsAndIsLogged) {
  TesterHome home(shared_cert_dir() + "/server.cert");
  const TesterRun r = version(home, "s3");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::string rsp = read_file(home.logs() + "/1_rsp.txt");
  EXPECT_NE(rsp.find("h_errorcode = SUCCESS"), std::string::npos) << rsp;
  EXPECT_NE(rsp.find(" BUILD "), std::string::npos) << rsp;
  EXPECT_NE(r.out.find("--- RESPONSE ---"), std::string::npos);
}

TEST_F(TesterAgainstHalvani, AWrongSecretIsRefused) {
  TesterHome home(shared_cert_dir() + "/server.cert");
  const TesterRun r = version(home, "wrong");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(read_file(home.logs() + "/1_rsp.txt").find("HMAC AUTHENTICATION FAILED"),
            std::string::npos);
}

TEST_F(TesterAgainstHalvani, AnUntrustedCertificateFailsTheConnection) {
  TesterHome home;
  const TesterRun r = version(home, "s3");
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  const std::string prefix = "Error: Halvani connection failed: ";
  EXPECT_EQ(r.out.rfind(prefix, 0), 0u) << r.out;
  EXPECT_NE(r.out.find(", host=127.0.0.1:" + std::to_string(halvani_->port()) + "\n"),
            std::string::npos)
      << r.out;
  EXPECT_GT(r.out.find(", host="), prefix.size()) << "no reason given";
  EXPECT_FALSE(std::filesystem::exists(home.logs() + "/1_req.txt"));
}

}  // namespace
}  // namespace e2e

#endif  // HALVANI_TESTER_BIN
