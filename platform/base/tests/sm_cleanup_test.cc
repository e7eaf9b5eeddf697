/*
 * Runs state machines with scripted steps and compares the returned statuses and the logged call
 * path with exact expectations. A Harness supplies the script and keeps the log, where s2 is a
 * call of a state and c1:4 a call of a cleanup with reason 4. A machine that waits is resumed by
 * the next run; an error, a done or a reset ends it and decides which cleanups follow and with
 * what reason. The last test wraps the harness in a Txn to show why inner cleanups must finish
 * before outer ones start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/state_machine.h"
#include "sm_harness.h"

namespace {

using namespace smtest;

// An int, so it can share a braced list with other reasons. It is the 4 in paths such as c1:4.
constexpr int kCancel = K_STATE_MACHINE_REASON_CANCEL;

// The reset itself calls no cleanup; the runs after it do. c1 waits twice, so the three runs give
// W, W, E, and c2 starts only in the third, once c1 has finished.
TEST(StateMachineReset, PausedMachineCleanupWaitsTwiceThenEndsWithError) {
  Sm m = make();
  insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}, {2, cl<2>}});
  K_state_machine_insert_state(m.get(), 2, 0, "two", st<2>, nullptr, 0);
  K_state_machine_insert_state(m.get(), 3, 0, "three", st<3>, nullptr, 0);
  Harness h{{{"s2", {{W}, {W}, {N}}}, {"c1", {{W}, {W}, {N}}}}};
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  K_state_machine_reset(m.get(), kCancel);
  EXPECT_EQ(run_times(m.get(), &h, 3), (std::vector<int>{W, W, E}));
  EXPECT_EQ(h.path(), "s1 s2 c1:4 c1:4 c1:4 c2:4");

  // Back at its start, with nothing left armed.
  h.log.clear();
  // s2 still has its second scripted wait, so this run pauses as the first one did. W instead of E
  // shows that the reset is used up.
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  EXPECT_EQ(h.path(), "s1 s2");
}

// The length of runs is also the number of times the machine is run: {W, E} is one pause and then
// the end. With an empty script the states simply follow one another to the last.
struct EndCase {
  const char* name;
  uint32_t flags;
  Script script;
  const char* path;
  std::vector<int> runs;
};

// In the second case s1 jumps to 3 and s3 goes back to 2, yet the cleanups run as c1, c2, c3. The
// same empty script with 0x80 and with 0x90 shows the flag at work: only the latter cleans after
// done, with reason 1 where an error gives 2.
TEST(StateMachineCleanup, EndRunsCleanupsOfEnteredStatesInInsertionOrder) {
  const EndCase cases[] = {
      {"a failing state is cleaned too", 0x80, {{"s2", {{E}}}}, "s1 s2 c1:2 c2:2", {E}},
      {"insertion order, not entry order",
       0x80,
       {{"s1", {{N, 3}}}, {"s3", {{N, 2}}}, {"s2", {{E}}}},
       "s1 s3 s2 c1:2 c2:2 c3:2",
       {E}},
      {"states not entered are not cleaned",
       0x80,
       {{"s1", {{N, 3}}}, {"s3", {{E}}}},
       "s1 s3 c1:2 c3:2",
       {E}},
      {"a state entered twice is cleaned once",
       0x80,
       {{"s2", {{N, 1}, {E}}}},
       "s1 s2 s1 s2 c1:2 c2:2",
       {E}},
      {"unknown next id counts as an error", 0x80, {{"s1", {{N, 99}}}}, "s1 c1:2", {E}},
      {"a cleanup that waits pauses the end",
       0x80,
       {{"s2", {{E}}}, {"c1", {{W}, {N}}}},
       "s1 s2 c1:2 c1:2 c2:2",
       {W, E}},
      {"done runs no cleanup without the flag", 0x80, {}, "s1 s2 s3 s4", {D}},
      {"early done runs no cleanup without the flag", 0x88, {{"s2", {{D}}}}, "s1 s2", {D}},
      {"done with the flag cleans with the done reason",
       0x90,
       {},
       "s1 s2 s3 s4 c1:1 c2:1 c3:1",
       {D}},
      {"early done with the flag cleans entered states",
       0x98,
       {{"s2", {{D}}}},
       "s1 s2 c1:1 c2:1",
       {D}},
      {"a waiting cleanup after done still ends done",
       0x90,
       {{"c3", {{W}, {N}}}},
       "s1 s2 s3 s4 c1:1 c2:1 c3:1 c3:1",
       {W, D}},
      {"error with the flag", 0x90, {{"s2", {{E}}}}, "s1 s2 c1:2 c2:2", {E}},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sm m = make("Test", c.flags);
    insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}});
    insert_with_cleanup(m.get(), 2, "two", st<2>, {{1, cl<2>}});
    insert_with_cleanup(m.get(), 3, "three", st<3>, {{1, cl<3>}});
    // Has no cleanup, so a path may hold s4 without a cleanup entry to match it.
    K_state_machine_insert_state(m.get(), 4, 0, "four", st<4>, nullptr, 0);
    Harness h{c.script};
    EXPECT_EQ(run_times(m.get(), &h, c.runs.size()), c.runs);
    EXPECT_EQ(h.path(), c.path);
  }
}

// c5 is the second step of the first cleanup and must be missing from the path: a failed step
// drops the rest of its own cleanup, while c2 still runs.
TEST(StateMachineCleanup, FailingCleanupStopsItselfButNotTheOthers) {
  for (int fail : {E, 0}) {  // 0: a status outside the set fails it just the same
    SCOPED_TRACE(fail);
    Sm m = make();
    insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}, {2, cl<5>}});
    insert_with_cleanup(m.get(), 2, "two", st<2>, {{1, cl<2>}});
    Harness h{{{"s2", {{E}}}, {"c1", {{fail}}}}};
    EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
    EXPECT_EQ(h.path(), "s1 s2 c1:2 c2:2");
  }
}

// Once the hook has reset the machine, the status that s2 returns no longer counts. For D, the
// 0x90 flags would otherwise clean with reason 1 and return D; here c1 and c2 get 4 within the
// same run, and s3 is not entered.
TEST(StateMachineReset, ResetFromInsideAStateEndsThatRun) {
  for (int returned : {N, W, D, E}) {
    SCOPED_TRACE(returned);
    Sm m = make("Test", 0x90);
    insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}});
    insert_with_cleanup(m.get(), 2, "two", st<2>, {{1, cl<2>}});
    insert_with_cleanup(m.get(), 3, "three", st<3>, {{1, cl<3>}});
    Harness h{{{"s2", {{returned}}}}};
    h.hooks["s2"] = [&] { K_state_machine_reset(m.get(), kCancel); };
    EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
    EXPECT_EQ(h.path(), "s1 s2 c1:4 c2:4");
  }
}

TEST(StateMachineReset, ResetFromInsidePreOrPostEndsThatRun) {
  for (const char* where : {"pre2", "post2"}) {
    SCOPED_TRACE(where);
    Sm sub = make("Sub");
    K_state_machine_insert_state(sub.get(), 1, 0, "inner", st<11>, nullptr, 0);
    Sm m = make();
    insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}});
    K_state_machine_insert_sub_state_machine(m.get(), 2, 0, "sub", sub.get(), pre<2>, post<2>,
                                             nullptr, 0);
    K_state_machine_insert_state(m.get(), 3, 0, "three", st<3>, nullptr, 0);
    Harness h;
    h.hooks[where] = [&] { K_state_machine_reset(m.get(), kCancel); };
    EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
    // A reset in pre2 keeps the sub-machine from starting, so s11 and post2 are both absent. One
    // in post2 comes after the inner state has run and holds back only s3.
    EXPECT_EQ(h.path(), std::string(where) == "pre2" ? "s1 pre2 c1:4" : "s1 pre2 s11 post2:7 c1:4");
  }
}

// Parent: 1 (cleanup c1), 2 (cleanup c7) running Q: 11 (cleanup c3), 12 running R: 21 (cleanup
// c4), waiting. Then 3.
Sm three_levels() {
  // The handles r and q go out of scope on return, and c7 is destroyed even earlier, yet the
  // callers expect all three to take part in later runs. Inserting them must therefore be enough
  // to keep them usable.
  Sm r = make("R");
  insert_with_cleanup(r.get(), 1, "r one", st<21>, {{1, cl<4>}});
  Sm q = make("Q");
  insert_with_cleanup(q.get(), 1, "q one", st<11>, {{1, cl<3>}});
  K_state_machine_insert_sub_state_machine(q.get(), 2, 0, "q two", r.get(), nullptr, post<12>,
                                           nullptr, 0);
  Sm m = make("P");
  insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}});
  K_state_machine_cleanup_t* c7 = K_state_machine_cleanup_create(0, "Clean sub", 0x80);
  K_state_machine_cleanup_insert_state(c7, 1, 0, "c7", cl<7>, nullptr, 0);
  K_state_machine_insert_sub_state_machine(m.get(), 2, 0, "two", q.get(), nullptr, post<2>, c7, 0);
  K_state_machine_cleanup_destroy(c7);
  K_state_machine_insert_state(m.get(), 3, 0, "three", st<3>, nullptr, 0);
  return m;
}

TEST(StateMachineReset, ReasonReachesEveryCleanupDeepestSubMachineFirst) {
  // The braces turn the enum value into an int, because a braced list in a range for needs one
  // element type. 9 checks that a reason is passed on as given.
  for (int reason : {int{K_STATE_MACHINE_REASON_ABANDON}, kCancel, 9}) {
    SCOPED_TRACE(reason);
    Sm m = three_levels();
    Harness h{{{"s21", {{W}}}}};
    EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
    K_state_machine_reset(m.get(), reason);
    EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
    // Depth decides first, then insertion order within one machine: c4 from R, c3 from Q, then c1
    // before c7 in P.
    std::string r = std::to_string(reason);
    // No post is told anything: the machines are unwound, not ended.
    EXPECT_EQ(h.path(), "s1 s11 s21 c4:" + r + " c3:" + r + " c1:" + r + " c7:" + r);
  }
}

TEST(StateMachineReset, ResetFromInsideADeepStateUnwindsEveryLevel) {
  Sm m = three_levels();
  Harness h{{{"s21", {{W}, {N}}}}};
  int calls = 0;
  h.hooks["s21"] = [&] {
    // The first call must pass untouched so that the machine pauses three levels down. The second
    // run resumes at s21, not at s1, and the reset there overrides the scripted N.
    if (++calls == 2) K_state_machine_reset(m.get(), kCancel);
  };
  EXPECT_EQ(run_times(m.get(), &h, 2), (std::vector<int>{W, E}));
  EXPECT_EQ(h.path(), "s1 s11 s21 s21 c4:4 c3:4 c1:4 c7:4");
}

// One late reset arrives while c1 waits, the other from inside c2. Neither may replace reason 4
// with 0 or start the cleanups over.
TEST(StateMachineReset, SecondResetDuringCleanupsChangesNothing) {
  Sm m = make();
  insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}});
  insert_with_cleanup(m.get(), 2, "two", st<2>, {{1, cl<2>}});
  Harness h{{{"s2", {{W}, {N}}}, {"c1", {{W}, {N}}}}};
  h.hooks["c2"] = [&] { K_state_machine_reset(m.get(), 0); };
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  K_state_machine_reset(m.get(), kCancel);
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  K_state_machine_reset(m.get(), 0);
  EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
  EXPECT_EQ(h.path(), "s1 s2 c1:4 c1:4 c2:4");
  // Neither ignored reset is left over for the next run.
  h.log.clear();
  // s2 now reaches its scripted N and the run ends done; a leftover reset would have made it end
  // with E.
  EXPECT_EQ(K_state_machine_run(m.get(), &h), D);
  EXPECT_EQ(h.path(), "s1 s2");
}

// No state was entered, so c1 has nothing to clean and the path stays empty. The first run uses up
// the reset, and the second starts normally at s1.
TEST(StateMachineReset, ResetBeforeAnyRunEndsTheNextRunWithoutRunningStates) {
  Sm m = make();
  insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}});
  Harness h;
  K_state_machine_reset(m.get(), kCancel);
  EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
  EXPECT_EQ(h.path(), "");
  EXPECT_EQ(K_state_machine_run(m.get(), &h), D);
  EXPECT_EQ(h.path(), "s1");
}

// By returning N, post2 lets the parent go on to s3 despite the error below. The 4 in post2:4 is
// not a cleanup reason: c3 gets 2 for the same error.
TEST(StateMachineCleanup, SubMachineErrorCleansItsOwnStatesBeforeThePost) {
  Sm q = make("Q");
  insert_with_cleanup(q.get(), 1, "q one", st<11>, {{1, cl<3>}});
  K_state_machine_insert_state(q.get(), 2, 0, "q two", st<12>, nullptr, 0);
  Sm m = make();
  insert_with_cleanup(m.get(), 1, "one", st<1>, {{1, cl<1>}});
  K_state_machine_insert_sub_state_machine(m.get(), 2, 0, "two", q.get(), nullptr, post<2>, nullptr,
                                           0);
  K_state_machine_insert_state(m.get(), 3, 0, "three", st<3>, nullptr, 0);
  Harness h{{{"s12", {{E}}}, {"c3", {{W}, {N}}}, {"post2", {{N}}}}};
  // The parent waits while the sub-machine's cleanup waits, then goes on and ends done: its own
  // cleanups never run.
  EXPECT_EQ(run_times(m.get(), &h, 2), (std::vector<int>{W, D}));
  EXPECT_EQ(h.path(), "s1 s11 s12 c3:2 c3:2 post2:4 s3");
}

// A cancel while a payment server reply is outstanding: the request's cleanup must collect the
// reply before the transaction's reversal looks at the outcome, so inner steps unwind first.
struct Txn {
  Harness h;
  // The test sets this between runs. Only collect_reply then sets approved, so reverse can tell
  // whether the reply was collected before it ran.
  bool reply_in = false;
  bool approved = false;
};
Txn* T(void* arg) { return static_cast<Txn*>(arg); }

// Called again on each run until the reply is in, and logged each time, hence the two collect:4
// entries in the cancel path.
K_state_machine_status_t collect_reply(void* arg, int reason, uint64_t*) {
  T(arg)->h.log.push_back("collect:" + std::to_string(reason));
  if (!T(arg)->reply_in) return K_STATE_MACHINE_WAIT;
  T(arg)->approved = true;
  return K_STATE_MACHINE_NEXT;
}
// NEXT leads to the reversing sub-machine, the second step of the same cleanup. DONE ends the
// cleanup here, so an error logs reversal:2 and nothing is reversed.
K_state_machine_status_t reversal_check(void* arg, int reason, uint64_t*) {
  T(arg)->h.log.push_back("reversal:" + std::to_string(reason));
  return reason == K_STATE_MACHINE_REASON_CANCEL ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}
// If the outer cleanup ran too early, the path would show "reverse unknown".
K_state_machine_status_t reverse(void* arg, uint64_t*) {
  T(arg)->h.log.push_back(T(arg)->approved ? "reverse approved" : "reverse unknown");
  return K_STATE_MACHINE_NEXT;
}
// These runs pass a Txn as the argument, while st works on a Harness, so the three wrappers hand
// on the inner one.
K_state_machine_status_t txn_state(void* arg, uint64_t* next) { return st<1>(&T(arg)->h, next); }
K_state_machine_status_t send(void* arg, uint64_t* next) { return st<11>(&T(arg)->h, next); }
K_state_machine_status_t wait_reply(void* arg, uint64_t* next) { return st<12>(&T(arg)->h, next); }

TEST(StateMachineReset, CancelCollectsOutstandingReplyBeforeReversal) {
  struct Case {
    const char* name;
    bool cancel;  // else the wait for the reply fails
    const char* path;
  } cases[] = {
      {"cancel", true, "s1 s11 s12 collect:4 collect:4 reversal:4 reverse approved"},
      {"error", false, "s1 s11 s12 s12 collect:2 reversal:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sm reversing = make("Reversing transaction");
    K_state_machine_insert_state(reversing.get(), 1, 25, "Sending reversal", reverse, nullptr, 0);
    K_state_machine_cleanup_t* reversal = K_state_machine_cleanup_create(25, "Reversal", 0x80);
    K_state_machine_cleanup_insert_state(reversal, 1, 25, "Working...", reversal_check, nullptr, 0);
    K_state_machine_cleanup_insert_sub_state_machine(reversal, 2, 25, "Reversing transaction",
                                                     reversing.get(), nullptr, nullptr, nullptr, 0);
    K_state_machine_cleanup_t* collect =
        K_state_machine_cleanup_create(22, "Clean up Payment Server request", 0x80);
    K_state_machine_cleanup_insert_state(
        collect, 1, 22, "Waiting for response from the Payment Server", collect_reply, nullptr, 0);
    Sm server = make("Payment Server");
    // The cleanup hangs on the sending state, not on the waiting one. A state once entered keeps
    // its cleanup due after it has finished, so a cancel during s12 still collects the reply.
    K_state_machine_insert_state(server.get(), 1, 22, "Sending", send, collect, 0);
    K_state_machine_insert_state(server.get(), 2, 22, "Waiting", wait_reply, nullptr, 0);
    Sm m = make("Transaction");
    K_state_machine_insert_state(m.get(), 1, 0, "Starting", txn_state, reversal, 0);
    K_state_machine_insert_sub_state_machine(m.get(), 2, 22, "Payment", server.get(), nullptr,
                                             nullptr, nullptr, 0);
    K_state_machine_cleanup_destroy(reversal);
    K_state_machine_cleanup_destroy(collect);

    Txn t;
    // The E is reached only in the error case; after a cancel, s12 is not called again.
    t.h.script["s12"] = {{W}, {E}};
    EXPECT_EQ(K_state_machine_run(m.get(), &t), W);
    if (c.cancel) {
      K_state_machine_reset(m.get(), K_STATE_MACHINE_REASON_CANCEL);
      // The reply is still out, so collect_reply waits and holds back the reversal.
      EXPECT_EQ(K_state_machine_run(m.get(), &t), W);
    }
    // In the error case this comes before the first collect call, which therefore finishes at
    // once.
    t.reply_in = true;
    EXPECT_EQ(K_state_machine_run(m.get(), &t), E);
    EXPECT_EQ(t.h.path(), c.path);
  }
}

}  // namespace
