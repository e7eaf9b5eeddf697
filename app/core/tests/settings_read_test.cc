// Loading halvani.ini: the key table, older names, values as written and typed reads.

#include <gtest/gtest.h>

#include <string>

#include "core/config/settings.h"
#include "settings_testing.h"

namespace {

using h::testing::TempDir;
using h::testing::write_file;

// Loading goes through h_settings_init into settings shared by the whole process, which is why
// TearDown destroys them: a value left over could be seen by the next test.
class SettingsFile : public ::testing::Test {
 protected:
  void TearDown() override { h_settings_destroy(); }

  // Writes `text` as the configuration file and loads it.
  bool load(const std::string& text) {
    write_file(path_, text);
    return h_settings_init(path_.c_str());
  }
  // Turns a null result into a marker text, so a key that is missing and one that is present but
  // empty can be told apart.
  std::string value(h_settings_key_t id) {
    const char* v = h_settings_get_value(id);
    return v ? v : "<absent>";
  }

  // Has to stay ahead of path_, whose initializer calls dir_.file(); members are initialized in
  // the order they are declared.
  TempDir dir_;
  std::string path_ = dir_.file("halvani.ini");
};

TEST_F(SettingsFile, OldPaymentServerSectionReadsAsPaymentServer) {
  ASSERT_TRUE(load("[kelvara]\nhost=a.example\nport=443\n"));
  EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_HOST), "a.example");
  EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_PORT), "443");
}

// Each older name stands after its current one in the file, so taking the last value, as for a
// duplicate key, would give old.example and 10.9.9.9. The name decides, not the position.
TEST_F(SettingsFile, CurrentNamesWinOverOlderNamesAtLoad) {
  ASSERT_TRUE(
      load("[payment_server]\nhost=current.example\n"
           "[kelvara]\nhost=old.example\nport=8443\n"
           "[deny_list]\nallowlist=10.0.0.1\nwhitelist=10.9.9.9\n"));
  EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_HOST), "current.example");
  // A key only the older section holds still moves over.
  EXPECT_EQ(value(H_SETTINGS_PAYMENT_SERVER_PORT), "8443");
  EXPECT_EQ(value(H_SETTINGS_DENY_LIST_ALLOWLIST), "10.0.0.1");
}

struct LegacyCase {
  const char* name;
  const char* file;
  h_settings_key_t id;
  const char* value;
};
// Some keys change section as well as name: the unauthenticated and master command lists of
// [halvani] end up under deny_list. The [blacklist] row with whitelist needs both its section and
// its key renamed. In the last row two older places hold the same key, and the one in [halvani]
// wins.
const LegacyCase kLegacy[] = {
    {"deny_list whitelist", "[deny_list]\nwhitelist=10.0.0.1\n", H_SETTINGS_DENY_LIST_ALLOWLIST,
     "10.0.0.1"},
    {"halvani unauthenticated_whitelist", "[halvani]\nunauthenticated_whitelist=1.2.3.0/24\n",
     H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST, "1.2.3.0/24"},
    {"halvani master_command_whitelist", "[halvani]\nmaster_command_whitelist=::1/128\n",
     H_SETTINGS_DENY_LIST_MASTER_COMMAND_ALLOWLIST, "::1/128"},
    {"deny_list unauthenticated_whitelist", "[deny_list]\nunauthenticated_whitelist=a\n",
     H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST, "a"},
    {"deny_list master_command_whitelist", "[deny_list]\nmaster_command_whitelist=b\n",
     H_SETTINGS_DENY_LIST_MASTER_COMMAND_ALLOWLIST, "b"},
    {"deny_list whitelist_log", "[deny_list]\nwhitelist_log=yes\n",
     H_SETTINGS_DENY_LIST_ALLOWLIST_LOG, "yes"},
    {"blacklist section", "[blacklist]\nban_time=600\n", H_SETTINGS_DENY_LIST_BAN_TIME, "600"},
    {"blacklist section with an old key", "[blacklist]\nwhitelist=10.1.1.1\n",
     H_SETTINGS_DENY_LIST_ALLOWLIST, "10.1.1.1"},
    {"old section in other case", "[KELVARA]\nHost=b.example\n", H_SETTINGS_PAYMENT_SERVER_HOST,
     "b.example"},
    {"halvani key wins over deny_list whitelist",
     "[halvani]\nunauthenticated_whitelist=first\n[deny_list]\nunauthenticated_whitelist=second\n",
     H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST, "first"},
};

TEST_F(SettingsFile, OlderKeyNamesReadAsTheirCurrentNames) {
  for (const LegacyCase& c : kLegacy) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(load(c.file));
    EXPECT_EQ(value(c.id), c.value);
  }
}

