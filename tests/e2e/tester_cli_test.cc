// halvani-tester-cli (and halvani-tester up to its window) run as programs: the command line, one request against a fake Halvani and
// against halvani-headless, HOME and the configuration directory in scratch directories.

#ifdef HALVANI_TESTER_BIN

#include <chrono>
#include <ctime>
#include <thread>

#include "e2e_testing.h"
#include "payserver.h"
#include "store_testing.h"  // hmac_hex

namespace e2e {
namespace {

// Status stays -1 when the program could not be started, so a comparison with an exit code then
// fails instead of passing by accident.
struct TesterRun {
  int status = -1;
  std::string out, err;
};

// A scratch home whose settings.json trusts `cafile` for Halvani.
class TesterHome {
 public:
  // Without a cafile no settings.json is written, so the tester starts in a home that names no
  // certificate to trust; AnUntrustedCertificateFailsTheConnection depends on that. The path goes
  // into the JSON unescaped and must hold no quote or backslash. The log directory exists in
  // either case, but the tester uses it when a test passes logs() with --logdir.
  explicit TesterHome(const std::string& cafile = "") {
    std::filesystem::create_directories(home_.file("config/Halvani Tester"));
    if (!cafile.empty())
      write_file(home_.file("config/Halvani Tester/settings.json"),
                 "{\"tls\": {\"cafile\": \"" + cafile + "\"}}");
    std::filesystem::create_directories(logs());
  }
  std::string logs() const { return home_.file("logs"); }
  // Reads the file anew on each call, so a test can see what the tester wrote at its exit.
  std::string settings() const { return read_file(home_.file("config/Halvani Tester/settings.json")); }

  // `bin` with `args` in this home, no display but `display` ("NAME=value", or empty).
  std::vector<std::string> command(const std::vector<std::string>& args, const char* bin,
                                   const std::string& display) const {
    // env first drops the three display variables, then sets the scratch paths, so a developer's
    // own display and configuration do not leak into the run. The rest of this process's
    // environment is inherited, which is how a test can hand over a secret with setenv.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "-u", "QT_QPA_PLATFORM", "HOME=" + home_.path(),
                                     "XDG_CONFIG_HOME=" + home_.file("config"),
                                     "LSAN_OPTIONS=suppressions=" HALVANI_TESTER_LSAN_SUPP};
    // Has to stand before the program: env takes NAME=value words as settings up to the first word
    // without an equals sign, runs that word, and passes the remainder to it as arguments.
    if (!display.empty()) argv.push_back(display);
    argv.push_back(bin);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // `display` false: no display of any kind.
  TesterRun run(const std::vector<std::string>& args, const char* bin = HALVANI_TESTER_BIN,
                bool display = true) {
    // Qt's offscreen platform needs no X or Wayland server. With an empty string all three
    // variables stay unset, since command() removed them.
    const std::vector<std::string> argv =
        command(args, bin, display ? "QT_QPA_PLATFORM=offscreen" : "");
    Process p;
    TesterRun r;
    if (!p.start(argv)) return r;
    // The streams are collected after the exit, when the program has written all it is going to
    // write.
    r.status = p.wait_exit();
    r.out = p.out();
    r.err = p.err();
    return r;
  }

