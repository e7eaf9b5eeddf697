// Saving modifyconfig changes: request names, the port check, exact compare, and the merge that
// keeps what was edited on disk meanwhile.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/config/settings.h"
#include "settings_testing.h"

namespace {

using h::testing::read_file;
using h::testing::TempDir;
using h::testing::write_file;

using Pairs = std::vector<std::pair<const char*, const char*>>;

// The tests rely on its exact text: cardwait=30 occurs once, and [db] is the last section, so key
// lines appended to the file become keys of db.
constexpr const char* kFile =
    "; Halvani configuration\n"
    "[payment_server]\n"
    "host=a.example\n"
    "port=443\n"
    "\n"
    "[halvani]\n"
    "port=8123\n"
    "cardwait=30\n"
    "\n"
    "[db]\n"
    "type=sqlite\n";

class SettingsSave : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(path_, kFile);
    ASSERT_TRUE(h_settings_init(path_.c_str()));
    h_settings_set_port_hook(&SettingsSave::on_port, this);
  }
  void TearDown() override {
    // The hook goes first because it holds a pointer to this fixture, which is about to be
    // destroyed.
    h_settings_set_port_hook(nullptr, nullptr);
    h_settings_destroy();
    K_hash_dict_destroy(req_);
  }

  static void on_port(uint16_t port, void* arg) {
    static_cast<SettingsSave*>(arg)->ports_.push_back(port);
  }

  // Saves a modifyconfig request of `pairs`.
  bool save(const Pairs& pairs) {
    // Each save uses a fresh request, so no pair of an earlier one is left in it. The message is
    // cleared and write_failed_ set to -1, a value the tests never expect, so a 0 or 1 afterwards
    // was written by h_settings_save_dict.
    K_hash_dict_destroy(req_);
    req_ = K_hash_dict_create_request();
    for (const auto& [k, v] : pairs) K_hash_dict_insert(req_, k, v);
    error_[0] = '\0';
    write_failed_ = -1;
    return h_settings_save_dict(req_, &write_failed_, error_, sizeof error_);
  }
  void edit_on_disk(const std::string& text) { write_file(path_, text); }
  std::string disk() const { return read_file(path_); }
  std::string value(h_settings_key_t id) {
    const char* v = h_settings_get_value(id);
    return v ? v : "<absent>";
  }

  TempDir dir_;
  std::string path_ = dir_.file("halvani.ini");
  K_hash_dict_t* req_ = nullptr;
  char error_[256] = "";
  int write_failed_ = -1;
  std::vector<uint16_t> ports_;
};

// The appended username falls into [db] and is unknown in memory. The save must read the file
// again, put cardwait in it and keep the rest; afterwards the settings in memory hold the merged
// result, username included.
TEST_F(SettingsSave, KeepsACommentAndAKeyAddedOnDiskAfterLoading) {
  edit_on_disk(std::string(kFile) +
               "; added by hand after start-up\n"
               "username=admin\n");
  ASSERT_TRUE(save({{"halvani.cardwait", "45"}})) << error_;
  EXPECT_EQ(write_failed_, 0);
  const std::string text = disk();
  EXPECT_NE(text.find("; added by hand after start-up\n"), std::string::npos) << text;
  EXPECT_NE(text.find("username=admin\n"), std::string::npos) << text;
  EXPECT_NE(text.find("; Halvani configuration\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cardwait=45\n"), std::string::npos) << text;
  // The old line must be replaced. If a second cardwait line were added instead, the value would
  // still read as 45, since the last duplicate wins.
  EXPECT_EQ(text.find("cardwait=30"), std::string::npos) << text;
  EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "45");
  EXPECT_EQ(value(H_SETTINGS_DB_USERNAME), "admin");
}

