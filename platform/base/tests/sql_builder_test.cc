/*
 * Describes tables through the K_sql_table calls, creates them in a real database and checks the
 * result by inserting rows and querying, so that what counts is how the database behaves and not
 * the SQL text. The fixture opens a pool for each test, and create() runs a description against it
 * and keeps the error text. Tests are repeated for the drivers that sqldrivers::all() returns. The
 * last one covers descriptions that must be refused, and checks that none of them left a table
 * behind.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kbase/handles.hpp"
#include "kbase/sql.h"
#include "sql_testing.h"

namespace {

using sqltest::column0;
using sqltest::DriverTest;
using sqltest::exec;
using sqltest::open_pool;
using sqltest::PoolPtr;

// At namespace scope because the lambdas in the table of bad cases become plain function pointers
// and cannot capture a local.
const char* const kUnknownColumns[] = {"nope"};

using TablePtr = k::SqlTablePtr;

class SqlBuilder : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // A skip in the base SetUp returns from that function only, so without this check the pool
    // would be opened for a test that is not going to run.
    if (IsSkipped()) return;
    pool_ = open_pool(db_);
    ASSERT_TRUE(pool_);
  }
  int create(const K_sql_table_t* t) {
    // Clears the text of an earlier call, so a message found afterwards belongs to this one. Until
    // the first create() the buffer holds nothing defined.
    err_[0] = '\0';
    return K_sql_table_exec_pool(t, pool_.get(), err_, sizeof err_);
  }

  PoolPtr pool_;
  char err_[256];
};

// The stored response table: four key columns of three types.
TablePtr stored_response() {
  TablePtr t(K_sql_table_create("stored_response"));
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be used
  // in a function that returns one. Numbers pass length 0; text columns need a length.
  EXPECT_EQ(K_sql_table_add_column(t.get(), "h_ttid", K_SQL_COL_INT64, 0, 0), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_table_add_column(t.get(), "userid", K_SQL_COL_INT32, 0, 0), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_table_add_column(t.get(), "key", K_SQL_COL_TEXT, 32, 0), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_table_add_column(t.get(), "val", K_SQL_COL_TEXT, 65536, 0), K_SQL_SUCCESS);
  EXPECT_EQ(K_sql_table_add_column(t.get(), "type", K_SQL_COL_INT64, 0, 0), K_SQL_SUCCESS);
  for (const char* k : {"h_ttid", "userid", "key", "type"})
    EXPECT_EQ(K_sql_table_add_primary_key(t.get(), k), K_SQL_SUCCESS);
  return t;
}

TEST_P(SqlBuilder, CompositeKeyRefusesOnlyTheWholeKeyTwice) {
  TablePtr t = stored_response();
  ASSERT_EQ(create(t.get()), K_SQL_SUCCESS) << err_;
  ASSERT_EQ(create(t.get()), K_SQL_SUCCESS) << err_;  // IF NOT EXISTS
  const char* insert = "INSERT INTO stored_response VALUES (?, ?, ?, ?, ?)";
  struct Row {
    int64_t h_ttid, userid;
    const char* key;
    int64_t type;
    int code;
  };
  // The next four rows differ from the first in one key column each and are accepted, "Code"
  // against "code" included. The last two repeat the first and the fourth row. `val` is "v"
  // throughout, which shows that it is not part of the key.
  const Row rows[] = {
      {1, 10, "code", 2, K_SQL_SUCCESS},   {1, 10, "code", 1, K_SQL_SUCCESS},  // other type
      {1, 11, "code", 2, K_SQL_SUCCESS},                                       // other user
      {2, 10, "code", 2, K_SQL_SUCCESS},                                       // other id
      {1, 10, "Code", 2, K_SQL_SUCCESS},                                       // keys are exact
      {1, 10, "code", 2, K_SQL_DUPLICATE}, {2, 10, "code", 2, K_SQL_DUPLICATE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.h_ttid) + "/" + std::to_string(r.userid) + "/" + r.key + "/" +
                 std::to_string(r.type));
    EXPECT_EQ(exec(pool_.get(), insert,
                   {K_sql_int64(r.h_ttid), K_sql_int64(r.userid), K_sql_text(r.key),
                    K_sql_text("v"), K_sql_int64(r.type)}),
              r.code);
  }
}

TEST_P(SqlBuilder, KeyAndNotNullColumnsRefuseNull) {
  TablePtr t(K_sql_table_create("stored_keys"));
  K_sql_table_add_column(t.get(), "userid", K_SQL_COL_INT32, 0, 0);
  K_sql_table_add_column(t.get(), "pubkey", K_SQL_COL_TEXT, 10240, K_SQL_COL_NOT_NULL);
  K_sql_table_add_column(t.get(), "next_pull_ts", K_SQL_COL_INT64, 0, 0);
  K_sql_table_add_primary_key(t.get(), "userid");
  ASSERT_EQ(create(t.get()), K_SQL_SUCCESS) << err_;
  const char* insert = "INSERT INTO stored_keys (userid, pubkey, next_pull_ts) VALUES (?, ?, ?)";
  // A one-column INT32 key must not turn into a self-filling row id.
  EXPECT_EQ(exec(pool_.get(), insert, {K_sql_null(), K_sql_text("k"), K_sql_int64(0)}),
            K_SQL_CONSTRAINT);
  EXPECT_EQ(exec(pool_.get(), insert, {K_sql_int64(1), K_sql_null(), K_sql_int64(0)}),
            K_SQL_CONSTRAINT);
  // The same userid 1 was just refused together with a null pubkey, so this also shows that a
  // refused row does not occupy its key. next_pull_ts has neither the flag nor a place in the key
  // and takes null.
  EXPECT_EQ(exec(pool_.get(), insert, {K_sql_int64(1), K_sql_text("k"), K_sql_null()}),
            K_SQL_SUCCESS);
  EXPECT_EQ(column0(pool_.get(), "SELECT count(*) FROM stored_keys"),
            std::vector<std::string>{"1"});
}

TEST_P(SqlBuilder, DefaultsFillOmittedColumns) {
  TablePtr t(K_sql_table_create("misc"));
  K_sql_table_add_column(t.get(), "key", K_SQL_COL_TEXT, 32, 0);
  K_sql_table_add_column(t.get(), "val", K_SQL_COL_TEXT, 256, 0);
  K_sql_table_add_column(t.get(), "n", K_SQL_COL_INT16, 0, 0);
  K_sql_table_add_primary_key(t.get(), "key");
  // The quote and the semicolon must reach the column as plain text. If the quote ended the
  // literal early, the table could not be created or the value read back would differ.
  ASSERT_EQ(K_sql_table_set_default_text(t.get(), "val", "it's; DROP TABLE misc"), K_SQL_SUCCESS);
  ASSERT_EQ(K_sql_table_set_default_int64(t.get(), "n", -7), K_SQL_SUCCESS);
  ASSERT_EQ(create(t.get()), K_SQL_SUCCESS) << err_;
  ASSERT_EQ(exec(pool_.get(), "INSERT INTO misc (key) VALUES ('a')"), K_SQL_SUCCESS);
  EXPECT_EQ(column0(pool_.get(), "SELECT val FROM misc"),
            std::vector<std::string>{"it's; DROP TABLE misc"});
  EXPECT_EQ(column0(pool_.get(), "SELECT n FROM misc"), std::vector<std::string>{"-7"});
}

TEST_P(SqlBuilder, IndexesAreCreatedWithTheTable) {
  TablePtr t(K_sql_table_create("user"));
  K_sql_table_add_column(t.get(), "id", K_SQL_COL_INT32, 0, 0);
  K_sql_table_add_column(t.get(), "username", K_SQL_COL_TEXT, 128, 0);
  K_sql_table_add_column(t.get(), "kelvaraid", K_SQL_COL_INT16, 0, 0);
  K_sql_table_add_primary_key(t.get(), "id");
  K_sql_table_add_primary_key(t.get(), "kelvaraid");
  const char* by_name[] = {"username", "kelvaraid"};
  const char* by_server[] = {"kelvaraid"};
  ASSERT_EQ(K_sql_table_add_index(t.get(), "user_name", by_name, 2, true), K_SQL_SUCCESS);
  ASSERT_EQ(K_sql_table_add_index(t.get(), "user_server", by_server, 1, false), K_SQL_SUCCESS);
  ASSERT_EQ(create(t.get()), K_SQL_SUCCESS) << err_;
  std::vector<std::string> indexes;
  // Keeps the indexes named in this test. The key's own index can turn up as user_pkey, which has
  // the same prefix and must not be counted.
  for (const std::string& name : column0(pool_.get(), db_.indexes_sql()))
    if (name.rfind("user_", 0) == 0 && name != "user_pkey") indexes.push_back(name);
  EXPECT_EQ(indexes, (std::vector<std::string>{"user_name", "user_server"}));
  // USER is a reserved word in SQL, so this handwritten statement has to quote the table name.
  const char* insert = "INSERT INTO \"user\" (id, username, kelvaraid) VALUES (?, ?, ?)";
  EXPECT_EQ(exec(pool_.get(), insert, {K_sql_int64(1), K_sql_text("bob"), K_sql_int64(3)}),
            K_SQL_SUCCESS);
  // The primary key (2, 3) is new here, so the refusal comes from the unique index: "bob" with 3
  // is already taken. With 4 the same name passes.
  EXPECT_EQ(exec(pool_.get(), insert, {K_sql_int64(2), K_sql_text("bob"), K_sql_int64(3)}),
            K_SQL_DUPLICATE);
  EXPECT_EQ(exec(pool_.get(), insert, {K_sql_int64(2), K_sql_text("bob"), K_sql_int64(4)}),
            K_SQL_SUCCESS);
}

TEST_P(SqlBuilder, BadDescriptionsAreRefusedAndKeepTheTableFromBeingMade) {
  const char* bad_names[] = {"", "1abc", "a-b", "a\"b", "a b", "t;DROP"};
  for (const char* n : bad_names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(K_sql_table_create(n), nullptr);
  }
  EXPECT_EQ(K_sql_table_create(nullptr), nullptr);

  // `apply` makes one bad call on a table that already has `a`, an INT32, and `b`, a TEXT of
  // length 4, and returns that call's code.
  struct BadCase {
    const char* what;
    int (*apply)(K_sql_table_t*);
  };
  const BadCase cases[] = {
      {"bad column name",
       [](K_sql_table_t* t) { return K_sql_table_add_column(t, "x;y", K_SQL_COL_INT32, 0, 0); }},
      {"column twice",
       [](K_sql_table_t* t) { return K_sql_table_add_column(t, "a", K_SQL_COL_INT64, 0, 0); }},
      {"text without length",
       [](K_sql_table_t* t) { return K_sql_table_add_column(t, "c", K_SQL_COL_TEXT, 0, 0); }},
      {"number with length",
       [](K_sql_table_t* t) { return K_sql_table_add_column(t, "c", K_SQL_COL_INT16, 8, 0); }},
      {"unknown type",
       [](K_sql_table_t* t) {
         // 7: no type, yet inside the enum's range (a value outside it is undefined in C++).
         return K_sql_table_add_column(t, "c", static_cast<K_sql_coltype_t>(7), 0, 0);
       }},
      {"key on unknown column",
       [](K_sql_table_t* t) { return K_sql_table_add_primary_key(t, "nope"); }},
      {"key column twice",
       [](K_sql_table_t* t) {
         // This first add is valid; only the second one's code is returned.
         K_sql_table_add_primary_key(t, "a");
         return K_sql_table_add_primary_key(t, "a");
       }},
      {"index on unknown column",
       [](K_sql_table_t* t) { return K_sql_table_add_index(t, "ix", kUnknownColumns, 1, false); }},
      {"index without columns",
       [](K_sql_table_t* t) { return K_sql_table_add_index(t, "ix", kUnknownColumns, 0, false); }},
      {"default of unknown column",
       [](K_sql_table_t* t) { return K_sql_table_set_default_int64(t, "nope", 1); }},
      {"text default for number",
       [](K_sql_table_t* t) { return K_sql_table_set_default_text(t, "a", "x"); }},
      {"number default for text",
       [](K_sql_table_t* t) { return K_sql_table_set_default_int64(t, "b", 1); }},
      {"default longer than column",
       [](K_sql_table_t* t) { return K_sql_table_set_default_text(t, "b", "12345"); }},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new table for each case, because one bad call spoils the description for good: the good
    // add of `z` still succeeds, but create() refuses the table and gives a message.
    TablePtr t(K_sql_table_create("bad"));
    ASSERT_EQ(K_sql_table_add_column(t.get(), "a", K_SQL_COL_INT32, 0, 0), K_SQL_SUCCESS);
    ASSERT_EQ(K_sql_table_add_column(t.get(), "b", K_SQL_COL_TEXT, 4, 0), K_SQL_SUCCESS);
    EXPECT_EQ(c.apply(t.get()), K_SQL_INVALID_USE);
    // A later good add does not mend it.
    EXPECT_EQ(K_sql_table_add_column(t.get(), "z", K_SQL_COL_INT32, 0, 0), K_SQL_SUCCESS);
    EXPECT_EQ(create(t.get()), K_SQL_INVALID_USE);
    EXPECT_NE(err_[0], '\0');
    // Asking for the SQL text alone is refused as well. The free matters only if the expectation
    // fails and a string did come back; on null it does nothing.
    char* sql = K_sql_table_sql(t.get(), pool_.get(), nullptr, 0);
    EXPECT_EQ(sql, nullptr);
    std::free(sql);
  }
  // A description without columns is refused too, although no call on it failed.
  TablePtr empty(K_sql_table_create("empty"));
  EXPECT_EQ(create(empty.get()), K_SQL_INVALID_USE);
  // The cases above share this database, so an empty list shows that none of them made a table,
  // not even in part.
  EXPECT_EQ(column0(pool_.get(), db_.tables_sql()), std::vector<std::string>{});
}

// The TEST_P bodies run only through this line, once per driver, with param_name giving the
// readable suffix of the test name.
INSTANTIATE_TEST_SUITE_P(All, SqlBuilder, testing::ValuesIn(sqldrivers::all()),
                         sqldrivers::param_name);

}  // namespace
