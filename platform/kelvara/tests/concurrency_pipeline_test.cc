// Many threads on one connection, a connection destroyed while replies flow, and engine
// connections on several threads, all against the simulated payment server on a pool of lanes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbase/event.h"
#include "kbase/reactor.hpp"
#include "kbase/tls.h"
#include "kelvara/engine.h"
#include "kelvara/lk.h"
#include "payserver.h"

namespace {

// A deadline against hangs only: nothing here asserts on how long anything takes.
constexpr auto kHangGuard = std::chrono::seconds(120);

class EngineEnv : public testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(K_InitEngine_ex(K_ENGINE_LEVEL), 1); }
  void TearDown() override { K_DestroyEngine(); }
};
const auto* const kEnv = testing::AddGlobalTestEnvironment(new EngineEnv);

paysim::Server* sim() {
  static std::unique_ptr<paysim::Server> s = [] {
    std::string err;
    auto p = paysim::Server::start(paysim::Options{}, &err);
    EXPECT_NE(p, nullptr) << err;
    return p;
  }();
  return s.get();
}

// A pool of two lanes on the real clock, run on a thread of its own.
class PoolLoop {
 public:
  PoolLoop() : el_(K_event_loop_create(2)), runner_([this] { K_event_loop_run(el_); }) {}
  ~PoolLoop() {
    // Every lane first runs what was queued before (a destroyed connection's last task), then
    // the loop waits for the links still closing.
    std::mutex mu;
    std::condition_variable cv;
    unsigned done = 0;
    const unsigned lanes = k::ev::lane_count(el_);
    for (unsigned l = 0; l < lanes; ++l) {
      k::ev::post(el_, l, [&] {
        std::lock_guard<std::mutex> lk(mu);
        ++done;
        cv.notify_all();
      });
    }
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, kHangGuard, [&] { return done == lanes; });
    }
    K_event_loop_finish_disconnect(el_, 5000, 1000);
    runner_.join();
    K_event_loop_destroy(el_);
  }
  K_event_loop_t* el() const { return el_; }

 private:
  K_event_loop_t* el_;
  std::thread runner_;
};

// One request's record; its count of events must end at 1.
struct Slot {
  std::string ttid;
  std::atomic<int> events{0};
  int event = 0;
  std::string reply_ttid;
};

struct Board {
  std::mutex mu;
  std::condition_variable cv;
  size_t ended = 0;
  std::vector<std::string> arrival;  // ttids in the order their events came

  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, kHangGuard, [&] { return ended >= n; });
  }
};

void on_event(LK_conn_t*, void* arg, int event, LK_trans_t* t) {
  if (!t) return;
  auto* board = static_cast<Board*>(arg);
  auto* slot = static_cast<Slot*>(LK_trans_get_userdata(t));
  slot->events.fetch_add(1);
  const char* ttid =
      LK_trans_response(t) ? K_hash_dict_get(LK_trans_response(t), "ttid") : nullptr;
  {
    std::lock_guard<std::mutex> lk(board->mu);
    slot->event = event;
    slot->reply_ttid = ttid ? ttid : "";
    board->arrival.push_back(slot->ttid);
    ++board->ended;
  }
  board->cv.notify_all();
  LK_trans_delete(t);
}

LK_conn_t* connect_to_sim(K_event_loop_t* el, Board* board) {
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(false, nullptr, 0);
  K_tls_ctx_set_ca_file(ctx, sim()->ca_file().c_str(), nullptr, 0);
  LK_conn_t* c = LK_conn_init(el, on_event, "localhost", sim()->port());
  LK_conn_set_userdata(c, board);
  LK_conn_set_tls_clientctx(c, ctx);
  K_tls_ctx_destroy(ctx);
  return c;
}

// Sends a "void" naming `slot->ttid`; the simulator's reply names the same ttid.
bool send_void(LK_conn_t* c, Slot* slot, bool slow) {
  LK_trans_t* t = LK_trans_new(c);
  if (!t) return false;
  LK_trans_set_userdata(t, slot);
  LK_trans_set_param(t, "action", "void");
  LK_trans_set_param(t, "ttid", slot->ttid.c_str());
  if (slow) LK_trans_set_param(t, "slow", "yes");
  if (LK_trans_send(t)) return true;
  LK_trans_delete(t);
  return false;
}

