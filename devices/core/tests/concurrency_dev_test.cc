// Device calls from several threads while the loop runs on its own: operations, cancels,
// closes and reopens race with the loop's steps, then the device is destroyed. Every accepted
// call's callback comes exactly once (a cancel's at most once), no refused call's ever.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dev_testing.h"

namespace kd_test {
namespace {

struct Counted {
  std::atomic<int> calls{0};
};

void count(KD_result_t, K_hash_dict_t*, void* arg) {
  static_cast<Counted*>(arg)->calls.fetch_add(1, std::memory_order_relaxed);
}

// Every call's counter, filed by what its answer promised.
struct Ledger {
  std::mutex mu;
  std::vector<std::unique_ptr<Counted>> once, at_most_once, never;
  void file(std::unique_ptr<Counted> c, bool accepted, bool cancel = false) {
    std::lock_guard<std::mutex> lock(mu);
    (!accepted ? never : cancel ? at_most_once : once).push_back(std::move(c));
  }
};

class ConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_fake = FakeDriver();
    g_fake.step_timeout_ms = 50;
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    KD_init(el_, "Halvani test 1.0");
    KD_TEST_set_driver_create(kType, fake::create);
    KD_TEST_set_connection_factory(&ConcurrencyTest::make_connection, this);
  }
  void TearDown() override {
    endpoints_.clear();
    KD_TEST_set_connection_factory(nullptr, nullptr);
    KD_TEST_set_driver_create(kType, nullptr);
    KD_deinit();
    K_event_loop_destroy(el_);
  }

  // Runs on the loop's thread.
  static K_io_t* make_connection(KD_dev_t*, void* arg, char*, size_t) {
    auto* self = static_cast<ConcurrencyTest*>(arg);
    std::unique_ptr<devsim::MemoryEndpoint> ep;
    if (!devsim::MemoryEndpoint::create(self->el_, nullptr, &ep).ok()) return nullptr;
    K_io_t* io = ep->take_device_side();
    self->endpoints_.push_back(std::move(ep));
    return io;
  }

  static void clear_endpoints(K_event_loop_t*, int, K_io_t*, void* arg) {
    static_cast<ConcurrencyTest*>(arg)->endpoints_.clear();
  }

  K_event_loop_t* el_ = nullptr;
  std::vector<std::unique_ptr<devsim::MemoryEndpoint>> endpoints_;  // loop thread only
};

void hammer(KD_dev_t* dev, unsigned seed, Ledger* ledger) {
  std::mt19937 rng(seed);
  for (int i = 0; i < 300; ++i) {
    auto c = std::make_unique<Counted>();
    Counted* p = c.get();
    switch (rng() % 7) {
      case 0:
      case 1:
        ledger->file(std::move(c), KD_dev_signature(dev, count, p) == KD_RESULT_SUCCESS);
        break;
      case 2:
        ledger->file(std::move(c), KD_dev_info(dev, count, p) == KD_RESULT_SUCCESS);
        break;
      case 3:
        ledger->file(std::move(c), KD_cancel(dev, count, p) == KD_RESULT_SUCCESS, true);
        break;
      case 4:
        ledger->file(std::move(c), KD_close(dev, count, p) == 1);
        break;
      case 5:
        ledger->file(std::move(c), KD_open(dev, count, p, nullptr, 0) == KD_RESULT_SUCCESS);
        break;
      case 6:
        std::this_thread::yield();
        break;
    }
  }
}

TEST_F(ConcurrencyTest, CallsFromManyThreadsEachCompleteOnce) {
  for (unsigned round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    KD_dev_t* dev = KD_create(kConn, kType, "", nullptr, 0);
    ASSERT_NE(dev, nullptr);
    Ledger ledger;
    auto first_open = std::make_unique<Counted>();
    ASSERT_EQ(KD_open(dev, count, first_open.get(), nullptr, 0), KD_RESULT_SUCCESS);
    ledger.file(std::move(first_open), true);
    std::thread loop([this] { K_event_loop_run(el_); });
    std::vector<std::thread> callers;
    for (unsigned t = 0; t < 3; ++t) callers.emplace_back(hammer, dev, round * 10 + t, &ledger);
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(KD_destroy(dev, nullptr, nullptr), 1);
    // The loop's end runs what was queued on it in order: the destroy, then the endpoints go
    // while the loop can still free their connections.
    K_event_task_add(el_, clear_endpoints, this);
    K_event_loop_finish(el_);
    loop.join();
    for (const auto& c : ledger.once) EXPECT_EQ(c->calls.load(), 1);
    for (const auto& c : ledger.at_most_once) EXPECT_LE(c->calls.load(), 1);
    for (const auto& c : ledger.never) EXPECT_EQ(c->calls.load(), 0);
    endpoints_.clear();
    KD_deinit();
    K_event_loop_destroy(el_);
    el_ = K_event_loop_create_virtual(1);
    ASSERT_NE(el_, nullptr);
    KD_init(el_, "Halvani test 1.0");
  }
}

}  // namespace
}  // namespace kd_test
