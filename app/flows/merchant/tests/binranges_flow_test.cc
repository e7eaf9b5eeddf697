// "Payment Server bin ranges" against the simulator: which texts are pulled when, what is kept
// in `mcommand`, and when the global set is rebuilt.

#include <gtest/gtest.h>

#include <mutex>
#include <shared_mutex>

#include "flows/merchant/binranges.h"
#include "flows/server/kelvara.h"
#include "flows/tests/merch_testing.h"
#include "kbase/wall_clock.hpp"
#include "kcard/binranges.h"

namespace h::flowtest {
namespace {

// The global set outlives a single test because it belongs to the process, so the fixture drops it
// on both sides of each test. Tests call `start_sim()` and `open_link()` before the first `run()`,
// then judge a run by the requests it sent, the `mcommand` rows and the address of the set.
class BinRanges : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    h_binranges_drop();
  }
  void TearDown() override {
    h_binranges_drop();
    FlowTest::TearDown();
  }

  Reply run() {
    return run_request("h_action=passthrough", wrapped(h_create_state_machine_binranges()));
  }
  // `from` is an index into the simulator's request list: take `sim_requests().size()` before a
  // `run()` to see only what that run asked for.
  std::vector<std::string> pulled_since(size_t from) { return request_words(sim_requests(), from); }
  // The lock is released on return, so use the pointer only to compare it with null or with
  // another address. Reading through it needs the lock held for the whole use, as in the first
  // test.
  static const KC_binranges_t* global() {
    std::shared_lock lk(global_binrange_lock);
    return global_binrange;
  }
  // A column name cannot be a bound parameter, so `column` is spliced into the SQL and has to be a
  // literal from the test; the command name is bound.
  std::string row(const char* name, const char* column) {
    h::testing::RawDb db(target());
    return db.value(std::string("SELECT ") + column + " FROM mcommand WHERE command = ?",
                    {K_sql_text(name)});
  }
  // As after a restart: nothing in memory, the database as it was.
  void restart() { h_binranges_drop(); }
};

using Words = std::vector<std::string>;

TEST_F(BinRanges, FirstRequestPullsBothTextsAndBuildsTheSet) {
  start_sim();
  open_link();
  const Reply r = run();
  EXPECT_EQ(pulled_since(0), (Words{"termload binranges", "termload pcbinranges"}));
  EXPECT_NE(global(), nullptr);
  EXPECT_EQ(r.result, 0) << pair_of(r, "verbiage");
  const int64_t now = k::wall_clock().now();
  // Both windows open at the base period and close a sixth later: 86400 + 14400 = 100800 seconds
  // for `binranges`, 604800 + 100800 = 705600 for `pcbinranges`. The 5 seconds allow for time
  // passing between the pull and the reading of `now`.
  const int64_t bin_next = std::stoll(row("binranges", "next_pull_ts"));
  const int64_t pc_next = std::stoll(row("pcbinranges", "next_pull_ts"));
  EXPECT_GE(bin_next, now + 86400 - 5);
  EXPECT_LT(bin_next, now + 100800 + 5);
  EXPECT_GE(pc_next, now + 604800 - 5);
  EXPECT_LT(pc_next, now + 705600 + 5);
  EXPECT_FALSE(row("binranges", "data").empty());
  // The set holds the server's ranges: a VISA account types as VISA through it.
  std::shared_lock lk(global_binrange_lock);
  EXPECT_NE(KC_binranges_cardtype(global_binrange, "4111111111111111", false, nullptr, nullptr),
            KC_CARDTYPE_UNKNOWN);
}

TEST_F(BinRanges, FreshTextsAndASetInMemoryNeedNothing) {
  start_sim();
  open_link();
  run();
  const KC_binranges_t* first = global();
  const size_t seen = sim_requests().size();
  run();
  EXPECT_EQ(sim_requests().size(), seen);
  EXPECT_EQ(global(), first);  // no rebuild
}