TEST_F(SettingsFile, KeyTableNamesBothForms) {
  struct Row {
    h_settings_key_t id;
    const char* slash;
    const char* dot;
  };
  const Row rows[] = {
      {H_SETTINGS_PAYMENT_SERVER_HOST, "payment_server/host", "payment_server.host"},
      {H_SETTINGS_HALVANI_UNSUPPORTEDCARD, "halvani/unsupportedcard", "halvani.unsupportedcard"},
      {H_SETTINGS_DENY_LIST_HEALTH_CHECK_LIST, "deny_list/health_check_list",
       "deny_list.health_check_list"},
      {H_SETTINGS_DENY_LIST_ALLOWLIST_LOG, "deny_list/allowlist_log", "deny_list.allowlist_log"},
      {H_SETTINGS_DENY_LIST_MAX_REQ_OVER_SIZE, "deny_list/max_req_over_size",
       "deny_list.max_req_over_size"},
      {H_SETTINGS_RCPT_USE_MERCH_LANG, "rcpt/use_merch_lang", "rcpt.use_merch_lang"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.slash);
    ASSERT_NE(h_settings_get_key_name(r.id), nullptr);
    EXPECT_STREQ(h_settings_get_key_name(r.id), r.slash);
    EXPECT_STREQ(h_settings_get_key_name_dot(r.id), r.dot);
  }
}

TEST_F(SettingsFile, IdsOutsideTheTableHaveNoNameAndNoValue) {
  // The file even holds a key that an unused id might be taken for.
  ASSERT_TRUE(load("[halvani]\ncardwait=30\nunsupportedcard=yes\n[deny_list]\nallowlist=x\n"));
  // With a file loaded, a null here comes from the id and not from empty settings. 0xffffffff
  // would run far past the table if an id were used as an index unchecked.
  for (uint32_t id : {0u, 25u, 89u, 106u, 0xffffffffu}) {
    SCOPED_TRACE(id);
    auto key = static_cast<h_settings_key_t>(id);
    EXPECT_EQ(h_settings_get_key_name(key), nullptr);
    EXPECT_EQ(h_settings_get_key_name_dot(key), nullptr);
    EXPECT_FALSE(h_settings_has_value(key));
    EXPECT_EQ(h_settings_get_value(key), nullptr);
  }
}

// Blanks around the equals sign go, those inside quotes stay. A doubled quote inside quotes stands
// for one, so ""hi"" within the quoted text reads as "hi". The bar has no special meaning at this
// level.
TEST_F(SettingsFile, ValuesReadAsWrittenWithQuotesRemoved) {
  ASSERT_TRUE(
      load("[halvani]\n"
           "sharedsecret = \"  two  blanks  \"\n"
           "ssl_ciphers = \"say \"\"hi\"\"\"\n"
           "guimode = normal|fullscreen\n"
           "cardwait =\n"));
  EXPECT_EQ(value(H_SETTINGS_HALVANI_SHAREDSECRET), "  two  blanks  ");
  EXPECT_EQ(value(H_SETTINGS_HALVANI_SSL_CIPHERS), "say \"hi\"");
  EXPECT_EQ(value(H_SETTINGS_HALVANI_GUIMODE), "normal|fullscreen");
  // A key with nothing after the equals sign counts as present and reads as empty text, while a
  // key the file leaves out has no value.
  EXPECT_TRUE(h_settings_has_value(H_SETTINGS_HALVANI_CARDWAIT));
  EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "");
  EXPECT_FALSE(h_settings_has_value(H_SETTINGS_HALVANI_SIGNATURETIMEOUT));
}

TEST_F(SettingsFile, DuplicateKeyTakesTheLastValue) {
  ASSERT_TRUE(load("[halvani]\ncardwait=10\ncardwait=20\n"));
  EXPECT_EQ(value(H_SETTINGS_HALVANI_CARDWAIT), "20");
}

TEST_F(SettingsFile, NumbersReadTheDefaultOnlyWhenAbsent) {
  ASSERT_TRUE(
      load("[halvani]\n"
           "idle_conn_timeout=45\n"
           "req_receive_timeout=\n"
           "req_max_size=12kb\n"
           "max_conns=-5\n"
           "cardwait=99999999999999999999\n"));
  struct Case {
    h_settings_key_t id;
    int64_t dflt;
    int64_t want;
  };
  // Where the file has the key, the default differs from the wanted number, so a wrong fallback
  // shows. 12kb gives 0, not 12, since the whole text must be a number. The long row of nines
  // exceeds 9223372036854775807, the largest int64_t, and gives 0 as well, not that limit. A
  // negative number passes as it is.
  const Case cases[] = {
      {H_SETTINGS_HALVANI_IDLE_CONN_TIMEOUT, 30, 45},
      {H_SETTINGS_HALVANI_REQ_RECEIVE_TIMEOUT, 12, 0},  // empty reads 0
      {H_SETTINGS_HALVANI_REQ_MAX_SIZE, 104857600, 0},  // not a number reads 0
      {H_SETTINGS_HALVANI_MAX_CONNS, 1000, -5},
      {H_SETTINGS_HALVANI_CARDWAIT, 30, 0},           // past 64 bits is not a number
      {H_SETTINGS_HALVANI_SIGNATURETIMEOUT, 77, 77},  // absent
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(h_settings_get_key_name(c.id));
    EXPECT_EQ(h_settings_get_int(c.id, c.dflt), c.want);
  }
}

