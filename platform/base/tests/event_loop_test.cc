// The loop on a virtual clock, driven from the test thread: tasks, triggers, fd watches and the
// two ways to finish.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <set>
#include <vector>

#include "kbase/event.h"
#include "kbase/reactor.hpp"

namespace {

// A task or trigger callback: logs its id and the lane it ran on, then does `then`.
struct Item {
  std::vector<int>* log;
  int id;
  K_event_loop_t* el;
  // Called last in record, so it can rely on calls, lane and now being set for this run.
  void (*then)(Item*) = nullptr;
  // The item that `then` acts on, for instance by adding it as a task or removing its trigger.
  Item* next = nullptr;
  int calls = 0;
  // Starts at a value other than -1, which current_lane gives off the loop, so an item that never
  // ran can be told from one that ran outside a lane.
  int lane = -2;
  int64_t now = 0;
  K_event_trigger_t* trigger = nullptr;
  K_event_timer_t* timer = nullptr;
};

// Shared callback of the tasks, triggers and timers here. The loop hands back the Item pointer
// given at registration, so the Item has to outlive its handle.
void record(K_event_loop_t* el, int type, K_io_t* io, void* arg) {
  auto* it = static_cast<Item*>(arg);
  EXPECT_EQ(type, K_EVENT_OTHER);
  EXPECT_EQ(io, nullptr);
  EXPECT_EQ(el, it->el);
  ++it->calls;
  if (it->log) it->log->push_back(it->id);
  it->lane = k::ev::current_lane(el);
  it->now = K_event_loop_now_ms(el);
  if (it->then) it->then(it);
}

class VirtualLoop : public testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
  }
  // Runs whatever the test left queued, then expects a further turn to find nothing to do. A test
  // must therefore remove or silence whatever would keep the loop busy.
  void TearDown() override {
    K_event_loop_run_until_idle(el_);
    EXPECT_FALSE(K_event_loop_run_once(el_));
    K_event_loop_destroy(el_);
  }
  // The loop holds pointers to these items, and a deque keeps them valid when later calls append
  // more.
  Item& item(int id) {
    Item& it = items_.emplace_back();
    it.log = &log_;
    it.id = id;
    it.el = el_;
    return it;
  }

  K_event_loop_t* el_ = nullptr;
  std::vector<int> log_;
  std::deque<Item> items_;
};

