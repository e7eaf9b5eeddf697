// Reading halvani.ini at start-up: the file's location and state, the listener ports, and the
// payment server settings that decide configuration-error mode.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/config/settings.h"
#include "core/startup/startup.h"
#include "settings_testing.h"

namespace h::testing {
namespace {

// Each test writes an ini file into its own scratch directory, passes its path or no path to
// h_read_conf, and then inspects the process-wide results: status, error text, directory and
// ports. Because that state outlives a test, the fixture resets it before and after each one. The
// return value alone doesn't say whether the file was usable. A missing file or a bad listener
// port gives false, while an unparsable or unreadable file or a bad payment server section gives
// true, with the reason left in ini_status and ini_error.
constexpr char kPaymentServer[] = "[payment_server]\nhost = 127.0.0.1\nport = 17443\n";

class ConfTest : public ::testing::Test {
 protected:
  void SetUp() override { h::startup::TEST_reset(); }
  void TearDown() override { h::startup::TEST_reset(); }

  std::string write_ini(const std::string& body) {
    const std::string path = dir_.file("halvani.ini");
    write_file(path, body);
    return path;
  }

  TempDir dir_;
};

TEST_F(ConfTest, MissingFileNamedOnTheCommandLineStopsStartUp) {
  const std::string path = dir_.file("missing.ini");
  EXPECT_FALSE(h_read_conf(path.c_str(), ""));
  EXPECT_EQ(ini_status, H_INI_NOT_FOUND);
  EXPECT_STREQ(ini_error, ("Couldn't load INI file from '" + path +
                           "': does not exist. Please copy halvani.ini to this path and restart "
                           "Halvani.")
                              .c_str());
}

TEST_F(ConfTest, MissingDefaultFileIsAnInternalError) {
  const char* old = getenv("XDG_CONFIG_HOME");
  // A copy is needed because the setenv below may overwrite the storage old points to. After that,
  // old serves only to tell whether the variable was set at all.
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", dir_.path().c_str(), 1);
  EXPECT_FALSE(h_read_conf("", ""));
  EXPECT_STREQ(ini_error, "Internal error: ini missing");
  // The default location is the user's configuration directory.
  mkdir(dir_.file("Halvani").c_str(), 0700);
  write_file(dir_.file("Halvani/halvani.ini"), std::string(kPaymentServer) + "[halvani]\nport=9\n");
  // Null arguments count as "nothing given", just like the empty strings above. The same lookup
  // now succeeds because the file exists below the directory that XDG_CONFIG_HOME names.
  EXPECT_TRUE(h_read_conf(nullptr, nullptr));
  EXPECT_EQ(ini_directory, dir_.file("Halvani"));
  if (old)
    setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(ConfTest, RelativePathIsTakenFromTheCurrentDirectory) {
  write_ini(std::string(kPaymentServer) + "[halvani]\nport = 8123\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // The directory sub is never created, so the path has to be reduced as text:
  // ./sub/../halvani.ini becomes halvani.ini in the current directory. Letting the system walk
  // through sub would fail.
  const bool ok = h_read_conf("./sub/../halvani.ini", "");
  // The working directory belongs to the whole process, so it is put back before the result is
  // examined.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ini_directory, dir_.path());
  EXPECT_STREQ(h_settings_ini_filename(), dir_.file("halvani.ini").c_str());
}

TEST_F(ConfTest, UnparsableFileGivesItsOwnReason) {
  const std::string bad = write_ini("[halvani]\nport = 8123\nthis line is no ini\n");
  EXPECT_TRUE(h_read_conf(bad.c_str(), ""));
  EXPECT_EQ(ini_status, H_INI_NOT_PARSEABLE);
  EXPECT_STREQ(ini_error, ("Could not parse halvani config file at '" + bad + "'").c_str());
  // The port stands before the broken line, yet it isn't taken: a file that fails to parse
  // contributes no settings at all.
  EXPECT_TRUE(hlv_ports.empty());
  EXPECT_EQ(ini_directory, dir_.path());
}

TEST_F(ConfTest, UnreadableFileGivesItsOwnReason) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads any file";
  const std::string locked = write_ini(std::string(kPaymentServer) + "[halvani]\nport=1\n");
  chmod(locked.c_str(), 0);
  EXPECT_TRUE(h_read_conf(locked.c_str(), ""));
  EXPECT_EQ(ini_status, H_INI_NOT_READABLE);
  EXPECT_STREQ(ini_error, ("Couldn't load INI file from '" + locked +
                           "': not allowed to read. Please enable file's READ permissions and "
                           "restart Halvani.")
                              .c_str());
}

// A non-empty override replaces the setting. The list is split at commas, blanks are trimmed and
// empty entries skipped, so " 8123 , ,8124," gives 8123 and 8124. At least one port must remain,
// which is why "," fails, and one bad entry rejects the whole list: "8123,65536" leaves no port,
// not even 8123.
TEST_F(ConfTest, PortsComeFromTheOverrideOrTheSetting) {
  struct Case {
    const char* setting;  // nullptr: no halvani/port key
    const char* override_ports;
    bool ok;
    std::vector<uint64_t> ports;
  };
  const Case cases[] = {
      {"8123", "", true, {8123}},
      {"8123", "8123,8124", true, {8123, 8124}},
      {nullptr, "9000", true, {9000}},
      {" 8123 , ,8124,", "", true, {8123, 8124}},
      {"1,65535", "", true, {1, 65535}},
      {"0", "", false, {}},
      {"70000", "", false, {}},
      {"8123,65536", "", false, {}},  // never cut to 16 bits
      {"abc", "", false, {}},
      {"8123x", "", false, {}},
      {"-1", "", false, {}},
      {"", "", false, {}},
      {",", "", false, {}},
      {nullptr, "", false, {}},
      {"8123", "0", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.setting ? c.setting : "(none)") + " / " + c.override_ports);
    std::string body = kPaymentServer;
    // Quoting lets a case hold blanks, a lone comma or nothing at all. A null setting leaves the
    // section out.
    if (c.setting) body += std::string("[halvani]\nport = \"") + c.setting + "\"\n";
    const std::string path = write_ini(body);
    EXPECT_EQ(h_read_conf(path.c_str(), c.override_ports), c.ok);
    EXPECT_EQ(hlv_ports, c.ports);
    if (!c.ok) {
      // The message repeats the text that was used. An override of "0" over the setting 8123 gives
      // "Halvani port (0) is invalid", and neither of them gives empty parentheses.
      const std::string given = *c.override_ports ? c.override_ports : (c.setting ? c.setting : "");
      EXPECT_STREQ(ini_error, ("Halvani port (" + given + ") is invalid").c_str());
      EXPECT_EQ(h_settings_get_value(H_SETTINGS_HALVANI_PORT), nullptr);  // unloaded
    }
  }
}

TEST_F(ConfTest, PaymentServerProblemsLeadToConfigurationErrorMode) {
  struct Case {
    const char* section;
    const char* error;  // "" when loaded; "%s" is the path
    uint16_t port;
  };
  // Here the message shows the number that was read, not the text, so abc is reported as 0. The
  // listener port's message quotes the text itself.
  const Case cases[] = {
      {"[payment_server]\nhost = h\nport = 17443\n", "", 17443},
      {"[payment_server]\nport = 17443\n", "payment_server/host missing from '%s'", 0},
      {"[payment_server]\nhost = h\n", "payment_server/port missing from '%s'", 0},
      {"[payment_server]\nhost = h\nport = 0\n", "Payment Server port (0) is invalid", 0},
      {"[payment_server]\nhost = h\nport = 70000\n", "Payment Server port (70000) is invalid", 0},
      {"[payment_server]\nhost = h\nport = abc\n", "Payment Server port (0) is invalid", 0},
      // The older section name is still read.
      {"[kelvara]\nhost = h\nport = 443\n", "", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    // The fixture resets only between tests, so without this the 17443 of the first case could
    // still stand when a failing case expects 0.
    h_payment_server_port = 0;
    const std::string path = write_ini(std::string(c.section) + "[halvani]\nport = 8123\n");
    EXPECT_TRUE(h_read_conf(path.c_str(), ""));
    EXPECT_EQ(hlv_ports, std::vector<uint64_t>{8123});
    EXPECT_EQ(h_payment_server_port, c.port);
    if (!*c.error) {
      EXPECT_EQ(ini_status, H_INI_LOADED);
      EXPECT_STREQ(ini_error, "");
      continue;
    }
    char expected[512];
    // The case's error is itself the format. Entries without %s ignore the extra path argument,
    // which printf allows.
    std::snprintf(expected, sizeof expected, c.error, path.c_str());
    EXPECT_EQ(ini_status, H_INI_INVALID);
    EXPECT_STREQ(ini_error, expected);
    // Every reader takes its defaults in configuration-error mode.
    EXPECT_EQ(h_settings_get_value(H_SETTINGS_HALVANI_PORT), nullptr);
  }
}

}  // namespace
}  // namespace h::testing
