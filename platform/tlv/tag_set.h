#pragma once
// Tag sets: BER-TLV data held in a K_hash_dict_t, tag (upper-case hex) to value.
//
// A constructed entry's inner TLVs are entries of the set too. The encoders tell them from
// top-level entries by content: each direct child (tag and value) of a constructed entry is
// written inside that entry and consumes one matching entry of the set, which is not written
// again on its own.

#include <string>
#include <string_view>
#include <vector>

#include "kbase/hash_dict.h"
#include "kbase/status.h"

namespace ktlv {

enum class View { kHex, kText };

struct Entry {
  std::string tag;
  std::string value;
};

// A new empty set: keys without regard to case, repeated tags kept as several values.
K_hash_dict_t* new_set();
// Parses hex text into a new set (the caller owns it).
k::Status parse_set(std::string_view hex, View view, K_hash_dict_t** out);
// Every value of the set, in enumeration order.
std::vector<Entry> entries(const K_hash_dict_t* set);

// The BER-TLV bytes of every top-level entry, or of the tags a "TAG|TAG!|..." pattern names.
k::Status encode_all(const K_hash_dict_t* set, std::string* bytes);
k::Status encode_pattern(const K_hash_dict_t* set, std::string_view pattern, std::string* bytes);

// Sets `tag` to the single value `value` (bytes); the old inner entries go, new ones come.
k::Status set_tag(K_hash_dict_t* set, std::string_view tag, std::string_view value);
// Removes `tag` and the inner entries of its values; false when absent.
bool remove_tag(K_hash_dict_t* set, std::string_view tag);
// Every tag of `newer` replaces the values it had in `older`.
void merge_sets(K_hash_dict_t* older, const K_hash_dict_t* newer);

}  // namespace ktlv
