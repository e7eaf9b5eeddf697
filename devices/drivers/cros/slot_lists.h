#pragma once
// The reader's EMV slots: CA public key (CAPK) slots and AID slots, as the load reads them back
// and rewrites them. Pure: no device, no I/O.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/cros/messages.h"

namespace kd::cros {

// A CAPK slot, or one key of the load record. The key string is the 10-character RID followed
// by the index right-aligned in 8 characters with '0' fill (A000000003 and 92 give
// A00000000300000092).
struct Capk {
  std::string exponent, modulus, checksum;  // hex; empty until read or set
  std::string key;
  std::string rid;
  std::string index;  // 8 characters; its last two are the EMV key index (9F22)
  uint8_t slot = 0;
};

// The key string of `rid` (10 characters) and `index` (1 to 8); false (and `*out` empty)
// otherwise.
KD_INTERNAL bool capk_key_str(std::string_view rid, std::string_view index, std::string* out);
// The RID and index of an 18-character key string; false (both empty) otherwise.
KD_INTERNAL bool capk_split_key(std::string_view key, std::string* rid, std::string* index);
// A record with empty key material; none for a bad RID or index, or a slot that is not a hex
// number of at most FF.
KD_INTERNAL std::optional<Capk> capk_create(std::string_view rid, std::string_view index,
                                            std::string_view slot_hex);
KD_INTERNAL std::optional<Capk> capk_create(std::string_view rid, std::string_view index,
                                            uint8_t slot);

// CAPK records; a sorted list keeps them in ascending slot order (equal slots in insertion
// order).
class KD_INTERNAL CapkList {
 public:
  explicit CapkList(bool sorted) : sorted_(sorted) {}
  void insert(Capk c);
  Capk* find(std::string_view rid, std::string_view index);
  Capk* find_key(std::string_view key);  // ignoring case; null for an empty key
  Capk* find_slot(uint8_t slot);
  // Removes and returns the record at `i`.
  Capk take(size_t i);
  std::vector<Capk>& items() { return items_; }
  const std::vector<Capk>& items() const { return items_; }

 private:
  bool sorted_;
  std::vector<Capk> items_;
};

// A reader's AID slot and the tags read back from it (tag to upper-case hex).
using TagMap = std::map<std::string, std::string>;
struct KD_INTERNAL AidSlot {
  std::string aid;  // hex, at most 32 characters
  uint32_t slot = 0;
  TagMap tags;
  // Empty: the AID starts with twenty 'F' (either case).
  bool empty() const;
};
using AidList = std::vector<AidSlot>;
KD_INTERNAL AidSlot aid_create(std::string_view aid, uint32_t slot);
KD_INTERNAL AidSlot* aid_find(AidList& list, std::string_view aid);  // ignoring case
// The first slot at `start` or later that is not empty; null when none.
KD_INTERNAL const AidSlot* aid_find_not_empty(const AidList& list, size_t start);
// Moves every empty slot, in order, into the returned list; none when there is none.
KD_INTERNAL std::optional<AidList> aid_take_all_empties(AidList& list);

// The tags of `data` (TLVs) as a tag map; inner TLVs of constructed tags are not entered.
KD_INTERNAL TagMap tag_map_of(std::span<const uint8_t> data);

}  // namespace kd::cros
