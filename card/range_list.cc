/*
 * Keeps range entries sorted and finds the one that fits an account most narrowly. merge()
 * combines the sorted list with new entries, and rebuild() then makes a lookup index for each
 * stretch of account lengths that allows the same entries, once for ten-digit and once for
 * six-digit prefixes. match() picks the index by account length and searches it by prefix. The
 * indexes hold positions in the list, so a change to the entries must be followed by rebuild() or,
 * as in clear(), by dropping the indexes.
 */
#include "range_list.h"

#include <algorithm>
#include <queue>

#include "text.h"

namespace kc {

namespace {

// Cuts a ten-digit prefix to its first six digits: 4111111111 / 10000 is 411111.
constexpr uint64_t kSixDigitDivisor = 10000;

// The order the list keeps: by lowest prefix, wider ranges and lengths first.
bool entry_less(const KC_binrange_entry_t& a, const KC_binrange_entry_t& b) {
  if (a.card_min != b.card_min) return a.card_min < b.card_min;
  if (a.card_max != b.card_max) return a.card_max > b.card_max;
  if (a.len_min != b.len_min) return a.len_min < b.len_min;
  return a.len_max > b.len_max;
}

}  // namespace

// Zeros fill the key from the first non-digit on: "41111*1111" with ten digits gives 4111100000.
// Digits behind the mask are not picked up again.
uint64_t account_key(std::string_view account, size_t digits) {
  uint64_t key = 0;
  bool ended = false;
  for (size_t i = 0; i < digits; ++i) {
    if (!ended && (i >= account.size() || !is_digit(account[i]))) ended = true;
    key = key * 10 + (ended ? 0 : uint64_t(account[i] - '0'));
  }
  return key;
}

void RangeList::merge(EntryVec&& add) {
  std::vector<KC_binrange_entry_t>& mine = entries_.raw();
  std::vector<KC_binrange_entry_t>& more = add.raw();
  // std::merge needs both inputs in entry_less order; the list has it from earlier merges. For
  // equal entries it takes those of the first input first, so the present ones stay ahead.
  std::stable_sort(more.begin(), more.end(), entry_less);
  std::vector<KC_binrange_entry_t> merged;
  merged.reserve(mine.size() + more.size());
  std::merge(mine.begin(), mine.end(), more.begin(), more.end(), std::back_inserter(merged),
             entry_less);
  // The metas now belong to `merged`; neither source may free them.
  mine.swap(merged);
  more.clear();
  rebuild();
}

void RangeList::clear() {
  entries_.clear();
  indexes_.clear();
  reset_index();
}

void RangeList::reset_index() {
  for (auto& mode : by_len_) mode.fill(-1);
}

void RangeList::rebuild() {
  indexes_.clear();
  reset_index();
  const auto& v = entries_.raw();
  // The set of entries allowing a length changes only at a len_min or past a len_max.
  std::array<bool, kMaxLen + 2> changes{};
  // A len_max of 30 marks position 31, which is why the array has kMaxLen + 2 places.
  for (const KC_binrange_entry_t& e : v) {
    changes[e.len_min] = true;
    changes[e.len_max + 1] = true;
  }
  // The latest index for the two key modes, carried on over lengths where nothing changes. With
  // one entry for 13-19 and one for 16, indexes are built at 13, 16 and 17, and 20 goes back to
  // -1.
  int16_t current[2] = {-1, -1};
  for (int len = 6; len <= kMaxLen; ++len) {
    if (len == 6 || changes[len]) {
      std::vector<uint32_t> ids;
      for (uint32_t i = 0; i < v.size(); ++i)
        if (v[i].len_min <= uint32_t(len) && uint32_t(len) <= v[i].len_max) ids.push_back(i);
      for (int mode = 0; mode < 2; ++mode) {
        if (ids.empty()) {
          current[mode] = -1;
        } else {
          indexes_.push_back(build(ids, mode == 1));
          current[mode] = int16_t(indexes_.size() - 1);
        }
      }
    }
    by_len_[0][len] = current[0];
    by_len_[1][len] = current[1];
  }
}

RangeList::Index RangeList::build(const std::vector<uint32_t>& ids, bool six_digit) const {
  const auto& v = entries_.raw();
  auto lo = [&](uint32_t id) {
    return six_digit ? v[id].card_min / kSixDigitDivisor : v[id].card_min;
  };
  auto hi = [&](uint32_t id) {
    return six_digit ? v[id].card_max / kSixDigitDivisor : v[id].card_max;
  };
  struct Event {
    uint64_t at;
    uint32_t id;
    bool start;
  };
  std::vector<Event> events;
  events.reserve(ids.size() * 2);
  for (uint32_t id : ids) {
    events.push_back({lo(id), id, true});
    // hi is inclusive, so the entry stops counting one past it.
    events.push_back({hi(id) + 1, id, false});
  }
  // Ties need no order, because the events at one position are all applied before a winner is
  // chosen.
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at < b.at; });

  // Narrowest prefix range first, then narrowest lengths, then list order.
  struct Candidate {
    uint64_t width;
    uint32_t len_width;
    uint32_t id;
    bool operator>(const Candidate& o) const {
      if (width != o.width) return width > o.width;
      if (len_width != o.len_width) return len_width > o.len_width;
      return id > o.id;
    }
  };
  // std::greater puts the narrowest candidate on top. The queue cannot drop an entry from its
  // middle, so `ended` marks it and it is popped when it comes to the top.
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> active;
  std::vector<bool> ended(v.size(), false);

  Index index;
  for (size_t i = 0; i < events.size();) {
    uint64_t at = events[i].at;
    for (; i < events.size() && events[i].at == at; ++i) {
      const Event& ev = events[i];
      if (ev.start) {
        active.push({hi(ev.id) - lo(ev.id), v[ev.id].len_max - v[ev.id].len_min, ev.id});
      } else {
        ended[ev.id] = true;
      }
    }
    while (!active.empty() && ended[active.top().id]) active.pop();
    uint32_t winner = active.empty() ? kNone : active.top().id;
    // A segment begins where the winner changes. Entries "4" and "41" give ten-digit starts
    // 4000000000, 4100000000, 4200000000 and 5000000000, won by "4", "41", "4" and kNone.
    if (index.winners.empty() || index.winners.back() != winner) {
      index.starts.push_back(at);
      index.winners.push_back(winner);
    }
  }
  index.starts.shrink_to_fit();
  index.winners.shrink_to_fit();
  return index;
}

// The result points into the list and is good until the next merge() or clear().
const KC_binrange_entry_t* RangeList::match(std::string_view account, bool six_digit) const {
  // Also keeps the size within by_len_, which it indexes next.
  if (account.size() < 6 || account.size() > size_t(kMaxLen)) return nullptr;
  int16_t slot = by_len_[six_digit ? 1 : 0][account.size()];
  if (slot < 0) return nullptr;
  const Index& index = indexes_[size_t(slot)];
  uint64_t key = account_key(account, six_digit ? 6 : 10);
  // The segment holding the key is the one before the first start above it: with starts at
  // 4100000000 and 4200000000, the key 4111111111 stops at the second and takes the first. A key
  // below the first start lies in no segment.
  auto it = std::upper_bound(index.starts.begin(), index.starts.end(), key);
  if (it == index.starts.begin()) return nullptr;
  uint32_t winner = index.winners[size_t(it - index.starts.begin()) - 1];
  return winner == kNone ? nullptr : &entries_[winner];
}

}  // namespace kc
