// The exported BIN range set calls.

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "api_util.h"
#include "binranges_set.h"
#include "kbase/csv.h"
#include "kbase/fs.h"
#include "kbase/handles.hpp"
#include "kbase/hash_dict.h"
#include "kcard/binranges.h"
#include "text.h"

namespace kc {

// Wraps the C++ range sets in exported C calls that build them from text or files, link them to
// parents, query them and dump them. A handle holds one BinRanges in `rep`, which keeps separate
// lists for ranges, level ranges, global ranges and RID/AIDs and does the parsing and matching.
// The create calls start with an empty set, feed it through the add calls and hand it over only
// when each step succeeded. Messages go into the caller's errbuf. The calls are noexcept, so
// bad_alloc is caught where text is parsed or built. Counts and range_data_at continue from a set
// into its parents.
char* read_file(const char* path, size_t* len) {
  uint8_t* bytes = nullptr;
  *len = 0;
  if (K_fs_file_read_bytes(path, kMaxFileBytes, &bytes, len) != K_FS_OK) return nullptr;
  // Users of this buffer pair it with *len instead of looking for a terminating NUL, so keep the
  // two together when passing it on.
  return reinterpret_cast<char*>(bytes);
}

}  // namespace kc

namespace {

using kc::BinRanges;

using MallocText = k::TextPtr;

// A fixed text, so the bad_alloc handlers need not build a string to report the failure.
const char kOutOfMemory[] = "out of memory";

// The constant false lets a bool call report and return in one statement; the create calls discard
// it with a comma expression and return their own result code.
bool fail(const char* message, char* errbuf, size_t errlen) {
  k::copy_text(message, errbuf, errlen);
  return false;
}

bool empty(const char* s) { return !s || !*s; }

// Shared by the range and level calls; `level` picks the list that receives the entries. Empty
// text is an error here, so callers for whom a list is optional must test for it first. bad_alloc
// has to be caught inside, because leaving a noexcept function by exception ends the process.
bool add_range_list(KC_binranges_t* set, const char* text, KC_cardtype_t type, bool level,
                    char* errbuf, size_t errlen) noexcept {
  if (!set) return fail("Invalid use", errbuf, errlen);
  if (empty(text)) return fail("Range data is empty", errbuf, errlen);
  try {
    BinRanges& r = set->rep;
    return kc::report_ok(r.add_range_text(text, type, level ? &r.level_ranges : &r.ranges),
                         errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory, errbuf, errlen);
  }
}

bool add_range_file(KC_binranges_t* set, const char* path, KC_cardtype_t type, bool level,
                    char* errbuf, size_t errlen) noexcept {
  if (!set) return fail("Invalid use", errbuf, errlen);
  size_t len = 0;
  // An empty path is never opened. It ends in the same "Range data is empty" message as an
  // unreadable or zero-length file, so the message does not tell these cases apart.
  MallocText text(empty(path) ? nullptr : kc::read_file(path, &len));
  if (!text || len == 0) return fail("Range data is empty", errbuf, errlen);
  try {
    BinRanges& r = set->rep;
    // The view is bounded by the length read, and `text` frees the buffer on return, after the
    // parser has finished with it.
    return kc::report_ok(r.add_range_text(std::string_view(text.get(), len), type,
                                          level ? &r.level_ranges : &r.ranges),
                         errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory, errbuf, errlen);
  }
}

// The one place where a create call stores a set in *out. Until then the unique_ptr owns it, so an
// early return frees a half-filled set and leaves *out NULL.
KC_result_t finish_create(std::unique_ptr<KC_binranges_t> set, KC_binranges_t** out) {
  *out = set.release();
  return KC_RESULT_SUCCESS;
}

// Sums one list's size over the set and its ancestors: a child with 3 entries whose parent has 5
// gives 8. A null set gives 0. The walk ends only at a null parent, so a chain must not loop back
// on itself.
size_t count(const KC_binranges_t* set, size_t (*one)(const BinRanges&)) {
  size_t n = 0;
  for (const BinRanges* s = set ? &set->rep : nullptr; s; s = s->parent) n += one(*s);
  return n;
}

// Changes only this set's own bits; a parent's supported types are left as they are. Other bits in
// the mask keep their value.
void set_bits(KC_binranges_t* set, uint32_t bits, bool on) {
  if (!set) return;
  if (on) {
    set->rep.supported_types |= bits;
  } else {
    set->rep.supported_types &= ~bits;
  }
}

// Each output pointer is optional, so a caller can pass NULL for the values it does not need.
void write_entry(const KC_binrange_entry_t& e, uint64_t* card_min, uint64_t* card_max,
                 uint32_t* len_min, uint32_t* len_max, KC_cardtype_t* cardtype) {
  if (card_min) *card_min = e.card_min;
  if (card_max) *card_max = e.card_max;
  if (len_min) *len_min = e.len_min;
  if (len_max) *len_max = e.len_max;
  if (cardtype) *cardtype = e.cardtype;
}

// Returns a copy for the caller to free, or NULL for a null set, for no entries and when memory
// runs out; the caller cannot tell these apart.
char* dump_lists(const KC_binranges_t* set, bool level) noexcept {
  if (!set) return nullptr;
  try {
    std::string out;
    // The set's own lines come first, then those of its direct parent, each list in its stored
    // order.
    const BinRanges* sets[] = {&set->rep, set->rep.parent};
    for (const BinRanges* s : sets) {
      if (!s) continue;
      const kc::RangeList& list = level ? s->level_ranges : s->ranges;
      for (size_t i = 0; i < list.size(); ++i) {
        // A level entry with pclevel 0 adds only its newline, leaving an empty line in its place.
        // Two entries with levels 0 and 2 give an empty line followed by one dumped entry.
        if (!level || list[i].pclevel != 0) out += kc::dump_line(list[i]);
        out += '\n';
      }
    }
    return out.empty() ? nullptr : kc::malloc_copy(out);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

extern "C" {

// Applies ranges, then levels, then RID/AIDs, and stops at the first failure; the result code
// names the list that was refused and errbuf says why. With all three texts null or empty it
// succeeds with an empty set.
KC_EXPORT KC_result_t KC_binranges_create(KC_binranges_t** out, const char* ranges,
                                          const char* pclevel_ranges, const char* raids,
                                          char* errbuf, size_t errlen) noexcept {
  if (!out) return fail("Invalid use", errbuf, errlen), KC_RESULT_INVALIDUSE;
  *out = nullptr;
  std::unique_ptr<KC_binranges_t> set(new (std::nothrow) KC_binranges_t);
  if (!set) return fail(kOutOfMemory, errbuf, errlen), KC_RESULT_RANGES;
  // The emptiness test makes the list optional: the add call itself would refuse an empty text.
  if (!empty(ranges) && !KC_binranges_add_range(set.get(), ranges, 0, errbuf, errlen)) {
    return KC_RESULT_RANGES;
  }
  if (!empty(pclevel_ranges) &&
      !KC_binranges_add_pclevel(set.get(), pclevel_ranges, 0, errbuf, errlen)) {
    return KC_RESULT_PCLEVEL;
  }
  if (!empty(raids) && !KC_binranges_add_raid(set.get(), raids, errbuf, errlen)) {
    return KC_RESULT_RAID;
  }
  return finish_create(std::move(set), out);
}

// Takes over a `csv` of nonzero length whatever the outcome, so the caller must not use or free it
// after the call.
KC_EXPORT KC_result_t KC_binranges_create_global(KC_binranges_t** out, char* csv, size_t csv_len,
                                                 const char* raids, char* errbuf,
                                                 size_t errlen) noexcept {
  // Taken into ownership before the first check, so the early returns below free the text too.
  MallocText owned(csv && csv_len ? csv : nullptr);
  if (!out) return fail("Invalid use", errbuf, errlen), KC_RESULT_INVALIDUSE;
  *out = nullptr;
  std::unique_ptr<KC_binranges_t> set(new (std::nothrow) KC_binranges_t);
  if (!set) return fail(kOutOfMemory, errbuf, errlen), KC_RESULT_GLOBAL;
  // release() passes the text to the add call, which frees it on success and on failure; keeping
  // it in `owned` as well would free it twice.
  if (owned &&
      !KC_binranges_add_global(set.get(), owned.release(), csv_len, 0, errbuf, errlen)) {
    return KC_RESULT_GLOBAL;
  }
  if (!empty(raids) && !KC_binranges_add_raid(set.get(), raids, errbuf, errlen)) {
    return KC_RESULT_RAID;
  }
  return finish_create(std::move(set), out);
}

// A null or empty path skips its list, but a path that is given must yield data: an unreadable or
// empty file fails the whole creation with that list's code.
KC_EXPORT KC_result_t KC_binranges_create_from_files(KC_binranges_t** out, const char* ranges_path,
                                                     const char* pclevel_path,
                                                     const char* raids_path, char* errbuf,
                                                     size_t errlen) noexcept {
  if (!out) return fail("Invalid use", errbuf, errlen), KC_RESULT_INVALIDUSE;
  *out = nullptr;
  std::unique_ptr<KC_binranges_t> set(new (std::nothrow) KC_binranges_t);
  if (!set) return fail(kOutOfMemory, errbuf, errlen), KC_RESULT_RANGES;
  if (!empty(ranges_path) &&
      !KC_binranges_add_range_file(set.get(), ranges_path, 0, errbuf, errlen)) {
    return KC_RESULT_RANGES;
  }
  if (!empty(pclevel_path) &&
      !KC_binranges_add_pclevel_file(set.get(), pclevel_path, 0, errbuf, errlen)) {
    return KC_RESULT_PCLEVEL;
  }
  if (!empty(raids_path) && !KC_binranges_add_raid_file(set.get(), raids_path, errbuf, errlen)) {
    return KC_RESULT_RAID;
  }
  return finish_create(std::move(set), out);
}

KC_EXPORT KC_result_t KC_binranges_create_global_from_files(KC_binranges_t** out,
                                                            const char* global_path,
                                                            const char* raids_path, char* errbuf,
                                                            size_t errlen) noexcept {
  if (!out) return fail("Invalid use", errbuf, errlen), KC_RESULT_INVALIDUSE;
  *out = nullptr;
  std::unique_ptr<KC_binranges_t> set(new (std::nothrow) KC_binranges_t);
  if (!set) return fail(kOutOfMemory, errbuf, errlen), KC_RESULT_GLOBAL;
  if (!empty(global_path) &&
      !KC_binranges_add_global_file(set.get(), global_path, 0, errbuf, errlen)) {
    return KC_RESULT_GLOBAL;
  }
  if (!empty(raids_path) && !KC_binranges_add_raid_file(set.get(), raids_path, errbuf, errlen)) {
    return KC_RESULT_RAID;
  }
  return finish_create(std::move(set), out);
}

// The child borrows the parent: it stores a bare pointer to the parent's `rep`, so later changes
// to the parent show through, and the parent must outlive the child or be detached first. A null
// parent gives a plain set; NULL is returned only when out of memory.
KC_EXPORT KC_binranges_t* KC_binranges_create_child(const KC_binranges_t* parent) noexcept {
  KC_binranges_t* set = new (std::nothrow) KC_binranges_t;
  if (set) set->rep.parent = parent ? &parent->rep : nullptr;
  return set;
}

// Replaces the earlier parent without freeing it; a null parent detaches the set. Attaching a set
// to itself or to one of its descendants would make the chain walks endless.
KC_EXPORT void KC_binranges_attach_parent(KC_binranges_t* set,
                                          const KC_binranges_t* parent) noexcept {
  if (set) set->rep.parent = parent ? &parent->rep : nullptr;
}

// Accepts NULL. Parents are not destroyed along with the set, and children still attached to it
// must be detached or destroyed before.
KC_EXPORT void KC_binranges_destroy(KC_binranges_t* set) noexcept { delete set; }

KC_EXPORT bool KC_binranges_add_range(KC_binranges_t* set, const char* text,
                                      KC_cardtype_t default_type, char* errbuf,
                                      size_t errlen) noexcept {
  return add_range_list(set, text, default_type, false, errbuf, errlen);
}

KC_EXPORT bool KC_binranges_add_pclevel(KC_binranges_t* set, const char* text,
                                        KC_cardtype_t default_type, char* errbuf,
                                        size_t errlen) noexcept {
  return add_range_list(set, text, default_type, true, errbuf, errlen);
}

KC_EXPORT bool KC_binranges_add_range_file(KC_binranges_t* set, const char* path,
                                           KC_cardtype_t default_type, char* errbuf,
                                           size_t errlen) noexcept {
  return add_range_file(set, path, default_type, false, errbuf, errlen);
}

KC_EXPORT bool KC_binranges_add_pclevel_file(KC_binranges_t* set, const char* path,
                                             KC_cardtype_t default_type, char* errbuf,
                                             size_t errlen) noexcept {
  return add_range_file(set, path, default_type, true, errbuf, errlen);
}

// Takes ownership of `csv` in each case, even when the set is null or the length is 0, so it must
// be a heap buffer the caller no longer touches.
KC_EXPORT bool KC_binranges_add_global(KC_binranges_t* set, char* csv, size_t len,
                                       KC_cardtype_t default_type, char* errbuf,
                                       size_t errlen) noexcept {
  // Must stay ahead of the checks; a return before this line would leak the text.
  MallocText owned(csv);
  if (!set) return fail("Invalid use", errbuf, errlen);
  if (!csv || len == 0) return fail("Global bin data is empty", errbuf, errlen);
  try {
    return kc::report_ok(set->rep.add_global_csv(std::string_view(csv, len), default_type),
                         errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory, errbuf, errlen);
  }
}

KC_EXPORT bool KC_binranges_add_global_file(KC_binranges_t* set, const char* path,
                                            KC_cardtype_t default_type, char* errbuf,
                                            size_t errlen) noexcept {
  // Checked before reading, so that a null set does not cost a file read.
  if (!set) return fail("Invalid use", errbuf, errlen);
  size_t len = 0;
  // Held as a raw pointer because the add call below takes it over and frees it. A failed read
  // passes NULL on and ends there as "Global bin data is empty".
  char* text = empty(path) ? nullptr : kc::read_file(path, &len);
  return KC_binranges_add_global(set, text, len, default_type, errbuf, errlen);
}

KC_EXPORT bool KC_binranges_add_raid(KC_binranges_t* set, const char* csv, char* errbuf,
                                     size_t errlen) noexcept {
  if (!set) return fail("Invalid use", errbuf, errlen);
  if (empty(csv)) return fail("RID/AID data is empty", errbuf, errlen);
  try {
    return kc::report_ok(set->rep.add_raid_csv(csv), errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory, errbuf, errlen);
  }
}

KC_EXPORT bool KC_binranges_add_raid_file(KC_binranges_t* set, const char* path, char* errbuf,
                                          size_t errlen) noexcept {
  if (!set) return fail("Invalid use", errbuf, errlen);
  size_t len = 0;
  MallocText text(empty(path) ? nullptr : kc::read_file(path, &len));
  if (!text || len == 0) return fail("RID/AID data is empty", errbuf, errlen);
  try {
    return kc::report_ok(set->rep.add_raid_csv(std::string_view(text.get(), len)), errbuf,
                         errlen);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory, errbuf, errlen);
  }
}

// Also resets the supported types, including those switched on through the set_supports calls, so
// these have to be made again afterwards. Parents keep their ranges.
KC_EXPORT void KC_binranges_clear_range(KC_binranges_t* set) noexcept {
  if (!set) return;
  set->rep.ranges.clear();
  set->rep.supported_types = 0;
}

KC_EXPORT void KC_binranges_clear_pclevel(KC_binranges_t* set) noexcept {
  if (set) set->rep.level_ranges.clear();
}

// Resets the supported types just as clearing the plain ranges does; the other lists stay filled.
KC_EXPORT void KC_binranges_clear_global(KC_binranges_t* set) noexcept {
  if (!set) return;
  set->rep.global_ranges.clear();
  set->rep.supported_types = 0;
}

KC_EXPORT void KC_binranges_clear_raids(KC_binranges_t* set) noexcept {
  if (set) set->rep.raids.clear();
}

KC_EXPORT size_t KC_binranges_num_ranges(const KC_binranges_t* set) noexcept {
  return count(set, [](const BinRanges& s) { return s.ranges.size(); });
}
KC_EXPORT size_t KC_binranges_num_pclevel(const KC_binranges_t* set) noexcept {
  return count(set, [](const BinRanges& s) { return s.level_ranges.size(); });
}
KC_EXPORT size_t KC_binranges_num_global(const KC_binranges_t* set) noexcept {
  return count(set, [](const BinRanges& s) { return s.global_ranges.size(); });
}
KC_EXPORT size_t KC_binranges_num_raids(const KC_binranges_t* set) noexcept {
  return count(set, [](const BinRanges& s) { return s.raids.size(); });
}

KC_EXPORT void KC_binranges_set_supports_interac(KC_binranges_t* set, bool on) noexcept {
  set_bits(set, KC_CARDTYPE_INTERAC, on);
}
KC_EXPORT void KC_binranges_set_supports_ebt(KC_binranges_t* set, bool on) noexcept {
  set_bits(set, KC_CARDTYPE_EBT, on);
}
KC_EXPORT void KC_binranges_set_supports_debit(KC_binranges_t* set, bool on) noexcept {
  set_bits(set, KC_CARDTYPE_USDEBIT, on);
}
KC_EXPORT bool KC_binranges_supports_interac(const KC_binranges_t* set) noexcept {
  return set && set->rep.any_supports(KC_CARDTYPE_INTERAC);
}
KC_EXPORT bool KC_binranges_supports_ebt(const KC_binranges_t* set) noexcept {
  return set && set->rep.any_supports(KC_CARDTYPE_EBT);
}
KC_EXPORT bool KC_binranges_supports_debit(const KC_binranges_t* set) noexcept {
  return set && set->rep.any_supports(KC_CARDTYPE_USDEBIT);
}

// Parses into a temporary list and drops it, so no set is needed or changed. Null or empty text
// counts as valid, unlike in the add calls.
KC_EXPORT bool KC_binranges_validate_range(const char* text, char* errbuf,
                                           size_t errlen) noexcept {
  if (empty(text)) return true;
  try {
    kc::EntryVec parsed;
    k::Status s = kc::parse_range_pieces(text, KC_CARDTYPE_GIFT, &parsed);
    // A text of separators only holds no entry that could fail.
    if (!s.ok() && std::string_view(text).find_first_not_of(';') == std::string_view::npos) {
      return true;
    }
    return kc::report_ok(s, errbuf, errlen);
  } catch (const std::bad_alloc&) {
    return fail(kOutOfMemory, errbuf, errlen);
  }
}

// A one-off lookup without a set. The result is 0 for empty arguments, for text that does not
// parse, for no match and when out of memory.
KC_EXPORT KC_cardtype_t KC_binranges_cardtype_from_range(const char* text, const char* account,
                                                         KC_cardtype_t default_type,
                                                         bool six_digit) noexcept {
  if (empty(text) || empty(account)) return 0;
  try {
    kc::EntryVec parsed;
    if (!kc::parse_range_pieces(text, default_type, &parsed).ok()) return 0;
    kc::RangeList list;
    // Matching goes through a RangeList, so the parsed entries have to be merged into one first.
    list.merge(std::move(parsed));
    const KC_binrange_entry_t* e = list.match(account, six_digit);
    // The match is read while `list` is still alive; only the type value leaves the function, not
    // the entry.
    return e ? e->cardtype : 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

KC_EXPORT bool KC_binranges_range_data(const char* entry, KC_cardtype_t default_type,
                                       uint64_t* card_min, uint64_t* card_max, uint32_t* len_min,
                                       uint32_t* len_max, KC_cardtype_t* cardtype) noexcept {
  KC_binrange_entry_t e{};
  // Zeroes the outputs first, so a caller that ignores a false result reads zeros and not
  // leftovers.
  write_entry(e, card_min, card_max, len_min, len_max, cardtype);
  if (!entry) return false;
  try {
    if (!kc::parse_range_entry(entry, default_type, &e).ok()) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Reached only after a successful parse; a partly filled entry from a failed one is never
  // written out.
  write_entry(e, card_min, card_max, len_min, len_max, cardtype);
  return true;
}

// The index runs over the set's own ranges and then over each ancestor's, matching the total of
// KC_binranges_num_ranges. Past the end it returns false with the outputs zeroed.
KC_EXPORT bool KC_binranges_range_data_at(const KC_binranges_t* set, size_t index,
                                          uint64_t* card_min, uint64_t* card_max,
                                          uint32_t* len_min, uint32_t* len_max,
                                          KC_cardtype_t* cardtype) noexcept {
  write_entry(KC_binrange_entry_t{}, card_min, card_max, len_min, len_max, cardtype);
  for (const BinRanges* s = set ? &set->rep : nullptr; s; s = s->parent) {
    if (index < s->ranges.size()) {
      write_entry(s->ranges[index], card_min, card_max, len_min, len_max, cardtype);
      return true;
    }
    // Turns the index into one relative to the parent. With 3 own and 5 parent ranges, index 4
    // becomes 1, the parent's second entry; index 8 becomes 5, which is not below 5, and the walk
    // ends.
    index -= s->ranges.size();
  }
  return false;
}

// Returns 0 when x lies within y, in card numbers and in lengths, so 0 does not mean equal and
// swapping the arguments can change the answer. For x 411111-411111 and y 400000-499999 with equal
// lengths the result is 0; swapped, it is -1. Both pointers must be non-null.
KC_EXPORT int KC_binranges_compare(const KC_binrange_entry_t* x,
                                   const KC_binrange_entry_t* y) noexcept {
  uint64_t xmin = x->card_min, xmax = x->card_max, ymin = y->card_min, ymax = y->card_max;
  // When just one side is marked six_digit, the other loses its last four digits so that both have
  // the same scale: 4111110000 becomes 411111. The `!` compares the flags as truth values. Only
  // the local copies are scaled.
  if (!x->six_digit != !y->six_digit) {
    if (x->six_digit) {
      ymin /= 10000;
      ymax /= 10000;
    } else {
      xmin /= 10000;
      xmax /= 10000;
    }
  }
  // The lower bound is tested first, so an x that reaches beyond y on both sides gives -1, not 1.
  if (xmin < ymin) return -1;
  if (xmax > ymax) return 1;
  if (x->len_min < y->len_min) return -1;
  if (x->len_max > y->len_max) return 1;
  return 0;
}

KC_EXPORT KC_cardtype_t KC_binranges_cardtype(const KC_binranges_t* set, const char* account,
                                              bool six_digit, const char* aid,
                                              const K_hash_dict_t** meta) noexcept {
  // Cleared before any return, so *meta is never left unset, even for a null set.
  if (meta) *meta = nullptr;
  if (!set) return 0;
  // A null account or aid reaches the lookup as empty text, so the caller may give just one of
  // them.
  return set->rep.cardtype(account ? account : "", six_digit, aid ? aid : "", meta);
}

KC_EXPORT KC_cardtype_t KC_binranges_cardtype_from_raid(const KC_binranges_t* set,
                                                        const char* text,
                                                        bool accumulate) noexcept {
  if (!set || !text) return 0;
  return set->rep.cardtype_from_raid(text, accumulate);
}

KC_EXPORT int KC_binranges_pclevel(const KC_binranges_t* set, const char* account,
                                   bool six_digit) noexcept {
  if (!set || !account) return 0;
  return set->rep.pclevel(account, six_digit);
}

KC_EXPORT const char* KC_binranges_raid_display_name(const KC_binranges_t* set, const char* aid,
                                                     bool contactless) noexcept {
  if (!set || empty(aid)) return nullptr;
  return set->rep.raid_display_name(aid, contactless);
}

KC_EXPORT bool KC_binranges_cardtype_fallback_allowed(const KC_binranges_t* set,
                                                      KC_cardtype_t type) noexcept {
  return set && set->rep.fallback_allowed(type);
}

KC_EXPORT bool KC_binranges_commondebit_always_debit(const KC_binranges_t* set,
                                                     const char* aid) noexcept {
  return set && aid && set->rep.commondebit_always_debit(aid);
}

KC_EXPORT char* KC_binranges_dump_ranges(const KC_binranges_t* set) noexcept {
  return dump_lists(set, false);
}

KC_EXPORT char* KC_binranges_dump_pclevel(const KC_binranges_t* set) noexcept {
  return dump_lists(set, true);
}

// Dumps this set's own global ranges without its parents'. Works in two passes, since entries can
// carry different metadata keys and the columns must be known before rows are filled.
KC_EXPORT char* KC_binranges_dump_global(const KC_binranges_t* set) noexcept {
  if (!set) return nullptr;
  try {
    const kc::RangeList& list = set->rep.global_ranges;
    k::CsvPtr csv(K_csv_create(',', '"'));
    if (!csv) return nullptr;
    K_csv_t* c = csv.get();
    K_csv_add_column(c, "binrange");
    std::vector<std::string> columns;
    for (size_t i = 0; i < list.size(); ++i) {
      size_t pos = 0;
      const char *key, *value;
      // Adds a column the first time a key turns up. Entries with the keys {brand} and {brand,
      // country} give the columns binrange, brand and country.
      while (K_hash_dict_next(list[i].meta, &pos, &key, &value)) {
        if (K_csv_find_column(c, key) >= 0) continue;
        if (K_csv_add_column(c, key) < 0) return nullptr;
      }
    }
    for (size_t i = 0; i < list.size(); ++i) {
      long row = K_csv_add_row(c);
      if (row < 0) return nullptr;
      K_csv_set_cell(c, 0, size_t(row), kc::dump_line(list[i]).c_str());
      size_t pos = 0;
      const char *key, *value;
      // Fills cells by key name, as an entry's keys need not come in column order; columns for
      // keys the entry lacks are not set.
      while (K_hash_dict_next(list[i].meta, &pos, &key, &value)) {
        K_csv_set_cell_by_name(c, key, size_t(row), value);
      }
    }
    return K_csv_write(c, "\n", nullptr);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

KC_EXPORT char* KC_binranges_dump_raids(const KC_binranges_t* set) noexcept {
  if (!set) return nullptr;
  try {
    std::string text = set->rep.raids.dump_csv();
    // The copy is needed because `text` ends with this block. A set without RID/AID text gives
    // NULL, not an empty string.
    return text.empty() ? nullptr : kc::malloc_copy(text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
