// Timers on a virtual clock, driven from the test thread: nothing here waits in real time.

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "kbase/event.h"

namespace {

// One timer's callback: counts its firings and writes its id into a shared log.
struct Probe {
  int id = 0;
  int fired = 0;
  std::vector<int>* log = nullptr;
  std::vector<int64_t> at;  // loop time of each firing
  // Runs at the end of on_fire, so fired and at already include the current firing.
  void (*then)(Probe*) = nullptr;
  Probe* other = nullptr;  // what `then` acts on
  // The action of a batch case; `then` calls it with `other`, because a plain function pointer
  // cannot capture the case.
  void (*act)(Probe*) = nullptr;
  K_event_timer_t* timer = nullptr;
  K_event_loop_t* el = nullptr;
};

// Shared callback of the timers here. It records the loop's time rather than a count of
// milliseconds waited, so tests can compare exact deadlines.
void on_fire(K_event_loop_t* el, int type, K_io_t* io, void* arg) {
  auto* p = static_cast<Probe*>(arg);
  EXPECT_EQ(type, K_EVENT_OTHER);
  EXPECT_EQ(io, nullptr);
  EXPECT_TRUE(K_event_loop_is_loop_thread(el));
  ++p->fired;
  p->at.push_back(K_event_loop_now_ms(el));
  if (p->log) p->log->push_back(p->id);
  if (p->then) p->then(p);
}

class VirtualTimers : public testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
  }
  // Tests that remove a timer themselves set the pointer to null, because removing null is ignored
  // while the same handle must not be removed twice.
  void TearDown() override {
    // Every timer is removed; a long stretch of virtual time then must call nothing.
    for (Probe* p : probes_) K_event_timer_remove(p->timer);
    // Counted after the removal, so any firing during the following day of virtual time shows as a
    // difference.
    std::vector<int> before;
    for (Probe* p : probes_) before.push_back(p->fired);
    K_event_loop_advance_ms(el_, 24 * 3600 * 1000);
    for (size_t i = 0; i < probes_.size(); ++i) EXPECT_EQ(probes_[i]->fired, before[i]);
    EXPECT_FALSE(K_event_loop_run_once(el_));
    K_event_loop_destroy(el_);
  }

  // A probe that lives as long as the test, with a stopped timer (when `firecount` >= 0).
  Probe& probe(int firecount) {
    // The timer keeps this pointer as its argument, and a deque does not move earlier probes when
    // more are added.
    Probe* p = &store_.emplace_back();
    p->el = el_;
    // A negative count makes a probe without a timer, used only as the target of another timer's
    // callback.
    if (firecount >= 0) {
      p->timer = K_event_timer_add(el_, on_fire, p);
      EXPECT_NE(p->timer, nullptr);
      // A count of 0 means no limit: the timer repeats until it is stopped.
      K_event_timer_set_firecount(p->timer, static_cast<unsigned>(firecount));
    }
    probes_.push_back(p);
    return *p;
  }
  void advance(int64_t ms) { ASSERT_TRUE(K_event_loop_advance_ms(el_, ms)); }
  int64_t now() { return K_event_loop_now_ms(el_); }

  K_event_loop_t* el_ = nullptr;
  std::deque<Probe> store_;
  std::vector<Probe*> probes_;
};

TEST_F(VirtualTimers, OneShotStartedTwiceBeforeFiringFiresOnceFromTheLastStart) {
  Probe& p = probe(1);
  ASSERT_TRUE(K_event_timer_start(p.timer, 100));
  advance(60);
  ASSERT_TRUE(K_event_timer_start(p.timer, 100));  // starts over: due at 160, not 100
  // 60 + 99 = 159, one millisecond before the new deadline. The old deadline of 100 has passed
  // without a firing.
  advance(99);
  EXPECT_EQ(p.fired, 0);
  EXPECT_TRUE(K_event_timer_get_status(p.timer));
  advance(1);
  EXPECT_EQ(p.fired, 1);
  EXPECT_FALSE(K_event_timer_get_status(p.timer));
  advance(10000);
  EXPECT_EQ(p.fired, 1);
}

