// The key=value text form of dictionaries kept in the database (payment server replies, merchant
// data, load configurations, password records).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/helpers.h"
#include "kbase/handles.hpp"

namespace {

constexpr char kPairSep = ';';
constexpr char kKvSep = '=';
constexpr char kQuote = '"';
constexpr char kEscape = '\\';

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool needs_quotes(std::string_view s) {
  if (!s.empty() && (is_blank(s.front()) || is_blank(s.back()))) return true;
  return s.find_first_of(";=\"\\") != std::string_view::npos;
}

void append_item(std::string* out, std::string_view s) {
  if (!needs_quotes(s)) {
    out->append(s);
    return;
  }
  out->push_back(kQuote);
  for (char c : s) {
    if (c == kQuote || c == kEscape) out->push_back(kEscape);
    out->push_back(c);
  }
  out->push_back(kQuote);
}

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool at_end() const { return pos_ >= s_.size(); }
  char peek() const { return s_[pos_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++pos_;
  }
  void advance() { ++pos_; }

  // A quoted item (the opening quote is next), unescaped; nullopt when unterminated.
  std::optional<std::string> quoted() {
    std::string out;
    ++pos_;
    while (!at_end()) {
      char c = s_[pos_++];
      if (c == kQuote) return out;
      if (c == kEscape) {
        if (at_end()) return std::nullopt;
        c = s_[pos_++];
      }
      out.push_back(c);
    }
    return std::nullopt;
  }

  // An unquoted item up to one of `stops` (not consumed), without blanks at its ends.
  std::string bare(std::string_view stops) {
    size_t start = pos_;
    while (!at_end() && stops.find(peek()) == std::string_view::npos) ++pos_;
    std::string_view item = s_.substr(start, pos_ - start);
    while (!item.empty() && is_blank(item.back())) item.remove_suffix(1);
    return std::string(item);
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// One key or value: quoted, or bare up to `stops`. After a quoted item only blanks may come
// before the next separator.
std::optional<std::string> item(Reader& r, std::string_view stops) {
  r.skip_blanks();
  if (r.at_end() || r.peek() != kQuote) return r.bare(stops);
  std::optional<std::string> q = r.quoted();
  if (!q) return std::nullopt;
  r.skip_blanks();
  if (!r.at_end() && stops.find(r.peek()) == std::string_view::npos) return std::nullopt;
  return q;
}

bool parse_into(std::string_view text, K_hash_dict_t* d) {
  Reader r(text);
  const char key_stops[] = {kKvSep, kPairSep, '\0'};
  const char value_stops[] = {kPairSep, '\0'};
  while (true) {
    r.skip_blanks();
    if (r.at_end()) return true;
    if (r.peek() == kPairSep) {  // an empty pair
      r.advance();
      continue;
    }
    std::optional<std::string> key = item(r, key_stops);
    if (!key || key->empty() || r.at_end() || r.peek() != kKvSep) return false;
    r.advance();
    std::optional<std::string> value = item(r, value_stops);
    if (!value) return false;
    K_hash_dict_insert_len(d, key->data(), key->size(), value->data(), value->size());
    if (!r.at_end()) r.advance();  // the pair separator
  }
}

}  // namespace

char* h_dict_serialize(const K_hash_dict_t* dict) {
  if (!dict) return nullptr;
  std::string out;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(dict, &pos, &key, &value)) {
    if (!out.empty()) out.push_back(kPairSep);
    append_item(&out, key);
    out.push_back(kKvSep);
    append_item(&out, value);
  }
  char* text = static_cast<char*>(std::malloc(out.size() + 1));
  if (text) std::memcpy(text, out.c_str(), out.size() + 1);
  return text;
}

K_hash_dict_t* h_dict_deserialize(const char* text) {
  k::DictPtr d(K_hash_dict_create(16, K_HASH_DICT_NOCASE));
  if (!d) return nullptr;
  if (text && !parse_into(text, d.get())) return nullptr;
  return d.release();
}