TEST_F(VirtualLoop, TasksRunOnceInOrderAndOneAddedByATaskRunsNextTurn) {
  Item& a = item(0);
  Item& b = item(1);
  Item& c = item(2);
  b.next = &item(9);
  // Item 9 is added while the batch 0, 1, 2 is running. It must wait for the second turn, so a
  // task that keeps adding tasks cannot hold up the rest of the loop.
  b.then = [](Item* self) { K_event_task_add(self->el, record, self->next); };
  for (Item* it : {&a, &b, &c}) ASSERT_TRUE(K_event_task_add(el_, record, it));
  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(K_event_loop_run_once(el_));
  EXPECT_EQ(log_, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(K_event_loop_run_once(el_));
  EXPECT_EQ(log_, (std::vector<int>{0, 1, 2, 9}));
  EXPECT_FALSE(K_event_loop_run_once(el_));
}

TEST_F(VirtualLoop, NowIsReadOncePerTurn) {
  Item& it = item(0);
  it.then = [](Item* self) {
    // The clock moves 500 ms in the middle of the turn, but the loop's own time must stay at what
    // record stored just before. Only the next turn sees the jump.
    K_event_clock_advance(K_event_loop_clock(self->el), 500);
    EXPECT_EQ(K_event_loop_now_ms(self->el), self->now);
  };
  Item& next = item(1);
  ASSERT_TRUE(K_event_task_add(el_, record, &it));
  K_event_loop_run_once(el_);
  ASSERT_TRUE(K_event_task_add(el_, record, &next));
  K_event_loop_run_once(el_);
  EXPECT_EQ(next.now, it.now + 500);
}

TEST_F(VirtualLoop, TriggerSignalsCoalesceAndOneDuringTheCallbackRunsItAgain) {
  Item& it = item(0);
  it.then = [](Item* self) {
    // Signals on the first call only; without that condition the trigger would run again every
    // turn and run_until_idle would not return.
    if (self->calls == 1) K_event_trigger_signal(self->trigger);
  };
  it.trigger = K_event_trigger_add(el_, record, &it);
  ASSERT_NE(it.trigger, nullptr);
  // Three signals before the turn make one call. The signal sent from inside that call is not
  // merged into it, which gives the second call on the next turn.
  for (int i = 0; i < 3; ++i) K_event_trigger_signal(it.trigger);
  EXPECT_TRUE(K_event_loop_run_once(el_));
  EXPECT_EQ(it.calls, 1);
  EXPECT_TRUE(K_event_loop_run_once(el_));
  EXPECT_EQ(it.calls, 2);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(it.calls, 2);
  K_event_trigger_signal(it.trigger);  // still usable after it ran
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(it.calls, 3);
  K_event_trigger_remove(it.trigger);
}

TEST_F(VirtualLoop, TriggerRemovedWhileSignalledNeverRuns) {
  Item& it = item(0);
  it.trigger = K_event_trigger_add(el_, record, &it);
  K_event_trigger_signal(it.trigger);
  K_event_trigger_remove(it.trigger);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(it.calls, 0);
}

TEST_F(VirtualLoop, TriggerRemovedByAnEarlierCallbackOfTheBatchGetsNoCall) {
  Item& victim = item(1);
  victim.trigger = K_event_trigger_add(el_, record, &victim);
  Item& killer = item(0);
  killer.next = &victim;
  // Both triggers are already signalled when this runs, and the killer was signalled first. The
  // removal must therefore also cancel a call that is already pending.
  killer.then = [](Item* self) { K_event_trigger_remove(self->next->trigger); };
  killer.trigger = K_event_trigger_add(el_, record, &killer);
  K_event_trigger_signal(killer.trigger);
  K_event_trigger_signal(victim.trigger);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(killer.calls, 1);
  EXPECT_EQ(victim.calls, 0);
  K_event_trigger_remove(killer.trigger);
}

TEST_F(VirtualLoop, FinishedBeforeRunReturnsAtOnceAndAcceptedTasksStillRunOnce) {
  Item& queued = item(0);
  ASSERT_TRUE(K_event_task_add(el_, record, &queued));
  K_event_loop_finish(el_);
  // The loop is already finished, so this returns without waiting, but the task accepted before
  // the finish still gets its call.
  K_event_loop_run(el_);
  EXPECT_EQ(queued.calls, 1);
  Item& late = item(1);
  // After the finish new tasks are refused, and the caller can tell from the result that the
  // callback will not come.
  EXPECT_FALSE(K_event_task_add(el_, record, &late));
  K_event_loop_run(el_);  // a loop runs once
  EXPECT_EQ(late.calls, 0);
}

TEST_F(VirtualLoop, IsLoopThreadOnlyInsideItsCallbacks) {
  EXPECT_FALSE(K_event_loop_is_loop_thread(el_));
  Item& it = item(0);
  it.then = [](Item* self) { EXPECT_TRUE(K_event_loop_is_loop_thread(self->el)); };
  K_event_task_add(el_, record, &it);
  K_event_loop_run_once(el_);
  EXPECT_EQ(it.calls, 1);
  EXPECT_FALSE(K_event_loop_is_loop_thread(el_));
}

TEST(Loop, AdvanceNeedsAVirtualClock) {
  K_event_loop_t* el = K_event_loop_create(1);
  ASSERT_NE(el, nullptr);
  // A loop created without a virtual clock has none to hand out, and its time cannot be moved by
  // hand.
  EXPECT_EQ(K_event_loop_clock(el), nullptr);
  EXPECT_FALSE(K_event_loop_advance_ms(el, 10));
  K_event_loop_destroy(el);
}

TEST(Loop, TwoLoopsOnOneClockSeeTheSameTime) {
  // The clock starts at 1000 ms, so timers of 300 ms are due at 1300 on both loops.
  K_event_clock_t* clock = K_event_clock_create_virtual(1000, false);
  K_event_loop_t* a = K_event_loop_create_with_clock(1, clock);
  K_event_loop_t* b = K_event_loop_create_with_clock(1, clock);
  ASSERT_TRUE(a && b);
  std::vector<int> log;
  Item ta{&log, 0, a}, tb{&log, 1, b};
  K_event_timer_t* t1 = K_event_timer_add(a, record, &ta);
  K_event_timer_t* t2 = K_event_timer_add(b, record, &tb);
  K_event_timer_start(t1, 300);
  K_event_timer_start(t2, 300);
  // Moving the shared clock runs no callback by itself; each loop notices the new time when it is
  // next run. At 1299 neither timer is due.
  K_event_clock_advance(clock, 299);
  K_event_loop_run_until_idle(a);
  K_event_loop_run_until_idle(b);
  EXPECT_TRUE(log.empty());
  K_event_clock_advance(clock, 1);
  K_event_loop_run_until_idle(a);
  K_event_loop_run_until_idle(b);
  EXPECT_EQ(log, (std::vector<int>{0, 1}));
  EXPECT_EQ(ta.now, 1300);
  EXPECT_EQ(K_event_loop_now_ms(b), 1300);
  K_event_timer_remove(t1);
  K_event_timer_remove(t2);
  K_event_loop_destroy(a);
  K_event_loop_destroy(b);
  // The caller owns the clock and destroys it last, after both loops that read it.
  K_event_clock_destroy(clock);
}

// ---- Pools driven from the test thread --------------------------------------------------

TEST(VirtualPool, HandlesFromOutsideSpreadOverLanesAndThoseAddedOnALaneStayThere) {
  K_event_loop_t* el = K_event_loop_create_virtual(3);
  ASSERT_NE(el, nullptr);
  ASSERT_EQ(K_event_loop_lanes(el), 3u);
  // The test thread is on no lane until it runs the loop.
  EXPECT_EQ(k::ev::current_lane(el), -1);
  std::vector<int> log;
  std::deque<Item> tasks, timers;
  for (int i = 0; i < 3; ++i) {
    // The deques keep earlier elements in place while new ones are appended, so the pointers held
    // by the loop and by task.next stay valid.
    Item& timer = timers.emplace_back(Item{&log, 10 + i, el});
    Item& task = tasks.emplace_back(Item{&log, i, el});
    task.next = &timer;
    // Adds the timer from the task's lane: it must run there too.
    task.then = [](Item* self) {
      K_event_timer_t* t = K_event_timer_add(self->el, record, self->next);
      K_event_timer_set_firecount(t, 1);
      K_event_timer_start(t, 0);
      // Handed back through the item so that the test can remove the timer once the loop is idle.
      self->next->timer = t;
    };
    ASSERT_TRUE(K_event_task_add(el, record, &task));
  }
  K_event_loop_run_until_idle(el);
  std::set<int> lanes;
  for (int i = 0; i < 3; ++i) {
    lanes.insert(tasks[i].lane);
    EXPECT_EQ(timers[i].calls, 1);
    EXPECT_EQ(timers[i].lane, tasks[i].lane);
    K_event_timer_remove(timers[i].timer);
  }
  // Three tasks added from outside cover all three lanes. Which task got which lane is left open.
  EXPECT_EQ(lanes, (std::set<int>{0, 1, 2}));
  K_event_loop_destroy(el);
}

TEST(VirtualPool, PostRunsTheCallableOnTheLaneItNames) {
  K_event_loop_t* el = K_event_loop_create_virtual(2);
  int ran_on = -1;
  // With two lanes, 1 is the last valid lane and 2 the first that is refused. The callable
  // captures ran_on by reference, so the loop has to run it before this test returns.
  ASSERT_TRUE(k::ev::post(el, 1, [&] { ran_on = k::ev::current_lane(el); }));
  EXPECT_FALSE(k::ev::post(el, 2, [] {}));  // no such lane
  K_event_loop_run_until_idle(el);
  EXPECT_EQ(ran_on, 1);
  K_event_loop_destroy(el);
}

// ---- fd watches -----------------------------------------------------------------------------

// A handler that counts what it is told and reads what is there, one byte per call.
class Conn : public k::ev::IoHandler {
 public:
  // Reading a single byte leaves the rest in the socket, so the fd stays ready and the next turn
  // reports it again. The hook comes last because it may close the watch.
  void on_io(uint32_t ready) override {
    EXPECT_FALSE(closed_) << "event after on_close";
    ++io_calls;
    all_ready |= ready;
    if ((ready & k::ev::kRead) && read_one) {
      char c;
      if (read(fd, &c, 1) == 1) got.push_back(c);
    }
    if (on_io_hook) on_io_hook(this, ready);
  }
  // Checks that the notice is not delivered from within io_close: a handler closing itself in the
  // middle of its own code must not find itself already torn down.
  void on_close() override {
    EXPECT_FALSE(inside_close) << "on_close came from inside io_close";
    ++close_calls;
    closed_ = true;
  }
  // Without a hook the request is only recorded, which models a connection that ignores being
  // asked to leave.
  void on_disconnect(bool hard) override {
    asked.push_back(hard);
    if (on_disconnect_hook) on_disconnect_hook(this, hard);
  }
  // Only asks for the close; on_close follows later from the loop. The flag is raised around the
  // call so that on_close can detect being called too early.
  void close() {
    inside_close = true;
    k::ev::io_close(watch);
    inside_close = false;
  }

  int fd = -1;
  k::ev::IoWatch* watch = nullptr;
  // When false, arriving data stays unread and the fd stays readable, so the test must end the
  // events by closing or by lowering the interest.
  bool read_one = true;
  int io_calls = 0;
  int close_calls = 0;
  uint32_t all_ready = 0;
  std::string got;
  std::vector<bool> asked;  // on_disconnect calls: false soft, true hard
  void (*on_io_hook)(Conn*, uint32_t) = nullptr;
  void (*on_disconnect_hook)(Conn*, bool) = nullptr;
  Conn* peer = nullptr;
  void* user = nullptr;
  K_event_loop_t* el = nullptr;
  bool inside_close = false;

 private:
  bool closed_ = false;
};

class Watches : public testing::Test {
 protected:
  void SetUp() override {
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
  }
  // The loop goes first, while the handlers and descriptors it watches still exist; then both ends
  // of every pair are closed.
  void TearDown() override {
    K_event_loop_destroy(el_);
    for (int fd : fds_) close(fd);
  }
  // A connected socket pair: the loop watches the first end, the test writes to the other.
  Conn& conn(uint32_t interest) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    fds_.push_back(sv[0]);
    fds_.push_back(sv[1]);
    // The loop keeps this address as the handler, so the connection must not move when more are
    // added.
    Conn& c = conns_.emplace_back();
    c.fd = sv[0];
    c.el = el_;
    peers_.push_back(sv[1]);
    EXPECT_TRUE(k::ev::io_register(el_, 0, sv[0], interest, &c, &c.watch).ok());
    return c;
  }
  // Matches by address, since conns_ and peers_ are filled together and share their index. A Conn
  // that conn() did not make gives -1.
  int peer_of(const Conn& c) {
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (&conns_[i] == &c) return peers_[i];
    }
    return -1;
  }
  void send(const Conn& c, const char* text) {
    ASSERT_EQ(write(peer_of(c), text, strlen(text)), static_cast<ssize_t>(strlen(text)));
  }
  // Shuts the connection down without closing the descriptor, which stays in fds_ for TearDown to
  // close exactly once.
  void hang_up(const Conn& c) {
    int fd = peer_of(c);
    shutdown(fd, SHUT_RDWR);
  }

  K_event_loop_t* el_ = nullptr;
  std::deque<Conn> conns_;
  std::vector<int> peers_;
  std::vector<int> fds_;
};