// The cases run in order on one file, each seeing what the earlier ones saved.
TEST_F(SettingsSave, RequestNamesTheKeyInEveryForm) {
  struct Case {
    const char* name;
    Pairs pairs;
    h_settings_key_t id;
    const char* want;
  };
  // An empty value counts as not given, so port keeps the 8123 of the file. The last row still
  // wants 44, saved by the row with the empty slash form, because the older section name stands in
  // only for payment_server keys and the 9 goes nowhere.
  const Case cases[] = {
      {"slash form", {{"halvani/cardwait", "41"}}, H_SETTINGS_HALVANI_CARDWAIT, "41"},
      {"dot form", {{"halvani.cardwait", "42"}}, H_SETTINGS_HALVANI_CARDWAIT, "42"},
      {"key in other case", {{"HALVANI.CardWait", "43"}}, H_SETTINGS_HALVANI_CARDWAIT, "43"},
      {"slash form before dot form",
       {{"halvani.cardwait", "dot"}, {"halvani/cardwait", "slash"}},
       H_SETTINGS_HALVANI_CARDWAIT,
       "slash"},
      {"empty slash form falls to dot form",
       {{"halvani/cardwait", ""}, {"halvani.cardwait", "44"}},
       H_SETTINGS_HALVANI_CARDWAIT,
       "44"},
      {"old section, slash form",
       {{"kelvara/host", "b.example"}},
       H_SETTINGS_PAYMENT_SERVER_HOST,
       "b.example"},
      {"old section, dot form",
       {{"kelvara.host", "c.example"}},
       H_SETTINGS_PAYMENT_SERVER_HOST,
       "c.example"},
      {"key missing from the file", {{"rcpt.enable", "yes"}}, H_SETTINGS_RCPT_ENABLE, "yes"},
      {"empty value changes nothing", {{"halvani.port", ""}}, H_SETTINGS_HALVANI_PORT, "8123"},
      {"old section only for payment_server",
       {{"kelvara/cardwait", "9"}},
       H_SETTINGS_HALVANI_CARDWAIT,
       "44"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(save(c.pairs)) << error_;
    EXPECT_EQ(value(c.id), c.want);
    // What is in effect is what the file says.
    std::string in_effect = value(c.id);
    ASSERT_TRUE(h_settings_init(path_.c_str()));
    EXPECT_EQ(value(c.id), in_effect);
  }
}

TEST_F(SettingsSave, ChangeOfLetterCaseIsAChange) {
  ASSERT_TRUE(save({{"db.type", "SQLite"}})) << error_;
  EXPECT_NE(disk().find("type=SQLite\n"), std::string::npos) << disk();
  EXPECT_EQ(value(H_SETTINGS_DB_TYPE), "SQLite");
}

// The request is compared with memory, not with the file: cardwait is 30 in both request and
// memory, so it is no change, and the 60 on disk stays and comes into effect. db.type is a real
// change that goes along with it.
TEST_F(SettingsSave, UnchangedValueLeavesAnEditOnDisk) {
  // The request repeats the value in memory, so the file's new value stays.
  std::string edited = kFile;
  edited.replace(edited.find("cardwait=30"), 11, "cardwait=60");
  edit_on_disk(edited);
  ASSERT_TRUE(save({{"halvani.cardwait", "30"}, {"db.type", "postgres"}})) << error_;
  EXPECT_NE(disk().find("cardwait=60\n"), std::string::npos) << disk();
  EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "60");
  EXPECT_EQ(value(H_SETTINGS_DB_TYPE), "postgres");
}

TEST_F(SettingsSave, InvalidPaymentServerPortChangesNothing) {
  struct Case {
    const char* key;
    const char* port;
    const char* message;
  };
  // 0 and 65536 lie just outside the port range. Text that is not wholly a number, such as 44x,
  // reads as 0, which is why the message shows 0 and not the text sent.
  const Case cases[] = {
      {"payment_server.port", "0", "Payment Server port (0) is invalid"},
      {"payment_server/port", "65536", "Payment Server port (65536) is invalid"},
      {"payment_server.port", "70000", "Payment Server port (70000) is invalid"},
      {"payment_server.port", "abc", "Payment Server port (0) is invalid"},
      {"payment_server.port", "44x", "Payment Server port (0) is invalid"},
      {"kelvara/port", "0", "Payment Server port (0) is invalid"},
      {"kelvara.port", "99999", "Payment Server port (99999) is invalid"},
  };
  const std::string before = disk();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.port);
    // A good cardwait goes along with every bad port to show that one bad value stops the whole
    // request: file, memory and hook all stay untouched.
    EXPECT_FALSE(save({{c.key, c.port}, {"halvani.cardwait", "45"}}));
    EXPECT_STREQ(error_, c.message);
    EXPECT_EQ(write_failed_, 0);
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "30");
    EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_PORT), "443");
  }
  EXPECT_TRUE(ports_.empty());
}

TEST_F(SettingsSave, ValidPortGoesToTheLinkAndTheFile) {
  ASSERT_TRUE(save({{"payment_server.port", "8443"}})) << error_;
  EXPECT_EQ(ports_, std::vector<uint16_t>{8443});
  EXPECT_NE(disk().find("port=8443\n"), std::string::npos) << disk();
  ASSERT_TRUE(save({{"kelvara.port", "65535"}})) << error_;
  EXPECT_EQ(ports_, (std::vector<uint16_t>{8443, 65535}));
  EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_PORT), "65535");
}