 private:
  // Removed together with this object, so it must outlive any program still running in it.
  TempDir home_;
};

// Three ways to be refused: an option whose argument has the wrong form, a word that is no option,
// and an unknown option. The messages are expected on stdout.
TEST(TesterCommandLine, RefusedArgumentsExitWithStatusTwo) {
  TesterHome home;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-u", "nocolon"}, {"bareword"}, {"--nosuch"}}) {
    SCOPED_TRACE(args[0]);
    const TesterRun r = home.run(args);
    EXPECT_EQ(r.status, 2) << r.err;
    // rfind with position 0 can match at the very start alone, so this is a "starts with" test.
    EXPECT_EQ(r.out.rfind("Unknown option or invalid option argument: ", 0), 0u) << r.out;
    const size_t eol = r.out.find('\n');
    // Must hold before the next step: npos + 1 wraps to 0, and substr would then return the whole
    // output instead of what follows the first line.
    ASSERT_NE(eol, std::string::npos);
    EXPECT_EQ(r.out.substr(eol + 1), "Use --help to get a list of valid options\n");
  }
}

// The plan p.csv is never created here, yet the status is 3 and not the 4 of a plan that fails to
// load, so the missing log directory is noticed before the plan is opened.
TEST(TesterCommandLine, TestPlanWithoutLogDirectoryExitsThree) {
  TesterHome home;
  const TesterRun r = home.run({"--testplan", "p.csv"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "Error: Test plan requires a log directory");
  // Help wins over the profile list; an empty profile list is the heading alone.
  const TesterRun help = home.run({"--list-profiles", "--help"});
  EXPECT_EQ(help.status, 1);
  // The usage line repeats the path the program was started by, which env passes on unchanged.
  EXPECT_EQ(help.out.rfind(std::string("Usage: ") + HALVANI_TESTER_BIN + " [OPTIONS]\n", 0), 0u);
  EXPECT_NE(help.out.find("Kelvara username including sub user"), std::string::npos);
  const TesterRun list = home.run({"--list-profiles"});
  EXPECT_EQ(list.status, 0);
  EXPECT_EQ(list.out, "Profiles:\n");
}

#ifdef HALVANI_TESTER_WINDOW_BIN
// The window program answers its command line as the text front end does before any window.
TEST(TesterCommandLine, TheWindowProgramEndsAsTheTextFrontEndBeforeItsWindow) {
  TesterHome home;
  const std::vector<std::string> rows[] = {
      {"-u", "nocolon"}, {"--testplan", "p.csv"}, {"--list-profiles"}, {"--help"}};
  // The text front end serves as the reference for each row, so a changed message needs no edit
  // here as long as both programs change together.
  for (const std::vector<std::string>& args : rows) {
    SCOPED_TRACE(args[0]);
    const TesterRun cli = home.run(args);
    const TesterRun window = home.run(args, HALVANI_TESTER_WINDOW_BIN);
    EXPECT_EQ(window.status, cli.status);
    // The usage text names the program's own path, which differs between the two, so for --help
    // the status alone is compared.
    if (args[0] != "--help") EXPECT_EQ(window.out, cli.out);
  }
  // An empty command line would open the window; with every display variable removed the program
  // has to explain itself on stderr and end with 4.
  const TesterRun none = home.run({}, HALVANI_TESTER_WINDOW_BIN, false);
  EXPECT_EQ(none.status, 4);
  EXPECT_EQ(none.err,
            "Error: No display: set DISPLAY or QT_QPA_PLATFORM, or use halvani-tester-cli\n");
}
#endif

TEST(TesterCommandLine, ADesktopLaunchIgnoresTheWholeCommandLine) {
  // Started with nothing: the preset location, a certificate nobody trusts here.
  TesterHome home;
  // macOS adds an argument beginning with -PSN_ when Finder starts a program. Its presence makes
  // the tester disregard the others too: --nosuch alone would end with 2, but here the run gets as
  // far as connecting and ends with 4.
  const TesterRun r = home.run({"--nosuch", "-PSN_0_1234", "bareword"});
  EXPECT_EQ(r.status, 4) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Error: Halvani connection failed: ", 0), 0u) << r.out;
  // No --location was accepted, so the port in the message is that of the preset location.
  EXPECT_NE(r.out.find(":8123\n"), std::string::npos) << r.out;
}

// Each test gets a fake server of its own, so the requests it counts come from its own runs and
// start at none.
class TesterAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string err;
    fake_ = paysim::Server::start(paysim::Options{}, &err);
    ASSERT_TRUE(fake_) << err;
    // The tester asks for the version before its real work, so this rule is needed by every test
    // that expects a run to succeed.
    paysim::Rule version;
    version.when = {{"h_action", "version"}};
    version.act = paysim::Act::kReply;
    version.set = {{"h_errorcode", "SUCCESS"}, {"verbiage", "fake 1.0"}};
    fake_->add_rule(version);
  }
  // With `secret` false the option is left out altogether, and the tester may still find a secret
  // in its environment.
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
  // Two requests for one command: the start-up version query, then the version action asked for
  // with --action.
  ASSERT_EQ(reqs.size(), 2u);
  const paysim::Pairs& first = reqs[0].pairs;
  // The action, the id, the sequence number, the timestamp and the signature over those four.
  ASSERT_EQ(first.size(), 5u);
  // A map for lookup by name. A missing field reads as an empty string, which makes stoll below
  // throw and so fails the test.
  std::map<std::string, std::string> p(first.begin(), first.end());
  EXPECT_EQ(first[0], (std::pair<std::string, std::string>("h_action", "version")));
  const int64_t ts = std::stoll(p["h_req_timestamp"]);
  // The timestamp counts seconds since the epoch; a minute of slack covers a slow run.
  EXPECT_LE(std::llabs(ts - static_cast<int64_t>(std::time(nullptr))), 60);
  // The four values are joined in this order with nothing between them: id 7, sequence 1 and
  // timestamp 100 would sign "version71100". The field must carry the hex digits in upper case,
  // hence the conversion.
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

#ifdef HALVANI_TESTER_WINDOW_BIN
// Under an X server: the window opens, asks its three start-up questions, and File, Quit ends
// it with 0 and the log directory remembered.
TEST_F(TesterAgainstFake, TheWindowOpensUnderXAndQuitsFromItsFileMenu) {
  if (!std::filesystem::exists("/usr/bin/Xvfb") || !std::filesystem::exists("/usr/bin/xdotool"))
    GTEST_SKIP() << "Xvfb and xdotool are not installed";
  // Both rules have to be in place before the window starts, because it asks for the two lists
  // right after the version. Each answer is a CSV heading with one row.
  for (const char* action : {"hidlist", "devicetypes"}) {
    paysim::Rule r;
    r.when = {{"h_action", action}};
    r.act = paysim::Act::kText;
    r.text = std::string(action) == "hidlist" ? "manufacturer,product,serialnum\nA,B,1\n"
                                              : "devicetype,model,connectivity\nx,X,HID\n";
    fake_->add_rule(r);
  }
  Process xvfb;
  // With -displayfd 1 the server picks a free display number itself and prints it once it is
  // ready, so reading that line both names the display and waits for it: "99" gives "DISPLAY=:99".
  ASSERT_TRUE(xvfb.start({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0",
                          "1280x800x24"}));
  const std::string display = "DISPLAY=:" + xvfb.first_line();
  // An empty number means that the X server ended or printed nothing.
  ASSERT_NE(display, "DISPLAY=:");
  TesterHome home(fake_->ca_file());
  Process window;
  // Started through command() and not run(), which would wait for an exit that comes only after
  // the keys below.
  ASSERT_TRUE(window.start(home.command(
      {"--location", "127.0.0.1:" + std::to_string(fake_->port()), "--logdir", home.logs()},
      HALVANI_TESTER_WINDOW_BIN, display)));
  // Waits at most 3000 times 10 ms, about 30 seconds, and stops early when the three questions
  // have arrived or the window has died.
  for (int i = 0; i < 3000 && fake_->requests().size() < 3 && !window.ended(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<std::string> sent;
  for (const paysim::Request& r : fake_->requests())
    sent.push_back(std::map<std::string, std::string>(r.pairs.begin(), r.pairs.end())["h_action"]);
  EXPECT_EQ(sent, (std::vector<std::string>{"version", "hidlist", "devicetypes"}));
  // Keys go to the focused window: one sent to a named window would be marked as sent.
  Process focus, keys;
  // No window manager runs on this display to hand out the focus, so it is set explicitly. Both
  // --sync options wait, first for a visible window of that name, then for the focus to take
  // effect.
  ASSERT_TRUE(focus.start({"/usr/bin/env", display, "/usr/bin/xdotool", "search", "--sync",
                           "--onlyvisible", "--name", "Halvani Tester", "windowfocus", "--sync"}));
  EXPECT_EQ(focus.wait_exit(), 0) << focus.err();
  // Alt+F opens the menu and q picks the entry; the 300 ms between keys give the menu time to
  // appear.
  ASSERT_TRUE(keys.start({"/usr/bin/env", display, "/usr/bin/xdotool", "key", "--delay", "300",
                          "alt+f", "q"}));
  EXPECT_EQ(keys.wait_exit(), 0) << keys.err();
  EXPECT_EQ(window.wait_exit(), 0) << window.err();
  // The settings written before the start held nothing but the cafile, so the quoted path must
  // come from the window itself.
  EXPECT_NE(home.settings().find("\"" + home.logs() + "\""), std::string::npos) << home.settings();
  // Stopped last, since the window needs its display until it has exited.
  xvfb.stop();
}
#endif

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
  // Reaches the tester because env keeps the inherited environment. It is removed right after the
  // run, or later tests in this process would send signed queries as well.
  setenv("HALVANI_TESTER_SHAREDSECRET", "s3", 1);
  const TesterRun r = version(home, false);
  unsetenv("HALVANI_TESTER_SHAREDSECRET");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("on the command line"), std::string::npos);
  const std::vector<paysim::Request> reqs = fake_->requests();
  ASSERT_FALSE(reqs.empty());
  // Five fields, as in a signed query, prove that the secret was found although no option named
  // it.
  EXPECT_EQ(reqs[0].pairs.size(), 5u);
}

// The Secret Service of a private D-Bus session with a keyring unlocked by an empty password.
TEST_F(TesterAgainstFake, UnderTheSecretServiceAClearPasswordIsSentAndMoved) {
  for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/gnome-keyring-daemon",
                           "/usr/bin/secret-tool"})
    if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
  paysim::Rule quick;
  quick.when = {{"h_action", "txnquick"}};
  quick.act = paysim::Act::kReply;
  quick.set = {{"h_errorcode", "SUCCESS"}};
  fake_->add_rule(quick);
  TempDir home;
  const std::string profiles = home.file("config/Halvani Tester/profiles");
  std::filesystem::create_directories(profiles);
  std::filesystem::create_directories(home.file("run"));
  // A runtime directory has to be accessible to its owner alone, and create_directories follows
  // the umask instead.
  std::filesystem::permissions(home.file("run"), std::filesystem::perms::owner_all);
  write_file(home.file("config/Halvani Tester/settings.json"),
             "{\"tls\": {\"cafile\": \"" + fake_->ca_file() + "\"}}");
  write_file(profiles + "/p1.json",
             R"({"kelvara": {"username": "u:s", "password": "clearpw"}, "halvani": {"location": "127.0.0.1:)" +
                 std::to_string(fake_->port()) + R"("}})");
  Process p;
  // The shell runs inside the private bus session: it unlocks the keyring, runs the tester as "$@"
  // (the lone "sh" fills $0), and looks the password up before the session ends with the shell.
  // The tester's status is kept in rc and returned, so the lookup cannot hide a failure.
  ASSERT_TRUE(p.start(
      {"/usr/bin/env", "HOME=" + home.path(), "XDG_RUNTIME_DIR=" + home.file("run"),
       "XDG_CONFIG_HOME=" + home.file("config"),
       "LSAN_OPTIONS=suppressions=" HALVANI_TESTER_LSAN_SUPP, "QT_QPA_PLATFORM=offscreen",
       "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
       "echo '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; \"$@\"; "
       "rc=$?; echo \"lookup=$(secret-tool lookup profile p1 key password)\"; exit $rc",
       "sh", HALVANI_TESTER_BIN, "--profile", "p1", "--connectivity", "None"}));
  EXPECT_EQ(p.wait_exit(), 0) << p.out() << p.err();
  EXPECT_NE(p.out().find("lookup=clearpw\n"), std::string::npos) << p.out();
  EXPECT_NE(p.err().find("moved to the credential store"), std::string::npos) << p.err();
  const std::string file = read_file(profiles + "/p1.json");
  // The secret must be gone from the profile while its key stays with an empty value, and the
  // request of this same run still has to carry it.
  EXPECT_EQ(file.find("clearpw"), std::string::npos) << file;
  EXPECT_NE(file.find("\"password\": \"\""), std::string::npos) << file;
  bool sent = false;
  for (const paysim::Request& r : fake_->requests())
    for (const auto& [k, v] : r.pairs) sent = sent || (k == "password" && v == "clearpw");
  EXPECT_TRUE(sent);
}