TEST_F(VirtualTimers, NextDueIsTheEarliestRunningTimer) {
  // INT64_MAX stands for "no timer is running", and a null loop gives the same answer.
  EXPECT_EQ(K_event_loop_next_due_ms(el_), INT64_MAX);
  Probe& late = probe(1);
  Probe& early = probe(1);
  Probe& stopped = probe(1);
  ASSERT_TRUE(K_event_timer_start(late.timer, 500));
  ASSERT_TRUE(K_event_timer_start(early.timer, 200));
  ASSERT_TRUE(K_event_timer_start(stopped.timer, 100));
  // This one had the earliest deadline, so a stopped timer left in the queue would show up as
  // start + 100.
  K_event_timer_stop(stopped.timer);
  const int64_t start = now();
  EXPECT_EQ(K_event_loop_next_due_ms(el_), start + 200);
  advance(200);
  EXPECT_EQ(early.fired, 1);
  EXPECT_EQ(K_event_loop_next_due_ms(el_), start + 500);
  advance(300);
  EXPECT_EQ(late.fired, 1);
  EXPECT_EQ(K_event_loop_next_due_ms(el_), INT64_MAX);
  EXPECT_EQ(K_event_loop_next_due_ms(nullptr), INT64_MAX);
}

TEST_F(VirtualTimers, WakeUpsThroughOneZeroMsTimerRunItOnce) {
  // The flow runners' pattern: every wake-up points the one timer at the runner and starts it
  // with 0 ms; several before the next turn run it once.
  Probe& p = probe(1);
  for (int i = 0; i < 3; ++i) {
    K_event_timer_set_callback(p.timer, on_fire, &p);
    ASSERT_TRUE(K_event_timer_start(p.timer, 0));
  }
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(p.fired, 1);
}

