// Access records, the two connection histories and their sysinfo reports.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include "../../../tests/support/wall_clock.h"
#include "core/keys/mac_keystore.h"
#include "core/keys/records.h"
#include "core/tests/txn_testing.h"
#include "kbase/csv.h"
#include "kdevices/kd_enums.h"

namespace h::testing {
namespace {

// A report's rows below its header, each as its cells.
std::vector<std::vector<std::string>> rows_of(char* text, std::vector<std::string>* header) {
  std::vector<std::vector<std::string>> rows;
  // EXPECT lets the test go on, so a null report is recorded as a failure and then handled as no
  // rows, which keeps the strlen below off a null pointer.
  EXPECT_NE(text, nullptr);
  if (!text) return rows;
  char err[128] = "";
  K_csv_t* csv = K_csv_parse(text, strlen(text), ',', '"', K_CSV_HEADER, err, sizeof err);
  EXPECT_NE(csv, nullptr) << err << "\n" << text;
  // The report belongs to the caller and is released here, so tests can pass an h_sysinfo call
  // straight in. This has to come after the failure message above, which still prints the text.
  free(text);
  if (!csv) return rows;
  // A test that has already checked the header passes null for it; otherwise the vector is cleared
  // first, so it can be reused.
  if (header) {
    header->clear();
    for (size_t c = 0; c < K_csv_get_numcols(csv); ++c) header->push_back(K_csv_get_header(csv, c));
  }
  for (size_t r = 0; r < K_csv_get_numrows(csv); ++r) {
    std::vector<std::string> row;
    for (size_t c = 0; c < K_csv_get_numcols(csv); ++c) row.push_back(K_csv_get_cellbynum(csv, c, r));
    rows.push_back(row);
  }
  K_csv_destroy(csv);
  return rows;
}

// Gives each test freshly opened records and a fixed clock, so whole reports, times included, can
// be compared.
class Records : public ::testing::Test {
 protected:
  void SetUp() override {
    h_txn_init();
    h_records_init();
  }
  // Closes in the reverse order of SetUp. Some tests have already closed the records themselves,
  // so h_records_deinit must bear being called twice in a row.
  void TearDown() override {
    h_records_deinit();
    h_txn_deinit();
  }

  // As a member it is built before SetUp runs and outlives TearDown, so the records see this time
  // from start to end.
  support::TestWallClock clock_{1700000000};

  // A finished transaction of `request` whose reply holds `reply`; its record is updated as the
  // transaction goes.
  void finish(const std::string& request, const std::string& reply, int result,
              const char* device = "") {
    K_hash_dict_t* req = make_request(request);
    h_txn_t* txn = h_txn_create(nullptr, req, nullptr);
    // The request is released before the transaction is used, so the transaction may not lean on
    // this dictionary later.
    K_hash_dict_destroy(req);
    K_hash_dict_t* resp = make_request(reply);
    K_hash_dict_merge(txn->response.get(), resp);
    K_hash_dict_destroy(resp);
    txn->result = result;
    txn->dev_uid = device;
    // Read from the merged response, so it must follow the merge; the record update below then
    // finds result, device and ttid all filled in.
    txn->ttid = value_of(txn->response.get(), "ttid");
    h_update_user_record(txn);
    h_txn_destroy(txn);
  }
};

TEST_F(Records, TransactionUpdatesItsUsersRecordButStatusDoesNot) {
  finish("h_action=txnrequest;username=alice;password=pw;action=sale",
         "code=AUTH;verbiage=APPROVED;ttid=55", H_ERRCODE_SUCCESS, "dev1");
  // Ten seconds pass so that a wrong update by the status or ping below would also show in alice's
  // tran_finish_ts, which must stay 1700000000.
  clock_.advance(10);
  finish("h_action=status;username=alice;password=pw", "code=DENY;verbiage=busy",
         H_ERRCODE_INVALID_USE);
  finish("h_action=ping;username=alice;password=pw", "code=AUTH;verbiage=PONG",
         H_ERRCODE_SUCCESS);
  // A request with an API key and no username gets a row of its own with an empty username. The
  // comma in its verbiage checks that the report quotes cells.
  finish("h_action=txnrequest;auth_apikey_id=key1;auth_apikey_secret=s;action=void",
         "code=DENY;verbiage=Declined, try again;ttid=56", H_ERRCODE_KELVARA_ERROR);
  // With neither a username nor a key there is nobody to file the transaction under, so no third
  // row appears.
  finish("h_action=txnrequest;action=sale", "code=DENY", H_ERRCODE_MISSING_PARAM);

  std::vector<std::string> header;
  auto rows = rows_of(h_sysinfo_access(), &header);
  EXPECT_EQ(header, (std::vector<std::string>{"username", "apikey_id", "device", "h_action",
                                              "action", "h_errcode", "verbiage", "code", "ttid",
                                              "tran_finish_ts"}));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"alice", "", "dev1", "txnrequest", "sale", "SUCCESS", "APPROVED", "AUTH",
                       "55", "1700000000"},
                      {"", "key1", "", "txnrequest", "void", "KELVARA_ERROR",
                       "Declined, try again", "DENY", "56", "1700000010"}}));

  // This reply has no verbiage, so the old APPROVED must give way to an empty cell rather than
  // survive beside the new values.
  finish("h_action=txnrequest;username=alice;password=pw;action=refund", "code=DENY;ttid=57",
         H_ERRCODE_KELVARA_ERROR);
  rows = rows_of(h_sysinfo_access(), nullptr);
  // Still two rows, because alice's second transaction overwrites her row. ASSERT stops the test
  // before the indexing below if they are missing.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][4], "refund");
  EXPECT_EQ(rows[0][6], "") << "every field takes the last transaction's value";
  EXPECT_EQ(rows[0][8], "57");
}

