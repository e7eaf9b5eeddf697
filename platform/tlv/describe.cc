#include "describe.h"

#include <vector>

#include "ber.h"
#include "tag_set.h"
#include "tag_table.h"

namespace ktlv {
namespace {

// Whether a constructed value (bytes) may be shown: it reads as TLV and holds no sensitive
// tag at any depth we look into.
bool shows_nothing_sensitive(std::string_view value, int depth) {
  if (depth > kMaxDepth) return false;
  std::vector<Tlv> kids;
  if (!read_all(value, &kids).ok()) return false;
  for (const Tlv& kid : kids) {
    if (is_sensitive(hex_encode(kid.tag))) return false;
    if (is_constructed(kid.tag) && !shows_nothing_sensitive(kid.value, depth + 1)) return false;
  }
  return true;
}

bool may_show(const Entry& e) {
  if (is_sensitive(e.tag)) return false;
  std::string tag;
  if (!tag_from_text(e.tag, &tag).ok() || !is_constructed(tag)) return true;
  std::string value;
  return hex_decode(e.value, &value) && shows_nothing_sensitive(value, 1);
}

}  // namespace

std::string describe(const K_hash_dict_t* set) {
  std::string out;
  for (const Entry& e : entries(set)) {
    if (!out.empty()) out += '\n';
    out += e.tag;
    if (const TagInfo* info = find_tag(e.tag)) {
      out += '(';
      out += info->name;
      out += ')';
    }
    out += '=';
    if (may_show(e)) {
      out += e.value;
    } else {
      out += "len=" + std::to_string(e.value.size() / 2);
    }
  }
  return out;
}

}  // namespace ktlv
