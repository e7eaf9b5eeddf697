/*
 * Reads range text into numeric entries and writes entries back as text. normalise_range_text
 * reduces text with line ends and comments to ';'-separated pieces; parse_range_pieces splits such
 * text and hands the non-empty pieces to parse_range_entry, which checks the fields and widens
 * both prefixes to ten digits. dump_line undoes that widening. EntryVec owns the meta dictionaries
 * of its entries and destroys them in clear(), so a meta must belong to one EntryVec at a time.
 */
#include "range_entry.h"

#include <cstdio>

#include "kbase/hash_dict.h"
#include "text.h"

namespace kc {

namespace {

constexpr size_t kPrefixDigits = 10;

k::Status fail(const std::string& message) { return k::Status::Error(message); }

std::string quoted(const char* what, std::string_view v) {
  return std::string(what) + ": '" + std::string(v) + "'";
}

// The digits left-aligned in a 10-digit field, cut after the tenth, filled with `fill`.
uint64_t pad_prefix(std::string_view digits, char fill) {
  // "51" filled with '0' gives 5100000000 and "55" filled with '9' gives 5599999999, so the pair
  // spans the accounts starting with 51 to 55. The caller must have checked the digits, as c - '0'
  // is taken for whatever character comes.
  uint64_t v = 0;
  for (size_t i = 0; i < kPrefixDigits; ++i) {
    char c = i < digits.size() ? digits[i] : fill;
    v = v * 10 + uint64_t(c - '0');
  }
  return v;
}

// Splits `s` at the first `sep`; `second` is empty without one.
void split_first(std::string_view s, char sep, std::string_view* first, std::string_view* second) {
  size_t p = s.find(sep);
  *first = s.substr(0, p);
  *second = p == std::string_view::npos ? std::string_view() : s.substr(p + 1);
}

}  // namespace

EntryVec& EntryVec::operator=(EntryVec&& o) noexcept {
  if (this != &o) {
    // Destroys the metas held so far before taking over those of `o`; the self-check keeps this
    // from wiping the very entries to be moved.
    clear();
    v_ = std::move(o.v_);
    o.v_.clear();
  }
  return *this;
}

void EntryVec::clear() {
  for (KC_binrange_entry_t& e : v_) K_hash_dict_destroy(e.meta);
  v_.clear();
}

std::string normalise_range_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool comment = false;
  for (char c : text) {
    if (c == '\n') {
      comment = false;
      // No ';' goes at the start or after another one, so blank and comment lines add no pieces:
      // "# x\n4:16\n\n5:16" becomes "4:16;5:16".
      if (!out.empty() && out.back() != ';') out.push_back(';');
      continue;
    }
    if (comment || c == ' ' || c == '\t' || c == '\r') continue;
    if (c == '#') {
      comment = true;
      continue;
    }
    out.push_back(c);
  }
  return out;
}

