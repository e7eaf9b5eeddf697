// Profiles: applying one from the options or at start-up, saving, and their secrets kept in the
// credential store (the in-memory one here).

#include <sys/stat.h>

#include "engine/profile.h"
#include "tester_testing.h"

namespace tester_test {
namespace {

// Starts a tester engine over JSON files written by the test and compares its form, the credential
// store, the files on disk and the messages the view recorded. The files have to exist before the
// engine is built, because start-up reads the settings and applies the profile inside the
// constructor. The store belongs to the fixture and the engine gets only its address, so a test
// can fill it beforehand and read it afterwards. Saving, loading and deleting are then called on
// the running engine, with view_.text_answer standing for the typed profile name.
class Profiles : public TesterFixture {
 protected:
  std::string profile_file(const std::string& name) {
    return config_.file("Halvani Tester/profiles/" + name + ".json");
  }
  // The password goes into the JSON text unescaped, so it must hold no quotes or backslashes. An
  // empty one gives a profile without a clear secret, which leaves the store as the source.
  void write_profile(const std::string& name, const std::string& password) {
    std::filesystem::create_directories(config_.file("Halvani Tester/profiles"));
    write_file(profile_file(name),
               R"({"kelvara": {"username": "u:p1", "password": ")" + password +
                   R"("}, "halvani": {"location": "p1host:1", "flags": "F1"},
                   "logging": {"logdir": ")" + logs_.path() + R"("},
                   "device": {"connectivity": "serial"}})");
  }
  // Replaces the whole settings file, so the fake's CA file has to be written again along with the
  // profile section. The remember value is a bare JSON boolean, not a quoted word.
  void write_settings_profile(bool remember, const std::string& last) {
    write_file(config_.file("Halvani Tester/settings.json"),
               std::string("{\"tls\": {\"cafile\": \"") + fake_->ca_file() +
                   "\"}, \"profile\": {\"remember\": " + (remember ? "true" : "false") +
                   ", \"last\": \"" + last + "\"}}");
  }
  // The new engine is built before the assignment destroys the old one, so a test that must not
  // have both alive resets engine_ first.
  TesterEngine& with_store(const QHash<QString, QString>& options) {
    engine_ = std::make_unique<TesterEngine>(&view_, options, &store_);
    return *engine_;
  }
  MemoryCredentialStore store_;
  TempDir logs_;
};

TEST_F(Profiles, TheProfileOptionAppliesFirstAndSecretsComeFromTheStore) {
  write_profile("p1", "");
  // Entries are keyed by profile name and then by the secret's name, the same keys the engine uses
  // when it saves.
  store_.put("p1", "password", "pw1");
  store_.put("p1", "sharedsecret", "s1");
  TesterEngine& e = with_store({{"profile", "p1"}, {"location", "X:2"}});
  EXPECT_EQ(e.form().halvaniFlags, "F1");
  EXPECT_EQ(e.logDirPath.toStdString(), logs_.path());
  // The file says p1host:1 and the option X:2, so X:2 shows that options are laid over the
  // profile. The flags have no option here and keep the profile's F1.
  EXPECT_EQ(e.form().halvaniLocation, "X:2");
  EXPECT_EQ(e.location, "X:2");
  EXPECT_EQ(e.form().kelvaraPassword, "pw1");
  EXPECT_EQ(e.sharedSecret, "s1");
  EXPECT_EQ(e.form().kelvaraAuth, 0);
  // Connectivity letters must match exactly.
  EXPECT_EQ(e.form().deviceDeviceConnectivity.index, -1);
  EXPECT_EQ(e.profileName, "p1");
}

TEST_F(Profiles, AClearSecretIsUsedAndMovedToTheStore) {
  write_profile("p1", "clearpw");
  TesterEngine& e = with_store({{"profile", "p1"}});
  EXPECT_EQ(e.form().kelvaraPassword, "clearpw");
  QString stored;
  ASSERT_TRUE(store_.get("p1", "password", stored));
  EXPECT_EQ(stored, "clearpw");
  // Read only after the engine is built, since start-up itself rewrites the file. The password key
  // stays with an empty value, and F1 shows that the other fields survive the rewrite.
  const std::string file = read_file(profile_file("p1"));
  EXPECT_EQ(file.find("clearpw"), std::string::npos) << file;
  EXPECT_NE(file.find("\"password\": \"\""), std::string::npos) << file;
  EXPECT_NE(file.find("F1"), std::string::npos) << file;
  ASSERT_FALSE(view_.messages.empty());
  EXPECT_NE(view_.messages[0].text.indexOf("moved to the credential store"), -1);
}