TEST_F(BinRanges, StalePcLevelOnlyIsPulledAndTheSetRebuilt) {
  start_sim();
  open_link();
  run();
  const KC_binranges_t* first = global();
  // A time of 1 is long past, so this row alone is due; the `binranges` row keeps the future time
  // from the first run.
  h::testing::RawDb(target()).exec("UPDATE mcommand SET next_pull_ts = 1 WHERE command = ?",
                                   {K_sql_text("pcbinranges")});
  // Pull times are also remembered in memory, so a row edited directly in the database counts only
  // after they are forgotten.
  h::binranges::forget_times();
  const size_t seen = sim_requests().size();
  run();
  EXPECT_EQ(pulled_since(seen), (Words{"termload pcbinranges"}));
  EXPECT_NE(global(), nullptr);
  EXPECT_NE(global(), first);
}

TEST_F(BinRanges, RestartRebuildsFromTheDatabaseWithoutARequest) {
  start_sim();
  open_link();
  run();
  restart();
  // Without this check a set left in memory would let the next run pass without rebuilding
  // anything.
  ASSERT_EQ(global(), nullptr);
  const size_t seen = sim_requests().size();
  const Reply r = run();
  // Both stored times are still in the future, so the stored texts are enough.
  EXPECT_EQ(sim_requests().size(), seen);
  EXPECT_NE(global(), nullptr);
  EXPECT_EQ(r.result, 0);
}

TEST_F(BinRanges, FailedPcPullKeepsTheStoredTextAndItsTime) {
  start_sim();
  open_link();
  run();
  h::testing::RawDb db(target());
  // 5 is past, which makes the text due, and is easy to recognise: finding it again below shows
  // that the failed pull wrote no new time.
  db.exec("UPDATE mcommand SET next_pull_ts = 5 WHERE command = ?", {K_sql_text("pcbinranges")});
  const std::string data = row("pcbinranges", "data");
  h::binranges::forget_times();
  paysim::Rule deny = rule("termload", paysim::Act::kDecline);
  deny.sub = "pcbinranges";
  server_->add_rule(deny);
  const size_t seen = sim_requests().size();
  run();
  EXPECT_EQ(pulled_since(seen), (Words{"termload pcbinranges"}));
  EXPECT_EQ(row("pcbinranges", "data"), data);
  EXPECT_EQ(row("pcbinranges", "next_pull_ts"), "5");
  EXPECT_NE(global(), nullptr);  // rebuilt from both stored texts
}

TEST_F(BinRanges, FailedPullKeepsTheSetInMemory) {
  start_sim();
  open_link();
  run();
  // With no WHERE clause both texts become due, and the rule below has no `sub`, so it declines
  // either of them.
  h::testing::RawDb(target()).exec("UPDATE mcommand SET next_pull_ts = 1");
  h::binranges::forget_times();
  server_->add_rule(rule("termload", paysim::Act::kDecline));
  const Reply r = run();
  EXPECT_NE(global(), nullptr);
  // The failed pull does not fail the request while an earlier set is still there to type cards
  // with.
  EXPECT_EQ(r.result, 0) << pair_of(r, "verbiage");
  EXPECT_EQ(row("binranges", "next_pull_ts"), "1");  // the next request tries again
}

TEST_F(BinRanges, NothingStoredAndNoServerAnswerGoesOnWithAFailure) {
  start_sim();
  open_link();
  server_->add_rule(rule("termload", paysim::Act::kDecline));
  const Reply r = run();
  EXPECT_EQ(global(), nullptr);
  EXPECT_EQ(r.result, H_ERRCODE_FAILURE);
  EXPECT_EQ(pair_of(r, "verbiage"), "Failed to receive BIN ranges");
  EXPECT_TRUE(has(log(), "Global bin range is not loaded!"));
}

}  // namespace
}  // namespace h::flowtest
