#pragma once
// The RID/AID table of a BIN range set: records keyed by RID or AID (compared without regard to
// case), read from and dumped to CSV.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kbase/status.h"
#include "kcard/cardtype.h"
#include "text.h"

namespace kc {

struct RaidRecord {
  enum Source : unsigned { kContact = 1, kContactless = 2 };
  enum Fallback : int { kNotGiven = 0, kAllowed = 1, kNotAllowed = 2 };
  static constexpr size_t kNameMax = 255;

  std::string id;
  KC_cardtype_t cardtype = 0;
  std::string name;       // contact interface
  std::string name_ctls;  // contactless interface
  unsigned sources = 0;
  int fallback = kNotGiven;
  bool commondebit_always_debit = false;

  bool is_rid() const { return id.size() == kRidLen; }
  // Takes what `o` gives: a type, names, fallback and always-debit overwrite; sources add up.
  void merge(const RaidRecord& o);
};

class RaidTable {
 public:
  // Reads a CSV into this (empty) table; nothing is kept on failure.
  k::Status parse_csv(std::string_view csv);
  // Merges every record of `o` into this table.
  void merge(const RaidTable& o);
  void clear();

  size_t size() const { return records_.size(); }
  const std::vector<RaidRecord>& records() const { return records_; }
  // The record whose id equals `id` without regard to case.
  const RaidRecord* find(std::string_view id) const;

  // The table as CSV text; reading it back gives the same records (a fallback of 2 aside).
  std::string dump_csv() const;

 private:
  RaidRecord& slot(const std::string& id);

  std::vector<RaidRecord> records_;
  std::unordered_map<std::string, size_t> by_id_;  // upper-case id -> record
};

}  // namespace kc
