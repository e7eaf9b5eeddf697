// CAPK and AID slot records.

#include "drivers/cros/slot_lists.h"

#include <algorithm>
#include <cstdlib>

#include "kbase/codec.hpp"

namespace kd::cros {
// Builds, finds and reorders CAPK and AID slot records in memory. Each CAPK passes through
// capk_key_str, so lookups compare one padded key form. The find methods return pointers into
// vectors, which inserting or removing records can invalidate.
bool capk_key_str(std::string_view rid, std::string_view index, std::string* out) {
  out->clear();
  // The upper bound on index keeps 8 - index.size() from wrapping.
  if (rid.size() != 10 || index.empty() || index.size() > 8) return false;
  *out = std::string(rid) + std::string(8 - index.size(), '0') + std::string(index);
  return true;
}

// The outputs are cleared first, so key must not view either of them.
bool capk_split_key(std::string_view key, std::string* rid, std::string* index) {
  rid->clear();
  index->clear();
  if (key.size() != 18) return false;
  *rid = key.substr(0, 10);
  *index = key.substr(10);
  return true;
}

std::optional<Capk> capk_create(std::string_view rid, std::string_view index, uint8_t slot) {
  Capk c;
  if (!capk_key_str(rid, index, &c.key)) return std::nullopt;
  c.rid = rid;
  // Taken from the key to get the padded form: 92 becomes 00000092.
  c.index = c.key.substr(10);
  c.slot = slot;
  return c;
}

std::optional<Capk> capk_create(std::string_view rid, std::string_view index,
                                std::string_view slot_hex) {
  // strtoul alone would accept spaces, signs and 0x.
  if (slot_hex.empty() || slot_hex.size() > 8 ||
      slot_hex.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
    return std::nullopt;
  }
  const unsigned long v = std::strtoul(std::string(slot_hex).c_str(), nullptr, 16);
  if (v > 0xFF) return std::nullopt;
  return capk_create(rid, index, static_cast<uint8_t>(v));
}

void CapkList::insert(Capk c) {
  if (!sorted_) {
    items_.push_back(std::move(c));
    return;
  }
  // upper_bound lands after equal slots, which keeps insertion order.
  const auto at = std::upper_bound(items_.begin(), items_.end(), c.slot,
                                   [](uint8_t s, const Capk& e) { return s < e.slot; });
  items_.insert(at, std::move(c));
}

// Padding makes 92 and 00000092 find the same record.
Capk* CapkList::find(std::string_view rid, std::string_view index) {
  std::string key;
  if (!capk_key_str(rid, index, &key)) return nullptr;
  return find_key(key);
}

Capk* CapkList::find_key(std::string_view key) {
  if (key.empty()) return nullptr;
  for (Capk& c : items_) {
    if (equal_ignoring_case(c.key, key)) return &c;
  }
  return nullptr;
}

Capk* CapkList::find_slot(uint8_t slot) {
  for (Capk& c : items_) {
    if (c.slot == slot) return &c;
  }
  return nullptr;
}

// `i` must be below the list's size; nothing checks it.
Capk CapkList::take(size_t i) {
  Capk c = std::move(items_[i]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
  return c;
}

bool AidSlot::empty() const {
  // For nothing but F the search returns npos, which also passes >= 20, so the size test must
  // reject short strings.
  return aid.size() >= 20 && aid.find_first_not_of("fF") >= 20;
}

AidSlot aid_create(std::string_view aid, uint32_t slot) {
  AidSlot a;
  a.aid = aid.substr(0, 32);
  a.slot = slot;
  return a;
}

AidSlot* aid_find(AidList& list, std::string_view aid) {
  for (AidSlot& a : list) {
    if (equal_ignoring_case(a.aid, aid)) return &a;
  }
  return nullptr;
}

const AidSlot* aid_find_not_empty(const AidList& list, size_t start) {
  for (size_t i = start; i < list.size(); ++i) {
    if (!list[i].empty()) return &list[i];
  }
  return nullptr;
}

std::optional<AidList> aid_take_all_empties(AidList& list) {
  AidList empties;
  AidList kept;
  // Both lists keep their order, but kept records move to new storage, so old pointers into the
  // list are dead.
  for (AidSlot& a : list) (a.empty() ? empties : kept).push_back(std::move(a));
  list.swap(kept);
  if (empties.empty()) return std::nullopt;
  return empties;
}

TagMap tag_map_of(std::span<const uint8_t> data) {
  TagMap m;
  std::vector<Tlv> tlvs;
  read_tlvs(data, &tlvs);
  // emplace keeps the first value of a repeated tag.
  for (const Tlv& t : tlvs) m.emplace(t.tag, k::hex_encode(t.value, true));
  return m;
}

}  // namespace kd::cros