TEST_F(Watches, ReadinessRepeatsEveryTurnUntilTheDataIsRead) {
  Conn& c = conn(k::ev::kRead);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(c.io_calls, 0);
  send(c, "abc");
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(c.got, "abc");
  // Three bytes at one per call take three calls, and no fourth comes once the socket is empty.
  EXPECT_EQ(c.io_calls, 3);
  c.close();
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(c.close_calls, 1);
}

TEST_F(Watches, WriteInterestReportsAWritableSocket) {
  Conn& c = conn(k::ev::kRead);
  c.read_one = false;
  ASSERT_TRUE(k::ev::io_set_interest(c.watch, k::ev::kRead | k::ev::kWrite).ok());
  EXPECT_TRUE(K_event_loop_run_once(el_));
  // Nothing was sent, so the socket is writable but not readable.
  EXPECT_EQ(c.all_ready, k::ev::kWrite);
  // A socket with room in its buffer stays writable, so write interest left on would report it
  // again on every turn.
  ASSERT_TRUE(k::ev::io_set_interest(c.watch, k::ev::kRead).ok());
  EXPECT_FALSE(K_event_loop_run_once(el_));
  c.close();
  K_event_loop_run_until_idle(el_);
}

TEST_F(Watches, InterestZeroSilencesTheFdUntilRaisedAgain) {
  Conn& c = conn(k::ev::kRead);
  c.read_one = false;
  ASSERT_TRUE(k::ev::io_set_interest(c.watch, 0).ok());
  send(c, "x");
  // Poll-style calls report a hang-up even for an empty interest set, so the silence has to hold
  // for the hang-up as well as for the unread byte.
  hang_up(c);
  EXPECT_FALSE(K_event_loop_run_once(el_));
  EXPECT_EQ(c.io_calls, 0);
  ASSERT_TRUE(k::ev::io_set_interest(c.watch, k::ev::kRead).ok());
  // Nothing reads the byte, so without this close the fd would be reported for ever and
  // run_until_idle would not return.
  c.on_io_hook = [](Conn* self, uint32_t) { self->close(); };
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(c.io_calls, 1);
  EXPECT_TRUE(c.all_ready & k::ev::kRead);
  EXPECT_EQ(c.close_calls, 1);
}

