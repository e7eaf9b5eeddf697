#pragma once
// A list of BIN range entries in entry order, with an index that finds the narrowest entry
// holding an account however the entries nest or overlap.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "kcard/binranges.h"
#include "range_entry.h"

namespace kc {

class RangeList {
 public:
  RangeList() { reset_index(); }
  RangeList(const RangeList&) = delete;
  RangeList& operator=(const RangeList&) = delete;

  // Merges `add` into the list (after the entries equal to them) and rebuilds the index.
  void merge(EntryVec&& add);
  void clear();

  size_t size() const { return entries_.size(); }
  const KC_binrange_entry_t& operator[](size_t i) const { return entries_[i]; }

  // The narrowest entry whose range holds the account's prefix (10 digits, or 6 in six-digit
  // mode) and whose lengths hold the account's length; null when none does.
  const KC_binrange_entry_t* match(std::string_view account, bool six_digit) const;

 private:
  // Disjoint segments of the prefix axis: segment i runs from starts[i] up to starts[i + 1]
  // and is won by the narrowest entry covering it (kNone for a gap).
  struct Index {
    std::vector<uint64_t> starts;
    std::vector<uint32_t> winners;
  };
  static constexpr uint32_t kNone = UINT32_MAX;
  static constexpr int kMaxLen = 30;

  void reset_index();
  void rebuild();
  Index build(const std::vector<uint32_t>& ids, bool six_digit) const;

  EntryVec entries_;
  std::vector<Index> indexes_;
  // For each key mode (0: 10 digits, 1: 6 digits) and account length, the index of the
  // entries that allow that length, or -1.
  std::array<std::array<int16_t, kMaxLen + 1>, 2> by_len_;
};

// The lookup key of an account: its first `digits` digits (up to the first non-digit),
// left-aligned and padded with zeros.
uint64_t account_key(std::string_view account, size_t digits);

}  // namespace kc
