/*
 * Reads and writes BER-TLV data and converts between bytes and hex text. Reading rests on
 * read_tlv, which takes one TLV at an offset the caller holds; read_all repeats it over one level,
 * and has_inner recurses through read_all to judge nesting. In the other direction, append_tlv
 * puts tag, length and value onto a string. Failed reads report the offset where the TLV began.
 */
#include "ber.h"

#include <string>

namespace ktlv {
namespace {

k::Status fail(std::string message) { return k::Status::Error(message); }

std::string at(size_t offset) { return " at byte " + std::to_string(offset); }

// Length of the tag that starts `data`, 0 when the data end inside it, or kMaxTagBytes + 1
// when it is longer than we accept.
size_t tag_length(std::string_view data) {
  if (data.empty()) return 0;
  if ((static_cast<unsigned char>(data[0]) & 0x1F) != 0x1F) return 1;
  for (size_t i = 1; i < data.size(); ++i) {
    // Too short and too long are told apart: 9F 81 gives 0, but 9F 81 82 gives 4 although the data
    // end there, since its tag needs a fourth byte.
    if (i >= kMaxTagBytes) return kMaxTagBytes + 1;
    if ((static_cast<unsigned char>(data[i]) & 0x80) == 0) return i + 1;
  }
  return data.size() >= kMaxTagBytes ? kMaxTagBytes + 1 : 0;
}

bool only_fill(std::string_view rest) {
  return rest.find_first_not_of('\xFF') == std::string_view::npos;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

k::Status read_tlv(std::string_view data, size_t* pos, Tlv* out, bool* at_end) {
  *at_end = false;
  size_t p = *pos;
  while (p < data.size() && data[p] == '\0') ++p;
  // FF can also begin a real tag, so it is padding only when nothing else follows: FF 01 00 still
  // reads as tag FF01 with an empty value.
  if (p >= data.size() || only_fill(data.substr(p))) {
    *pos = data.size();
    *at_end = true;
    return k::Status::OK();
  }
  const size_t start = p;
  const size_t tlen = tag_length(data.substr(p));
  if (tlen == 0) return fail("truncated tag" + at(start));
  if (tlen > kMaxTagBytes) return fail("tag longer than 3 bytes" + at(start));
  std::string_view tag = data.substr(p, tlen);
  p += tlen;
  const std::string tag_hex = hex_encode(tag);
  if (p >= data.size()) return fail("missing length of tag " + tag_hex + at(start));
  const unsigned char first = static_cast<unsigned char>(data[p++]);
  size_t len = first;
  if (first & 0x80) {
    const size_t n = first & 0x7F;
    // A first byte of 80, the indefinite form, gives n = 0 and is refused.
    if (n == 0 || n > 3) {
      return fail("unsupported length encoding of tag " + tag_hex + at(start));
    }
    // p never passes data.size(), so this subtraction cannot wrap.
    if (data.size() - p < n) return fail("truncated length of tag " + tag_hex + at(start));
    len = 0;
    // Big-endian: 82 01 00 gives n = 2 and len = 256.
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(data[p++]);
  }
  if (data.size() - p < len) {
    return fail("value of tag " + tag_hex + " runs past the end of the data" + at(start));
  }
  // The outputs are set only once every check has passed.
  out->tag = tag;
  out->value = data.substr(p, len);
  out->start = start;
  out->value_start = p;
  *pos = p + len;
  return k::Status::OK();
}

k::Status read_all(std::string_view data, std::vector<Tlv>* out) {
  size_t pos = 0;
  for (;;) {
    Tlv t;
    bool end = false;
    // TLVs read before a failure stay in `out`.
    if (k::Status s = read_tlv(data, &pos, &t, &end); !s.ok()) return s;
    if (end) return k::Status::OK();
    out->push_back(t);
  }
}

namespace {

enum class Shape { kOpaque, kNested, kTooDeep };

Shape shape(std::string_view value, int budget) {
  std::vector<Tlv> kids;
  // Parsing comes before the budget check, so unreadable bytes below the depth limit count as
  // opaque, not as too deep.
  if (!read_all(value, &kids).ok()) return Shape::kOpaque;
  if (budget <= 0) return Shape::kTooDeep;
  for (const Tlv& kid : kids) {
    // An opaque kid leaves its parent nested; only excess depth passes upward.
    if (is_constructed(kid.tag) && shape(kid.value, budget - 1) == Shape::kTooDeep) {
      return Shape::kTooDeep;
    }
  }
  return Shape::kNested;
}

}  // namespace

bool has_inner(std::string_view value) { return shape(value, kMaxDepth) == Shape::kNested; }

k::Status tag_from_text(std::string_view text, std::string* bytes) {
  std::string b;
  if (text.empty() || text.size() > 2 * kMaxTagBytes || !hex_decode(text, &b)) {
    return fail("invalid tag '" + std::string(text.substr(0, 16)) + "'");
  }
  // 00 cannot start a tag: readers take it for padding.
  if (b[0] == '\0' || tag_length(b) != b.size()) {
    // Rejects 9F, which ends inside its tag, and 9F0201, where the tag takes only two of the three
    // bytes.
    return fail("invalid tag '" + std::string(text) + "'");
  }
  *bytes = std::move(b);
  return k::Status::OK();
}

bool append_length(std::string* out, size_t n) {
  if (n > kMaxValueLength) return false;
  // 127 becomes 7F, 200 becomes 81 C8 and 300 becomes 82 01 2C.
  if (n < 0x80) {
    out->push_back(static_cast<char>(n));
  } else if (n <= 0xFF) {
    out->push_back('\x81');
    out->push_back(static_cast<char>(n));
  } else if (n <= 0xFFFF) {
    out->push_back('\x82');
    out->push_back(static_cast<char>(n >> 8));
    out->push_back(static_cast<char>(n));
  } else {
    out->push_back('\x83');
    out->push_back(static_cast<char>(n >> 16));
    out->push_back(static_cast<char>(n >> 8));
    out->push_back(static_cast<char>(n));
  }
  return true;
}

bool append_tlv(std::string* out, std::string_view tag, std::string_view value) {
  // Checked before the tag goes in, so a refusal leaves no stray tag and append_length below
  // cannot fail.
  if (value.size() > kMaxValueLength) return false;
  out->append(tag);
  (void)append_length(out, value.size());
  out->append(value);
  return true;
}

void hex_encode(std::string_view bytes, std::string* out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out->reserve(out->size() + 2 * bytes.size());
  for (char c : bytes) {
    // Where char is signed, bytes from 80 up would otherwise give a negative index into kDigits.
    const unsigned char b = static_cast<unsigned char>(c);
    out->push_back(kDigits[b >> 4]);
    out->push_back(kDigits[b & 0xF]);
  }
}

bool hex_decode(std::string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<char>((hi << 4) | lo));
  }
  out->append(bytes);
  return true;
}

std::string upper(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

}  // namespace ktlv
