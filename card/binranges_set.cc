/*
 * Answers card type, level, display name and debit questions from BIN ranges and a table of
 * RID/AID records. The add functions parse text into temporaries and merge them into a set; the
 * lookups are const and read the merged lists. Card type, level and supported-type lookups can go
 * on to the parent set, while display name, fallback and common debit lookups read just the set
 * they are called on. The pointers handed out for metadata and names refer to data held by the
 * sets, so a set and its parents must outlive their use.
 */
#include "binranges_set.h"

#include <memory>

#include "kbase/csv.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "text.h"

namespace kc {

namespace {

using CsvPtr = k::CsvPtr;

constexpr std::string_view kUsCommonDebit[] = {
    "A0000000042203", "A0000000980840", "A0000001524010",
    "A000000333010108", "A0000006200620", "A00000002504",
};

// Text shorter than kRidLen comes back whole, since substr clips the length and position 0 is
// valid even for an empty view.
std::string_view rid_of(std::string_view aid) { return aid.substr(0, kRidLen); }

// The account's entry in one set: the global ranges first (not for masked accounts), then the
// ranges.
const KC_binrange_entry_t* account_entry(const BinRanges& s, std::string_view account,
                                         bool six_digit) {
  if (!six_digit) {
    if (const KC_binrange_entry_t* e = s.global_ranges.match(account, false)) return e;
  }
  return s.ranges.match(account, six_digit);
}

}  // namespace

// Prefix test, so A000000004220301 matches through A0000000042203. A shorter AID gives a clipped
// substr that can't equal the prefix. The comparison is case-sensitive.
bool is_us_common_debit(std::string_view aid) {
  for (std::string_view prefix : kUsCommonDebit)
    if (aid.substr(0, prefix.size()) == prefix) return true;
  return false;
}

k::Status BinRanges::add_range_text(std::string_view text, KC_cardtype_t default_type,
                                    RangeList* list) {
  EntryVec parsed;
  // Parsing fills a local vector, so an error in a late piece returns before merge and leaves the
  // list as it was.
  if (k::Status s = parse_range_pieces(normalise_range_text(text), default_type, &parsed);
      !s.ok()) {
    return s;
  }
  list->merge(std::move(parsed));
  return k::Status::OK();
}

k::Status BinRanges::add_global_csv(std::string_view text, KC_cardtype_t default_type) {
  CsvPtr csv(K_csv_parse(text.data(), text.size(), ',', '"', K_CSV_HEADER, nullptr, 0));
  if (!csv) return k::Status::Error("Global bin data parse failed");
  const K_csv_t* c = csv.get();
  long range_col = K_csv_find_column(c, "binrange");
  if (range_col < 0) return k::Status::Error("no ranges specified");

  EntryVec parsed;
  const size_t cols = K_csv_get_numcols(c);
  for (size_t row = 0; row < K_csv_get_numrows(c); ++row) {
    const char* range = K_csv_get_cellbynum(c, size_t(range_col), row);
    // Rows with a blank range are skipped rather than rejected.
    if (!range || !*range) continue;
    KC_binrange_entry_t e;
    if (k::Status s = parse_range_entry(range, default_type, &e); !s.ok()) return s;
    for (size_t col = 0; col < cols; ++col) {
      if (col == size_t(range_col)) continue;
      const char* v = K_csv_get_cellbynum(c, col, row);
      if (!v || !*v) continue;
      // The dictionary is created at the first nonblank extra cell, so a row with just a range
      // gets none here.
      if (!e.meta) e.meta = K_hash_dict_create(cols, 0);
      if (!e.meta) return k::Status::Error("out of memory");
      const char* header = K_csv_get_header(c, col);
      std::string key = header ? header : "";
      // Keys always carry the prefix: a column "level" is stored as "card_level", while
      // "card_level" or "Card_level" is kept as written because the test ignores case.
      if (!istarts_with(key, "card_")) key.insert(0, "card_");
      K_hash_dict_insert(e.meta, key.c_str(), v);
    }
    parsed.push(e);
  }
  // A file whose rows all have blank ranges gets the same error as one without the column.
  if (parsed.empty()) return k::Status::Error("no ranges specified");
  global_ranges.merge(std::move(parsed));
  return k::Status::OK();
}

k::Status BinRanges::add_raid_csv(std::string_view text) {
  RaidTable table;
  if (k::Status s = table.parse_csv(text); !s.ok()) return s;
  raids.merge(table);
  return k::Status::OK();
}

bool BinRanges::any_supports(uint32_t bits) const {
  for (const BinRanges* s = this; s; s = s->parent)
    if (s->supported_types & bits) return true;
  return false;
}

// An AID's type wins over the account's, except that KC_CARDTYPE_OTHERDEBIT is refined below. A
// non-hex AID, or one that no set in the chain knows, yields 0 even if the account would match a
// range.
KC_cardtype_t BinRanges::cardtype(std::string_view account, bool six_digit, std::string_view aid,
                                  const K_hash_dict_t** meta) const {
  // Cleared first so that each early return leaves the caller with null instead of an old pointer.
  if (meta) *meta = nullptr;
  if (account.empty() && aid.empty()) return 0;
  if (!aid.empty() && !is_hex(aid)) return 0;

  const BinRanges* current = this;
  KC_cardtype_t aid_type = 0;
  if (!aid.empty()) {
    current = nullptr;
    for (const BinRanges* s = this; s; s = s->parent) {
      aid_type = s->cardtype_from_raid(aid, false);
      if (aid_type) {
        current = s;
        break;
      }
    }
    if (!current) return 0;
  }
  if (account.empty()) return aid_type;

  const KC_binrange_entry_t* e = account_entry(*current, account, six_digit);
  // The account search starts at the set that recognised the AID, or at this set without one, and
  // goes at most one parent further.
  if (!e && current->parent) e = account_entry(*current->parent, account, six_digit);
  KC_cardtype_t account_type = e ? e->cardtype : 0;
  // Metadata comes from the account's range even when the AID decides the type.
  if (e && meta) *meta = e->meta;

  if (aid_type == KC_CARDTYPE_OTHERDEBIT) {
    if (!is_us_common_debit(aid)) {
      const RaidRecord* rid = current->raids.find(rid_of(aid));
      KC_cardtype_t rid_type = rid ? rid->cardtype : 0;
      // Visa is tested before MC on both sources: an MC RID with a Visa account gives
      // KC_CARDTYPE_VISADEBIT.
      if (rid_type == KC_CARDTYPE_VISA || account_type == KC_CARDTYPE_VISA) {
        account_type = KC_CARDTYPE_VISADEBIT;
      } else if (rid_type == KC_CARDTYPE_MC || account_type == KC_CARDTYPE_MC) {
        account_type = KC_CARDTYPE_MCDEBIT;
      } else {
        account_type = KC_CARDTYPE_OTHERDEBIT;
      }
    }
    // A US common debit AID skips the refinement and reports the account's own type;
    // KC_CARDTYPE_OTHERDEBIT stands in when no range matched.
    return account_type ? account_type : KC_cardtype_t(KC_CARDTYPE_OTHERDEBIT);
  }
  return aid_type ? aid_type : account_type;
}

// Longer text is matched against AID records by prefix, and the first hit in table order decides.
// With accumulate the types of all hits are ORed, and text of exactly RID length then gathers
// every record sharing that RID.
KC_cardtype_t BinRanges::cardtype_from_raid(std::string_view text, bool accumulate) const {
  if (text.size() > kRidLen || accumulate) {
    const bool text_is_rid = text.size() == kRidLen;
    KC_cardtype_t type = 0;
    for (const RaidRecord& r : raids.records()) {
      if (r.is_rid() && !text_is_rid) continue;
      bool match = text_is_rid
                       ? r.id.size() >= kRidLen && iequals(rid_of(r.id), text)
                       : r.id.size() <= text.size() && iequals(text.substr(0, r.id.size()), r.id);
      if (!match) continue;
      type |= r.cardtype;
      if (!accumulate) break;
    }
    // No hit, or hits whose type is 0, fall through to the plain RID record.
    if (type) return type;
  }
  const RaidRecord* rid = raids.find(rid_of(text));
  return rid ? rid->cardtype : 0;
}

int BinRanges::pclevel(std::string_view account, bool six_digit) const {
  for (const BinRanges* s = this; s; s = s->parent) {
    if (!six_digit) {
      // The nearest set with a match decides, even when the level it holds is 0.
      if (const KC_binrange_entry_t* e = s->global_ranges.match(account, false)) return e->pclevel;
    }
    if (const KC_binrange_entry_t* e = s->level_ranges.match(account, six_digit)) {
      return e->pclevel;
    }
  }
  return 0;
}

const char* BinRanges::raid_display_name(std::string_view aid, bool contactless) const {
  // The explicit reference return type matters: returning by value would make the pointers taken
  // below refer to a destroyed temporary.
  auto name_of = [contactless](const RaidRecord& r) -> const std::string& {
    return contactless ? r.name_ctls : r.name;
  };
  const std::string* name = nullptr;
  if (aid.size() > kRidLen) {
    for (const RaidRecord& r : raids.records()) {
      if (r.is_rid() || r.id.size() > aid.size() || !iequals(aid.substr(0, r.id.size()), r.id)) {
        continue;
      }
      name = &name_of(r);
      break;
    }
  }
  // A matching AID record with an empty name also falls back to the RID's name.
  if (!name || name->empty()) {
    const RaidRecord* rid = raids.find(rid_of(aid));
    name = rid ? &name_of(*rid) : nullptr;
  }
  return name && !name->empty() ? name->c_str() : nullptr;
}

// Records must equal the type exactly, not share a bit. One allowing record outweighs any number
// of refusing ones.
bool BinRanges::fallback_allowed(KC_cardtype_t type) const {
  if (type == 0) return false;
  bool given = false;
  for (const RaidRecord& r : raids.records()) {
    if (r.is_rid() || r.cardtype != type || r.fallback == RaidRecord::kNotGiven) continue;
    if (r.fallback == RaidRecord::kAllowed) return true;
    given = true;
  }
  if (given) return false;
  // Reached when no record states a choice. The type check limits the recursion to one level.
  if (type != KC_CARDTYPE_OTHERDEBIT && (supported_types & KC_CARDTYPE_USDEBIT)) {
    return fallback_allowed(KC_CARDTYPE_OTHERDEBIT);
  }
  return false;
}

bool BinRanges::commondebit_always_debit(std::string_view aid) const {
  if (!is_us_common_debit(aid)) return false;
  // An exact id is sought through the whole table first, so an earlier record that merely shares
  // the RID can't override it.
  for (const RaidRecord& r : raids.records())
    if (r.id == aid) return r.commondebit_always_debit;
  for (const RaidRecord& r : raids.records()) {
    if (iequals(r.id, aid) || (r.id.size() >= kRidLen && iequals(rid_of(r.id), rid_of(aid)))) {
      return r.commondebit_always_debit;
    }
  }
  return false;
}

}  // namespace kc
