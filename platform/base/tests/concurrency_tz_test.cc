#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kbase/time.h"

namespace {

// Named zones are loaded on first use by whichever thread asks; threads asking for the same
// and for different zones at once must each get their own zone's wall clock, and the local
// zone of another thread must not move meanwhile.
TEST(TimeZoneThreads, NamedZonesLoadAndConvertConcurrently) {
  struct Case {
    const char* tz;
    int hour;  // at 2025-01-15 00:00 UTC
    int minute;
  };
  constexpr Case kCases[] = {{"America/New_York", 19, 0},
                             {"Asia/Kolkata", 5, 30},
                             {"Australia/Lord_Howe", 11, 0},
                             {"UTC", 0, 0},
                             {"EST5EDT,M3.2.0,M11.1.0", 19, 0}};
  constexpr int64_t kT = 1736899200;
  K_tm_t local_before;
  ASSERT_TRUE(K_time_local(kT, nullptr, &local_before));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        const Case& c = kCases[size_t(i + t) % std::size(kCases)];
        K_tm_t tm;
        if (!K_time_local(kT, c.tz, &tm) || tm.hour != c.hour || tm.minute != c.minute)
          wrong.fetch_add(1);
        K_tm_t local;
        if (!K_time_local(kT, nullptr, &local) || local.hour != local_before.hour ||
            local.gmtoff != local_before.gmtoff)
          wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