TEST(Pipeline, EightThreadsShareOneConnectionAndEachRequestGetsItsOwnReply) {
  ASSERT_NE(sim(), nullptr);
  // Every eighth request is answered late, so replies overtake one another.
  paysim::Rule slow;
  slow.when = {{"slow", "yes"}};
  slow.delay_ms = 50;
  paysim::Scenario late;
  late.rules.push_back(slow);
  sim()->set_scenario(late);
  constexpr int kThreads = 8;
  constexpr int kEach = 125;

  Board board;
  std::deque<Slot> slots;
  for (int th = 0; th < kThreads; ++th)
    for (int i = 0; i < kEach; ++i) slots.emplace_back().ttid = std::to_string(th * 1000 + i);
  uint64_t accepted = sim()->connections_accepted();
  {
    PoolLoop loop;
    LK_conn_t* conn = connect_to_sim(loop.el(), &board);
    ASSERT_NE(conn, nullptr);
    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int th = 0; th < kThreads; ++th) {
      senders.emplace_back([&, th] {
        for (int i = 0; i < kEach; ++i)
          if (!send_void(conn, &slots[th * kEach + i], i % 8 == 0)) refused.fetch_add(1);
      });
    }
    for (std::thread& s : senders) s.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_TRUE(board.wait_for(kThreads * kEach));
    LK_conn_destroy(conn);
  }
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.ttid);
    ASSERT_EQ(s.events.load(), 1);
    EXPECT_EQ(s.event, LK_EVENT_RESPONSE);
    EXPECT_EQ(s.reply_ttid, s.ttid);
  }
  EXPECT_EQ(sim()->connections_accepted(), accepted + 1);  // one link carried them all
  sim()->set_scenario(paysim::Scenario{});
}

TEST(Pipeline, DestroyWhileRepliesFlowEndsEveryAcceptedRequestOnce) {
  ASSERT_NE(sim(), nullptr);
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  Board board;
  std::deque<Slot> slots;
  for (int i = 0; i < kThreads * kEach; ++i) slots.emplace_back().ttid = std::to_string(i);
  std::atomic<int> accepted{0};
  {
    PoolLoop loop;
    LK_conn_t* conn = connect_to_sim(loop.el(), &board);
    ASSERT_NE(conn, nullptr);
    std::atomic<bool> destroyed{false};
    std::vector<std::thread> senders;
    for (int th = 0; th < kThreads; ++th) {
      // A request that is never sent keeps the handle valid for this thread's calls after the
      // destroy: they are refused rather than undefined.
      LK_trans_t* keep = LK_trans_new(conn);
      senders.emplace_back([&, th, keep] {
        for (int i = 0; i < kEach && !destroyed.load(); ++i)
          if (send_void(conn, &slots[th * kEach + i], false)) accepted.fetch_add(1);
        LK_trans_delete(keep);
      });
    }
    EXPECT_TRUE(board.wait_for(1));
    LK_conn_destroy(conn);
    destroyed.store(true);
    for (std::thread& s : senders) s.join();
    EXPECT_TRUE(board.wait_for(static_cast<size_t>(accepted.load())));
  }
  int ended = 0;
  for (const Slot& s : slots) {
    ASSERT_LE(s.events.load(), 1) << s.ttid;
    ended += s.events.load();
    if (s.events.load()) {
      EXPECT_TRUE(s.event == LK_EVENT_RESPONSE || s.event == LK_EVENT_TRANS_ERROR) << s.event;
    }
  }
  EXPECT_EQ(ended, accepted.load());
}

TEST(EngineThreads, EachThreadRunsItsOwnConnection) {
  ASSERT_NE(sim(), nullptr);
  sim()->set_scenario(paysim::Scenario{});
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> workers;
  for (int th = 0; th < kThreads; ++th) {
    workers.emplace_back([&, th] {
      K_CONN c = nullptr;
      std::string& fail = failures[th];
      if (!K_InitConn(&c) || !K_SetSSL(c, "localhost", sim()->port()) ||
          !K_SetSSLCA(c, sim()->ca_file().c_str()) || !K_SetBlocking(c, 0) || !K_Connect(c)) {
        fail = "connect";
        K_DestroyConn(c);
        return;
      }
      for (int i = 0; i < kEach && fail.empty(); ++i) {
        std::string ttid = std::to_string(th) + "-" + std::to_string(i);
        unsigned id = K_TransNew(c);
        K_TransKeyVal(c, id, "action", "void");
        K_TransKeyVal(c, id, "ttid", ttid.c_str());
        if (!K_TransSend(c, id)) fail = "send " + ttid;
        while (fail.empty() && K_CheckStatus(c, id) == K_TRANS_PENDING) {
          if (K_Monitor_ex(c, 100000) != 1 && K_CheckStatus(c, id) != K_TRANS_DONE)
            fail = "link lost at " + ttid;
        }
        const char* got = K_ResponseParam(c, id, "ttid");
        if (fail.empty() && (!got || ttid != got)) fail = "wrong reply for " + ttid;
        K_DeleteTrans(c, id);
      }
      K_DestroyConn(c);
    });
  }
  for (std::thread& w : workers) w.join();
  for (int th = 0; th < kThreads; ++th) EXPECT_EQ(failures[th], "") << "thread " << th;
}

}  // namespace