TEST_F(Watches, CloseComesFromTheLoopOnceAndEndsTheEvents) {
  Conn& c = conn(k::ev::kRead);
  c.read_one = false;
  send(c, "data that nobody reads");
  // After io_close the watch may still be touched until on_close arrives: a second close is
  // accepted and a change of interest is refused with an error.
  c.on_io_hook = [](Conn* self, uint32_t) {
    self->close();
    self->close();  // a second close is harmless
    EXPECT_EQ(self->close_calls, 0);
    EXPECT_FALSE(k::ev::io_set_interest(self->watch, k::ev::kRead).ok());
  };
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(c.io_calls, 1);
  EXPECT_EQ(c.close_calls, 1);
}

TEST_F(Watches, WatchClosedMidBatchGetsNoneOfTheBatchsRest) {
  // Both are readable in the same turn; whichever runs first closes the other.
  Conn& a = conn(k::ev::kRead);
  Conn& b = conn(k::ev::kRead);
  a.peer = &b;
  b.peer = &a;
  for (Conn* c : {&a, &b}) {
    c->read_one = false;
    c->on_io_hook = [](Conn* self, uint32_t) {
      if (self->peer) {
        // The connection being closed forgets its peer, so even a wrongly delivered event could
        // not make it close the first one in turn.
        self->peer->peer = nullptr;
        self->peer->close();
      }
    };
  }
  send(a, "1");
  send(b, "2");
  EXPECT_TRUE(K_event_loop_run_once(el_));
  // One call in total: the other connection was readable in the same batch, but its event is
  // dropped once it is closed. Its on_close already arrives within this turn.
  EXPECT_EQ(a.io_calls + b.io_calls, 1);
  EXPECT_EQ(a.close_calls + b.close_calls, 1);
  Conn& left = a.close_calls ? b : a;
  // The hook still refers to the peer that has had its on_close, so it is dropped before the loop
  // runs again.
  left.on_io_hook = nullptr;
  left.close();
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(a.close_calls, 1);
  EXPECT_EQ(b.close_calls, 1);
}

