/*
 * Converts BER-TLV bytes to and from a flat dictionary in which the TLVs inside a constructed
 * value are entries next to it. No link from an inner entry to its parent is stored, so encoding
 * and editing work the relation out again: they decode the constructed values, count the tag and
 * value pairs found inside, and match those counts against the set. Editing therefore has to read
 * the old constructed values before it overwrites or removes them. The encoders build into a local
 * buffer and append it to the caller's bytes at the end, so a failure leaves those bytes as they
 * were.
 */
#include "tag_set.h"

#include <map>
#include <set>
#include <utility>

#include "ber.h"
#include "text_view.h"

namespace ktlv {
namespace {

// Values still to be matched, per tag; both in upper-case hex.
using ValueBag = std::map<std::string, std::map<std::string, size_t>>;

void add_value(K_hash_dict_t* set, const std::string& tag, const std::string& value) {
  (void)K_hash_dict_add_len(set, tag.data(), tag.size(), value.data(), value.size());
}

std::string value_text(View view, const std::string& tag, std::string_view value) {
  return view == View::kHex ? hex_encode(value) : value_as_text(tag, value);
}

// The inner entries of a constructed value that has_inner() accepted, depth first.
void add_inner_checked(std::string_view value, View view, std::vector<Entry>* out) {
  // A level that does not read as TLV adds nothing, and the entries gathered before it stay.
  std::vector<Tlv> kids;
  if (!read_all(value, &kids).ok()) return;
  for (const Tlv& kid : kids) {
    std::string tag = hex_encode(kid.tag);
    std::string text = value_text(view, tag, kid.value);
    out->push_back({std::move(tag), std::move(text)});
    // Tests kid.tag because `tag` was moved from above. The parent is pushed before its children,
    // and has_inner is not asked again for the deeper levels.
    if (is_constructed(kid.tag)) add_inner_checked(kid.value, view, out);
  }
}

void add_inner(std::string_view value, View view, std::vector<Entry>* out) {
  if (has_inner(value)) add_inner_checked(value, view, out);
}

// The direct children of a constructed value given as hex, counted into `bag`.
void count_children(std::string_view value_hex, ValueBag* bag) {
  // One level is enough for encode_all: a nested template is an entry too and counts its own
  // children on its turn. With 70 holding A5 holding 88, the value of 70 counts A5 and the value
  // of A5 counts 88.
  std::string bytes;
  std::vector<Tlv> kids;
  if (!hex_decode(value_hex, &bytes) || !has_inner(bytes) || !read_all(bytes, &kids).ok()) return;
  for (const Tlv& kid : kids) ++(*bag)[hex_encode(kid.tag)][hex_encode(kid.value)];
}

// Removal needs the whole depth, unlike count_children, because parsing put the TLVs of each
// nested level into the set. Equal pairs add up, so two identical children need two matches.
void count_descendants_checked(std::string_view value, ValueBag* bag) {
  std::vector<Tlv> kids;
  if (!read_all(value, &kids).ok()) return;
  for (const Tlv& kid : kids) {
    if (is_constructed(kid.tag)) count_descendants_checked(kid.value, bag);
    ++(*bag)[hex_encode(kid.tag)][hex_encode(kid.value)];
  }
}

// Every inner entry that parsing or set_tag adds for the value (hex) of a constructed tag.
void count_descendants(std::string_view value_hex, ValueBag* bag) {
  // Values that has_inner refuses count nothing, just as add_inner added nothing for them.
  std::string bytes;
  if (hex_decode(value_hex, &bytes) && has_inner(bytes)) count_descendants_checked(bytes, bag);
}

// Returns copies, so callers may change the set while they work through the result. An absent tag
// gives an empty vector.
std::vector<std::string> values_of(const K_hash_dict_t* set, const std::string& tag) {
  std::vector<std::string> values;
  const size_t n = K_hash_dict_get_count(set, tag.c_str());
  for (size_t i = 0; i < n; ++i) {
    if (const char* v = K_hash_dict_get_nth(set, tag.c_str(), i)) values.emplace_back(v);
  }
  return values;
}

// Looks at the first byte alone, where BER keeps the constructed bit (0x20): "BF0C" has it set in
// BF, "9F02" has it clear in 9F.
bool tag_is_constructed(const std::string& tag_hex) {
  std::string bytes;
  return hex_decode(tag_hex.substr(0, 2), &bytes) && is_constructed(bytes);
}

// The inner entries that the constructed values of `tag` brought into the set.
ValueBag inner_of(const K_hash_dict_t* set, const std::string& tag) {
  // Reads the values the set holds now, so call it before changing `tag`.
  ValueBag bag;
  if (!tag_is_constructed(tag)) return bag;
  for (const std::string& v : values_of(set, tag)) count_descendants(v, &bag);
  return bag;
}

// Drops one value per count in `bag` from each tag of the set, except the tags in `keep`.
// A tag keeps its place unless all its values go.
void remove_values(K_hash_dict_t* set, ValueBag bag, const std::set<std::string>& keep) {
  // `bag` is a private copy because matching uses its counts up. For the values AA, BB, AA and a
  // count of one for AA, the first AA goes and BB, AA remain.
  for (auto& [tag, drop] : bag) {
    if (keep.count(tag)) continue;
    std::vector<std::string> values = values_of(set, tag);
    std::vector<std::string> rest;
    for (std::string& v : values) {
      // Bag keys are upper-case hex, so the stored text is folded before the lookup.
      auto it = drop.find(upper(v));
      if (it != drop.end() && it->second > 0) {
        --it->second;
      } else {
        rest.push_back(std::move(v));
      }
    }
    // Equal sizes mean that nothing matched, so the tag is left untouched. Only the sizes matter
    // here, as the strings in `values` have been moved out.
    if (rest.size() == values.size()) continue;
    if (rest.empty()) {
      (void)K_hash_dict_remove(set, tag.c_str());
      continue;
    }
    (void)K_hash_dict_insert_len(set, tag.data(), tag.size(), rest[0].data(), rest[0].size());
    // The insert above replaced the old values with the first survivor; the others follow in their
    // former order.
    for (size_t i = 1; i < rest.size(); ++i) add_value(set, tag, rest[i]);
  }
}

// Encoding needs hex values, so a set holding text that does not decode as hex ends in an error
// naming the tag.
k::Status entry_bytes(const Entry& e, std::string* tag, std::string* value) {
  if (k::Status s = tag_from_text(e.tag, tag); !s.ok()) return s;
  if (!hex_decode(e.value, value)) {
    return k::Status::Error("value of tag " + upper(e.tag) + " is not hex");
  }
  return k::Status::OK();
}

k::Status append_entry(std::string_view tag, std::string_view value, std::string* bytes) {
  if (!append_tlv(bytes, tag, value)) {
    return k::Status::Error("value of tag " + hex_encode(tag) + " is too long");
  }
  return k::Status::OK();
}

}  // namespace

K_hash_dict_t* new_set() {
  return K_hash_dict_create(16, K_HASH_DICT_NOCASE | K_HASH_DICT_MULTI | K_HASH_DICT_ORDERED);
}

k::Status parse_set(std::string_view hex, View view, K_hash_dict_t** out) {
  *out = nullptr;
  // Checked before decoding, so that the later failure can be reported as a bad digit with its
  // position. Offsets count from 0: "9F0G" gives 3.
  if (hex.size() % 2) return k::Status::Error("odd number of hex characters");
  std::string bytes;
  if (!hex_decode(hex, &bytes)) {
    size_t bad = hex.find_first_not_of("0123456789ABCDEFabcdef");
    return k::Status::Error("invalid hex character at offset " + std::to_string(bad));
  }
  std::vector<Tlv> items;
  if (k::Status s = read_all(bytes, &items); !s.ok()) return s;
  // Entries are gathered here first and the set is created last, so no early return has a set to
  // free. In the hex view "70039C0120" gives 70=9C0120 and then 9C=20.
  std::vector<Entry> found;
  for (const Tlv& t : items) {
    std::string tag = hex_encode(t.tag);
    std::string text = value_text(view, tag, t.value);
    found.push_back({std::move(tag), std::move(text)});
    if (is_constructed(t.tag)) add_inner(t.value, view, &found);
  }
  K_hash_dict_t* set = new_set();
  if (!set) return k::Status::Error("out of memory");
  for (const Entry& e : found) add_value(set, e.tag, e.value);
  *out = set;
  return k::Status::OK();
}

std::vector<Entry> entries(const K_hash_dict_t* set) {
  std::vector<Entry> out;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (K_hash_dict_next(set, &pos, &key, &value)) out.push_back({key, value ? value : ""});
  return out;
}

k::Status encode_all(const K_hash_dict_t* set, std::string* bytes) {
  struct Coded {
    std::string tag, value;
  };
  // Two passes are needed because a child may be listed before its parent; the counts in `inner`
  // must be complete before an entry is judged.
  std::vector<Coded> coded;
  ValueBag inner;
  for (const Entry& e : entries(set)) {
    Coded c;
    if (k::Status s = entry_bytes(e, &c.tag, &c.value); !s.ok()) return s;
    if (is_constructed(c.tag)) count_children(hex_encode(c.value), &inner);
    coded.push_back(std::move(c));
  }
  std::string out;
  for (const Coded& c : coded) {
    auto t = inner.find(hex_encode(c.tag));
    if (t != inner.end()) {
      auto v = t->second.find(hex_encode(c.value));
      // One count pays for one entry. With 70=9C0120 and two entries 9C=20, the first 9C is
      // skipped as the template's child and the second is written, giving 70039C01209C0120.
      if (v != t->second.end() && v->second > 0) {
        --v->second;
        continue;
      }
    }
    if (k::Status s = append_entry(c.tag, c.value, &out); !s.ok()) return s;
  }
  bytes->append(out);
  return k::Status::OK();
}

// Writes the named tags in pattern order: "9F02|71!" gives the first value of 9F02 and then each
// value of 71. Unlike encode_all it does not match inner entries, so naming both a template and
// its child writes the child twice.
k::Status encode_pattern(const K_hash_dict_t* set, std::string_view pattern, std::string* bytes) {
  if (pattern.empty()) return k::Status::Error("empty tag pattern");
  std::string out;
  size_t start = 0;
  for (;;) {
    const size_t bar = pattern.find('|', start);
    std::string_view item =
        pattern.substr(start, bar == std::string_view::npos ? bar : bar - start);
    const bool every = !item.empty() && item.back() == '!';
    if (every) item.remove_suffix(1);
    std::string tag;
    if (k::Status s = tag_from_text(item, &tag); !s.ok()) {
      return k::Status::Error(s.message() + " in tag pattern");
    }
    const std::string key = hex_encode(tag);
    // A tag the set lacks gives no values and so adds no bytes; that is not an error.
    std::vector<std::string> values = values_of(set, key);
    if (!every && values.size() > 1) values.resize(1);
    for (const std::string& v : values) {
      std::string value;
      if (!hex_decode(v, &value)) return k::Status::Error("value of tag " + key + " is not hex");
      if (k::Status s = append_entry(tag, value, &out); !s.ok()) return s;
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  bytes->append(out);
  return k::Status::OK();
}

k::Status set_tag(K_hash_dict_t* set, std::string_view tag, std::string_view value) {
  std::string tag_bytes;
  if (k::Status s = tag_from_text(tag, &tag_bytes); !s.ok()) return s;
  // Tag and length are checked before the first change, so a refusal here leaves the set intact.
  if (value.size() > kMaxValueLength) return k::Status::Error("value is too long");
  const std::string key = hex_encode(tag_bytes);
  // Has to come before the insert, which overwrites the old value that inner_of decodes. The tag
  // itself is kept, since the insert replaces its values anyway.
  remove_values(set, inner_of(set, key), {key});
  const std::string hex = hex_encode(value);
  if (!K_hash_dict_insert_len(set, key.data(), key.size(), hex.data(), hex.size())) {
    return k::Status::Error("cannot store tag " + key);
  }
  if (is_constructed(tag_bytes)) {
    std::vector<Entry> inner;
    // Inner entries are stored as hex, like the value itself, whatever view the set was parsed
    // with.
    add_inner(value, View::kHex, &inner);
    for (const Entry& e : inner) add_value(set, e.tag, e.value);
  }
  return k::Status::OK();
}

bool remove_tag(K_hash_dict_t* set, std::string_view tag) {
  const std::string key = upper(tag);
  if (!K_hash_dict_exists(set, key.c_str())) return false;
  // The inner entries go first, while the tag's values are still there to be decoded.
  remove_values(set, inner_of(set, key), {key});
  return K_hash_dict_remove(set, key.c_str());
}

void merge_sets(K_hash_dict_t* older, const K_hash_dict_t* newer) {
  // Groups the values by tag, because an insert replaces the old values of a tag and must happen
  // once per tag. `order` keeps the sequence of first appearance, which the sorted map would lose.
  std::vector<std::string> order;
  std::map<std::string, std::vector<std::string>> values;
  for (Entry& e : entries(newer)) {
    std::string key = upper(e.tag);
    auto [it, fresh] = values.try_emplace(key);
    if (fresh) order.push_back(key);
    it->second.push_back(std::move(e.value));
  }
  // Collected for all the replaced tags before `older` changes. If `older` has 70=9C0120 with
  // 9C=20 and `newer` has 70=5F2A020978 with 5F2A=0978, then 9C=20 is stale and goes.
  ValueBag stale;
  std::set<std::string> replaced;
  for (const std::string& key : order) {
    replaced.insert(key);
    for (auto& [tag, drop] : inner_of(older, key)) {
      for (auto& [value, n] : drop) stale[tag][value] += n;
    }
  }
  // Replaced tags are exempt because the loop below overwrites their values.
  remove_values(older, std::move(stale), replaced);
  for (const std::string& key : order) {
    // Never empty: a key enters `order` together with its first value, so v[0] exists.
    const std::vector<std::string>& v = values[key];
    (void)K_hash_dict_insert_len(older, key.data(), key.size(), v[0].data(), v[0].size());
    for (size_t i = 1; i < v.size(); ++i) add_value(older, key, v[i]);
  }
}

}  // namespace ktlv
