#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kbase/handles.hpp"
#include "kbase/re.h"

namespace {

// One compiled expression matched from several threads at once, each with texts whose groups
// sit at different offsets: a match block shared between threads would hand one thread the
// spans of another's text.
TEST(RegexThreads, SharedExpressionGivesEachThreadItsOwnSpans) {
  k::RePtr re(K_re_create("(\\d+)\\.(\\d{2})", 0, nullptr, 0));
  ASSERT_NE(re.get(), nullptr);
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = std::string(size_t(t) * 3, ' ') + std::to_string(t + 1) + ".25";
      const size_t start = size_t(t) * 3;
      for (int i = 0; i < kRounds; ++i) {
        K_re_span_t g[3];
        bool ok = K_re_exec(re.get(), text.data(), text.size(), g, 3) == 3 && g[0].start == start &&
                  g[1].end == start + 1 && g[2].start == start + 2 && g[2].end == start + 4 &&
                  K_re_eq(re.get(), text.data() + start, 4) &&
                  K_re_eq(re.get(), text.data(), text.size()) == (t == 0);
        if (!ok) wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
