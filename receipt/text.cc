/*
 * Measures, cuts, upper-cases and wraps text by UTF-8 character rather than by byte. Decoding
 * underlies the lengths, offsets and cuts: a malformed byte counts as a character of length one,
 * so every scan moves forward and no cut splits a well-formed sequence. Trimming and comparing
 * look at ASCII only. The functions returning views point into the caller's text, which must
 * outlive them.
 */
#include "text.h"

#include <cstdint>

#include "kbase/ascii.hpp"

namespace rcpt {
namespace {

bool cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the well-formed sequence at s[i]; false (and *len 1) for a byte that starts none.
bool decode(std::string_view s, size_t i, uint32_t* cp, size_t* len) {
  // Reading past the end gives 0, which is no continuation byte, so a sequence truncated by the
  // end of the text is rejected without an out-of-range access.
  auto at = [&](size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  unsigned char c = at(0);
  *len = 1;
  *cp = c;
  if (c < 0x80) return true;
  // Allowed range of the second byte. Some lead bytes narrow it: E0 and F0 raise the floor to
  // refuse overlong forms, F4 lowers the ceiling to stop at U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t n;
  uint32_t v;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 1, v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 2, v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 3, v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return false;
  }
  unsigned char c1 = at(1);
  if (c1 < lo || c1 > hi) return false;
  // Each continuation byte adds six bits: C3 A9 starts with v = 3 and ends as 3 * 64 + 0x29 =
  // 0xE9.
  v = (v << 6) | (c1 & 0x3F);
  for (size_t k = 2; k <= n; ++k) {
    unsigned char ck = at(k);
    if (!cont(ck)) return false;
    v = (v << 6) | (ck & 0x3F);
  }
  *cp = v;
  *len = n + 1;
  return true;
}

uint32_t upper_cp(uint32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  // 0xF7 is the division sign, not a letter.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  // Must precede the parity rule below, which would turn 0x131 into 0x130.
  if (c == 0x131) return 'I';  // dotless i
  // Here capitals are even and the small letter follows: 0x101 gives 0x100. In the ranges starting
  // at 0x139 and 0x179 capitals are odd, so 0x13A gives 0x139.
  if (c >= 0x100 && c <= 0x137) return (c & 1) ? c - 1 : c;
  if (c >= 0x139 && c <= 0x148) return (c & 1) ? c : c - 1;
  if (c >= 0x14A && c <= 0x177) return (c & 1) ? c - 1 : c;
  if (c >= 0x179 && c <= 0x17E) return (c & 1) ? c : c - 1;
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return c - 0x3F;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  if ((c >= 0x1E00 && c <= 0x1E95) || (c >= 0x1EA0 && c <= 0x1EFF)) return (c & 1) ? c - 1 : c;
  return c;
}

// Inverse of decode for valid code points: 0xC9 becomes C3 89.
void encode(uint32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace

size_t char_len(std::string_view s, size_t i) {
  uint32_t cp;
  size_t len;
  decode(s, i, &cp, &len);
  return len;
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += char_len(s, i)) ++n;
  return n;
}

size_t char_offset(std::string_view s, size_t n) {
  size_t i = 0;
  while (n > 0 && i < s.size()) {
    i += char_len(s, i);
    --n;
  }
  return i < s.size() ? i : s.size();
}

// With "aéé" (1 + 2 + 2 bytes) and a limit of 4, the second é would end at 5, so 3 bytes are kept.
std::string_view cut_bytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t i = 0;
  while (i < s.size()) {
    size_t len = char_len(s, i);
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

std::string_view cut_chars(std::string_view s, size_t max_chars) {
  return s.substr(0, char_offset(s, max_chars));
}

// The result can be shorter in bytes than the input, as the two-byte dotless i becomes "I", so
// byte offsets into `s` may not fit it.
std::string upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char a = s[i];
    if (static_cast<unsigned char>(a) < 0x80) {
      out.push_back(a >= 'a' && a <= 'z' ? static_cast<char>(a - 32) : a);
      ++i;
      continue;
    }
    uint32_t cp;
    size_t len;
    if (decode(s, i, &cp, &len)) {
      encode(upper_cp(cp), &out);
    } else {
      out.push_back(s[i]);
    }
    i += len;
  }
  return out;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool is_blank(std::string_view s) { return trim(s).empty(); }

bool ieq(std::string_view a, std::string_view b) { return k::iequals(a, b); }

bool ieq(const char* a, std::string_view b) { return a && ieq(std::string_view(a), b); }

bool istarts_with(std::string_view s, std::string_view prefix) {
  return k::istarts_with(s, prefix);
}

bool icontains(const char* haystack, std::string_view needle) {
  if (!haystack) return false;
  std::string_view h(haystack);
  if (needle.empty()) return true;
  // Written as a sum because h.size() - needle.size() would wrap for a needle longer than the
  // haystack.
  for (size_t i = 0; i + needle.size() <= h.size(); ++i) {
    if (ieq(h.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  // Counts characters, not bytes: "Café" has five bytes but gets two spaces at width 6.
  size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string_view first_piece(std::string_view text, size_t width, std::string_view* rest) {
  // A zero width would cut nothing off, and break_text would loop forever.
  if (width == 0) width = 1;
  std::string_view t = trim(text);
  size_t cut = char_offset(t, width);
  std::string_view piece;
  if (cut >= t.size()) {
    piece = t;
    *rest = std::string_view();
  } else if (size_t space = t.substr(0, cut).rfind(' '); space != std::string_view::npos) {
    // "Table for two" at width 8 has its cut inside "for"; the last space before it is at 5,
    // giving "Table" and leaving "for two".
    piece = t.substr(0, space);
    *rest = trim(t.substr(space + 1));
  } else {
    // No space before the cut, so the word itself is split: "abcdef" at width 4 gives "abcd" and
    // leaves "ef".
    piece = t.substr(0, cut);
    *rest = trim(t.substr(cut));
  }
  // Runs of blanks before the cut would leave trailing spaces on the line.
  return trim(piece);
}

std::vector<std::string> break_text(std::string_view text, size_t width) {
  std::vector<std::string> pieces;
  std::string_view rest = trim(text);
  while (!rest.empty()) {
    // `rest` is both input and output; that works because first_piece takes its text by value.
    // Each piece is copied, so the result does not depend on `text`.
    std::string_view piece = first_piece(rest, width, &rest);
    if (!piece.empty()) pieces.emplace_back(piece);
  }
  return pieces;
}

}  // namespace rcpt
