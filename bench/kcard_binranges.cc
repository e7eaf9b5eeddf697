// BIN range lookups in a set of 100000 ranges against a plain binary search over a sorted vector
// of the same ranges, and card objects created from track data.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/hash_dict.h"
#include "kcard/binranges.h"
#include "kcard/card.h"

namespace {

constexpr size_t kRanges = 100000;
// Enough different accounts that successive lookups land all over the ranges; the benchmarks cycle
// through them.
constexpr size_t kAccounts = 4096;

struct Range {
  // First and last ten-digit key of the range, both inclusive, on the scale that key_of produces.
  uint64_t lo, hi;
  // Shortest and longest account number accepted, both inclusive.
  uint32_t len_min, len_max;
  KC_cardtype_t type;
};

struct Data {
  KC_binranges_t* set = nullptr;
  // Must stay ascending by lo and free of overlaps, or baseline_lookup may step back to the wrong
  // range.
  std::vector<Range> sorted;  // the baseline
  std::vector<std::string> accounts;
};

// Disjoint six-digit prefixes from 400000 on, every fifth; each account draws a prefix near one,
// so that about four in five miss the ranges by their prefix or length.
const Data& data() {
  // Built on the first call and shared by all benchmarks in this file. Each calls data() before
  // its loop, so the build is not timed.
  static Data d = [] {
    Data out;
    static const KC_cardtype_t kTypes[] = {KC_CARDTYPE_VISA, KC_CARDTYPE_MC, KC_CARDTYPE_DISC,
                                           KC_CARDTYPE_AMEX};
    std::string text;
    for (size_t i = 0; i < kRanges; ++i) {
      // Runs from 400000 to 899995, so each prefix has six digits.
      uint64_t prefix = 400000 + i * 5;
      bool wide = i % 3 == 0;
      KC_cardtype_t type = kTypes[i % 4];
      // One line per range, prefix:lengths:type. i = 0 gives lengths 13-19 and i = 1 gives
      // "400005:16:" before the type.
      text += std::to_string(prefix) + (wide ? ":13-19:" : ":16:") + KC_cardtype_to_str(type) +
              "\n";
      // The same range for the baseline: prefix 400005 covers keys 4000050000 to 4000059999.
      // Lengths here must match those in the text line, or the two lookups answer different
      // questions.
      out.sorted.push_back({prefix * 10000, prefix * 10000 + 9999, wide ? 13u : 16u,
                            wide ? 19u : 16u, type});
    }
    KC_binranges_create(&out.set, text.c_str(), nullptr, nullptr, nullptr, 0);
    std::sort(out.sorted.begin(), out.sorted.end(),
              [](const Range& a, const Range& b) { return a.lo < b.lo; });
    // A fixed seed gives the same accounts on each run, so results can be compared between runs.
    std::mt19937_64 rng(7);
    for (size_t i = 0; i < kAccounts; ++i) {
      // One prefix in five lies on a range. Of those, the wide ranges take both lengths and the
      // others only 16, so about 2 accounts in 15 are found.
      uint64_t prefix = 400000 + rng() % (kRanges * 5);
      std::string a = std::to_string(prefix);
      size_t len = (rng() % 2) ? 16 : 15;
      while (a.size() < len) a += char('0' + rng() % 10);
      out.accounts.push_back(a);
    }
    return out;
  }();
  return d;
}

// Turns the first ten characters into a number. Short accounts are filled up with zeros and a
// character that is not a digit counts as 0, so "4000051" gives 4000051000.
uint64_t key_of(std::string_view account) {
  uint64_t key = 0;
  for (size_t i = 0; i < 10; ++i) {
    char c = i < account.size() ? account[i] : '0';
    key = key * 10 + uint64_t(c >= '0' && c <= '9' ? c - '0' : 0);
  }
  return key;
}

KC_cardtype_t baseline_lookup(const std::vector<Range>& v, std::string_view account) {
  uint64_t key = key_of(account);
  // Finds the first range that starts above the key, so the one before it is the only candidate.
  // Key 4000071234 lands on 400010, steps back to 400005, whose hi is 4000059999, and returns 0.
  auto it = std::upper_bound(v.begin(), v.end(), key,
                             [](uint64_t k, const Range& r) { return k < r.lo; });
  // The key is below every range, or there are none; stepping back would leave the vector.
  if (it == v.begin()) return 0;
  --it;
  if (key > it->hi || account.size() < it->len_min || account.size() > it->len_max) return 0;
  return it->type;
}

void BM_Lookup_Binranges(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& a = d.accounts[i++ % kAccounts];
    benchmark::DoNotOptimize(KC_binranges_cardtype(d.set, a.c_str(), false, nullptr, nullptr));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup_Binranges);

void BM_Lookup_SortedVectorBaseline(benchmark::State& state) {
  const Data& d = data();
  size_t i = 0;
  for (auto _ : state) {
    const std::string& a = d.accounts[i++ % kAccounts];
    benchmark::DoNotOptimize(baseline_lookup(d.sorted, a));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Lookup_SortedVectorBaseline);

// Two tracks in one string, the first from % to ? and the second from ; to ?, with the same
// account number in both.
constexpr const char* kTrack =
    "%B4111111111111111^DOE/JOHN^29121010000000000000?;4111111111111111=29121010000000000000?";

void BM_CardCreate_TrackText(benchmark::State& state) {
  const Data& d = data();
  for (auto _ : state) {
    KC_card_t* card = nullptr;
    KC_card_create_trackdata(&card, d.set, kTrack, false, nullptr, 0);
    benchmark::DoNotOptimize(card);
    KC_card_destroy(card);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CardCreate_TrackText);

void BM_CardCreate_TrackRequest(benchmark::State& state) {
  const Data& d = data();
  // The request is filled once and reused, so the loop times making a card from it and not
  // building the dictionary.
  K_hash_dict_t* req = K_hash_dict_create_request();
  K_hash_dict_insert(req, "trackdata", kTrack);
  for (auto _ : state) {
    KC_card_t* card = nullptr;
    KC_card_create(&card, d.set, req, "UTC", nullptr, 0);
    benchmark::DoNotOptimize(card);
    KC_card_destroy(card);
  }
  K_hash_dict_destroy(req);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CardCreate_TrackRequest);

}  // namespace
