// The payment server link: start-up (TLS settings, the server id), and dropping the connection.

#include "flows/server/passthrough.h"
#include "flows/tests/flows_testing.h"
#include "kbase/tls.h"

namespace h::flowtest {
namespace {

// The tests start the payment server link against the test database and an ini file, then judge it
// by the server id it reports, the rows in its table, its log lines and the port its requests
// reach. The link, the event loop and the settings are shared, so a test that starts the link
// again has to call comm_kelvara_deinit first. reload changes the settings under a running link,
// and run_update_id then looks the server id up again inside a database transaction.
class KelvaraLink : public FlowTest {
 protected:
  std::vector<std::vector<std::string>> server_rows() {
    h::testing::RawDb db(target());
    return db.rows("SELECT \"id\", \"host\" FROM \"kelvara\" ORDER BY \"host\"");
  }
  // Loads halvani.ini again with `payment_server` as its section (the link keeps running).
  void reload(const std::string& payment_server) {
    // The given text has to end with a newline, because the next section header follows it
    // directly.
    write_file(ini_, "[payment_server]\n" + payment_server + "[halvani]\nport=8123\n");
    ASSERT_TRUE(h_settings_init(ini_.c_str()));
  }
  static int update_id(K_sql_trans_t* trans, void*, char* errbuf, size_t errlen) {
    return comm_kelvara_update_id(trans, nullptr, errbuf, errlen);
  }
  void run_update_id() {
    char err[256] = "";
    ASSERT_EQ(K_sql_trans_process(db_conn_pool(), update_id, nullptr, 5, err, sizeof err), 0)
        << err;
  }
};

TEST_F(KelvaraLink, ServerIdIsKeptPerHostAcrossRestartsAndNewForANewHost) {
  open_link("", "host=127.0.0.1\nport=1\n");
  const int16_t first = h_kelvara_db_id();
  ASSERT_NE(first, 0);
  auto rows = server_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], std::to_string(first));
  EXPECT_EQ(rows[0][1], "127.0.0.1");

  // Stopping and starting on the same loop and database stands for a restart: the id has to come
  // from the row of this host, not from a new one.
  comm_kelvara_deinit();
  char err[256] = "";
  ASSERT_TRUE(comm_kelvara_init(el_, err, sizeof err)) << err;
  EXPECT_EQ(h_kelvara_db_id(), first);

  // The host changes while the port stays 1. The new host gets a row of its own and the old row
  // remains, hence two rows.
  reload("host=pay.example\nport=1\n");
  run_update_id();
  EXPECT_NE(h_kelvara_db_id(), first);
  EXPECT_NE(h_kelvara_db_id(), 0);
  EXPECT_EQ(server_rows().size(), 2u);
}

TEST_F(KelvaraLink, StartUpFailsWithoutADatabaseToHoldTheServerId) {
  // The settings are complete and open_link is not called, so what init lacks is the database.
  write_file(ini_, "[payment_server]\nhost=127.0.0.1\nport=1\n[halvani]\nport=8123\n");
  ASSERT_TRUE(h_settings_init(ini_.c_str()));
  el_ = K_event_loop_create(1);
  char err[256] = "";
  EXPECT_FALSE(comm_kelvara_init(el_, err, sizeof err));
  EXPECT_STREQ(err, "Failed to pull Payment Server identifier");
}

TEST_F(KelvaraLink, StartUpLogsTheVerificationLevelAndTheRootsInUse) {
  start_sim();
  struct Case {
    std::string settings;  // the simulator's host, port and roots unless it names ssl_cadir
    const char* level_line;
    const char* roots_line;
    bool warns;
  };
  const std::string missing = "ssl_cadir=" + dir_.file("no-such-dir") + "\n";
  // An unknown word falls back to full checking and logs a warning; an ssl_cadir that does not
  // exist leaves the OS roots alone in use.
  const Case cases[] = {
      {"ssl_cert_validate=CERT\n", "verification: validate", "Local and OS roots", false},
      {"", "verification: full", "Local and OS roots", false},
      {"ssl_cert_validate=bogus\n", "verification: full", "Local and OS roots", true},
      {"ssl_cert_validate=fuzzy\n" + missing, "verification: fuzzy", "OS roots", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // The link goes down before its loop is destroyed, and the old log is removed so that lines
    // from the previous case cannot satisfy this one.
    comm_kelvara_deinit();
    if (el_) K_event_loop_destroy(el_);
    el_ = nullptr;
    db_deinit();
    std::filesystem::remove(dir_.file("logs/halvani.log"));
    // A case with its own ssl_cadir cannot use sim_section, which brings the simulator's roots.
    // Port 1 will do, as no request is sent.
    const bool own_roots = c.settings.find("ssl_cadir") != std::string::npos;
    open_link("", own_roots ? "host=127.0.0.1\nport=1\n" + c.settings : sim_section() + c.settings);
    const std::string text = log();
    EXPECT_TRUE(has(text, std::string("Payment Sever certificate ") + c.level_line)) << text;
    EXPECT_TRUE(has(text, std::string("TLS root certificates: ") + c.roots_line + "\n")) << text;
    EXPECT_EQ(has(text, "Unknown payment_server/ssl_cert_validate value 'bogus'"), c.warns);
  }
}

TEST_F(KelvaraLink, DisconnectMakesTheNextRequestConnectAgainWithTheSavedPort) {
  start_sim();
  // A second server with the first one's certificate, so that the same roots verify it.
  paysim::Options o;
  o.cert_file = server_->cert_file();
  o.key_file = server_->key_file();
  o.ca_file = server_->ca_file();
  o.lanes = 1;
  std::string err;
  std::unique_ptr<paysim::Server> second = paysim::Server::start(o, &err);
  ASSERT_TRUE(second) << err;
  open_link();
  const std::string sale = "h_action=passthrough;action=sale;amount=1.00;username=u;password=p";
  EXPECT_EQ(run_request(sale, h_create_state_machine_passthrough()).result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(run_request(sale, h_create_state_machine_passthrough()).result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(server_->connections_accepted(), 1u) << "one shared connection";

  // Just the port is saved, so the host and the roots still fit the second server.
  h::Dict change(make_request("payment_server/port=" + std::to_string(second->port())));
  int write_failed = 0;
  char serr[256] = "";
  ASSERT_TRUE(h_settings_save_dict(change.get(), &write_failed, serr, sizeof serr)) << serr;
  EXPECT_EQ(run_request(sale, h_create_state_machine_passthrough()).result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(second->requests_seen(), 0u) << "the open connection stays until it is dropped";

  comm_kelvara_disconnect();
  EXPECT_EQ(run_request(sale, h_create_state_machine_passthrough()).result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(second->requests_seen(), 1u);
  // Two requests before the save and one after it went to the first server; the fourth went to the
  // second.
  EXPECT_EQ(server_->requests_seen(), 3u);
}

}  // namespace
}  // namespace h::flowtest
