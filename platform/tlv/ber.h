#pragma once
// The BER-TLV coding core: tags, lengths, hex text. Byte strings are std::string(_view)s.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/status.h"

namespace ktlv {

inline constexpr size_t kMaxTagBytes = 3;
inline constexpr size_t kMaxValueLength = 0xFFFFFF;  // what a three-byte length can say
// A constructed value with more levels of constructed values inside it than this is kept whole,
// without inner entries, so that crafted input can neither exhaust the stack nor multiply memory.
inline constexpr int kMaxDepth = 16;

// One TLV inside a byte string; the views point into that string.
struct Tlv {
  std::string_view tag;
  std::string_view value;
  size_t start = 0;        // offset of the first tag byte
  size_t value_start = 0;  // offset of the first value byte
};

// Whether the tag bytes say the value is a list of TLVs.
inline bool is_constructed(std::string_view tag) {
  return !tag.empty() && (static_cast<unsigned char>(tag[0]) & 0x20) != 0;
}

// Reads the TLV that starts at or after `*pos` (00 bytes before it, and FF bytes that run to
// the end, are padding). At the end of the data sets *at_end and moves `*pos` to the end.
// On success moves `*pos` past the value. On failure `*pos` is unchanged.
k::Status read_tlv(std::string_view data, size_t* pos, Tlv* out, bool* at_end);
// Every TLV of `data`, one level deep.
k::Status read_all(std::string_view data, std::vector<Tlv>* out);
// Whether the value of a constructed tag gives inner entries: it reads as TLV and nests at most
// kMaxDepth levels. The answer depends on the value alone, so every reader agrees on it.
bool has_inner(std::string_view value);

// The bytes of a tag written as hex text, checked to be exactly one tag of 1 to 3 bytes.
k::Status tag_from_text(std::string_view text, std::string* bytes);

// Appends the shortest BER length of `n`; false (nothing appended) above kMaxValueLength.
bool append_length(std::string* out, size_t n);
// Appends tag, length and value; false (nothing appended) when the value is too long.
bool append_tlv(std::string* out, std::string_view tag, std::string_view value);

// Upper-case hex of `bytes`, appended.
void hex_encode(std::string_view bytes, std::string* out);
inline std::string hex_encode(std::string_view bytes) {
  std::string s;
  hex_encode(bytes, &s);
  return s;
}
// Appends the bytes of hex text (either case); false for an odd count or a non-hex character,
// leaving `out` as it was.
bool hex_decode(std::string_view hex, std::string* out);
// The hex text in upper case.
std::string upper(std::string_view text);

}  // namespace ktlv
