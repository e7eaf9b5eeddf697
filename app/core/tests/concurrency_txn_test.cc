// Transactions created, canceled and reaped from several threads while a pool of event-loop
// lanes runs them, with device cancels completed from a thread of their own.

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/results/match_tran.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/tests/flow_tables_testing.h"
#include "core/txn/txn.h"
#include "kbase/event.h"

namespace {

constexpr int kCreators = 3;
constexpr int kPerCreator = 60;
constexpr int kTotal = kCreators * kPerCreator;

// A device per transaction that uses one. KD_cancel answers 1 and leaves the work to the device
// thread, as the device library leaves it to its loop: the running operation (or one that
// starts later) reports CANCEL; with nothing running the cancel's own callback gets 5.
struct Device {
  std::mutex mu;
  void (*cb)(KD_result_t, K_hash_dict_t*, void*) = nullptr;
  void* arg = nullptr;
  bool cancel_requested = false;
  void (*cancel_cb)(KD_result_t, K_hash_dict_t*, void*) = nullptr;
  void* cancel_arg = nullptr;
};

struct World {
  std::mutex mu;
  std::condition_variable cv;
  int replies = 0;
  int canceled_replies = 0;
  uint64_t running = 0;           // transactions alive, as the registry counts them
  std::deque<Device*> to_cancel;  // devices with cancel work to do
  bool stop_devices = false;
};
World* g_world = nullptr;

KD_result_t device_start(h_txn_t* txn, void (*cb)(KD_result_t, K_hash_dict_t*, void*),
                         void* arg) {
  auto* d = reinterpret_cast<Device*>(txn->dev);
  bool canceled;
  {
    std::lock_guard g(d->mu);
    d->cb = cb;
    d->arg = arg;
    canceled = d->cancel_requested;
  }
  if (canceled) {
    std::lock_guard g(g_world->mu);
    g_world->to_cancel.push_back(d);
  }
  g_world->cv.notify_all();
  return KD_RESULT_SUCCESS;
}
constexpr h_dev_step_t kStep = {"Card read", 0, "", "Timeout while reading card", device_start,
                                nullptr};

KD_result_t device_cancel(KD_dev_t* dev, void (*cb)(KD_result_t, K_hash_dict_t*, void*),
                          void* arg) {
  auto* d = reinterpret_cast<Device*>(dev);
  {
    std::lock_guard g(d->mu);
    d->cancel_requested = true;
    d->cancel_cb = cb;
    d->cancel_arg = arg;
  }
  {
    std::lock_guard g(g_world->mu);
    g_world->to_cancel.push_back(d);
  }
  g_world->cv.notify_all();
  return KD_RESULT_SUCCESS;
}

void device_thread() {
  std::unique_lock lk(g_world->mu);
  for (;;) {
    g_world->cv.wait(lk, [] { return g_world->stop_devices || !g_world->to_cancel.empty(); });
    if (g_world->to_cancel.empty()) return;
    Device* d = g_world->to_cancel.front();
    g_world->to_cancel.pop_front();
    lk.unlock();
    void (*cb)(KD_result_t, K_hash_dict_t*, void*) = nullptr;
    void* arg = nullptr;
    KD_result_t result = KD_RESULT_CANCEL;
    {
      std::lock_guard g(d->mu);
      if (d->cb) {  // the running operation ends
        cb = d->cb;
        arg = d->arg;
        d->cb = nullptr;
      } else if (d->cancel_cb) {  // nothing runs: the cancel itself answers
        cb = d->cancel_cb;
        arg = d->cancel_arg;
        result = KD_RESULT_INVALIDUSE;
      }
      d->cancel_cb = nullptr;
    }
    if (cb) cb(result, nullptr, arg);
    lk.lock();
  }
}

void record_reply(h_txn_t* txn) {
  {
    std::lock_guard g(g_world->mu);
    ++g_world->replies;
    if (txn->result == H_ERRCODE_CANCELED) ++g_world->canceled_replies;
  }
  g_world->cv.notify_all();
}

void running_dec(uint64_t left) {
  {
    std::lock_guard g(g_world->mu);
    g_world->running = left;
  }
  g_world->cv.notify_all();
}

// A reap time for every transaction: the reaper with force cancels them all.
bool reap_due(h_txn_t*, bool force, uint64_t* dev_log_id) {
  *dev_log_id = 0;
  return force;
}

// The registry's calls: the world's devices cancelled, reaped and counted down.
class WorldServices final : public h::txn::Services {
 public:
  KD_result_t dev_cancel(KD_dev_t* dev, KD_op_cb_t cb, void* arg) override {
    return device_cancel(dev, cb, arg);
  }
  bool device_reap_due(h_txn_t* txn, bool force, uint64_t* dev_log_id) override {
    return reap_due(txn, force, dev_log_id);
  }
  void running_dec(uint64_t left) override { ::running_dec(left); }
};
WorldServices world_services;

K_state_machine_status_t wait_forever(void*, uint64_t*) { return K_STATE_MACHINE_WAIT; }

K_state_machine_t* flow(bool with_device) {
  K_state_machine_t* m = K_state_machine_create(0, "Transaction", H_SM_FLAGS);
  if (with_device) h::insert_device_step<kStep>(m, 1, 0, "Reading card");
  K_state_machine_insert_state(m, 10, 0, "Waiting", wait_forever, nullptr, 0);
  return m;
}

std::string id_of(int creator, int i) {
  char buf[32];
  snprintf(buf, sizeof buf, "c%d-%d", creator, i);
  return buf;
}

// Cancels the transaction registered under `id` as a cancel request does.
void cancel_by_id(K_event_loop_t* el, const std::string& id) {
  K_hash_dict_t* req = K_hash_dict_create_request();
  K_hash_dict_insert(req, "h_action", "cancel");
  K_hash_dict_insert(req, "h_id", id.c_str());
  K_hash_dict_insert(req, "username", "clerk");
  h_txn_t* asker = h_txn_create(el, req, nullptr);
  K_hash_dict_destroy(req);
  {
    std::lock_guard g(asker->lock);
    if (h_txn_t* target = h_txn_get_match_tran(asker)) {
      h_txn_set_txn_canceled(target, H_TXN_CANCELED, true);
      target->lock.unlock();
    }
  }
  h_txn_destroy(asker);
}

TEST(TxnThreads, CreateCancelAndReapFromManyThreads) {
  World world;
  g_world = &world;
  h_txn_init();
  h_txn_set_services(&world_services);
  h::flows::TEST_clear();
  h::runner::TEST_set_reply_writer(record_reply);

  K_event_loop_t* el = K_event_loop_create(2);
  ASSERT_NE(el, nullptr);
  std::thread loop([el] { K_event_loop_run(el); });
  std::thread devices(device_thread);
  std::vector<Device> devs(kTotal);

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(seed);
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kCreators; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < kPerCreator; ++i) {
        K_hash_dict_t* req = K_hash_dict_create_request();
        K_hash_dict_insert(req, "h_action", "txnstart");
        K_hash_dict_insert(req, "username", "clerk");
        h_txn_t* txn = h_txn_create(el, req, nullptr);
        K_hash_dict_destroy(req);
        const bool with_device = i % 2 == 0;
        {
          std::lock_guard g(txn->lock);
          if (with_device) txn->dev = reinterpret_cast<KD_dev_t*>(&devs[c * kPerCreator + i]);
          ASSERT_TRUE(h_txn_uid_add(id_of(c, i).c_str(), txn));
          txn->sm = flow(with_device);
          txn->runner = sm_trans_runner;
          h_txn_queue_sm_runner(txn);
        }
        ++created;
      }
    });
  }
  threads.emplace_back([&] {  // cancels at random while the others create
    std::mt19937 rng(seed);
    while (created.load() < kTotal) {
      int c = int(rng() % kCreators), i = int(rng() % kPerCreator);
      cancel_by_id(el, id_of(c, i));
    }
  });
  threads.emplace_back([&] {  // the reaper
    while (created.load() < kTotal) h_txn_reap(false);
  });
  for (std::thread& t : threads) t.join();

  // Whatever is still running ends now.
  for (int c = 0; c < kCreators; ++c)
    for (int i = 0; i < kPerCreator; ++i) cancel_by_id(el, id_of(c, i));
  h_txn_reap(true);
  {
    std::unique_lock lk(world.mu);
    world.cv.wait(lk, [&] { return world.replies == kTotal && world.running == 0; });
    world.stop_devices = true;
  }
  world.cv.notify_all();
  devices.join();
  K_event_loop_finish(el);
  loop.join();
  EXPECT_EQ(world.replies, kTotal);
  EXPECT_EQ(world.canceled_replies, kTotal);
  EXPECT_EQ(h_txn_running_cnt(), 0u);
  K_event_loop_destroy(el);
  h::runner::TEST_set_reply_writer(nullptr);
  h_txn_set_services(nullptr);
  h_txn_deinit();
  g_world = nullptr;
}

