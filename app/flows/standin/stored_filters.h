#pragma once
// The date texts and filters of the stored transaction list: the list's SQL query built from a
// request, with every client value bound as a parameter, and the filters that compare amounts
// and numbers on the fetched pairs. Pure functions: no store, no transaction.

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "kbase/hash_dict.h"

namespace h::stored {

// Unix seconds of a date text: "YYYY-MM-DD" or "YYYY-MM-DD HH:MM:SS" in local time, or a run of
// digits read as Unix seconds. A bare date is its first second, or with `day_end` its last.
// False for any other text (no blanks, no date that does not exist).
bool parse_date(const char* text, bool day_end, int64_t* out);

// A filter on a stored transaction's pairs: one of `keys` must hold the value.
struct PairFilter {
  enum class Kind { kEqual, kPattern, kMoney, kNumber };
  Kind kind = Kind::kEqual;
  std::vector<const char*> keys;
  std::string text;    // kEqual: the value; kPattern: the lower-case LIKE pattern, escaped
  int64_t number = 0;  // kMoney: cents; kNumber: the number
};

// A bound value of the query.
struct QueryArg {
  bool is_text = false;
  int64_t number = 0;
  std::string text;
};

struct ListQuery {
  // Rows of (id, stored_ts, type, key, val) in stored_ts order; key and val NULL for a
  // transaction without pairs.
  std::string sql;
  std::vector<QueryArg> args;
  // Filters checked on the fetched pairs (kMoney, kNumber): a transaction passes when it
  // has every one of them.
  std::vector<PairFilter> checks;
};

// The list query of `user`'s stored transactions (tabs with `tab`, else the other types),
// narrowed to `id` when it is not 0 and by the request's filters, each filter of pairs a
// condition of its own on the transaction's pairs. `now` ends a date range without "edate".
// False with the reason in *why for a filter value that does not read.
bool build_list_query(const K_hash_dict_t* request, bool tab, int64_t user, int64_t id, int64_t now,
                      ListQuery* out, std::string* why);

// Whether the pairs of one transaction pass every check of the query.
bool passes_checks(const std::vector<PairFilter>& checks,
                   const std::map<std::string, std::string>& pairs);

}  // namespace h::stored
