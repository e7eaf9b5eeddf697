#pragma once
// The BIN range set behind KC_binranges_t: three range lists, the RID/AID table, the
// merchant's supported types and a parent consulted after the set.

#include <string>
#include <string_view>

#include "kbase/status.h"
#include "kcard/binranges.h"
#include "raid_table.h"
#include "range_list.h"

namespace kc {

struct BinRanges {
  const BinRanges* parent = nullptr;  // not owned
  RangeList ranges;
  RangeList level_ranges;
  RangeList global_ranges;
  RaidTable raids;
  uint32_t supported_types = 0;

  // Adds a range or level range text (normalised first), all or nothing.
  k::Status add_range_text(std::string_view text, KC_cardtype_t default_type, RangeList* list);
  // Adds a global CSV, all or nothing.
  k::Status add_global_csv(std::string_view csv, KC_cardtype_t default_type);
  // Adds a RID/AID CSV, all or nothing.
  k::Status add_raid_csv(std::string_view csv);

  bool any_supports(uint32_t bits) const;

  // The lookups of the exported calls.
  KC_cardtype_t cardtype(std::string_view account, bool six_digit, std::string_view aid,
                         const K_hash_dict_t** meta) const;
  KC_cardtype_t cardtype_from_raid(std::string_view text, bool accumulate) const;
  int pclevel(std::string_view account, bool six_digit) const;
  const char* raid_display_name(std::string_view aid, bool contactless) const;
  bool fallback_allowed(KC_cardtype_t type) const;
  bool commondebit_always_debit(std::string_view aid) const;
};

// Whether an AID begins with one of the US common debit AIDs.
bool is_us_common_debit(std::string_view aid);

}  // namespace kc

struct KC_binranges_s {
  kc::BinRanges rep;
};
