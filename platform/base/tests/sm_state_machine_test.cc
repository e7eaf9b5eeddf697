/*
 * Runs small machines built from numbered callbacks and compares two things with the expected
 * ones: the statuses the runs return and the path the harness logged. A machine keeps its position
 * between runs, so the table tests build a new one for a row, and a Harness, passed as the
 * callback argument, uses up that row's script step by step. Further tests cover nested machines,
 * copies, tracing and the description of the active state. Numbers inside paths and traces are raw
 * statuses: 1 is next, 4 error, 5 wait and 7 done.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kbase/state_machine.h"
#include "sm_harness.h"

namespace {

using namespace smtest;

// `runs` holds the expected answers of successive runs, and its length sets how many runs are
// made. `path` covers them all in one log: {W, W, D} with "s1 s2 s2 s2 s3 s4" is two runs that
// stop in s2 and a third that finishes.
struct FlowCase {
  const char* name;
  Script script;
  const char* path;
  std::vector<int> runs;
};

// Ids deliberately out of order: insertion order, not id order, is the default path.
Sm four_states() {
  Sm m = make();
  // Script keys follow the callback number, next ids follow the id: 20 is s1, 10 is s2, 40 is s3
  // and 30 is s4. So {N, 30} returned by s1 lands on s4.
  K_state_machine_insert_state(m.get(), 20, 0, "one", st<1>, nullptr, 0);
  K_state_machine_insert_state(m.get(), 10, 0, "two", st<2>, nullptr, 0);
  K_state_machine_insert_state(m.get(), 40, 0, "three", st<3>, nullptr, 0);
  K_state_machine_insert_state(m.get(), 30, 0, "four", st<4>, nullptr, 0);
  return m;
}

// A step without a next id leaves *next unwritten, and the machine takes its default path. In the
// jump back, s3 first names id 20, which is s1, and on its second call takes {N} and goes on to
// s4. That second step is needed: the last step repeats, so {N, 20} alone would loop without end.
TEST(StateMachineFlow, StatusesAndNextIdsChooseThePath) {
  const FlowCase cases[] = {
      {"insertion order, past the last state is done", {}, "s1 s2 s3 s4", {D}},
      {"3 goes on like 1", {{"s1", {{3}}}, {"s2", {{3}}}}, "s1 s2 s3 s4", {D}},
      {"next id jumps to a later state", {{"s1", {{N, 30}}}}, "s1 s4", {D}},
      {"next id jumps back", {{"s3", {{N, 20}, {N}}}}, "s1 s2 s3 s1 s2 s3 s4", {D}},
      {"wait resumes the same state", {{"s2", {{W}, {W}, {N}}}}, "s1 s2 s2 s2 s3 s4", {W, W, D}},
      {"done skips the rest and ignores next id", {{"s2", {{D, 40}}}}, "s1 s2", {D}},
      {"error ends at once", {{"s2", {{E}}}}, "s1 s2", {E}},
      {"error after a wait", {{"s3", {{W}, {E}}}}, "s1 s2 s3 s3", {W, E}},
      {"unknown next id is an error", {{"s2", {{N, 99}}}}, "s1 s2", {E}},
      {"status 0 is an error", {{"s1", {{0}}}}, "s1", {E}},
      {"status 2 is an error", {{"s1", {{2}}}}, "s1", {E}},
      {"status 6 is an error", {{"s1", {{6}}}}, "s1", {E}},
  };
  for (const FlowCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sm m = four_states();
    Harness h{c.script};
    EXPECT_EQ(run_times(m.get(), &h, c.runs.size()), c.runs);
    EXPECT_EQ(h.path(), c.path);
  }
}

// The last insert argument is the id to go to when the state names none. With 3 the run skips
// state 2; if s1 names 2 itself, that wins, and state 2, inserted with 0, goes on by insertion
// order. The missing id 9 is noticed only when the run tries to go there, so s1 is logged before
// the error.
TEST(StateMachineFlow, DefaultSuccessorGivenAtInsert) {
  struct Case {
    const char* name;
    uint64_t next;  // default successor of the first state
    Script script;
    const char* path;
    int result;
  } cases[] = {
      {"default successor replaces the next inserted", 3, {}, "s1 s3", D},
      {"next id set by the state wins", 3, {{"s1", {{N, 2}}}}, "s1 s2 s3", D},
      {"unknown default successor is an error", 9, {}, "s1", E},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sm m = make();
    K_state_machine_insert_state(m.get(), 1, 0, "one", st<1>, nullptr, c.next);
    K_state_machine_insert_state(m.get(), 2, 0, "two", st<2>, nullptr, 0);
    K_state_machine_insert_state(m.get(), 3, 0, "three", st<3>, nullptr, 0);
    Harness h{c.script};
    EXPECT_EQ(K_state_machine_run(m.get(), &h), c.result);
    EXPECT_EQ(h.path(), c.path);
  }
}

// s2 waits, then ends the machine, then lets it pass. The second run enters s2 alone because a
// wait keeps the position; the third begins at s1 because an ended machine does not.
TEST(StateMachineFlow, EndedMachineStartsOverOnTheNextRun) {
  for (int end : {D, E}) {
    SCOPED_TRACE(end);
    Sm m = four_states();
    Harness h{{{"s2", {{W}, {end}, {N}}}}};
    EXPECT_EQ(run_times(m.get(), &h, 3), (std::vector<int>{W, end, D}));
    EXPECT_EQ(h.path(), "s1 s2 s2 s1 s2 s3 s4");
  }
}

TEST(StateMachineFlow, EmptyMachineIsDone) {
  Sm m = make();
  Harness h;
  EXPECT_EQ(K_state_machine_run(m.get(), &h), D);
}

TEST(StateMachineFlow, RunFromInsideItsOwnRunIsRefused) {
  Sm m = four_states();
  Harness h;
  int inner = 0;
  // The hook fires after s2 is logged and before its step is taken, so the outer run is still
  // inside s2. The refused call logs nothing and leaves the outer position alone. `inner` starts
  // at 0, which is no valid status, so a hook that was not called fails the test too.
  h.hooks["s2"] = [&] { inner = K_state_machine_run(m.get(), &h); };
  EXPECT_EQ(K_state_machine_run(m.get(), &h), D);
  EXPECT_EQ(inner, E);
  EXPECT_EQ(h.path(), "s1 s2 s3 s4");
}

TEST(StateMachineInsert, RefusesDuplicateIdsAndMissingParts) {
  Sm m = make();
  Sm sub = make("Sub");
  ASSERT_TRUE(K_state_machine_insert_state(m.get(), 1, 0, "one", st<1>, nullptr, 0));
  EXPECT_FALSE(K_state_machine_insert_state(m.get(), 1, 0, "again", st<2>, nullptr, 0));
  // Plain states and sub-machines share one set of ids within a machine.
  EXPECT_FALSE(K_state_machine_insert_sub_state_machine(m.get(), 1, 0, "again", sub.get(), nullptr,
                                                        nullptr, nullptr, 0));
  EXPECT_FALSE(K_state_machine_insert_state(m.get(), 2, 0, "no function", nullptr, nullptr, 0));
  EXPECT_FALSE(K_state_machine_insert_sub_state_machine(m.get(), 3, 0, "no sub", nullptr, nullptr,
                                                        nullptr, nullptr, 0));
  EXPECT_FALSE(K_state_machine_insert_state(nullptr, 4, 0, "no machine", st<4>, nullptr, 0));
  Harness h;
  // Refused inserts must leave the machine as it was, so the run sees state 1 alone and ends done.
  EXPECT_EQ(K_state_machine_run(m.get(), &h), D);
  EXPECT_EQ(h.path(), "s1");
  EXPECT_EQ(K_state_machine_run(nullptr, &h), E);
}

// A row for a parent whose state 2 is a sub-machine; the flags choose whether pre<2> and post<2>
// are attached. The number after "post2:" in a path is the sub-machine's status as post received
// it.
struct SubCase {
  const char* name;
  bool with_pre;
  bool with_post;
  Script script;
  const char* path;
  std::vector<int> runs;
};

// Parent: 1, 2 (the sub-machine: its own ids 1 and 2), 3, 4.
Sm parent_with_sub(bool with_pre, bool with_post) {
  // `sub` is destroyed when this function returns, so the parent has to live on the copy made by
  // the insert. Ids must be unique within one machine only, so the inner 1 and 2 do not clash with
  // the parent's.
  Sm sub = make("Sub");
  K_state_machine_insert_state(sub.get(), 1, 0, "inner one", st<11>, nullptr, 0);
  K_state_machine_insert_state(sub.get(), 2, 0, "inner two", st<12>, nullptr, 0);
  Sm m = make("Parent");
  K_state_machine_insert_state(m.get(), 1, 0, "one", st<1>, nullptr, 0);
  K_state_machine_insert_sub_state_machine(m.get(), 2, 0, "sub", sub.get(),
                                           with_pre ? pre<2> : nullptr,
                                           with_post ? post<2> : nullptr, nullptr, 0);
  K_state_machine_insert_state(m.get(), 3, 0, "three", st<3>, nullptr, 0);
  K_state_machine_insert_state(m.get(), 4, 0, "four", st<4>, nullptr, 0);
  return m;
}

// A post changes what done means. Without one, a sub-machine that ends done lets the parent go on
// to s3. With one, the status post returns decides: an unscripted post hands back the 7 it was
// given and so ends the parent, and a post that wants to go on must return N.
TEST(StateMachineSub, PreAndPostDecideWhatTheParentDoes) {
  const SubCase cases[] = {
      {"no pre or post: done goes on", false, false, {}, "s1 s11 s12 s3 s4", {D}},
      {"no post: early done goes on", false, false, {{"s11", {{D}}}}, "s1 s11 s3 s4", {D}},
      {"no post: error ends the parent", false, false, {{"s12", {{E}}}}, "s1 s11 s12", {E}},
      {"sub waits", false, false, {{"s11", {{W}, {N}}}}, "s1 s11 s11 s12 s3 s4", {W, D}},
      {"pre true runs it", true, false, {}, "s1 pre2 s11 s12 s3 s4", {D}},
      {"pre false without status goes on", true, false, {{"pre2", {{-1}}}}, "s1 pre2 s3 s4", {D}},
      {"pre false goes to its next id", true, false, {{"pre2", {{N, 4}}}}, "s1 pre2 s4", {D}},
      {"pre false with done", true, false, {{"pre2", {{D}}}}, "s1 pre2", {D}},
      {"pre false with error", true, false, {{"pre2", {{E}}}}, "s1 pre2", {E}},
      {"pre false with wait asks again",
       true,
       false,
       {{"pre2", {{W}, {0}}}},
       "s1 pre2 pre2 s11 s12 s3 s4",
       {W, D}},
      {"post gets done and goes on",
       false,
       true,
       {{"post2", {{N}}}},
       "s1 s11 s12 post2:7 s3 s4",
       {D}},
      {"sub past its last state ends done", false, true, {}, "s1 s11 s12 post2:7", {D}},
      {"post jumps", false, true, {{"post2", {{N, 4}}}}, "s1 s11 s12 post2:7 s4", {D}},
      {"post ends the parent done", false, true, {{"post2", {{D}}}}, "s1 s11 s12 post2:7", {D}},
      {"post fails the parent", false, true, {{"post2", {{E}}}}, "s1 s11 s12 post2:7", {E}},
      {"post gets error and goes on",
       false,
       true,
       {{"s12", {{E}}}, {"post2", {{N}}}},
       "s1 s11 s12 post2:4 s3 s4",
       {D}},
      {"post passes the error on", false, true, {{"s12", {{E}}}}, "s1 s11 s12 post2:4", {E}},
      {"post waits and is asked again",
       false,
       true,
       {{"post2", {{W}, {N}}}},
       "s1 s11 s12 post2:7 post2:7 s3 s4",
       {W, D}},
      {"post naming its own id runs the sub again",
       true,
       true,
       {{"post2", {{N, 2}, {N}}}},
       "s1 pre2 s11 s12 post2:7 pre2 s11 s12 post2:7 s3 s4",
       {D}},
  };
  // A waiting post is asked again with the same 7 and the sub-machine is not run a second time. A
  // post that names id 2 starts that state afresh instead, with pre and both inner states.
  for (const SubCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sm m = parent_with_sub(c.with_pre, c.with_post);
    Harness h{c.script};
    EXPECT_EQ(run_times(m.get(), &h, c.runs.size()), c.runs);
    EXPECT_EQ(h.path(), c.path);
  }
}

TEST(StateMachineCopies, SubMachineIsCopiedOnInsert) {
  Sm sub = make("Sub");
  K_state_machine_insert_state(sub.get(), 1, 0, "inner", st<11>, nullptr, 0);
  Sm m = make();
  K_state_machine_insert_sub_state_machine(m.get(), 1, 0, "sub", sub.get(), nullptr, nullptr,
                                           nullptr, 0);
  // Changes to the original after the insert do not reach the copy.
  K_state_machine_insert_state(sub.get(), 2, 0, "added later", st<12>, nullptr, 0);
  // Frees the original before the run, so a parent that had kept a pointer to it would touch freed
  // memory.
  sub.reset();
  Harness h;
  EXPECT_EQ(K_state_machine_run(m.get(), &h), D);
  EXPECT_EQ(h.path(), "s11");
}

TEST(StateMachineCopies, MachineInsertedIntoItselfHoldsItsEarlierStates) {
  Sm m = make();
  K_state_machine_insert_state(m.get(), 1, 0, "one", st<1>, nullptr, 0);
  // The copy is taken before the new state joins the machine, so it holds state 1 alone and the
  // nesting ends there. The path is s1 from the outer machine, s1 from the copy, then s3.
  ASSERT_TRUE(K_state_machine_insert_sub_state_machine(m.get(), 2, 0, "itself", m.get(), nullptr,
                                                       nullptr, nullptr, 0));
  K_state_machine_insert_state(m.get(), 3, 0, "three", st<3>, nullptr, 0);
  Harness h;
  EXPECT_EQ(K_state_machine_run(m.get(), &h), D);
  EXPECT_EQ(h.path(), "s1 s1 s3");
}

TEST(StateMachineCopies, DuplicateRunsOnItsOwn) {
  Sm m = parent_with_sub(false, false);
  // Original and copy share this harness, so the one scripted wait is used up by the first run and
  // the copy's s11 gets {N}.
  Harness h{{{"s11", {{W}, {N}}}}};
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  Sm dup(K_state_machine_duplicate(m.get()));
  m.reset();
  ASSERT_TRUE(dup);
  // The copy starts at the beginning, not where the original was waiting.
  EXPECT_EQ(K_state_machine_run(dup.get(), &h), D);
  EXPECT_EQ(h.path(), "s1 s11 s1 s11 s12 s3 s4");
  EXPECT_EQ(K_state_machine_duplicate(nullptr), nullptr);
}

// Copies share their definition: progress stays each copy's own, and a change to one copy
// reaches neither the machine it came from nor another copy.
TEST(StateMachineCopies, CopiesOfOneMachineKeepTheirOwnProgressAndChanges) {
  Sm m = parent_with_sub(false, false);
  Sm a(K_state_machine_duplicate(m.get()));
  Sm b(K_state_machine_duplicate(m.get()));
  ASSERT_TRUE(a && b);
  Harness ha{{{"s11", {{W}, {N}}}}};
  Harness hb;
  EXPECT_EQ(K_state_machine_run(a.get(), &ha), W);  // a waits inside the sub-machine
  EXPECT_EQ(K_state_machine_run(b.get(), &hb), D);  // b runs through the same one meanwhile
  EXPECT_EQ(K_state_machine_run(a.get(), &ha), D);  // a goes on where it waited
  EXPECT_EQ(ha.path(), "s1 s11 s11 s12 s3 s4");
  EXPECT_EQ(hb.path(), "s1 s11 s12 s3 s4");

  // Only b gains s5. Destroying m as well checks that the definition the copies share outlives the
  // machine they came from.
  ASSERT_TRUE(K_state_machine_insert_state(b.get(), 5, 0, "five", st<5>, nullptr, 0));
  m.reset();
  Harness h2a, h2b;
  EXPECT_EQ(K_state_machine_run(a.get(), &h2a), D);
  EXPECT_EQ(K_state_machine_run(b.get(), &h2b), D);
  EXPECT_EQ(h2a.path(), "s1 s11 s12 s3 s4");
  EXPECT_EQ(h2b.path(), "s1 s11 s12 s3 s4 s5");
}

// Collects events as text, such as "leave Outer/First 1". `cb` is static so that it fits a plain
// function pointer; the log comes in through `arg` and must live as long as tracing is on.
struct TraceLog {
  std::vector<std::string> events;
  static void cb(void* arg, int event, const char* machine, const char* state,
                 K_state_machine_status_t status) {
    auto* t = static_cast<TraceLog*>(arg);
    std::string e = event == K_STATE_MACHINE_TRACE_ENTER ? "enter " : "leave ";
    e += std::string(machine) + "/" + state;
    if (event == K_STATE_MACHINE_TRACE_LEAVE) e += " " + std::to_string(status);
    t->events.push_back(e);
  }
};

TEST(StateMachineTrace, ReportsEveryStateEnteredAndLeftAtEveryDepth) {
  Sm sub = make("Inner");
  K_state_machine_insert_state(sub.get(), 1, 0, "Waiting", st<11>, nullptr, 0);
  Sm m = make("Outer");
  insert_with_cleanup(m.get(), 1, "First", st<1>, {{1, cl<1>, "Undoing"}}, 0, "Undo");
  K_state_machine_insert_sub_state_machine(m.get(), 2, 0, "Nested", sub.get(), nullptr, nullptr,
                                           nullptr, 0);
  TraceLog t;
  // Tracing is switched on for the outer machine only, after the inserts, yet the nested and the
  // cleanup machine report too, under their own descriptions Inner and Undo.
  K_state_machine_enable_trace(m.get(), TraceLog::cb, &t);
  Harness h{{{"s11", {{W}, {E}}}}};
  // The wait leaves both levels with 5, and the second run enters both again but not First, which
  // had finished. After the error the cleanup of First ends with 1, and the run still answers E.
  EXPECT_EQ(run_times(m.get(), &h, 2), (std::vector<int>{W, E}));
  const std::vector<std::string> want = {
      "enter Outer/First",     "leave Outer/First 1",  "enter Outer/Nested", "enter Inner/Waiting",
      "leave Inner/Waiting 5", "leave Outer/Nested 5", "enter Outer/Nested", "enter Inner/Waiting",
      "leave Inner/Waiting 4", "leave Outer/Nested 4", "enter Undo/Undoing", "leave Undo/Undoing 1",
  };
  EXPECT_EQ(t.events, want);

  // A null callback turns tracing off. The last step of s11 repeats, so this run ends with E
  // again.
  K_state_machine_enable_trace(m.get(), nullptr, nullptr);
  t.events.clear();
  EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
  EXPECT_TRUE(t.events.empty());
}

TEST(StateMachineActiveState, DeepestStateWhileRunningWaitingAndCleaning) {
  Sm server = make("Payment Server");
  // The number after the id is what ndescr reports for the state. The deepest active state is
  // reported, so the parent's "Authorising" with 30 does not appear in this test.
  K_state_machine_insert_state(server.get(), 1, 16, "Sending", st<11>, nullptr, 0);
  insert_with_cleanup(server.get(), 2, "Waiting for response", st<12>,
                      {{1, cl<1>, "Collecting response"}}, 22);
  Sm m = make("Transaction");
  K_state_machine_insert_state(m.get(), 1, 3, "Starting", st<1>, nullptr, 0);
  K_state_machine_insert_sub_state_machine(m.get(), 2, 30, "Authorising", server.get(), nullptr,
                                           nullptr, nullptr, 0);

  EXPECT_STREQ(K_state_machine_active_state_descr(m.get()), "");
  EXPECT_EQ(K_state_machine_active_state_ndescr(m.get()), 0u);

  Harness h{{{"s12", {{W}}}, {"c1", {{W}, {N}}}}};
  std::vector<std::string> seen;
  auto record = [&] {
    seen.push_back(std::string(K_state_machine_active_state_descr(m.get())) + "/" +
                   std::to_string(K_state_machine_active_state_ndescr(m.get())));
  };
  h.hooks["s1"] = record;
  h.hooks["s11"] = record;
  h.hooks["c1"] = record;
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  EXPECT_STREQ(K_state_machine_active_state_descr(m.get()), "Waiting for response");
  EXPECT_EQ(K_state_machine_active_state_ndescr(m.get()), 22u);

  // The reset does not call the cleanup itself: c1 is entered once in each of the two runs that
  // follow, first waiting, then finishing. With the cleanup over, the run answers E and no state
  // is active. Cleanup states are inserted with number 0, hence "Collecting response/0".
  K_state_machine_reset(m.get(), K_STATE_MACHINE_REASON_CANCEL);
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  EXPECT_STREQ(K_state_machine_active_state_descr(m.get()), "Collecting response");
  EXPECT_EQ(K_state_machine_run(m.get(), &h), E);
  EXPECT_STREQ(K_state_machine_active_state_descr(m.get()), "");
  EXPECT_EQ(K_state_machine_active_state_ndescr(m.get()), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"Starting/3", "Sending/16", "Collecting response/0",
                                            "Collecting response/0"}));

  EXPECT_STREQ(K_state_machine_active_state_descr(nullptr), "");
  EXPECT_EQ(K_state_machine_active_state_ndescr(nullptr), 0u);
}

TEST(StateMachineActiveState, SubMachineSkippedByWaitingPreShowsItsOwnState) {
  Sm m = parent_with_sub(true, false);
  // While pre waits the sub-machine has not started and has no active state, so the description
  // falls back to the parent's state.
  Harness h{{{"pre2", {{W}}}}};
  EXPECT_EQ(K_state_machine_run(m.get(), &h), W);
  EXPECT_STREQ(K_state_machine_active_state_descr(m.get()), "sub");
}

}  // namespace