k::Status parse_range_entry(std::string_view piece, KC_cardtype_t default_type,
                            KC_binrange_entry_t* out) {
  *out = KC_binrange_entry_t{};
  std::string_view fields[4];
  std::string_view rest = piece;
  for (int i = 0; i < 4; ++i) {
    size_t p = rest.find(':');
    fields[i] = rest.substr(0, p);
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }

  std::string_view card_min, card_max, len_min, len_max;
  split_first(fields[0], '-', &card_min, &card_max);
  if (card_max.empty()) card_max = card_min;
  split_first(fields[1], '-', &len_min, &len_max);
  // No lengths at all means 12 to 20, and "16" means 16 to 16. "-19" gives a maximum alone and is
  // refused below as an invalid len_min.
  if (len_min.empty() && len_max.empty()) {
    len_min = "12";
    len_max = "20";
  } else if (len_max.empty()) {
    len_max = len_min;
  }
  std::string_view type_text = fields[2];
  std::string_view level_text = fields[3];

  if (card_min.empty() || !all_digits(card_min)) return fail(quoted("invalid card_min", card_min));
  if (!all_digits(card_max)) return fail(quoted("invalid card_max", card_max));
  if (card_min.size() != card_max.size()) {
    return fail("card_min and card_max must be the same number of digits: " +
                std::string(card_min) + " vs " + std::string(card_max));
  }
  if (len_min.empty() || !all_digits(len_min)) return fail(quoted("invalid len_min", len_min));
  if (len_max.empty() || !all_digits(len_max)) return fail(quoted("invalid len_max", len_max));
  if (!type_text.empty() && !all_alpha(type_text)) {
    return fail(quoted("invalid card type", type_text));
  }
  if (!level_text.empty() && !all_digits(level_text)) {
    return fail(quoted("invalid pclevel", level_text));
  }
  KC_cardtype_t type = default_type;
  if (!type_text.empty()) type = KC_cardtype_fromstr(std::string(type_text).c_str());
  if (type == 0) return fail("unrecognized cardtype: " + std::string(type_text));
  uint64_t level = parse_u64_sat(level_text);
  if (level > 2) return fail("pclevel unrecognized: '" + std::string(level_text));
  uint64_t lmin = parse_u64_sat(len_min);
  uint64_t lmax = parse_u64_sat(len_max);
  // RangeList uses the lengths as array positions, so the upper limit here has to agree with its
  // kMaxLen of 30.
  if (lmin < 6 || lmin > 30) return fail(quoted("len_min out of range", len_min));
  if (lmax < 6 || lmax > 30) return fail(quoted("len_max out of range", len_max));
  if (lmax < lmin) {
    return fail("len_min must be <= len_max: " + std::string(len_min) + " vs " +
                std::string(len_max));
  }
  // Padding comes before the comparison, so digits past the tenth have no say in the order of the
  // bounds.
  uint64_t cmin = pad_prefix(card_min, '0');
  uint64_t cmax = pad_prefix(card_max, '9');
  if (cmax < cmin) {
    return fail("card_min must be <= card_max: " + std::string(card_min) + " vs " +
                std::string(card_max));
  }
  // Filled after the last check, so a failed parse leaves the zeroed entry.
  out->card_min = cmin;
  out->card_max = cmax;
  out->len_min = uint32_t(lmin);
  out->len_max = uint32_t(lmax);
  out->cardtype = type;
  out->pclevel = int(level);
  return k::Status::OK();
}

k::Status parse_range_pieces(std::string_view text, KC_cardtype_t default_type, EntryVec* out) {
  // Collected apart, so *out keeps its old entries when a piece fails.
  EntryVec parsed;
  for (;;) {
    size_t p = text.find(';');
    std::string_view piece = text.substr(0, p);
    if (!piece.empty()) {
      KC_binrange_entry_t e;
      if (k::Status s = parse_range_entry(piece, default_type, &e); !s.ok()) return s;
      parsed.push(e);
    }
    if (p == std::string_view::npos) break;
    text.remove_prefix(p + 1);
  }
  if (parsed.empty()) return fail("no ranges specified");
  *out = std::move(parsed);
  return k::Status::OK();
}

std::string dump_line(const KC_binrange_entry_t& e) {
  char lo[24], hi[24];
  std::snprintf(lo, sizeof lo, "%010llu", static_cast<unsigned long long>(e.card_min));
  std::snprintf(hi, sizeof hi, "%010llu", static_cast<unsigned long long>(e.card_max));
  std::string_view min(lo), max(hi);
  // Trailing digits are cut while the pair ends in 0 and 9, as the parser puts them back:
  // 5100000000 and 5599999999 shorten to "51-55", 4000000000 and 4999999999 to "4" and "4",
  // written once. Cutting both together keeps the equal digit counts the parser demands. One digit
  // has to stay, so the full span comes out as "0-9".
  while (min.size() > 1 && min.back() == '0' && max.back() == '9') {
    min.remove_suffix(1);
    max.remove_suffix(1);
  }
  std::string line(min);
  if (min != max) {
    line += '-';
    line += max;
  }
  line += ':' + std::to_string(e.len_min);
  if (e.len_max != e.len_min) line += '-' + std::to_string(e.len_max);
  line += ':';
  line += KC_cardtype_to_str(e.cardtype);
  if (e.pclevel != 0) line += ':' + std::to_string(e.pclevel);
  return line;
}

}  // namespace kc