TEST_F(Profiles, WithoutAStoreTheClearFileStaysAndTheWarningSaysSo) {
  write_profile("p1", "clearpw");
  // Built without the store argument, so there is nowhere to move the password and the file must
  // keep the only copy.
  engine_ = std::make_unique<TesterEngine>(&view_, QHash<QString, QString>{{"profile", "p1"}});
  EXPECT_EQ(engine_->form().kelvaraPassword, "clearpw");
  EXPECT_NE(read_file(profile_file("p1")).find("clearpw"), std::string::npos);
  ASSERT_FALSE(view_.messages.empty());
  EXPECT_NE(view_.messages[0].text.indexOf("no credential store"), -1);
}

TEST_F(Profiles, SavingKeepsSecretsOutOfTheFile) {
  TesterEngine& e = with_store({{"location", "h:9"}, {"sharedsecret", "s9"}});
  e.form().kelvaraPassword = "pw9";
  e.form().kelvaraAPIKeySecret = "k9";
  e.saveProfile();  // cancelled
  EXPECT_FALSE(std::filesystem::exists(profile_file("p1")));
  view_.text_answer = "p1";
  e.saveProfile();
  const std::string file = read_file(profile_file("p1"));
  // The keys are still written, each with an empty value; only the secrets themselves go to the
  // store.
  for (const char* key : {"password", "apikey_secret", "sharedsecret"})
    EXPECT_NE(file.find(std::string("\"") + key + "\": \"\""), std::string::npos) << key;
  for (const char* secret : {"pw9", "k9", "s9"}) EXPECT_EQ(file.find(secret), std::string::npos);
  EXPECT_NE(file.find("h:9"), std::string::npos);
  QString v;
  EXPECT_TRUE(store_.get("p1", "password", v) && v == "pw9");
  EXPECT_TRUE(store_.get("p1", "apikey_secret", v) && v == "k9");
  EXPECT_TRUE(store_.get("p1", "sharedsecret", v) && v == "s9");
  struct stat st {};
  ASSERT_EQ(::stat(profile_file("p1").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(view_.profiles, QStringList{"p1"});
  EXPECT_EQ(Profile::getProfileNames(), QStringList{"p1"});
  // Deleting removes the file and the store's entries.
  e.deleteProfile("p1");
  EXPECT_FALSE(std::filesystem::exists(profile_file("p1")));
  // Three secrets were stored under p1, so a size of 0 means that each of them was removed.
  EXPECT_EQ(store_.size(), 0);
}

TEST_F(Profiles, ANameThatIsAPathIsNeitherSavedNorLoaded) {
  // The directory must exist for the ../ names to lead to real places. Likewise .hidden.json is a
  // valid file one level up, so the failed load comes from the name and not from a missing file.
  std::filesystem::create_directories(config_.file("Halvani Tester/profiles"));
  write_file(config_.file("Halvani Tester/.hidden.json"), "{}");
  TesterEngine& e = with_store({});
  view_.text_answer = "../evil";
  e.saveProfile();
  EXPECT_FALSE(std::filesystem::exists(config_.file("Halvani Tester/evil.json")));
  e.loadProfile("../.hidden");
  ASSERT_FALSE(view_.bar.empty());
  EXPECT_EQ(view_.bar.back(), "Could not load profile: ../.hidden");
}

TEST_F(Profiles, TheRememberedProfileAtStartUp) {
  write_profile("p1", "");
  write_profile("p2", "");
  struct Case {
    const char* what;
    bool remember;
    const char* last;
    QHash<QString, QString> options;
    const char* applied;   // profileName after start-up
    // The stored last name after start-up: a profile given as an option replaces it, and a profile
    // whose file is gone empties it.
    const char* last_after;
  } const cases[] = {
      {"remembered", true, "p1", {}, "p1", "p1"},
      {"not remembered", false, "p1", {}, "", "p1"},
      {"the option names another", true, "p1", {{"profile", "p2"}}, "p2", "p2"},
      {"its file is gone", true, "gone", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_settings_profile(c.remember, c.last);
    TesterEngine& e = with_store(c.options);
    EXPECT_EQ(e.profileName, c.applied);
    EXPECT_EQ(e.settings().getLastProfile(), c.last_after);
    // Drops this engine before the next row rewrites settings.json, so that two engines never
    // overlap on the same file.
    engine_.reset();
  }
  struct stat st {};
  ASSERT_EQ(::stat(config_.file("Halvani Tester/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tester_test