// Test plans run from the command line.
class TesterPlanAgainstFake : public TesterAgainstFake {
 protected:
  void SetUp() override {
    // The base creates fake_, so it has to run before a rule can be added.
    TesterAgainstFake::SetUp();
    paysim::Rule txn;
    txn.when = {{"h_action", "txnrequest"}};
    txn.act = paysim::Act::kReply;
    txn.set = {{"h_errorcode", "SUCCESS"}, {"code", "AUTH"}};
    fake_->add_rule(txn);
  }
  // The plan lies beside the log directory, not in it, so it cannot be taken for a log. Each call
  // overwrites the previous plan.
  TesterRun plan(TesterHome& home, const std::string& csv) {
    const std::string file = home.logs() + "/../plan.csv";
    write_file(file, csv);
    return home.run({"--location", "127.0.0.1:" + std::to_string(fake_->port()), "--testplan",
                     file, "--logdir", home.logs()});
  }
  // Requests with the given action in order of arrival; this leaves out the start-up version
  // query.
  std::vector<std::map<std::string, std::string>> sent(const char* h_action) {
    std::vector<std::map<std::string, std::string>> out;
    for (const paysim::Request& r : fake_->requests()) {
      std::map<std::string, std::string> m(r.pairs.begin(), r.pairs.end());
      if (m["h_action"] == h_action) out.push_back(m);
    }
    return out;
  }
};