// First runs queued as the dispatcher queues them, from a thread outside the loop, while another
// thread completes each transaction's wait at once: the completion may come before the first run,
// during it or after it, and every machine still runs to its end exactly once.
constexpr int kFirstRuns = 200;
struct FirstRuns {
  std::mutex mu;
  std::condition_variable cv;
  int replies = 0;
  std::atomic<bool> done[kFirstRuns] = {};
};
FirstRuns* g_first = nullptr;

K_state_machine_status_t wait_until_done(void* arg, uint64_t*) {
  auto* txn = static_cast<h_txn_t*>(arg);
  const int n = atoi(K_hash_dict_get(txn->request.get(), "n"));
  if (!g_first->done[n].load()) return K_STATE_MACHINE_WAIT;
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "done");
  return K_STATE_MACHINE_NEXT;
}

void count_first_reply(h_txn_t*) {
  {
    std::lock_guard g(g_first->mu);
    ++g_first->replies;
  }
  g_first->cv.notify_all();
}

TEST(TxnThreads, FirstRunsRacingCompletionsRunEachMachineToItsEnd) {
  FirstRuns world;
  g_first = &world;
  h_txn_init();
  h_txn_set_services(nullptr);
  h::flows::TEST_clear();
  h::runner::TEST_set_reply_writer(count_first_reply);
  K_event_loop_t* el = K_event_loop_create(2);
  ASSERT_NE(el, nullptr);
  std::thread loop([el] { K_event_loop_run(el); });

  std::mutex qmu;
  std::condition_variable qcv;
  std::deque<h_txn_t*> queued;  // referenced, for the completer
  std::thread completer([&] {
    for (int done = 0; done < kFirstRuns; ++done) {
      h_txn_t* txn = nullptr;
      {
        std::unique_lock lk(qmu);
        qcv.wait(lk, [&] { return !queued.empty(); });
        txn = queued.front();
        queued.pop_front();
      }
      {
        std::lock_guard g(txn->lock);
        g_first->done[atoi(K_hash_dict_get(txn->request.get(), "n"))] = true;
        h_txn_queue_sm_runner(txn);
      }
      h_txn_unref(txn);
    }
  });
  for (int i = 0; i < kFirstRuns; ++i) {
    K_hash_dict_t* req = K_hash_dict_create_request();
    K_hash_dict_insert(req, "h_action", "readbarcode");
    K_hash_dict_insert(req, "n", std::to_string(i).c_str());
    h_txn_t* txn = h_txn_create(el, req, nullptr);
    K_hash_dict_destroy(req);
    K_state_machine_t* m = K_state_machine_create(0, "Flow", H_SM_FLAGS);
    K_state_machine_insert_state(m, 1, 0, "Waiting", wait_until_done, nullptr, 0);
    {
      std::lock_guard g(txn->lock);
      txn->sm = m;
      txn->runner = sm_trans_runner;
      h_txn_ref(txn);  // the completer's
      h_txn_queue_sm_runner(txn);
      std::lock_guard q(qmu);
      queued.push_back(txn);
    }
    qcv.notify_all();
  }
  completer.join();
  {
    std::unique_lock lk(world.mu);
    world.cv.wait(lk, [&] { return world.replies == kFirstRuns; });
  }
  K_event_loop_finish(el);
  loop.join();
  EXPECT_EQ(world.replies, kFirstRuns);
  EXPECT_EQ(h_txn_running_cnt(), 0u);
  K_event_loop_destroy(el);
  h::runner::TEST_set_reply_writer(nullptr);
  h_txn_set_services(nullptr);
  h_txn_deinit();
  g_first = nullptr;
}

}  // namespace
