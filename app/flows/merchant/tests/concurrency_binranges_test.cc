// The global BIN range set: card typing reads it under the read lock while transactions on other
// threads rebuild and swap it in.

#include <gtest/gtest.h>

#include <atomic>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "flows/merchant/binranges.h"
#include "flows/server/kelvara.h"
#include "kcard/binranges.h"

namespace {

KC_binranges_t* make_set(bool visa) {
  KC_binranges_t* set = nullptr;
  char err[128] = "";
  EXPECT_EQ(KC_binranges_create(&set, visa ? "40-49:12-20:VISA\n" : "40-49:12-20:MC\n", nullptr,
                                nullptr, err, sizeof err),
            0)
      << err;
  return set;
}

TEST(GlobalBinranges, ReadersSeeAWholeSetWhileEightThreadsSwap) {
  h::binranges::replace_global(make_set(true));
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      for (int i = 0; i < 400; ++i) {
        {
          std::shared_lock lk(global_binrange_lock);
          // A transaction's merchant set takes the global set as its parent.
          KC_binranges_t* child = KC_binranges_create_child(global_binrange);
          const KC_cardtype_t t =
              KC_binranges_cardtype(child, "4111111111111111", false, nullptr, nullptr);
          KC_binranges_destroy(child);
          if (t != KC_CARDTYPE_VISA && t != KC_CARDTYPE_MC) bad.fetch_add(1);
        }
        std::this_thread::yield();  // lets the writers in
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([w] {
      for (int i = 0; i < 50; ++i) h::binranges::replace_global(make_set((w + i) % 2 == 0));
    });
  }
  for (std::thread& t : writers) t.join();
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  h_binranges_drop();
  std::shared_lock lk(global_binrange_lock);
  EXPECT_EQ(global_binrange, nullptr);
}

}  // namespace
