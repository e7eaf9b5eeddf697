#pragma once
// One BIN range entry: its text form ("min[-max][:len[-len][:type[:level]]]"), the range text
// normaliser, and the dump line.

#include <string>
#include <string_view>
#include <vector>

#include "kbase/status.h"
#include "kcard/binranges.h"

namespace kc {

// Entries that own their meta dictionaries; move-only.
class EntryVec {
 public:
  EntryVec() = default;
  EntryVec(EntryVec&& o) noexcept : v_(std::move(o.v_)) { o.v_.clear(); }
  EntryVec& operator=(EntryVec&& o) noexcept;
  EntryVec(const EntryVec&) = delete;
  EntryVec& operator=(const EntryVec&) = delete;
  ~EntryVec() { clear(); }

  void clear();
  // Takes over e.meta.
  void push(const KC_binrange_entry_t& e) { v_.push_back(e); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  const KC_binrange_entry_t& operator[](size_t i) const { return v_[i]; }
  std::vector<KC_binrange_entry_t>& raw() { return v_; }
  const std::vector<KC_binrange_entry_t>& raw() const { return v_; }

 private:
  std::vector<KC_binrange_entry_t> v_;
};

// Drops blanks, TAB and CR, '#' comments; turns line ends into ';'.
std::string normalise_range_text(std::string_view text);

// Parses one entry with `default_type` for an absent type; out->meta is null.
k::Status parse_range_entry(std::string_view piece, KC_cardtype_t default_type,
                            KC_binrange_entry_t* out);

// Parses every non-empty ';'-separated piece (no normalising); fails with the first bad
// entry's message, or "no ranges specified" when there is no piece.
k::Status parse_range_pieces(std::string_view text, KC_cardtype_t default_type, EntryVec* out);

// The shortest text that reads back to the entry: "4:13-19:VISA", "51-55:16:MC:1".
std::string dump_line(const KC_binrange_entry_t& e);

}  // namespace kc
