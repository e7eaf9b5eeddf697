/*
 * Six threads validate the same four requests right after the validator was shut down, so its
 * first use happens under contention. Four rounds repeat this, and answers that differ from the
 * expected text are counted in an atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/tests/validate_testing.h"
#include "core/validate/validate.h"

namespace {

// Several threads reach the first validation at once: the patterns are built once and every
// thread gets the answer of a fully built set.
TEST(ValidateThreads, FirstUseFromManyThreadsBuildsOneSet) {
  // An empty refusal means the request is accepted.
  struct Case {
    const char* request;
    const char* refusal;
  };
  const Case cases[] = {
      {"h_action=txnrequest;amount=12.345",
       "'amount' validation failure: Must be numeric with or without cents. E.g. 'D.CC' or 'D'"},
      {"h_action=tab;h_tab=list;expdate=1325",
       "'expdate' validation failure: Must be numeric MMYY"},
      {"h_action=devicepolemsg;h_id=1;h_message=x",
       "'h_device' must be specified with 'h_message'"},
      {"h_action=deviceinfo;h_device=USB;h_devicetype=t", ""},
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    // Runs while no worker exists, and makes the next validation a first use again.
    ac_validate_deinit();
    std::atomic<int> wrong{0};
    // Holds the threads back until all six are started, so that their first calls fall close
    // together.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          // Starts each thread at a shifted case: thread 5 begins with index 5 % 4 = 1.
          const Case& c = cases[(t + i) % std::size(cases)];
          auto r = h_test::request(c.request);
          if (h_test::refusal(r) != c.refusal) ++wrong;
        }
      });
    }
    go = true;
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
