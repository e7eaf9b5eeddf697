#pragma once
// Tests on all the bytes of a machine word at once, for scans of short texts that look for a few
// byte values on every request. Each test tells whether some byte of `w` matches (exactly: a
// borrow only starts at a byte that matches).

#include <cstdint>
#include <cstring>
#include <string_view>

namespace paysim::word {

template <class Word>
constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xff;
template <class Word>
constexpr Word kHigh = kOnes<Word> * 0x80;

// Some byte is below `n` (n at most 0x80).
template <class Word>
bool has_less(Word w, uint8_t n) {
  return ((w - kOnes<Word> * n) & ~w & kHigh<Word>) != 0;
}
// Some byte equals `b`.
template <class Word>
bool has_byte(Word w, uint8_t b) {
  return has_less<Word>(w ^ (kOnes<Word> * b), 1);
}
// Some byte is 0x80 or above.
template <class Word>
bool has_high(Word w) {
  return (w & kHigh<Word>) != 0;
}

template <class Word>
Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// True when no byte of `s` passes `test_byte`; whole words go to `test_word` (the last word
// overlaps the one before; texts of 4 to 7 bytes are two overlapping 32-bit words).
template <class WordTest, class ByteTest>
bool none(std::string_view s, WordTest test_word, ByteTest test_byte) {
  const char* p = s.data();
  const size_t n = s.size();
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8)
      if (test_word(load<uint64_t>(p + i))) return false;
    return !test_word(load<uint64_t>(p + n - 8));
  }
  if (n >= 4) return !test_word(load<uint32_t>(p)) && !test_word(load<uint32_t>(p + n - 4));
  for (size_t i = 0; i < n; ++i)
    if (test_byte(static_cast<uint8_t>(p[i]))) return false;
  return true;
}

}  // namespace paysim::word