TEST_F(Watches, CloseFromOutsideTheLoopIsDeliveredOnTheNextTurn) {
  Conn& c = conn(k::ev::kRead);
  send(c, "z");
  // The byte is already waiting when the watch is closed, yet only on_close is delivered, not a
  // read event.
  c.close();
  EXPECT_EQ(c.close_calls, 0);
  K_event_loop_run_until_idle(el_);
  EXPECT_EQ(c.io_calls, 0);
  EXPECT_EQ(c.close_calls, 1);
}

TEST_F(Watches, RegisterRefusesBadArguments) {
  Conn h;
  // Starts as a non-null value that is never dereferenced, so the check below proves that a
  // refused registration clears the output.
  k::ev::IoWatch* w = reinterpret_cast<k::ev::IoWatch*>(&h);
  EXPECT_FALSE(k::ev::io_register(el_, 0, -1, k::ev::kRead, &h, &w).ok());
  EXPECT_EQ(w, nullptr);
  // The fixture's loop has one lane, so lane 5 does not exist.
  EXPECT_FALSE(k::ev::io_register(el_, 5, 0, k::ev::kRead, &h, &w).ok());
  EXPECT_FALSE(k::ev::io_register(el_, 0, 0, k::ev::kRead, nullptr, &w).ok());
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_FALSE(k::ev::io_register(el_, 0, fds[0], k::ev::kRead, &h, &w).ok());  // closed fd
  EXPECT_EQ(w, nullptr);
}

