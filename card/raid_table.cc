/*
 * Turns CSV rows into one record per RID or AID and writes the records back as CSV. Rows read by
 * parse_csv and records of another table both go through slot(), which finds or makes the record
 * for an id, and then through RaidRecord::merge, so later data adds to or overrides earlier data.
 * Records sit in a vector in order of first appearance, and a map from the upper-case id holds
 * their positions. The two must change together, because find() and slot() index the vector with
 * what the map gives.
 */
#include "raid_table.h"

#include <cstdlib>
#include <memory>

#include "kbase/csv.h"
#include "kbase/handles.hpp"
#include "text.h"

namespace kc {

namespace {

using CsvPtr = k::CsvPtr;

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

// An absent column (a negative number) and an absent cell both read as empty text, so parse_csv
// needs no check for optional columns.
std::string_view cell(const K_csv_t* csv, long col, size_t row) {
  if (col < 0) return {};
  const char* v = K_csv_get_cellbynum(csv, size_t(col), row);
  return v ? std::string_view(v) : std::string_view();
}

std::string name_of(std::string_view s) {
  return std::string(s.substr(0, RaidRecord::kNameMax));
}

}  // namespace

// An empty or zero field in `o` leaves the present value alone. kNotAllowed is non-zero, so a
// later "no" replaces an earlier "yes", whereas the always-debit flag can be raised here but not
// lowered.
void RaidRecord::merge(const RaidRecord& o) {
  if (o.cardtype) cardtype = o.cardtype;
  if (!o.name.empty()) name = o.name;
  if (!o.name_ctls.empty()) name_ctls = o.name_ctls;
  if (o.fallback != kNotGiven) fallback = o.fallback;
  if (o.commondebit_always_debit) commondebit_always_debit = true;
  sources |= o.sources;
}

RaidRecord& RaidTable::slot(const std::string& id) {
  // For a known id emplace inserts nothing and `it` leads to the old record; otherwise the current
  // size is the position the new record is about to get. The record keeps the first spelling of
  // its id. The returned reference lasts until the next new record, which may move the vector.
  auto [it, added] = by_id_.emplace(upper(id), records_.size());
  if (added) {
    records_.emplace_back();
    records_.back().id = id;
  }
  return records_[it->second];
}

k::Status RaidTable::parse_csv(std::string_view text) {
  CsvPtr csv(K_csv_parse(text.data(), text.size(), ',', '"', K_CSV_HEADER, nullptr, 0));
  if (!csv) return k::Status::Error("RID/AID parse failed");
  const K_csv_t* c = csv.get();
  const long id_cols[] = {K_csv_find_column(c, "id"), K_csv_find_column(c, "rid_or_aid"),
                          K_csv_find_column(c, "aid")};
  const long type_col = K_csv_find_column(c, "cardtype");
  const long name_col = K_csv_find_column(c, "display_name");
  const long ctls_col = K_csv_find_column(c, "is_contactless");
  const long fallback_col = K_csv_find_column(c, "fallback_allowed");
  const long debit_col = K_csv_find_column(c, "commondebit_always_debit");

  // Rows gather in a local table, which replaces the present content once the last row has passed.
  RaidTable table;
  for (size_t row = 0; row < K_csv_get_numrows(c); ++row) {
    std::string_view id;
    for (long col : id_cols) {
      id = cell(c, col, row);
      if (!id.empty()) break;
    }
    if (!is_hex(id)) {
      return k::Status::Error("RID/AIDs: Failed parsing AID data, row " + std::to_string(row) +
                              " missing or invalid rid_or_aid: " +
                              (id.empty() ? std::string("<EMPTY>") : std::string(id)));
    }
    RaidRecord r;
    r.cardtype = KC_cardtype_fromstr(std::string(cell(c, type_col, row)).c_str());
    bool contactless = is_true(cell(c, ctls_col, row));
    (contactless ? r.name_ctls : r.name) = name_of(cell(c, name_col, row));
    r.sources = contactless ? RaidRecord::kContactless : RaidRecord::kContact;
    std::string_view fallback = cell(c, fallback_col, row);
    // An empty cell stays kNotGiven, so merging this row keeps an earlier answer; other text is
    // settled as allowed or not allowed.
    if (!fallback.empty()) {
      r.fallback = is_true(fallback) ? RaidRecord::kAllowed : RaidRecord::kNotAllowed;
    }
    r.commondebit_always_debit = is_true(cell(c, debit_col, row));
    table.slot(std::string(id)).merge(r);
  }
  *this = std::move(table);
  return k::Status::OK();
}

void RaidTable::merge(const RaidTable& o) {
  for (const RaidRecord& r : o.records_) slot(r.id).merge(r);
}

void RaidTable::clear() {
  records_.clear();
  by_id_.clear();
}

// The pointer leads into records_, so adding or clearing records can invalidate it.
const RaidRecord* RaidTable::find(std::string_view id) const {
  auto it = by_id_.find(upper(id));
  return it == by_id_.end() ? nullptr : &records_[it->second];
}

std::string RaidTable::dump_csv() const {
  CsvPtr csv(K_csv_create(',', '"'));
  if (!csv) return {};
  K_csv_t* c = csv.get();
  // Column numbers, which must follow the order in which the names are added below.
  enum { kId, kType, kCardtype, kContactless, kFallback, kName, kDebit };
  for (const char* name : {"id", "type", "cardtype", "is_contactless", "fallback_allowed",
                           "display_name", "commondebit_always_debit"}) {
    K_csv_add_column(c, name);
  }
  for (const RaidRecord& r : records_) {
    const char* type = r.id.size() > kRidLen ? "AID" : "RID";
    // The row that takes the always-debit flag: the contactless row if there is one, else the
    // contact row. One row is enough, because merging the rows on reading raises the flag for the
    // whole record.
    long last = -1;
    auto common = [&](long row) {
      K_csv_set_cell(c, kId, size_t(row), r.id.c_str());
      K_csv_set_cell(c, kType, size_t(row), type);
      K_csv_set_cell(c, kCardtype, size_t(row), KC_cardtype_to_str(r.cardtype));
    };
    if (r.sources & RaidRecord::kContact) {
      last = K_csv_add_row(c);
      if (last < 0) return {};
      common(last);
      if (r.fallback == RaidRecord::kAllowed) K_csv_set_cell(c, kFallback, size_t(last), "yes");
      K_csv_set_cell(c, kName, size_t(last), r.name.c_str());
    }
    if (r.sources & RaidRecord::kContactless) {
      last = K_csv_add_row(c);
      if (last < 0) return {};
      common(last);
      K_csv_set_cell(c, kContactless, size_t(last), "yes");
      K_csv_set_cell(c, kName, size_t(last), r.name_ctls.c_str());
    }
    if (last >= 0 && r.commondebit_always_debit) {
      K_csv_set_cell(c, kDebit, size_t(last), "yes");
    }
  }
  size_t len = 0;
  char* text = K_csv_write(c, "\n", &len);
  if (!text) return {};
  std::string out(text, len);
  std::free(text);
  return out;
}

}  // namespace kc
