// The ping machine: PONG while the database answers, DB FAIL (HTTP 500 over REST) when it does
// not.

#include <gtest/gtest.h>

#include "core/tests/service_testing.h"

namespace h::testing {
namespace {

using Ping = ServiceTest;

TEST_F(Ping, AnswersPongWhileTheDatabaseAnswers) {
  open_store();
  start("h_action=ping", h_create_state_machine_ping());
  run_until_replies(1);
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].result, H_ERRCODE_SUCCESS);
  EXPECT_EQ(replies()[0].verbiage, "PONG");
  EXPECT_EQ(replies()[0].http_code, 0);
}

TEST_F(Ping, AnswersDbFailWithoutADatabase) {
  struct Case {
    const char* name;
    comm_type_t kind;
    int32_t http_code;
  };
  const Case cases[] = {{"STD", COMM_TYPE_STD, 0}, {"REST", COMM_TYPE_REST, 500}};
  open_store();
  db_deinit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = replies().size();
    start("h_action=ping", h_create_state_machine_ping(), c.kind);
    run_until_replies(before + 1);
    ASSERT_EQ(replies().size(), before + 1);
    EXPECT_EQ(replies().back().result, H_ERRCODE_DBFAILURE);
    EXPECT_EQ(replies().back().verbiage, "DB FAIL");
    EXPECT_EQ(replies().back().http_code, c.http_code);
  }
}

// The database is open but its tables went (the file was replaced under it).
TEST_F(Ping, AnswersDbFailWhenTheSchemaCannotBeRead) {
  open_store();
  {
    RawDb db(target());
    db.exec("DROP TABLE misc");
  }
  start("h_action=ping", h_create_state_machine_ping());
  run_until_replies(1);
  ASSERT_EQ(replies().size(), 1u);
  EXPECT_EQ(replies()[0].result, H_ERRCODE_DBFAILURE);
  EXPECT_EQ(replies()[0].verbiage, "DB FAIL");
  EXPECT_FALSE(db_check(nullptr));
}

}  // namespace
}  // namespace h::testing
