// The queues connections keep their bytes, events and held writes in, against plain models
// over random sequences: they let go of their storage whenever they run empty and compact their
// fronts, and neither may lose, reorder or revive an element.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <string>

#include "../net/byte_queue.h"
#include "../net/fifo.h"

namespace {

using k::net::ByteQueue;
using k::net::Fifo;

std::string contents(const ByteQueue& q) {
  return std::string(reinterpret_cast<const char*>(q.data()), q.size());
}

std::string bytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Lengths around the point where a queue empties and lets go (a few bytes, its kept size) and
// the point where it moves its front (more than 64 KiB consumed).
size_t length(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return rng() % 8;
    case 1:
      return rng() % (2 * ByteQueue::kKeepBytes);
    case 2:
      return rng() % 20000;
    default:
      return 60000 + rng() % 20000;
  }
}

TEST(ByteQueueModel, RandomAppendsTakesAndClearsKeepExactlyTheUnreadBytes) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ByteQueue q;
    std::string model;
    for (int step = 0; step < 200; ++step) {
      const unsigned op = rng() % 10;
      if (op < 4) {
        std::string add = bytes(rng, length(rng));
        q.append(add.data(), add.size());
        model += add;
      } else if (op < 7) {
        // Takes that empty the queue exactly, and ones that leave some or ask for more.
        size_t n = rng() % 3 == 0 ? model.size() : length(rng);
        std::string out(n, '\0');
        size_t got = q.take(out.data(), n);
        size_t want = std::min(n, model.size());
        ASSERT_EQ(got, want);
        ASSERT_EQ(out.substr(0, got), model.substr(0, want));
        model.erase(0, want);
      } else if (op < 9) {
        size_t n = rng() % 2 ? model.size() + 1 : length(rng);
        q.consume(n);
        model.erase(0, std::min(n, model.size()));
      } else {
        q.clear();
        model.clear();
      }
      ASSERT_EQ(q.size(), model.size());
      ASSERT_EQ(q.empty(), model.empty());
      ASSERT_TRUE(contents(q) == model) << "step " << step;
    }
  }
}

TEST(ByteQueueModel, SwapTradesContentsWhateverEachHasConsumed) {
  ByteQueue a, b;
  std::string big(70000, 'x');
  a.append(big.data(), big.size());
  a.consume(66000);  // leaves a consumed front that has not moved yet
  b.append("tail", 4);
  a.swap(b);
  EXPECT_EQ(contents(a), "tail");
  EXPECT_EQ(contents(b), std::string(4000, 'x'));
  b.consume(4000);
  b.append("again", 5);
  EXPECT_EQ(contents(b), "again");
}

TEST(FifoModel, RandomPushesPopsClearsAndSwapsKeepOrderAndContents) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Fifo<std::string> a, b;
    std::deque<std::string> ma, mb;
    for (int step = 0; step < 400; ++step) {
      const unsigned op = rng() % 20;
      if (op < 9) {
        // Runs of pushes: past the slots kept when empty and the point where the front moves.
        for (unsigned i = 0, n = 1 + rng() % 40; i < n; ++i) {
          std::string s = std::to_string(step) + "/" + std::to_string(i) + bytes(rng, rng() % 40);
          a.emplace_back(s);
          ma.push_back(s);
        }
      } else if (op < 18) {
        for (unsigned i = 0, n = 1 + rng() % 30; i < n && !ma.empty(); ++i) {
          ASSERT_EQ(a.front(), ma.front());
          a.pop_front();
          ma.pop_front();
        }
      } else if (op == 18) {
        a.clear();
        ma.clear();
      } else {
        a.swap(b);
        ma.swap(mb);
      }
      ASSERT_EQ(a.size(), ma.size());
      ASSERT_EQ(a.empty(), ma.empty());
      ASSERT_TRUE(std::equal(a.begin(), a.end(), ma.begin(), ma.end())) << "step " << step;
      ASSERT_TRUE(std::equal(b.begin(), b.end(), mb.begin(), mb.end())) << "step " << step;
    }
  }
}

}  // namespace