TEST_F(VirtualTimers, RepeatingTimerFiresOncePerInterval) {
  Probe& p = probe(0);
  const int64_t start = now();
  ASSERT_TRUE(K_event_timer_start(p.timer, 250));
  // A single jump over ten intervals must not merge them: each firing sees its own deadline, from
  // start + 250 to start + 2500, not the end of the jump.
  advance(10 * 250);
  ASSERT_EQ(p.fired, 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(p.at[i], start + 250 * (i + 1));
  EXPECT_TRUE(K_event_timer_get_status(p.timer));
}

TEST_F(VirtualTimers, RepeatingTimerUnderRunFiresTenTimesAtItsVirtualTimes) {
  // K_event_loop_run on a jumping clock: the loop moves time itself whenever it is idle.
  Probe& p = probe(0);
  p.then = [](Probe* self) {
    // A repeating timer never lets the loop run dry, so the tenth firing has to end the run.
    if (self->fired == 10) K_event_loop_finish(self->el);
  };
  const int64_t start = now();
  ASSERT_TRUE(K_event_timer_start(p.timer, 45000));
  K_event_loop_run(el_);
  ASSERT_EQ(p.fired, 10);
  EXPECT_EQ(p.at.back(), start + 10 * 45000);
}

struct FireCountCase {
  int firecount;
  int expected;  // firings over 10 intervals
  bool running_after;
};
// 100 ms at a 10 ms interval is ten chances to fire. A count of 3 stops early, 10 is used up
// exactly at the last one, and 0 goes on running.
constexpr FireCountCase kFireCounts[] = {{1, 1, false}, {3, 3, false}, {10, 10, false},
                                         {0, 10, true}};

TEST_F(VirtualTimers, FireCountStopsTheTimerAfterThatManyFirings) {
  for (const FireCountCase& c : kFireCounts) {
    SCOPED_TRACE(testing::Message() << "firecount " << c.firecount);
    Probe& p = probe(c.firecount);
    ASSERT_TRUE(K_event_timer_start(p.timer, 10));
    advance(100);
    EXPECT_EQ(p.fired, c.expected);
    EXPECT_EQ(K_event_timer_get_status(p.timer), c.running_after);
    K_event_timer_stop(p.timer);
  }
}

TEST_F(VirtualTimers, RestartingAfterTheFireCountWasReachedFiresAgain) {
  Probe& p = probe(2);
  ASSERT_TRUE(K_event_timer_start(p.timer, 5));
  advance(50);
  ASSERT_EQ(p.fired, 2);
  // Starting again renews the count: two firings at 5 and 10, then silence, then two more make 4.
  ASSERT_TRUE(K_event_timer_start(p.timer, 5));
  advance(50);
  EXPECT_EQ(p.fired, 4);
}

TEST_F(VirtualTimers, EqualDeadlinesFireInStartOrder) {
  std::vector<int> log;
  Probe* p[4];
  for (int i = 0; i < 4; ++i) {
    p[i] = &probe(1);
    p[i]->id = i;
    p[i]->log = &log;
  }
  // 2 and 0 are started first for 100; 3 is started 40 ms later for 60 (the same deadline); 1
  // was started first of all but restarted last, which puts it at the end.
  ASSERT_TRUE(K_event_timer_start(p[1]->timer, 100));
  ASSERT_TRUE(K_event_timer_start(p[2]->timer, 100));
  ASSERT_TRUE(K_event_timer_start(p[0]->timer, 100));
  advance(40);
  ASSERT_TRUE(K_event_timer_start(p[3]->timer, 60));
  ASSERT_TRUE(K_event_timer_start(p[1]->timer, 60));
  advance(60);
  EXPECT_EQ(log, (std::vector<int>{2, 0, 3, 1}));
}

TEST_F(VirtualTimers, ZeroMsTimerStartedFromACallbackRunsInTheNextTurn) {
  Probe& second = probe(1);
  Probe& first = probe(1);
  first.other = &second;
  // The second timer is due at once, but it is started while the batch is running and waits for
  // the next turn. Timers that start each other with 0 ms thus cannot trap the loop in one turn.
  first.then = [](Probe* self) { K_event_timer_start(self->other->timer, 0); };
  ASSERT_TRUE(K_event_timer_start(first.timer, 0));
  EXPECT_TRUE(K_event_loop_run_once(el_));
  EXPECT_EQ(first.fired, 1);
  EXPECT_EQ(second.fired, 0);
  EXPECT_TRUE(K_event_loop_run_once(el_));
  EXPECT_EQ(second.fired, 1);
  EXPECT_FALSE(K_event_loop_run_once(el_));
}

TEST_F(VirtualTimers, RepeatingZeroMsTimerFiresOncePerTurn) {
  Probe& p = probe(0);
  ASSERT_TRUE(K_event_timer_start(p.timer, 0));
  // With a 0 ms interval the timer is due again straight after firing, so only the limit of one
  // firing per turn lets run_once return.
  for (int turn = 1; turn <= 3; ++turn) {
    EXPECT_TRUE(K_event_loop_run_once(el_));
    EXPECT_EQ(p.fired, turn);
  }
  // Needed before the last check, as the timer would otherwise give every turn something to do.
  K_event_timer_stop(p.timer);
  EXPECT_FALSE(K_event_loop_run_once(el_));
}

// What the first callback of a batch does to the second timer due in the same turn.
struct BatchCase {
  const char* name;
  void (*act)(Probe* later);
  int later_fired;     // by the end, through its own callback
  int diverted_fired;  // by the end, through the callback it was switched to
};
// In each case the later timer is already due when the action runs, so its firing in that turn
// must be dropped, postponed or redirected.
const BatchCase kBatch[] = {
    {"stop", [](Probe* l) { K_event_timer_stop(l->timer); }, 0, 0},
    {"remove",
     [](Probe* l) {
       K_event_timer_remove(l->timer);
       // Keeps TearDown from removing the same handle a second time.
       l->timer = nullptr;
     },
     0, 0},
    {"restart for 30 ms", [](Probe* l) { K_event_timer_start(l->timer, 30); }, 1, 0},
    {"new callback", [](Probe* l) { K_event_timer_set_callback(l->timer, on_fire, l->other); },
     0, 1},
};

TEST_F(VirtualTimers, ChangeByAnEarlierCallbackOfTheBatchTakesEffectAtOnce) {
  for (const BatchCase& c : kBatch) {
    SCOPED_TRACE(c.name);
    Probe& diverted = probe(-1);
    Probe& earlier = probe(1);
    Probe& later = probe(1);
    later.other = &diverted;
    earlier.other = &later;
    earlier.act = c.act;
    earlier.then = [](Probe* self) { self->act(self->other); };
    // Both are due at 10, and equal deadlines fire in start order, so the earlier probe is sure to
    // act before the later one's turn comes.
    ASSERT_TRUE(K_event_timer_start(earlier.timer, 10));
    ASSERT_TRUE(K_event_timer_start(later.timer, 10));
    advance(10);
    EXPECT_EQ(earlier.fired, 1);
    // Holds for the new callback too: that firing is counted on the diverted probe instead.
    EXPECT_EQ(later.fired, 0);
    advance(100);
    EXPECT_EQ(later.fired, c.later_fired);
    EXPECT_EQ(diverted.fired, c.diverted_fired);
    // Only the restart case gets here: acted on at 10 and started for 30 ms, the timer fires at
    // 40.
    if (later.fired) {
      EXPECT_EQ(later.at[0], earlier.at[0] + 30);
    }
  }
}

TEST_F(VirtualTimers, TimerRemovedInItsOwnCallbackNeverFiresAgain) {
  Probe& p = probe(0);
  p.then = [](Probe* self) {
    // The timer repeats, so after this callback the loop must not arm it again or touch the
    // removed handle.
    K_event_timer_remove(self->timer);
    self->timer = nullptr;
  };
  ASSERT_TRUE(K_event_timer_start(p.timer, 0));
  advance(1000);
  EXPECT_EQ(p.fired, 1);
}

TEST_F(VirtualTimers, RepeatingTimerRestartedInItsCallbackLeavesItsOldGrid) {
  Probe& p = probe(0);
  p.then = [](Probe* self) {
    if (self->fired == 1) K_event_timer_start(self->timer, 70);
  };
  const int64_t start = now();
  ASSERT_TRUE(K_event_timer_start(p.timer, 100));
  advance(400);
  // The restart at 100 gives 170, 240, 310 and 380. The next would be 450, beyond the 400
  // advanced, so there are five firings; the old grid would have given 200, 300 and 400.
  ASSERT_EQ(p.at.size(), 5u);
  EXPECT_EQ(p.at[0], start + 100);
  EXPECT_EQ(p.at[1], start + 170);
  EXPECT_EQ(p.at[4], start + 380);
}

TEST_F(VirtualTimers, ResetStartsOverWithTheNewInterval) {
  Probe& p = probe(0);
  const int64_t start = now();
  ASSERT_TRUE(K_event_timer_start(p.timer, 100));
  advance(100);
  ASSERT_TRUE(K_event_timer_reset(p.timer, 30));
  advance(90);
  // One firing at 100, then the 30 ms interval counts from the reset: 130, 160 and 190 within the
  // next 90 ms.
  ASSERT_EQ(p.at.size(), 4u);
  EXPECT_EQ(p.at[1], start + 130);
  EXPECT_EQ(p.at[3], start + 190);
  // A stopped timer is started by reset too.
  K_event_timer_stop(p.timer);
  EXPECT_FALSE(K_event_timer_get_status(p.timer));
  ASSERT_TRUE(K_event_timer_reset(p.timer, 5));
  advance(5);
  // The four firings from before the stop and one more 5 ms after the reset.
  EXPECT_EQ(p.fired, 5);
}

TEST_F(VirtualTimers, StoppedOrNeverStartedTimerStaysQuiet) {
  Probe& never = probe(0);
  Probe& stopped = probe(0);
  EXPECT_FALSE(K_event_timer_get_status(never.timer));
  ASSERT_TRUE(K_event_timer_start(stopped.timer, 50));
  // One millisecond before the deadline, so the stop cancels a firing that was just about to come.
  advance(49);
  K_event_timer_stop(stopped.timer);
  K_event_timer_stop(stopped.timer);  // twice is harmless
  advance(1000);
  EXPECT_EQ(never.fired, 0);
  EXPECT_EQ(stopped.fired, 0);
}

TEST_F(VirtualTimers, NegativeIntervalIsRefusedAndLeavesTheTimerAsItWas) {
  Probe& p = probe(1);
  EXPECT_FALSE(K_event_timer_start(p.timer, -1));
  EXPECT_FALSE(K_event_timer_get_status(p.timer));
  ASSERT_TRUE(K_event_timer_start(p.timer, 20));
  // The refused reset must not cancel the running timer or shift its deadline, so it still fires
  // after 20 ms.
  EXPECT_FALSE(K_event_timer_reset(p.timer, -5));
  advance(20);
  EXPECT_EQ(p.fired, 1);
}

TEST_F(VirtualTimers, LongTimeoutsPassInVirtualTime) {
  // A 600 s device timeout beside a 45 s heartbeat.
  Probe& timeout = probe(1);
  Probe& heartbeat = probe(0);
  const int64_t start = now();
  ASSERT_TRUE(K_event_timer_start(timeout.timer, 600000));
  ASSERT_TRUE(K_event_timer_start(heartbeat.timer, 45000));
  advance(600000);
  EXPECT_EQ(timeout.fired, 1);
  // 600000 / 45000 is 13.3, so the 13th beat comes at 585000 and the 14th would be too late.
  EXPECT_EQ(heartbeat.fired, 13);
  EXPECT_EQ(now(), start + 600000);
}

TEST(Timers, NullHandlesAreIgnored) {
  EXPECT_FALSE(K_event_timer_start(nullptr, 10));
  EXPECT_FALSE(K_event_timer_get_status(nullptr));
  // These two return nothing, so the check is simply that the calls come back.
  K_event_timer_stop(nullptr);
  K_event_timer_remove(nullptr);
  EXPECT_EQ(K_event_timer_add(nullptr, on_fire, nullptr), nullptr);
}

}  // namespace