TEST_F(SettingsFile, TruthAndTextDefaults) {
  ASSERT_TRUE(load("[halvani]\nlocalonly=no\nenable_modifyconfig=YES\nserialquirks=\n"));
  EXPECT_FALSE(h_settings_get_bool(H_SETTINGS_HALVANI_LOCALONLY, true));
  EXPECT_TRUE(h_settings_get_bool(H_SETTINGS_HALVANI_ENABLE_MODIFYCONFIG, false));
  EXPECT_FALSE(h_settings_get_bool(H_SETTINGS_HALVANI_SERIALQUIRKS, true));
  EXPECT_TRUE(h_settings_get_bool(H_SETTINGS_STANDIN_ENABLED, true));
  EXPECT_STREQ(h_settings_get_str(H_SETTINGS_HALVANI_SSL_PROTOCOLS, "tlsv1.2 tlsv1.3"),
               "tlsv1.2 tlsv1.3");
  EXPECT_STREQ(h_settings_get_str(H_SETTINGS_HALVANI_SERIALQUIRKS, "x"), "");
}

TEST(SettingsTruth, WordsOfTheTruthTest) {
  struct Case {
    const char* text;
    bool want;
  };
  // The whole text has to match, whatever its letter case: yess is false although it starts with
  // yes, and of the numbers tried only 1 is true.
  const Case cases[] = {{"yes", true}, {"Y", true},     {"t", true},     {"TRUE", true},
                        {"1", true},   {"no", false},   {"0", false},    {"", false},
                        {"2", false},  {"yess", false}, {"false", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h_settings_truth(c.text), c.want);
  }
  EXPECT_FALSE(h_settings_truth(nullptr));
}

TEST_F(SettingsFile, UnsupportedCardRequestKinds) {
  struct Case {
    const char* line;
    uint32_t want;
  };
  // The result is a set of bits, 1 for txnreq and 2 for cardreq, so both together give 3, as does
  // yes. Naming txnreq twice stays 1, where adding would give 2 and mean cardreq. Unknown words
  // and empty parts add nothing.
  const Case cases[] = {
      {"unsupportedcard=cardreq|TXNREQ", 3},
      {"unsupportedcard=yes", 3},
      {"unsupportedcard=cardreq", 2},
      {"unsupportedcard=txnreq", 1},
      {"unsupportedcard=txnreq|txnreq", 1},
      {"unsupportedcard=other|", 0},
      {"unsupportedcard=", 0},
      {"cardwait=30", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(load(std::string("[halvani]\n") + c.line + "\n"));
    EXPECT_EQ(h_settings_unsupportedcard_req_type(), c.want);
  }
}

// Every failing load comes after a good one, so a null host shows that the failure dropped the old
// settings and did not just leave them.
TEST_F(SettingsFile, FailedLoadLeavesNothingLoaded) {
  ASSERT_TRUE(load("[payment_server]\nhost=a.example\n"));
  struct Case {
    const char* name;
    bool write;
    const char* text;
  };
  const Case cases[] = {
      {"unclosed quote", true, "[payment_server]\nhost=\"a.example\n"},
      {"not an INI line", true, "[payment_server]\njust words\n"},
      {"missing file", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.file(std::string(c.name) + ".ini");
    if (c.write) write_file(path, c.text);
    EXPECT_FALSE(h_settings_init(path.c_str()));
    EXPECT_EQ(h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_HOST), nullptr);
    // Puts a value back for the next case to lose, and after the last case for the empty and null
    // paths below.
    ASSERT_TRUE(load("[payment_server]\nhost=a.example\n"));
  }
  EXPECT_FALSE(h_settings_init(""));
  EXPECT_FALSE(h_settings_init(nullptr));
  EXPECT_EQ(h_settings_get_value(H_SETTINGS_PAYMENT_SERVER_HOST), nullptr);
}

TEST_F(SettingsFile, DestroyUnloadsEverything) {
  ASSERT_TRUE(load("[payment_server]\nhost=a.example\n"));
  EXPECT_STREQ(h_settings_ini_filename(), path_.c_str());
  // TearDown destroys again after this, so the call also has to work with nothing loaded.
  h_settings_destroy();
  EXPECT_FALSE(h_settings_has_value(H_SETTINGS_PAYMENT_SERVER_HOST));
  EXPECT_EQ(h_settings_ini_filename(), nullptr);
  EXPECT_EQ(h_settings_get_int(H_SETTINGS_PAYMENT_SERVER_PORT, 7), 7);
}

}  // namespace
