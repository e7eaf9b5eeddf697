// The stored transaction list's dates and filters.

#include "flows/standin/stored_filters.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <cctype>

#include "kbase/money.h"
#include "kbase/sql.h"

namespace h::stored {

namespace {

// Turns a request for the stored transaction list into one SQL statement, its bound values and a
// set of checks for later. build_list_query adds each condition and its value side by side, so the
// question marks and the bound values keep the same order, which positional binding needs. Text
// filters are settled in SQL, while amounts and numbers, stored as text, are compared by
// passes_checks once a transaction's rows are gathered. The date reader works by fixed positions:
// digits() has to vet a range before number_at() converts it.
bool digits(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Needs a range already vetted by digits(), since it subtracts '0' without a test: "08" gives 0 *
// 10 + 8 = 8. The longest range read here is a four-digit year, so the int cannot overflow.
int number_at(const char* s, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table with m - 1; parse_date tests the month before it
// calls this.
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Digits only, as a non-negative 64-bit number.
bool parse_number(const char* text, int64_t* out) {
  const size_t n = strlen(text);
  if (n == 0 || !digits(text, n)) return false;
  // strtoll sets errno only on overflow, so an older value has to be cleared first.
  // 9223372036854775808, one past the largest value, ends in ERANGE and is refused.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno == ERANGE || *end) return false;
  *out = v;
  return true;
}

// Filters of stored pairs, in request order: the request's key, the stored keys it may match,
// and how the values compare.
struct PairKey {
  const char* request;
  PairFilter::Kind kind;
  const char* first;
  // NULL when the value is stored under one key only; otherwise a match under either key is
  // enough.
  const char* second;
};
constexpr PairKey kPairKeys[] = {
    {"type", PairFilter::Kind::kEqual, "action", nullptr},
    {"examount", PairFilter::Kind::kMoney, "examount", nullptr},
    {"tax", PairFilter::Kind::kMoney, "tax", nullptr},
    {"card", PairFilter::Kind::kEqual, "h_cardtype", nullptr},
    {"pclevel", PairFilter::Kind::kEqual, "h_pclevel", nullptr},
    {"account", PairFilter::Kind::kEqual, "h_last4", nullptr},
    {"expdate", PairFilter::Kind::kEqual, "expdate", "h_expdate"},
    {"cardholdername", PairFilter::Kind::kEqual, "cardholdername", "h_cardholdername"},
    {"ordernum", PairFilter::Kind::kEqual, "ordernum", nullptr},
    {"custref", PairFilter::Kind::kEqual, "custref", nullptr},
    {"ptrannum", PairFilter::Kind::kNumber, "ptrannum", nullptr},
    {"clerkid", PairFilter::Kind::kPattern, "clerkid", nullptr},
    {"stationid", PairFilter::Kind::kPattern, "stationid", nullptr},
    {"comments", PairFilter::Kind::kPattern, "comments", nullptr},
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

// The LIKE pattern of a value matched anywhere in the stored text, its % and _ literal.
std::string contains_pattern(const char* value) {
  // The escaped copy is freed here, and NULL counts as empty text. Lower-casing pairs with the
  // LOWER() that the query puts on the stored value, which makes the match ignore case.
  char* escaped = K_sql_like_escape(value);
  std::string p = "%" + lower(escaped ? escaped : "") + "%";
  free(escaped);
  return p;
}

void bind_number(ListQuery* q, int64_t v) { q->args.push_back({false, v, {}}); }
void bind_text(ListQuery* q, std::string v) { q->args.push_back({true, 0, std::move(v)}); }

bool invalid(std::string* why, const char* key) {
  *why = std::string("Invalid parameter: ") + key + " could not be parsed";
  return false;
}

// The request's non-empty value of `key`, or NULL.
const char* value_of(const K_hash_dict_t* request, const char* key) {
  const char* v = request ? K_hash_dict_get(request, key) : nullptr;
  return v && *v ? v : nullptr;
}

}  // namespace

bool parse_date(const char* text, bool day_end, int64_t* out) {
  if (!text) return false;
  const size_t n = strlen(text);
  // A run of digits is settled before the length test, so ten digits such as 1700000000 are Unix
  // seconds and not a malformed ten-character date.
  if (n > 0 && digits(text, n)) return parse_number(text, out);
  if (n != 10 && n != 19) return false;
  if (!digits(text, 4) || text[4] != '-' || !digits(text + 5, 2) || text[7] != '-' ||
      !digits(text + 8, 2))
    return false;
  struct tm tm {};
  const int year = number_at(text, 4), month = number_at(text + 5, 2);
  const int day = number_at(text + 8, 2);
  // The tests run left to right, so days_in sees only a month from 1 to 12. 2023-02-29 is refused
  // (28 days), 2024-02-29 passes.
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > days_in(year, month)) return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  if (n == 19) {
    if (text[10] != ' ' || !digits(text + 11, 2) || text[13] != ':' || !digits(text + 14, 2) ||
        text[16] != ':' || !digits(text + 17, 2))
      return false;
    tm.tm_hour = number_at(text + 11, 2);
    tm.tm_min = number_at(text + 14, 2);
    tm.tm_sec = number_at(text + 17, 2);
    if (tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 59) return false;
  } else if (day_end) {
    tm.tm_hour = 23;
    tm.tm_min = 59;
    tm.tm_sec = 59;
  }
  // -1 lets mktime work out whether daylight saving time applies on that date; 0 would shift
  // summer times by the saving.
  tm.tm_isdst = -1;
  errno = 0;
  const time_t t = mktime(&tm);
  // -1 is also the valid second before the epoch, which local times east of UTC can reach, so only
  // -1 together with errno is a failure.
  if (t == static_cast<time_t>(-1) && errno) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

// Works on a local query and moves it to *out at the end, so a refused filter leaves *out as it
// was.
bool build_list_query(const K_hash_dict_t* request, bool tab, int64_t user, int64_t id, int64_t now,
                      ListQuery* out, std::string* why) {
  ListQuery q;
  q.sql =
      "SELECT m.\"h_ttid\", m.\"stored_ts\", m.\"type\", t.\"key\", t.\"val\" FROM "
      "\"stored_trans_meta\" m LEFT JOIN \"stored_trans\" t ON t.\"h_ttid\" = m.\"h_ttid\" AND "
      "t.\"userid\" = m.\"userid\" WHERE m.\"userid\" = ?";
  bind_number(&q, user);
  q.sql += tab ? " AND m.\"type\" = 2" : " AND m.\"type\" IN (1, 3, 4)";
  if (id != 0) {
    q.sql += " AND m.\"h_ttid\" = ?";
    bind_number(&q, id);
  }
  const char* bdate = value_of(request, "bdate");
  const char* edate = value_of(request, "edate");
  if (bdate || edate) {
    // A missing start becomes 0 and a missing end becomes `now`; both bounds are inclusive.
    int64_t from = 0, to = now;
    if (bdate && !parse_date(bdate, false, &from)) return invalid(why, "bdate");
    if (edate && !parse_date(edate, true, &to)) return invalid(why, "edate");
    q.sql += " AND m.\"stored_ts\" >= ? AND m.\"stored_ts\" <= ?";
    bind_number(&q, from);
    bind_number(&q, to);
  }
  if (const char* ts = value_of(request, "timestamp")) {
    int64_t v = 0;
    if (!parse_number(ts, &v)) return invalid(why, "timestamp");
    // A timestamp of 0 sets no condition.
    if (v != 0) {
      q.sql += " AND m.\"stored_ts\" = ?";
      bind_number(&q, v);
    }
  }
  if (const char* amount = value_of(request, "amount")) {
    int64_t cents = 0;
    if (!K_money_to_cents(amount, &cents)) return invalid(why, "amount");
    q.sql += " AND m.\"amount\" = ?";
    bind_number(&q, cents);
  }
  for (const PairKey& pk : kPairKeys) {
    const char* v = value_of(request, pk.request);
    if (!v) continue;
    PairFilter f;
    f.kind = pk.kind;
    f.keys.push_back(pk.first);
    if (pk.second) f.keys.push_back(pk.second);
    switch (pk.kind) {
      case PairFilter::Kind::kEqual:
        f.text = v;
        break;
      case PairFilter::Kind::kPattern:
        f.text = contains_pattern(v);
        break;
      // Converted while the query is built, so a value that does not read is refused before the
      // database is asked.
      case PairFilter::Kind::kMoney:
        if (!K_money_to_cents(v, &f.number)) return invalid(why, pk.request);
        break;
      case PairFilter::Kind::kNumber:
        if (!parse_number(v, &f.number)) return invalid(why, pk.request);
        break;
    }
    // Each filter looks at the transaction's own pairs, so that several narrow the list
    // together; amounts and numbers are compared on the fetched pairs.
    q.sql +=
        " AND EXISTS (SELECT 1 FROM \"stored_trans\" f WHERE f.\"h_ttid\" = m.\"h_ttid\" AND "
        "f.\"userid\" = m.\"userid\" AND ";
    q.sql += f.keys.size() == 2 ? "f.\"key\" IN (?, ?)" : "f.\"key\" = ?";
    // The keys are bound before the value because their question marks come first in the
    // condition.
    for (const char* k : f.keys) bind_text(&q, k);
    if (f.kind == PairFilter::Kind::kEqual) {
      q.sql += " AND f.\"val\" = ?";
      bind_text(&q, f.text);
    } else if (f.kind == PairFilter::Kind::kPattern) {
      q.sql += " AND LOWER(f.\"val\") LIKE ? ESCAPE '\\'";
      bind_text(&q, f.text);
    } else {
      // For amounts and numbers SQL only demands that the key exists; the value is left to
      // passes_checks.
      q.checks.push_back(f);
    }
    q.sql += ")";
  }
  // The second sort key keeps the rows of one transaction together when several were stored in the
  // same second.
  q.sql += " ORDER BY m.\"stored_ts\", m.\"h_ttid\"";
  *out = std::move(q);
  return true;
}

bool passes_checks(const std::vector<PairFilter>& checks,
                   const std::map<std::string, std::string>& pairs) {
  for (const PairFilter& f : checks) {
    bool hit = false;
    for (const char* k : f.keys) {
      auto it = pairs.find(k);
      if (it == pairs.end()) continue;
      int64_t v = 0;
      const bool read = f.kind == PairFilter::Kind::kMoney
                            ? K_money_to_cents(it->second.c_str(), &v)
                            : parse_number(it->second.c_str(), &v);
      // Numbers are compared, not texts: a stored "007" meets a kNumber filter of 7. A stored
      // value that does not read is no match.
      if (read && v == f.number) hit = true;
    }
    if (!hit) return false;
  }
  return true;
}

}  // namespace h::stored