// Accepts 10000000 to 99999999: "12345678" passes, "01234567" does not. The length is tested
// first, so s[0] exists.
bool eight_digits(const std::string& s) {
  return s.size() == 8 && s.find_first_not_of("0123456789") == std::string::npos && s[0] != '0';
}

TEST_F(TesterPlanAgainstFake, EveryTestIsSentRecordedAsUnknownAndReported) {
  TesterHome home(fake_->ca_file());
  // Taken on both sides of the run to bound the timestamp that the result file records.
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  const TesterRun r = plan(home, "name,action,amount\nt1,sale,1.00\nt2,return,2.00\n");
  const int64_t ended = static_cast<int64_t>(std::time(nullptr));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto reqs = sent("txnrequest");
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& q : reqs) {
    EXPECT_EQ(q.at("h_flags"), "DEVICEONLY");
    EXPECT_EQ(q.at("h_rcpt"), "type=plain;use_merch_lang=no");
  }
  EXPECT_EQ(reqs[0].at("action"), "sale");
  EXPECT_EQ(reqs[0].at("amount"), "1.00");
  // The plan gives neither this field nor the lane and order numbers; the tester adds them to a
  // sale but not to a return.
  EXPECT_EQ(reqs[0].at("nsf"), "yes");
  EXPECT_TRUE(eight_digits(reqs[0].at("laneid"))) << reqs[0].at("laneid");
  EXPECT_TRUE(eight_digits(reqs[0].at("ordernum"))) << reqs[0].at("ordernum");
  EXPECT_EQ(reqs[1].at("action"), "return");
  EXPECT_EQ(reqs[1].at("amount"), "2.00");
  for (const char* key : {"nsf", "laneid", "ordernum"}) EXPECT_EQ(reqs[1].count(key), 0u) << key;

  // {"status":"Unknown","comments":"","timestamp":N}, N within the run.
  const std::string json = read_file(home.logs() + "/t1.json");
  const std::string head = "{\"status\":\"Unknown\",\"comments\":\"\",\"timestamp\":";
  ASSERT_EQ(json.rfind(head, 0), 0u) << json;
  // The timestamp is the last member, so its digits are what lies between the head and the first
  // closing brace.
  const size_t close = json.find('}');
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(json.substr(close), "}\n");
  const int64_t when = std::stoll(json.substr(head.size(), close - head.size()));
  EXPECT_GE(when, started);
  EXPECT_LE(when, ended);
  EXPECT_TRUE(std::filesystem::exists(home.logs() + "/t1_req.txt"));
  EXPECT_TRUE(std::filesystem::exists(home.logs() + "/t2_rsp.txt"));
  // A plan's logs carry the name of the test, where a single action's logs are numbered from 1.
  EXPECT_FALSE(std::filesystem::exists(home.logs() + "/1_req.txt"));

  // Name, blank, dots, blank, the 10-column mark: 72 columns.
  const std::string line_tail = " " + std::string(58, '.') + "  **Unknown\n";
  // The name takes 2 columns, the blank 1, the dots 58, and the blank with the mark 11, which
  // makes 72. Comparing the end of the output alone leaves room for whatever is printed before the
  // report.
  const std::string tail = "plan\n\nt1" + line_tail + "t2" + line_tail;
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
}

