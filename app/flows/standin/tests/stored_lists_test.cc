// The stored transaction list and its filters, the totals, the standin activity and the stored
// replies (get, list, delete), against the store on both drivers.

#include <gtest/gtest.h>

#include "stored_testing.h"

namespace h::flowtest {
namespace {

// Seeds stored transactions and uploaded replies straight into the store, sends list, totals,
// activity and reply requests as a client would, and compares the report rows or reply pairs. One
// fixture leaves seeding to each test, the other plants three uploads before every test. The
// seeded rows are near misses of one another, so a filter that reads the wrong pair, user or type
// changes the expected identifiers. The times below are shared by the seeds and the date filters,
// which is why tests that use local dates or print times set the zone to UTC.
constexpr int64_t kT1 = 1767312000;               // 2026-01-02 00:00:00 UTC
// 1767470400, four hours before the day ends: a bare edate of that day takes it in, while an edate
// of 19:59:59 misses it by one second.
constexpr int64_t kT2 = kT1 + 86400 + 20 * 3600;  // 2026-01-03 20:00:00
// 1767484800, the first second after the day of kT2. A bare edate of 2026-01-03 ends at 1767484799
// and so must leave it out.
constexpr int64_t kT3 = kT1 + 2 * 86400;          // 2026-01-04 00:00:00

// Seeding is not part of SetUp, so that the totals can first be asked for on an empty store.
class StoredLists : public StoredTest {
 protected:
  // H101 standin, H102 passthrough, H103 queued, H104 a tab, H105 another user's standin.
  void seed() {
    // The arguments are identifier, type, stored time and cents. The cents go to the meta row,
    // apart from the "amount" pair, so both must be changed together to keep 500 equal to "5.00".
    store(101, 1, kT1, 500,
          {{"action", "sale"},
           {"h_cardtype", "VISA"},
           {"h_last4", "1111"},
           {"expdate", "1228"},
           {"cardholdername", "DOE, JOHN"},
           {"clerkid", "ann_1"},
           {"stationid", "st%1"},
           {"comments", "Late order"},
           {"ordernum", "O1"},
           {"custref", "C1"},
           {"ptrannum", "42"},
           {"examount", "1.00"},
           {"tax", "0.50"},
           {"cashbackamount", "2.00"},
           {"h_proc", "P1"},
           {"h_rcpt_entry_mode", "SWIPE"},
           {"amount", "5.00"},
           {"e_account", "c2VhbGVk"}});
    // Holds the same facts as H101 in other forms: "0042" for 42, "1" for 1.00, ".5" for 0.50, and
    // h_expdate and h_cardholdername for the plain names. "annX1" and "st21" would match the
    // patterns ann_ and st% if their signs worked as wildcards.
    store(102, 3, kT2, 1000,
          {{"admin", ""},
           {"action", "return"},
           {"h_cardtype", "MC"},
           {"h_last4", "2222"},
           {"h_expdate", "0130"},
           {"h_cardholdername", "JANE"},
           {"clerkid", "annX1"},
           {"stationid", "st21"},
           {"comments", "LATE"},
           {"ordernum", "O2"},
           {"ptrannum", "0042"},
           {"examount", "1"},
           {"tax", ".5"}});
    // Shares its card type with H101 and its last four digits with H102, so a filter on both has
    // to find them in one transaction.
    store(103, 4, kT3, 300, {{"action", "sale"}, {"h_cardtype", "VISA"}, {"h_last4", "2222"}});
    // Type 2 is a tab. It has the time and card type of H101, so only its type keeps it out of the
    // standin list.
    store(104, 2, kT1, 700, {{"action", "sale"}, {"h_cardtype", "VISA"}, {"h_last4", "3333"}});
    // Has the type, time, amount and card type of H101, so only the user id keeps it out of u1's
    // reports.
    store(105, 1, kT1, 500, {{"action", "sale"}, {"h_cardtype", "VISA"}}, 0, "12345");
  }
};

TEST_P(StoredLists, FiltersEachLookAtTheTransactionsOwnPairs) {
  // The date filters below are read as local time; in another zone 2026-01-03 would not start at
  // kT1 + 86400.
  Zone utc("UTC0");
  seed();
  struct Case {
    const char* name;
    std::string filters;
    const char* ids;
  };
  // Expected identifiers are in stored order, and an empty text means a list that succeeds with no
  // rows. A filter of card=MC with account=1111 gives none, because those values belong to H102
  // and H101. The number filters compare values and not texts: "0042" equals 42, and "1" and
  // "1.00" are both 100 cents.
  const Case cases[] = {
      {"no filter: every type but tabs, in stored order", "", "H101,H102,H103"},
      {"card", "card=VISA", "H101,H103"},
      {"card and account of one transaction", "card=VISA;account=2222", "H103"},
      {"card and account of different ones", "card=MC;account=1111", ""},
      {"expdate read from h_expdate", "expdate=0130", "H102"},
      {"cardholdername read from h_cardholdername", "cardholdername=JANE", "H102"},
      {"cardholdername with a comma", "cardholdername=DOE, JOHN", "H101"},
      {"type is the stored action", "type=return", "H102"},
      {"ordernum", "ordernum=O1", "H101"},
      {"custref", "custref=C1", "H101"},
      {"ptrannum compared as a number", "ptrannum=42", "H101,H102"},
      {"examount compared in cents", "examount=1.00", "H101,H102"},
      {"tax compared in cents", "tax=0.50", "H101,H102"},
      {"amount of the meta row", "amount=10.00", "H102"},
      {"one stored transaction", "h_ttid=H102", "H102"},
      {"stored time", "timestamp=" + std::to_string(kT2), "H102"},
      {"bdate in Unix seconds up to now", "bdate=" + std::to_string(kT2), "H102,H103"},
      {"bdate as a local date", "bdate=2026-01-03", "H102,H103"},
      {"a bare edate reaches the day's end", "edate=2026-01-03", "H101,H102"},
      {"bdate and edate with times", "bdate=2026-01-03 00:00:00;edate=2026-01-03 19:59:59", ""},
      {"clerkid pattern: _ is a letter", "clerkid=ann_", "H101"},
      {"stationid pattern: % is a letter", "stationid=st%", "H101"},
      {"comments pattern: anywhere, any case", "comments=late", "H101,H102"},
      {"injection in a pattern", "clerkid=x' OR '1'='1", ""},
      {"injection in a value", "ordernum=O1' OR 'a'='a", ""},
      {"quote in a value", "custref=C1\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = send("h_action=standin;h_standin=list;" + c.filters);
    // A filter that matches nothing is still a success, also for the injection texts, which are
    // just values that no row has.
    ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
    EXPECT_EQ(ids_of(r), c.ids);
  }
}

TEST_P(StoredLists, RowsKeepEveryColumnWhateverTheFilter) {
  seed();
  // Compared as an ordered list, so a column that moves fails the test just as a missing one does.
  const std::vector<std::string> columns = {
      "ttid",     "proc",           "type",     "entrymode", "card",    "pclevel",   "account",
      "amount",   "cardholdername", "clerkid",  "comments",  "custref", "expdate",   "examount",
      "cashback", "ordernum",       "ptrannum", "stationid", "tax",     "timestamp", "store_type"};
  const Reply all = send("h_action=standin;h_standin=list");
  EXPECT_EQ(header_of(all), columns);
  // A card filter must choose transactions without dropping their other pairs, so the first row is
  // compared in full.
  const Reply by_card = send("h_action=standin;h_standin=list;card=VISA");
  ASSERT_EQ(rows_of(by_card).size(), 2u);
  // Several columns take their value from a pair of another name: proc from h_proc, entrymode from
  // h_rcpt_entry_mode, account from h_last4, cashback from cashbackamount. A column without a
  // pair, here pclevel, stays in the row as an empty text.
  const Pairs expected = {{"ttid", "H101"},
                          {"proc", "P1"},
                          {"type", "sale"},
                          {"entrymode", "SWIPE"},
                          {"card", "VISA"},
                          {"pclevel", ""},
                          {"account", "1111"},
                          {"amount", "5.00"},
                          {"cardholdername", "DOE, JOHN"},
                          {"clerkid", "ann_1"},
                          {"comments", "Late order"},
                          {"custref", "C1"},
                          {"expdate", "1228"},
                          {"examount", "1.00"},
                          {"cashback", "2.00"},
                          {"ordernum", "O1"},
                          {"ptrannum", "42"},
                          {"stationid", "st%1"},
                          {"tax", "0.50"},
                          {"timestamp", std::to_string(kT1)},
                          {"store_type", "standin auth"}};
  EXPECT_EQ(rows_of(by_card)[0], expected);
  const std::vector<Pairs> rows = rows_of(all);
  // Ordered by stored time: index 1 is H102 and index 2 is H103. The size is asserted first
  // because the lines below index the rows.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].at("type"), "return") << "an empty admin gives way to the action";
  EXPECT_EQ(rows[1].at("expdate"), "0130");
  EXPECT_EQ(rows[1].at("store_type"), "passthrough");
  EXPECT_EQ(rows[2].at("store_type"), "queued auth");
  EXPECT_EQ(all.csv.find("c2VhbGVk"), std::string::npos) << "encrypted pairs have no column";

  // The same store read through the tab action gives just H104, the one row of type 2.
  const Reply tabs = send("h_action=tab;h_tab=list");
  ASSERT_EQ(tabs.result, H_ERRCODE_SUCCESS);
  ASSERT_EQ(rows_of(tabs).size(), 1u);
  EXPECT_EQ(rows_of(tabs)[0].at("ttid"), "H104");
  EXPECT_EQ(rows_of(tabs)[0].at("store_type"), "tab");
}

TEST_P(StoredLists, BadIdentifiersAndFiltersAreRefused) {
  seed();
  struct Case {
    const char* request;
    int result;
    const char* verbiage;
  };
  const Case cases[] = {
      {"bdate=soon", H_ERRCODE_INVALID_PARAM, "Invalid parameter: bdate could not be parsed"},
      {"edate=2026-02-30", H_ERRCODE_INVALID_PARAM, "Invalid parameter: edate could not be parsed"},
      {"h_ttid=Hx", H_ERRCODE_INVALID_PARAM, "Invalid parameter: ttid/h_ttid could not be parsed"},
      // A list takes only stored identifiers.
      {"ttid=9001", H_ERRCODE_MISSING_PARAM, "Missing parameter: ttid/h_ttid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Reply r = send(std::string("h_action=standin;h_standin=list;") + c.request);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
    // A refusal must carry no report at all, not even a header line.
    EXPECT_TRUE(r.csv.empty());
  }
  // send() has already put password=p1 in front, so the request is refused only if the later
  // password takes effect.
  const Reply wrong = send("h_action=standin;h_standin=list;password=p2");
  EXPECT_NE(wrong.result, H_ERRCODE_SUCCESS);
  EXPECT_TRUE(wrong.csv.empty());
}

TEST_P(StoredLists, TotalsCountStandinsAndPassthroughsAndTheUploadedReplies) {
  Zone utc("UTC0");
  // Asked before anything is seeded: with no transactions the count and amount are written as
  // zeros, and there is no oldest time to give.
  Reply none = send("h_action=standin;h_standin=totals");
  ASSERT_EQ(none.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(none, "num_trans"), "0");
  EXPECT_EQ(pair_of(none, "total_amount"), "$0.00");
  EXPECT_EQ(pair_of(none, "oldest_trans"), "<none>");

  seed();
  // Accepted amounts add up to 5.00 + 2.50 = 7.50. The second upload has an amount only in its
  // request, and the first has one on both sides, which would give 12.50 if both were added. The
  // lower-case "auth" has to count as well.
  uploaded(201, 9001, kT3, {{"amount", "5.00"}}, {{"code", "AUTH"}, {"amount", "5.00"}});
  uploaded(202, 9002, kT3, {{"amount", "2.50"}}, {{"code", "auth"}});
  uploaded(203, 9003, kT3, {{"amount", "1.25"}}, {{"code", "DENY"}});
  const Reply r = send("h_action=standin;h_standin=totals");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(r, "verbiage"), "Success");
  // H101 and H102 count, 500 + 1000 = 1500 cents. The queued H103, the tab H104 and the other
  // user's H105 stay out.
  EXPECT_EQ(pair_of(r, "num_trans"), "2");
  EXPECT_EQ(pair_of(r, "total_amount"), "$15.00");
  // The time of H101, written in the process's zone; the +0000 comes from the zone set at the top.
  EXPECT_EQ(pair_of(r, "oldest_trans"), "01/02/2026 00:00:00 +0000");
  EXPECT_EQ(pair_of(r, "uploaded_num_auth"), "2");
  EXPECT_EQ(pair_of(r, "uploaded_amount_auth"), "$7.50");
  EXPECT_EQ(pair_of(r, "uploaded_num_deny"), "1");
  EXPECT_EQ(pair_of(r, "uploaded_amount_deny"), "$1.25");

  const Reply tab = send("h_action=tab;h_tab=totals");
  ASSERT_EQ(tab.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(pair_of(tab, "num_trans"), "1");
  EXPECT_EQ(pair_of(tab, "total_amount"), "$7.00");
  EXPECT_EQ(pair_of(tab, "oldest_trans"), "01/02/2026 00:00:00 +0000");
  // The three uploads are still in the store, so numbers would appear here if the tab totals
  // counted them.
  for (const char* key :
       {"uploaded_num_auth", "uploaded_amount_auth", "uploaded_num_deny", "uploaded_amount_deny"})
    EXPECT_EQ(pair_of(tab, key), "<none>") << key;

  // An identifier that does not read is refused by the totals too and not passed over.
  const Reply bad = send("h_action=standin;h_standin=totals;h_ttid=H1x");
  EXPECT_EQ(bad.result, H_ERRCODE_INVALID_PARAM);
}

TEST_P(StoredLists, ActivityShowsStoredStandinsThenUploadedRepliesWithAccountsCut) {
  seed();
  // The order number is only in the request pairs and the code only in the reply pairs, so the row
  // for H201 must draw on both.
  uploaded(201, 9001, kT3, {{"ordernum", "O9"}, {"amount", "5.00"}},
           {{"code", "AUTH"},
            {"authamount", "5.00"},
            {"account", "XXXXXXXXXXXX4321"},
            {"cardtype", "VISA"}});
  const Reply r = send("h_action=standin;h_standin=activity");
  ASSERT_EQ(r.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(header_of(r),
            (std::vector<std::string>{"h_ttid", "ttid", "standin_timestamp", "stored_timestamp",
                                      "uploaded_timestamp", "ordernum", "account", "cardtype",
                                      "amount", "authamount", "code"}));
  const std::vector<Pairs> rows = rows_of(r);
  // One row for H101 and one for H201; the passthrough, the queued transaction and the tab are not
  // standins and do not appear.
  ASSERT_EQ(rows.size(), 2u) << r.csv;
  EXPECT_EQ(rows[0].at("h_ttid"), "H101");
  EXPECT_EQ(rows[0].at("stored_timestamp"), std::to_string(kT1));
  EXPECT_EQ(rows[0].at("account"), "1111");
  EXPECT_EQ(rows[0].at("cardtype"), "VISA");
  EXPECT_EQ(rows[0].at("amount"), "5.00");
  // Not uploaded yet, so the column is there but empty.
  EXPECT_EQ(rows[0].at("uploaded_timestamp"), "");
  EXPECT_EQ(rows[1].at("h_ttid"), "H201");
  EXPECT_EQ(rows[1].at("ttid"), "9001");
  // Taken from the stored_ts of the reply's meta row, which is when the upload was recorded.
  EXPECT_EQ(rows[1].at("uploaded_timestamp"), std::to_string(kT3));
  // The reply holds a masked account of sixteen characters; the report keeps the last four.
  EXPECT_EQ(rows[1].at("account"), "4321");
  EXPECT_EQ(rows[1].at("ordernum"), "O9");
  EXPECT_EQ(rows[1].at("authamount"), "5.00");
  EXPECT_EQ(rows[1].at("code"), "AUTH");
}

// Three uploads whose times run against their identifiers: H201 is the latest and H203 the
// earliest, so sorting by identifier and by time give different lists.
class StoredReplies : public StoredTest {
 protected:
  void SetUp() override {
    StoredTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function. Without this
    // check uploaded() would go on with no usable user id, and std::stoll would throw on it.
    if (IsSkipped() || HasFatalFailure()) return;
    uploaded(201, 9001, kT3, {{"ordernum", "O9"}, {"amount", "5.00"}},
             {{"code", "AUTH"},
              {"verbiage", "APPROVED"},
              {"ttid", "9001"},
              {"timestamp", "1767484800"},
              {"authamount", "5.00"}});
    uploaded(202, 9002, kT2, {{"amount", "1.00"}},
             {{"code", "DENY"}, {"verbiage", "DECLINED"}, {"ttid", "9002"}});
    uploaded(203, 9003, kT1, {{"amount", "1.00"}}, {});  // no reply pairs kept
  }
};

TEST_P(StoredReplies, GetReturnsTheServersEarlierReplyByEitherIdentifier) {
  // The reply is found by the stored identifier or by the server's number. A leading H makes even
  // a plain ttid count as a stored identifier.
  for (const char* id : {"h_ttid=H201", "ttid=9001", "ttid=H201"}) {
    SCOPED_TRACE(id);
    const Reply r = send(std::string("h_action=standin;h_standin=getresp;") + id);
    ASSERT_EQ(r.result, H_ERRCODE_SUCCESS) << pair_of(r, "verbiage");
    EXPECT_EQ(pair_of(r, "code"), "AUTH");
    EXPECT_EQ(pair_of(r, "verbiage"), "APPROVED");
    EXPECT_EQ(pair_of(r, "authamount"), "5.00");
    EXPECT_EQ(pair_of(r, "ttid"), "9001");
  }
  struct Case {
    const char* request;
    const char* verbiage;
  };
  // H203 does have a meta row, but no reply pairs were kept for it, so there is nothing to return
  // and it is refused like an unknown identifier.
  const Case refused[] = {
      {"", "Missing ttid/h_ttid"},
      {"ttid=5555", "ttid not found for user"},
      {"h_ttid=H999", "ttid not found for user"},
      {"h_ttid=H203", "ttid not found for user"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.request);
    const Reply r = send(std::string("h_action=standin;h_standin=getresp;") + c.request);
    EXPECT_EQ(r.result, H_ERRCODE_INVALID_PARAM);
    EXPECT_EQ(pair_of(r, "verbiage"), c.verbiage);
  }
}

TEST_P(StoredReplies, ListGivesOneRowPerUploadInUploadOrder) {
  const Reply all = send("h_action=standin;h_standin=listresp");
  ASSERT_EQ(all.result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(header_of(all),
            (std::vector<std::string>{"h_ttid", "ttid", "timestamp", "code", "verbiage"}));
  // Upload times kT1, kT2, kT3 in that order. H203 is listed although getresp refuses it, since a
  // row needs only the meta entry.
  EXPECT_EQ(ids_of(all, "h_ttid"), "H203,H202,H201");
  const std::vector<Pairs> rows = rows_of(all);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2], (Pairs{{"h_ttid", "H201"},
                            {"ttid", "9001"},
                            {"timestamp", "1767484800"},
                            {"code", "AUTH"},
                            {"verbiage", "APPROVED"}}));
  EXPECT_EQ(ids_of(send("h_action=standin;h_standin=listresp;h_ttid=H202"), "h_ttid"), "H202");
  EXPECT_EQ(ids_of(send("h_action=standin;h_standin=listresp;ttid=9001"), "h_ttid"), "H201");
  // A named identifier that does not exist is an error here, unlike a transaction filter that
  // matches nothing.
  const Reply unknown = send("h_action=standin;h_standin=listresp;h_ttid=H999");
  EXPECT_EQ(unknown.result, H_ERRCODE_INVALID_PARAM);
  EXPECT_EQ(pair_of(unknown, "verbiage"), "ttid not found for user");
}

TEST_P(StoredReplies, DeleteRemovesOnlyTheNamedReply) {
  const Reply by_ttid = send("h_action=standin;h_standin=delresp;ttid=9001");
  ASSERT_EQ(by_ttid.result, H_ERRCODE_SUCCESS) << pair_of(by_ttid, "verbiage");
  EXPECT_EQ(pair_of(by_ttid, "verbiage"), "Success");
  // The meta row and the pairs sit in two tables and must go together.
  EXPECT_EQ(count("stored_response_meta", 201), 0);
  EXPECT_EQ(count("stored_response", 201), 0);
  // One request pair and three reply pairs of H202, untouched by the delete of its neighbour.
  EXPECT_EQ(count("stored_response", 202), 4);

  ASSERT_EQ(send("h_action=standin;h_standin=delresp;h_ttid=H202").result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(count("stored_response_meta", 202), 0);
  EXPECT_EQ(count("stored_response_meta", 203), 1);

  // Without an identifier the request must be refused; it must never be taken to mean all replies.
  const Reply missing = send("h_action=standin;h_standin=delresp");
  EXPECT_EQ(missing.result, H_ERRCODE_INVALID_PARAM);
  EXPECT_EQ(pair_of(missing, "verbiage"), "Missing ttid/h_ttid");
  const Reply unknown = send("h_action=standin;h_standin=delresp;h_ttid=H999");
  EXPECT_EQ(unknown.result, H_ERRCODE_INVALID_PARAM);
  EXPECT_EQ(pair_of(unknown, "verbiage"), "ttid not found for user");
  // Neither refused delete may have touched the one upload that is left.
  EXPECT_EQ(count("stored_response_meta", 203), 1);
}

// Runs each test of the suite once for every SQL driver listed. A parameterized suite that is not
// instantiated runs none of its tests, so a new fixture needs its own entry here.
INSTANTIATE_TEST_SUITE_P(All, StoredLists, ::testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);
INSTANTIATE_TEST_SUITE_P(All, StoredReplies, ::testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
}  // namespace h::flowtest
