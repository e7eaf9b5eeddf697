// settings.json and the profile list in the tester's configuration directory.

#include <QDir>

#include "engine/profile.h"
#include "engine/settings.h"
#include "tester_testing.h"

namespace tester_test {
namespace {

// Reads and writes settings.json and the profile directory inside a temporary configuration
// directory, without an engine. SetUp points XDG_CONFIG_HOME there before any Settings object or
// profile listing looks up its path. Settings loads its file when it is constructed and writes it
// in saveSettings, so the tests check a save by constructing a second object.
class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override { qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir_.path())); }
  std::string file(const std::string& name) { return dir_.file("Halvani Tester/" + name); }
  TempDir dir_;
};

TEST_F(ConfigDir, SettingsSurviveASaveAndKeepTheTrustSection) {
  {
    // This object lives in its own block and is gone before the second one is built, so the values
    // can only come from the file.
    Settings s;
    EXPECT_EQ(s.getLastLogDir(), QDir::homePath());
    EXPECT_FALSE(s.getRememberProfile());
    s.setLastLogDir("/logs");
    s.setLastLogDir("");  // ignored
    s.setLastTestPlanDir("/plans");
    s.setRememberProfile(true);
    s.setLastProfile("till 3");
    s.saveSettings();
  }
  Settings s;
  EXPECT_EQ(s.getLastLogDir(), "/logs");
  EXPECT_EQ(s.getLastTestPlanDir(), "/plans");
  EXPECT_TRUE(s.getRememberProfile());
  EXPECT_EQ(s.getLastProfile(), "till 3");
  EXPECT_EQ(s.halvaniTrust().verify, 3);
}

TEST_F(ConfigDir, ASaveKeepsTheHandWrittenTrustSection) {
  std::filesystem::create_directories(dir_.file("Halvani Tester"));
  support::write_file(file("settings.json"),
                      R"({"tls": {"verify": "validate", "cafile": "/etc/h.pem", "kadmin_cafile": "/k.pem"}})");
  // Loads and saves without changing anything; the trust section has no setters here, so it must
  // be carried over from the file.
  Settings s1;
  s1.saveSettings();
  Settings s2;
  EXPECT_EQ(s2.halvaniTrust().verify, 1);
  EXPECT_EQ(s2.halvaniTrust().cafile, "/etc/h.pem");
  // The verify word sets the Halvani level only, while each side has its own CA file.
  EXPECT_EQ(s2.kadminTrust().verify, 3);
  EXPECT_EQ(s2.kadminTrust().cafile, "/k.pem");
}

TEST_F(ConfigDir, AnInvalidFileLeavesTheDefaults) {
  std::filesystem::create_directories(dir_.file("Halvani Tester"));
  // The text breaks off inside an array, so it is not valid JSON. The defaults stay and no warning
  // is raised.
  support::write_file(file("settings.json"), "{\"profile\": {\"remember\": \"yes\"}, \"tls\": [");
  Settings s;
  EXPECT_FALSE(s.getRememberProfile());
  EXPECT_TRUE(s.warnings().isEmpty());
}

TEST_F(ConfigDir, ProfilesAreTheJsonFilesByNameWithoutTheirExtension) {
  EXPECT_TRUE(Profile::getProfileNames().isEmpty());
  // This creates the profiles directory and also a directory whose name ends in .json, which must
  // not be listed as a profile.
  std::filesystem::create_directories(dir_.file("Halvani Tester/profiles/sub.json"));
  for (const char* f : {"b.json", "A.json", "a.json.json", "notes.txt"})
    support::write_file(file(std::string("profiles/") + f), "{}");
  EXPECT_EQ(Profile::getProfileNames(), (QStringList{"A", "a", "b"}));
}

}  // namespace
}  // namespace tester_test
