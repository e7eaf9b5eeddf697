// The stored list's date texts and the query its filters build, without a store.

#include "flows/standin/stored_filters.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "core/tests/txn_testing.h"
#include "stored_testing.h"

namespace h::stored {
namespace {

using h::flowtest::Zone;

// Runs the date parser and the list query builder as plain functions, with no server, link or
// store behind them. The date tests hold a table of texts against fixed UTC seconds, then repeat a
// few in another zone, because the parser reads the process's zone. The query tests build a
// request, hand it to the builder and look at the SQL text, the bound arguments or the refusal
// text that comes back. Requests are made and destroyed by hand in each test.
constexpr int64_t kJan2 = 1767312000;  // 2026-01-02 00:00:00 UTC

struct DateCase {
  const char* text;
  // Moves only a bare date, to the last second of its day: 1767312000 becomes 1767398399. A text
  // with a time, or in Unix seconds, gives the same result either way.
  bool day_end;
  bool ok;
  int64_t utc;  // in UTC
};
constexpr DateCase kDates[] = {
    {"2026-01-02", false, true, kJan2},
    {"2026-01-02", true, true, kJan2 + 86399},
    {"2026-01-02 03:04:05", false, true, kJan2 + 3 * 3600 + 4 * 60 + 5},
    {"2026-01-02 03:04:05", true, true, kJan2 + 3 * 3600 + 4 * 60 + 5},
    {"1767312000", true, true, kJan2},
    {"0", false, true, 0},
    {"2024-02-29", false, true, 1709164800},
    {"2026-02-29", false, false, 0},
    {"2026-04-31", false, false, 0},
    {"2026-13-01", false, false, 0},
    {"2026-00-10", false, false, 0},
    {"2026-01-00", false, false, 0},
    {"2026-01-02 24:00:00", false, false, 0},
    {"2026-01-02 23:60:00", false, false, 0},
    {"2026-01-02T03:04:05", false, false, 0},
    {" 2026-01-02", false, false, 0},
    {"2026-1-02", false, false, 0},
    {"2026-01-02 03:04", false, false, 0},
    {"1969-12-31", false, false, 0},
    {"-5", false, false, 0},
    {"99999999999999999999", false, false, 0},
    {"12abc", false, false, 0},
    {"", false, false, 0},
};

TEST(StoredDates, LocalDatesAndUnixSecondsOnlyWithBareEndDatesAtTheDaysEnd) {
  Zone utc("UTC0");
  for (const DateCase& c : kDates) {
    SCOPED_TRACE(std::string(c.text) + (c.day_end ? " (end)" : ""));
    // Starts at -1 so that the "0" case proves that a zero was written.
    int64_t t = -1;
    ASSERT_EQ(parse_date(c.text, c.day_end, &t), c.ok);
    if (c.ok) EXPECT_EQ(t, c.utc);
  }
}

TEST(StoredDates, DateTextsAreLocalTimeButUnixSecondsAreNot) {
  // EST5 is five hours behind UTC with no summer time, so local midnight is 05:00 UTC: 1767312000
  // + 18000 = 1767330000.
  Zone east("EST5");
  int64_t t = 0;
  ASSERT_TRUE(parse_date("2026-01-02", false, &t));
  EXPECT_EQ(t, kJan2 + 5 * 3600);
  ASSERT_TRUE(parse_date("2026-01-02", true, &t));
  EXPECT_EQ(t, kJan2 + 5 * 3600 + 86399);
  ASSERT_TRUE(parse_date("1767312000", false, &t));
  EXPECT_EQ(t, kJan2);
}

size_t placeholders(const std::string& sql) { return std::count(sql.begin(), sql.end(), '?'); }

TEST(StoredListQuery, ClientValuesAreBoundNeverWrittenIntoTheSql) {
  // Holds both kinds of quote, a UNION and a comment mark, but no semicolon, which would end the
  // pair in the request text.
  const char* hostile = "x' OR '1'='1\" UNION SELECT pubkey FROM stored_keys --";
  std::string request;
  for (const char* key : {"type", "card", "pclevel", "account", "expdate", "cardholdername",
                          "ordernum", "custref", "clerkid", "stationid", "comments"})
    request += std::string(key) + "=" + hostile + ";";
  K_hash_dict_t* req = h::testing::make_request(request);
  ListQuery q;
  std::string why;
  ASSERT_TRUE(build_list_query(req, false, 7, 0, 1000, &q, &why)) << why;
  K_hash_dict_destroy(req);
  EXPECT_EQ(q.sql.find("UNION"), std::string::npos);
  EXPECT_EQ(q.sql.find("'1'"), std::string::npos);
  // One argument for each placeholder; a filter that added only one of the two would shift or
  // break the binding.
  EXPECT_EQ(placeholders(q.sql), q.args.size());
  // The patterns keep the client's % and _ literal.
  K_hash_dict_t* pat = h::testing::make_request("clerkid=A_b%c\\d");
  ASSERT_TRUE(build_list_query(pat, false, 7, 0, 1000, &q, &why));
  // The pattern is read after the request is gone, so the bound text must not point into it.
  K_hash_dict_destroy(pat);
  ASSERT_FALSE(q.args.empty());
  // The client's text is put in lower case, its _, % and backslash each get a backslash, and only
  // the outer % signs act as wildcards.
  EXPECT_EQ(q.args.back().text, "%a\\_b\\%c\\\\d%");
}

TEST(StoredListQuery, FilterValuesThatDoNotReadAreRefusedByName) {
  struct Case {
    const char* request;
    const char* why;
  };
  // The second case has a good bdate, so the refusal must name the edate that failed and not
  // simply the first date given.
  const Case cases[] = {
      {"bdate=yesterday", "Invalid parameter: bdate could not be parsed"},
      {"bdate=2026-01-01;edate=2026-02-30", "Invalid parameter: edate could not be parsed"},
      {"amount=5.x", "Invalid parameter: amount could not be parsed"},
      {"examount=1.001", "Invalid parameter: examount could not be parsed"},
      {"ptrannum=12a", "Invalid parameter: ptrannum could not be parsed"},
      {"timestamp=-3", "Invalid parameter: timestamp could not be parsed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    K_hash_dict_t* req = h::testing::make_request(c.request);
    ListQuery q;
    std::string why;
    EXPECT_FALSE(build_list_query(req, false, 7, 0, 1000, &q, &why));
    EXPECT_EQ(why, c.why);
    K_hash_dict_destroy(req);
  }
}

}  // namespace
}  // namespace h::stored
