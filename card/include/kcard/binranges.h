#pragma once
// KC_binranges_t: a set of account-number ranges (each with a card type and a purchase-card
// level) and a table of EMV RIDs and AIDs, read from range texts, level range texts, global
// CSVs and RID/AID CSVs. A set may name a parent that lookups consult after it; the parent is
// not owned and must outlive the set.
//
// Errors: calls that take `errbuf` and `errlen` write their message there on failure (NULL or
// 0 discards it). Texts returned as `char*` are new and freed by the caller with free().
// Lookups only read: any number of threads may look up in sets that nobody changes meanwhile;
// every other call needs the set to itself.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kcard/cardtype.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct K_hash_dict_s K_hash_dict_t;
typedef struct KC_binranges_s KC_binranges_t;

// One range: account prefixes card_min to card_max (10 decimal digits each), account lengths
// len_min to len_max (6 to 30). `six_digit` is set only in lookup keys; `meta` holds the extra
// columns of a global CSV row and belongs to the set.
typedef struct KC_binrange_entry_s {
  uint64_t card_min;
  uint64_t card_max;
  uint32_t len_min;
  uint32_t len_max;
  KC_cardtype_t cardtype;
  int pclevel;
  uint32_t six_digit;
  K_hash_dict_t* meta;
} KC_binrange_entry_t;

// --- creating and destroying ---------------------------------------------------------------

// A new set from a range text, a level range text and a RID/AID CSV (each may be NULL or empty
// and is then skipped). Returns 0 with *out set, else 9, 11 or 12 (or 1 for a NULL out) with
// *out NULL.
KC_EXPORT KC_result_t KC_binranges_create(KC_binranges_t** out, const char* ranges,
                                          const char* pclevel_ranges, const char* raids,
                                          char* errbuf, size_t errlen) KC_NOEXCEPT;
// A new set from a global CSV of `csv_len` bytes and a RID/AID CSV. A non-empty `csv` must come
// from malloc(); the call takes it over and frees it. Returns 0, 10 or 12 (1 for a NULL out).
KC_EXPORT KC_result_t KC_binranges_create_global(KC_binranges_t** out, char* csv, size_t csv_len,
                                                 const char* raids, char* errbuf,
                                                 size_t errlen) KC_NOEXCEPT;
// The same from files; an empty or NULL path is skipped, a file that cannot be read fails.
KC_EXPORT KC_result_t KC_binranges_create_from_files(KC_binranges_t** out, const char* ranges_path,
                                                     const char* pclevel_path,
                                                     const char* raids_path, char* errbuf,
                                                     size_t errlen) KC_NOEXCEPT;
KC_EXPORT KC_result_t KC_binranges_create_global_from_files(KC_binranges_t** out,
                                                            const char* global_path,
                                                            const char* raids_path, char* errbuf,
                                                            size_t errlen) KC_NOEXCEPT;
// A new empty set whose parent is `parent`; NULL when out of memory.
KC_EXPORT KC_binranges_t* KC_binranges_create_child(const KC_binranges_t* parent) KC_NOEXCEPT;
// Sets (or with NULL removes) the parent; no ownership passes.
KC_EXPORT void KC_binranges_attach_parent(KC_binranges_t* set,
                                          const KC_binranges_t* parent) KC_NOEXCEPT;
// Frees the set, its entries and records, never its parent. NULL does nothing.
KC_EXPORT void KC_binranges_destroy(KC_binranges_t* set) KC_NOEXCEPT;

// --- adding and clearing -------------------------------------------------------------------
// An add parses the whole text first; on any failure the set stays as it was. Adding never
// removes entries.

// Range texts: entries "min[-max][:len[-len][:type[:level]]]" separated by ';' or lines, '#'
// comments, blanks ignored. `default_type` applies to entries without a type.
KC_EXPORT bool KC_binranges_add_range(KC_binranges_t* set, const char* text,
                                      KC_cardtype_t default_type, char* errbuf,
                                      size_t errlen) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_add_pclevel(KC_binranges_t* set, const char* text,
                                        KC_cardtype_t default_type, char* errbuf,
                                        size_t errlen) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_add_range_file(KC_binranges_t* set, const char* path,
                                           KC_cardtype_t default_type, char* errbuf,
                                           size_t errlen) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_add_pclevel_file(KC_binranges_t* set, const char* path,
                                             KC_cardtype_t default_type, char* errbuf,
                                             size_t errlen) KC_NOEXCEPT;
// A global CSV (column "binrange" plus extra columns kept as the entry's meta) of `len` bytes;
// `csv` must come from malloc() and is freed by the call in every case.
KC_EXPORT bool KC_binranges_add_global(KC_binranges_t* set, char* csv, size_t len,
                                       KC_cardtype_t default_type, char* errbuf,
                                       size_t errlen) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_add_global_file(KC_binranges_t* set, const char* path,
                                            KC_cardtype_t default_type, char* errbuf,
                                            size_t errlen) KC_NOEXCEPT;
// A RID/AID CSV (columns id, cardtype, display_name, is_contactless, fallback_allowed,
// commondebit_always_debit); rows of one id merge into one record.
KC_EXPORT bool KC_binranges_add_raid(KC_binranges_t* set, const char* csv, char* errbuf,
                                     size_t errlen) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_add_raid_file(KC_binranges_t* set, const char* path, char* errbuf,
                                          size_t errlen) KC_NOEXCEPT;