TEST_F(TesterPlanAgainstFake, AFinishCarriesTheHIdOfTheStartBeforeIt) {
  paysim::Rule any;
  any.act = paysim::Act::kReply;
  any.set = {{"h_errorcode", "SUCCESS"}};
  for (const char* a : {"txnstart", "txnfinish"}) {
    any.when = {{"h_action", a}};
    fake_->add_rule(any);
  }
  TesterHome home(fake_->ca_file());
  const TesterRun r = plan(home,
                           "name,h_action,action,amount\ns,txnstart,sale,5.00\n"
                           "f,txnfinish,sale,5.00\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const auto start = sent("txnstart");
  const auto finish = sent("txnfinish");
  ASSERT_EQ(start.size(), 1u);
  ASSERT_EQ(finish.size(), 1u);
  // The plan has no h_id column, so the tester itself must carry the id from the first row over to
  // the second.
  EXPECT_EQ(finish[0].at("h_id"), start[0].at("h_id"));
  EXPECT_EQ(start[0].count("h_rcpt"), 0u);
  EXPECT_EQ(finish[0].at("h_rcpt"), "type=plain;use_merch_lang=no");
}

TEST_F(TesterPlanAgainstFake, APlanThatDoesNotOpenSendsNothing) {
  TesterHome home(fake_->ca_file());
  // For the size case the heading is 19 bytes long, so 4194305 - 19 filler bytes bring the file to
  // 4194305, one more than 4 MiB. The heading is valid and the filler is a comment, which leaves
  // the size as the reason for refusal.
  struct Case {
    const char* what;
    std::string csv;  // empty: no file
    const char* err;
  } const cases[] = {
      {"no amount column", "name,action\nt1,sale\n", "Error: Plan data is invalid\n"},
      {"comments only", "name,action,amount\n#t1,sale,1.00\n # t2,sale,1.00\n",
       "Error: Test plan does not have any valid tests\n"},
      {"too large", "name,action,amount\n" + std::string(4194305 - 19, '#'),
       "Test Plan Load Error: Exceeds maximum permitted plan file size\n"},
      {"no file", "", "Test Plan Load Error: File does not exist\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = home.logs() + "/../plan.csv";
    // Clears the plan of the case before; otherwise the last case would find the oversized file
    // still there.
    std::filesystem::remove(file);
    if (!c.csv.empty()) write_file(file, c.csv);
    const TesterRun r = home.run({"--location", "127.0.0.1:" + std::to_string(fake_->port()),
                                  "--testplan", file, "--logdir", home.logs()});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Not even the start-up version query may arrive, so the plan is checked before any connection
    // is used. The server is shared by the four runs, so a request from any of them would show.
    EXPECT_TRUE(fake_->requests().empty());
  }
}

TEST_F(TesterPlanAgainstFake, ANameThatLeavesTheLogDirectoryIsNoTest) {
  TesterHome home(fake_->ca_file());
  const std::string outside = home.logs() + "/../x.json";
  // Sits where the result of a test named "../x" would land. Its unchanged content shows that the
  // row wrote nothing there, while the valid row after it is still sent.
  write_file(outside, "{\"status\":\"Pass\"}");
  const TesterRun r = plan(home, "name,action,amount\n../x,sale,1.00\nt1,sale,1.00\n");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("../x"), std::string::npos) << r.err;
  EXPECT_EQ(sent("txnrequest").size(), 1u);
  EXPECT_EQ(read_file(outside), "{\"status\":\"Pass\"}");
  for (const char* f : {"/../x_req.txt", "/../x_rsp.txt"})
    EXPECT_FALSE(std::filesystem::exists(home.logs() + f)) << f;
}

// One real server serves the whole suite, started before the first test and stopped after the
// last, so tests must not rely on its being fresh.
class TesterAgainstHalvani : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    halvani_ = new Halvani("sharedsecret = s3\n");
    ASSERT_TRUE(halvani_->start()) << halvani_->process().err();
  }
  static void TearDownTestSuite() {
    // SIGTERM has to bring an orderly exit with 0, checked before the object that owns the process
    // is deleted.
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
  // The server's own certificate is given as the trusted one, so the connection is accepted.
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
  // The status says that an answer came, not that it was favourable; the refusal is found in the
  // logged response.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(read_file(home.logs() + "/1_rsp.txt").find("HMAC AUTHENTICATION FAILED"),
            std::string::npos);
}