// ---- Finishing with disconnect --------------------------------------------------------------

enum class Goes { kOnSoft, kAfterGoodbye, kOnHard, kNever };
struct DisconnectCase {
  const char* name;
  Goes goes;
  int64_t ends_after;       // virtual ms from the call
  std::vector<bool> asked;  // on_disconnect calls (false soft, true hard)
  int close_calls;
};
// The calls below allow 100 ms after the soft request and 5000 ms after the hard one. A goodbye of
// 40 ms fits into the first wait. A connection that reacts only to the hard request ends the loop
// at 100, and one that never closes holds it until 5100 and gets no on_close.
const DisconnectCase kDisconnect[] = {
    {"closes when asked", Goes::kOnSoft, 0, {false}, 1},
    {"closes 40 ms after being asked", Goes::kAfterGoodbye, 40, {false}, 1},
    {"closes only when told to close at once", Goes::kOnHard, 100, {false, true}, 1},
    {"never closes", Goes::kNever, 100 + 5000, {false, true}, 0},
};

// Ties a connection to the timer that will close it. The hooks are plain function pointers without
// captures, so they reach this through Conn::user.
struct Goodbye {
  Conn* conn;
  K_event_timer_t* timer;
};

TEST_F(Watches, FinishWithDisconnectWaitsSoftThenHardThenStops) {
  for (const DisconnectCase& c : kDisconnect) {
    SCOPED_TRACE(c.name);
    // A loop runs only once, so each case needs a fresh one, in place before conn() registers with
    // it.
    K_event_loop_destroy(el_);
    el_ = K_event_loop_create_virtual(1);
    Conn& cn = conn(k::ev::kRead);
    Goodbye bye{&cn, nullptr};
    switch (c.goes) {
      case Goes::kOnSoft:
        cn.on_disconnect_hook = [](Conn* self, bool) { self->close(); };
        break;
      case Goes::kAfterGoodbye:
        bye.timer = K_event_timer_add(
            el_, [](K_event_loop_t*, int, K_io_t*, void* arg) {
              static_cast<Goodbye*>(arg)->conn->close();
            },
            &bye);
        K_event_timer_set_firecount(bye.timer, 1);
        cn.user = &bye;
        cn.on_disconnect_hook = [](Conn* self, bool) {
          // Nothing is closed yet: the loop must keep serving timers while it waits, or this one
          // would not fire at 40 ms.
          K_event_timer_start(static_cast<Goodbye*>(self->user)->timer, 40);
        };
        break;
      case Goes::kOnHard:
        cn.on_disconnect_hook = [](Conn* self, bool hard) {
          if (hard) self->close();
        };
        break;
      case Goes::kNever:
        break;
    }
    // A heartbeat keeps going while the loop waits for the connection.
    int beats = 0;
    K_event_timer_t* beat = K_event_timer_add(
        el_, [](K_event_loop_t*, int, K_io_t*, void* arg) { ++*static_cast<int*>(arg); },
        &beats);
    K_event_timer_start(beat, 1000);
    const int64_t start = K_event_loop_now_ms(el_);
    K_event_loop_finish_disconnect(el_, 100, 5000);
    K_event_loop_run(el_);
    // The virtual clock moves on by itself while the loop is idle, so the wait can be checked to
    // the millisecond.
    EXPECT_EQ(K_event_loop_now_ms(el_) - start, c.ends_after);
    EXPECT_EQ(cn.asked, c.asked);
    EXPECT_EQ(cn.close_calls, c.close_calls);
    // One beat per full second: 5100 ms gives 5, and the cases that end within 100 ms give 0.
    EXPECT_EQ(beats, static_cast<int>(c.ends_after / 1000));
  }
}

TEST(LoopFinish, FinishWithDisconnectAndNothingConnectedEndsAtOnce) {
  K_event_loop_t* el = K_event_loop_create_virtual(2);
  const int64_t start = K_event_loop_now_ms(el);
  K_event_loop_finish_disconnect(el, 100, 5000);
  K_event_loop_run(el);
  // With no connection to wait for, neither the 100 ms nor the 5000 ms is spent.
  EXPECT_EQ(K_event_loop_now_ms(el), start);
  K_event_loop_destroy(el);
}

}  // namespace