TEST_F(Records, ConnectionFailuresKeepTheNewest10000NewestFirst) {
  // One more than the history holds. The port carries the index i, which identifies each entry in
  // the report even though the addresses repeat every 250.
  for (int i = 0; i < 10001; ++i) {
    h_add_conn_fail(("10.0.0." + std::to_string(i % 250)).c_str(), uint32_t(i), "refused",
                    i % 2 == 0);
    clock_.advance(1);
  }
  std::vector<std::string> header;
  auto rows = rows_of(h_sysinfo_connection_fails(), &header);
  EXPECT_EQ(header, (std::vector<std::string>{"ipaddr", "port", "error", "device_port", "ts"}));
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.front(), (std::vector<std::string>{"10.0.0.0", "10000", "refused", "yes",
                                                    std::to_string(1700000000 + 10000)}));
  // The second row is i = 9999, which is odd, so its device_port cell is empty.
  EXPECT_EQ(rows[1][3], "");
  EXPECT_EQ(rows.back()[1], "1") << "the first failure was dropped";
}

TEST_F(Records, DeviceHistoryNamesTypesAndEvents) {
  h_add_ipdevice_history("192.168.1.9", 9000, KD_DEV_TYPE_INGENICO_RBA, "SN1", 1);
  clock_.advance(1);
  h_add_ipdevice_history("192.168.1.9", 9000, KD_DEV_TYPE_INGENICO_RBA, "SN1", 0);
  // With the two entries above this makes 10002, so the limit of 10000 pushes out both of the
  // older ones.
  for (int i = 0; i < 10000; ++i) h_add_ipdevice_history("::1", 1, KD_DEV_TYPE_PAX, "x", 1);
  std::vector<std::string> header;
  auto rows = rows_of(h_sysinfo_ipdev_history(), &header);
  EXPECT_EQ(header, (std::vector<std::string>{"ipaddr", "port", "serialnum", "dev_type",
                                              "event_type", "ts"}));
  ASSERT_EQ(rows.size(), 10000u);
  EXPECT_EQ(rows.front()[3], "pax");
  EXPECT_EQ(rows.front()[4], "connect");

  // Reopening empties the history, so the second half can compare the entire report. The clock is
  // set back as well to give round times.
  h_records_deinit();
  h_records_init();
  clock_.set(1700000000);
  h_add_ipdevice_history("192.168.1.9", 9000, KD_DEV_TYPE_INGENICO_RBA, "SN1", 1);
  clock_.advance(1);
  h_add_ipdevice_history("192.168.1.9", 9000, KD_DEV_TYPE_INGENICO_RBA, "SN1", 0);
  rows = rows_of(h_sysinfo_ipdev_history(), nullptr);
  // Newest first: the disconnect (last argument 0) comes before the connect (1) made a second
  // earlier.
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                      {"192.168.1.9", "9000", "SN1", "ingenico_rba", "disconnect", "1700000001"},
                      {"192.168.1.9", "9000", "SN1", "ingenico_rba", "connect", "1700000000"}}));
}

// Additions made after closing are dropped without failing, and both reports still return text
// that parses. A null report would fail inside rows_of.
TEST_F(Records, ClosedRecordsReportOnlyTheirHeader) {
  h_records_deinit();
  h_add_conn_fail("1.2.3.4", 1, "x", false);
  // Only the records are closed; the transaction module is still up, so the whole path through
  // finish runs.
  finish("h_action=txnrequest;username=bob;password=pw", "code=AUTH", H_ERRCODE_SUCCESS);
  EXPECT_TRUE(rows_of(h_sysinfo_connection_fails(), nullptr).empty());
  EXPECT_TRUE(rows_of(h_sysinfo_access(), nullptr).empty());
}

}  // namespace
}  // namespace h::testing