// Empty one list or the table; clearing the ranges or the global ranges also clears the
// supported types.
KC_EXPORT void KC_binranges_clear_range(KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT void KC_binranges_clear_pclevel(KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT void KC_binranges_clear_global(KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT void KC_binranges_clear_raids(KC_binranges_t* set) KC_NOEXCEPT;

// Counts summed over the set and all its ancestors.
KC_EXPORT size_t KC_binranges_num_ranges(const KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT size_t KC_binranges_num_pclevel(const KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT size_t KC_binranges_num_global(const KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT size_t KC_binranges_num_raids(const KC_binranges_t* set) KC_NOEXCEPT;

// The merchant's supported types (INTERAC, EBT, the three US debit bits) of this set; the
// queries answer true when the set or any ancestor has the bit.
KC_EXPORT void KC_binranges_set_supports_interac(KC_binranges_t* set, bool on) KC_NOEXCEPT;
KC_EXPORT void KC_binranges_set_supports_ebt(KC_binranges_t* set, bool on) KC_NOEXCEPT;
KC_EXPORT void KC_binranges_set_supports_debit(KC_binranges_t* set, bool on) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_supports_interac(const KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_supports_ebt(const KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT bool KC_binranges_supports_debit(const KC_binranges_t* set) KC_NOEXCEPT;

// --- single range texts --------------------------------------------------------------------

// True for an empty text or one whose ';'-separated entries all parse (default type GIFT; no
// comments or blanks allowed).
KC_EXPORT bool KC_binranges_validate_range(const char* text, char* errbuf,
                                           size_t errlen) KC_NOEXCEPT;
// The type of the narrowest entry of `text` that holds `account`; 0 when none or when the text
// does not parse.
KC_EXPORT KC_cardtype_t KC_binranges_cardtype_from_range(const char* text, const char* account,
                                                         KC_cardtype_t default_type,
                                                         bool six_digit) KC_NOEXCEPT;
// The fields of one entry text; every output may be NULL and is zeroed first. False when the
// entry does not parse.
KC_EXPORT bool KC_binranges_range_data(const char* entry, KC_cardtype_t default_type,
                                       uint64_t* card_min, uint64_t* card_max, uint32_t* len_min,
                                       uint32_t* len_max, KC_cardtype_t* cardtype) KC_NOEXCEPT;
// The fields of the range at `index` of the set's ranges, counting on into the parent's past
// the end of the set's own. False beyond the last.
KC_EXPORT bool KC_binranges_range_data_at(const KC_binranges_t* set, size_t index,
                                          uint64_t* card_min, uint64_t* card_max,
                                          uint32_t* len_min, uint32_t* len_max,
                                          KC_cardtype_t* cardtype) KC_NOEXCEPT;
// Entry order: -1 when x comes before y, 1 after, 0 when a key x lies inside entry y (or the
// entries are equal). With `six_digit` set in exactly one, the other compares by 6 digits.
KC_EXPORT int KC_binranges_compare(const KC_binrange_entry_t* x,
                                   const KC_binrange_entry_t* y) KC_NOEXCEPT;

// --- lookups -------------------------------------------------------------------------------
// A lookup in a list returns the narrowest range that holds the account's prefix (its first 10
// digits, or 6 in six-digit mode for masked accounts) and its length.

// The card type of an account and AID (either may be NULL or empty) through the set and its
// ancestors. *meta (may be NULL) gets the matched entry's meta, owned by the set, or NULL.
KC_EXPORT KC_cardtype_t KC_binranges_cardtype(const KC_binranges_t* set, const char* account,
                                              bool six_digit, const char* aid,
                                              const K_hash_dict_t** meta) KC_NOEXCEPT;
// The type of a RID or AID from this set's table only; `accumulate` ORs every match together.
KC_EXPORT KC_cardtype_t KC_binranges_cardtype_from_raid(const KC_binranges_t* set,
                                                        const char* text,
                                                        bool accumulate) KC_NOEXCEPT;
// The purchase-card level 0 to 2 of an account through the set and its ancestors.
KC_EXPORT int KC_binranges_pclevel(const KC_binranges_t* set, const char* account,
                                   bool six_digit) KC_NOEXCEPT;
// The display name of an AID (contact or contactless) from this set's table; owned by the set;
// NULL when none.
KC_EXPORT const char* KC_binranges_raid_display_name(const KC_binranges_t* set, const char* aid,
                                                     bool contactless) KC_NOEXCEPT;
// Whether this set's AID records of that type allow fallback to the stripe.
KC_EXPORT bool KC_binranges_cardtype_fallback_allowed(const KC_binranges_t* set,
                                                      KC_cardtype_t type) KC_NOEXCEPT;
// Whether a US common debit AID is always to be treated as debit, by this set's table.
KC_EXPORT bool KC_binranges_commondebit_always_debit(const KC_binranges_t* set,
                                                     const char* aid) KC_NOEXCEPT;

// --- dumps (new texts; the caller frees them) ----------------------------------------------

// One line per range ended by LF ("4:13-19:VISA"), the set's then its parent's; NULL when both
// are empty. In the level dump a range of level 0 gives an empty line.
KC_EXPORT char* KC_binranges_dump_ranges(const KC_binranges_t* set) KC_NOEXCEPT;
KC_EXPORT char* KC_binranges_dump_pclevel(const KC_binranges_t* set) KC_NOEXCEPT;
// This set's global ranges as CSV: column "binrange" and the meta columns.
KC_EXPORT char* KC_binranges_dump_global(const KC_binranges_t* set) KC_NOEXCEPT;
// This set's RID/AID table as CSV that reads back to the same records.
KC_EXPORT char* KC_binranges_dump_raids(const KC_binranges_t* set) KC_NOEXCEPT;

#ifdef __cplusplus
}
#endif
