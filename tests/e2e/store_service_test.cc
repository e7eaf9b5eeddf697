// Ping, modifyconfig and the statistics report against the real process.

#include <filesystem>

#include "store_testing.h"

namespace e2e {
namespace {

constexpr char kSecretMc[] = "e2e-master-secret";

// The default sqlite file, in the data directory beside the ini file.
std::string db_path(const Halvani& h) {
  return std::filesystem::path(h.ini_path()).parent_path().string() + "/data/halvani.db";
}

TEST(StoreService, PingAnswersPongAndDbFailOnceTheDatabaseIsGone) {
  Halvani h;
  ASSERT_TRUE(h.start()) << h.process().err();
  StxReply r = ask(h.port(), "PING");
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS");
  EXPECT_EQ(r.pairs["verbiage"], "PONG");
  r = ask(h.port(), "h_action=ping\r\n");
  EXPECT_EQ(r.pairs["verbiage"], "PONG");

  // The temporary Db closes its connection at the end of this statement, so the table is gone
  // before the next ping. That ping is still answered, which shows that it queries the database
  // and that the process survives the loss.
  Db(db_path(h)).exec("DROP TABLE misc");
  r = ask(h.port(), "PING");
  EXPECT_EQ(r.pairs["h_errorcode"], "DBFAILURE");
  EXPECT_EQ(r.pairs["verbiage"], "DB FAIL");
  EXPECT_EQ(r.pairs["code"], "DENY");
  stop(h);
}

TEST(StoreService, IdleStatisticsReport) {
  Halvani h;
  ASSERT_TRUE(h.start()) << h.process().err();
  StxReply r = ask(h.port(), "h_action=sysinfo\r\nh_sysinfo=stats\r\n");
  // The whole map is compared, so an added or missing pair fails too. The zero for txn_running
  // shows that the report does not count its own request.
  const std::map<std::string, std::string> expected = {
      {"h_errorcode", "SUCCESS"},       {"code", "AUTH"},
      {"txn_running", "0"},             {"txn_pending", "0"},
      {"modify_config_pending", "no"},  {"shutdown_pending", "no"},
      {"ip_client_devices", "0"},       {"verbiage", "Success"}};
  EXPECT_EQ(r.pairs, expected);
  stop(h);
}

TEST(StoreService, SignedModifyConfigSavesTheKeyAndKeepsHandEdits) {
  Halvani h(std::string("sharedsecret_mc = ") + kSecretMc + "\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  // An administrator edits the file while the process runs.
  write_file(h.ini_path(), read_file(h.ini_path()) + "\n; kept by hand\n");

  // With sharedsecret_mc set, a request without a proof is refused before any change is made.
  StxReply unsigned_reply = ask(h.port(), "h_action=modifyconfig\r\nhalvani.cardwait=45\r\n");
  EXPECT_EQ(unsigned_reply.pairs["verbiage"], "Missing parameter: h_req_hmacsha256");

  StxReply r = ask(h.port(), signed_body(kSecretMc, "modifyconfig", "halvani.cardwait=45\r\n"));
  EXPECT_EQ(r.pairs["h_errorcode"], "SUCCESS") << r.pairs["verbiage"];
  EXPECT_EQ(r.pairs["verbiage"], "Configuration modified");
  const std::string ini = read_file(h.ini_path());
  EXPECT_NE(ini.find("cardwait"), std::string::npos) << ini;
  EXPECT_NE(ini.find("45"), std::string::npos) << ini;
  // The comment was added after the process had read its configuration. It survives only if saving
  // starts from the file as it is now, not from the settings loaded at the start.
  EXPECT_NE(ini.find("; kept by hand"), std::string::npos) << ini;

  // The restarted database still answers.
  EXPECT_EQ(ask(h.port(), "PING").pairs["verbiage"], "PONG");
  stop(h);
}

TEST(StoreService, DisabledModifyConfigIsRefused) {
  Halvani h("enable_modifyconfig = no\n");
  ASSERT_TRUE(h.start()) << h.process().err();
  // Read after the start, so the comparison at the end covers just the refused request, byte for
  // byte.
  const std::string before = read_file(h.ini_path());
  StxReply r = ask(h.port(), "h_action=modifyconfig\r\nhalvani.cardwait=45\r\n");
  EXPECT_EQ(r.pairs["h_errorcode"], "INTERNAL_ERROR");
  EXPECT_EQ(r.pairs["verbiage"], "Modify config operation is disabled");
  EXPECT_EQ(read_file(h.ini_path()), before);
  stop(h);
}

}  // namespace
}  // namespace e2e