TEST_F(TesterAgainstHalvani, APlanWritesEveryTestsResultAndLogs) {
  TesterHome home(shared_cert_dir() + "/server.cert");
  const std::string plan = home.logs() + "/../plan.csv";
  write_file(plan, "name,action,amount\nt1,sale,1.00\nt2,return,2.00\n");
  const TesterRun r = home.run({"--location", "127.0.0.1:" + std::to_string(halvani_->port()),
                                "--sharedsecret", "s3", "--testplan", plan, "--logdir",
                                home.logs()});
  // Whatever it answers a sale, both tests end on a result page.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Every test leaves three files: its result, its request and its response.
  for (const char* f : {"t1.json", "t2.json", "t1_req.txt", "t1_rsp.txt", "t2_req.txt",
                        "t2_rsp.txt"})
    EXPECT_TRUE(std::filesystem::exists(home.logs() + "/" + f)) << f;
  EXPECT_NE(read_file(home.logs() + "/t2.json").find("\"status\":\"Unknown\""), std::string::npos);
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
  // The reason stands between the prefix and ", host=". The prefix is 34 characters long, so a
  // position of 34 would mean an empty reason.
  EXPECT_GT(r.out.find(", host="), prefix.size()) << "no reason given";
  // The connection fails before the first request, so there is nothing to log.
  EXPECT_FALSE(std::filesystem::exists(home.logs() + "/1_req.txt"));
}

}  // namespace
}  // namespace e2e

#endif  // HALVANI_TESTER_BIN