TEST_F(SettingsSave, OldSectionOnDiskDoesNotOverrideTheCurrentOne) {
  // A file that holds both names: the current one was in effect, and an unrelated save must not put
  // the older section's value in its place.
  edit_on_disk(
      "[payment_server]\nhost=current.example\nport=443\n"
      "[kelvara]\nhost=old.example\n");
  ASSERT_TRUE(h_settings_init(path_.c_str()));
  ASSERT_TRUE(save({{"halvani.cardwait", "45"}})) << error_;
  EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_HOST), "current.example");
  const std::string text = disk();
  EXPECT_NE(text.find("host=current.example\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("old.example"), std::string::npos) << text;
}

// The section is renamed in the file itself, so the reload finds host under its current name and
// not through the older one.
TEST_F(SettingsSave, OldSectionWrittenOnDiskMovesToTheCurrentName) {
  edit_on_disk(
      "[kelvara]\nhost=a.example\nport=443\n"
      "[halvani]\nport=8123\ncardwait=30\n");
  ASSERT_TRUE(h_settings_init(path_.c_str()));
  ASSERT_TRUE(save({{"halvani.cardwait", "45"}})) << error_;
  const std::string text = disk();
  EXPECT_NE(text.find("[payment_server]"), std::string::npos) << text;
  EXPECT_EQ(text.find("[kelvara]"), std::string::npos) << text;
  ASSERT_TRUE(h_settings_init(path_.c_str()));
  EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_HOST), "a.example");
  EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "45");
}

TEST_F(SettingsSave, KeepsTheFilesLineEnds) {
  std::string crlf;
  for (char c : std::string(kFile)) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  edit_on_disk(crlf);
  ASSERT_TRUE(h_settings_init(path_.c_str()));
  ASSERT_TRUE(save({{"halvani.cardwait", "45"}})) << error_;
  EXPECT_NE(disk().find("cardwait=45\r\n"), std::string::npos);
  // A bare line feed after 45 would mean the changed line had lost its carriage return.
  EXPECT_EQ(disk().find("45\n"), std::string::npos);
}

// The save reads the file again before it writes, so without the file there is nothing to merge
// into. That counts as a failure before writing, with write_failed_ 0, and memory keeps 30.
TEST_F(SettingsSave, FileGoneFromDiskChangesNothing) {
  std::filesystem::remove(path_);
  EXPECT_FALSE(save({{"halvani.cardwait", "45"}}));
  EXPECT_EQ(write_failed_, 0);
  EXPECT_NE(std::string(error_), "");
  EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "30");
}

// Makes every file write of this process past `bytes` fail (EFBIG) while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process, so it has to be ignored before the limit drops; only
    // then does a write past it return an error.
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    // Only the soft limit is lowered. The hard one stays, since an unprivileged process could not
    // raise it again afterwards.
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    // The limit goes back up before the old handler returns, so no write can meet the low limit
    // with the signal active.
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_ {};
  sighandler_t old_handler_;
};

TEST_F(SettingsSave, WriteFailureKeepsTheChangeForTheNextSave) {
  {
    // 16 bytes are fewer than the file needs, and the scope ends before the next save, which has
    // to succeed.
    FileSizeLimit limit(16);
    EXPECT_FALSE(save({{"halvani.cardwait", "45"}}));
  }
  EXPECT_EQ(write_failed_, 1);
  EXPECT_STREQ(error_, "Could not save settings to ini");
  // The failed write leaves the file whole, while memory already has 45. A write_failed_ of 1
  // tells this case from a refusal, where memory is unchanged.
  EXPECT_EQ(disk(), kFile);
  EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "45");
  // The change never reached the file, so the next save writes it with its own.
  ASSERT_TRUE(save({{"db.type", "postgres"}})) << error_;
  const std::string text = disk();
  EXPECT_NE(text.find("cardwait=45\n"), std::string::npos) << text;
  EXPECT_NE(text.find("type=postgres\n"), std::string::npos) << text;
}

TEST_F(SettingsSave, NothingLoadedRefusesToSave) {
  h_settings_destroy();
  EXPECT_FALSE(save({{"halvani.cardwait", "45"}, {"payment_server.port", "8443"}}));
  EXPECT_EQ(write_failed_, 0);
  EXPECT_EQ(disk(), kFile);
  // The port is valid and the hook is set, so an empty list shows that the save stopped before
  // passing it on.
  EXPECT_TRUE(ports_.empty());
}

}  // namespace
