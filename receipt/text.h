#pragma once
// Text helpers of the receipt library: UTF-8 aware lengths, cuts and upper-casing, trimming and
// comparisons without regard to ASCII case.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace rcpt {

// Bytes of the character starting at s[i]: a well-formed UTF-8 sequence counts as one
// character, and so does every byte that does not start one.
size_t char_len(std::string_view s, size_t i);
// Characters (code points) in `s`.
size_t char_count(std::string_view s);
// The byte offset of character `n` (s.size() when `n` is past the end).
size_t char_offset(std::string_view s, size_t n);
// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view s, size_t max_bytes);
// The first `max_chars` characters.
std::string_view cut_chars(std::string_view s, size_t max_chars);

// Upper case of ASCII and of the Latin, Greek and Cyrillic letters that have a one-character
// upper case; anything else (and malformed bytes) is copied unchanged.
std::string upper(std::string_view s);

bool is_space(char c);
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);

// Comparisons ignoring ASCII case; NULL never matches.
bool ieq(std::string_view a, std::string_view b);
bool ieq(const char* a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);
bool icontains(const char* haystack, std::string_view needle);

// `s` padded with spaces to `width` characters; a longer `s` stays whole.
std::string pad_right(std::string_view s, size_t width);

// The pieces of a trimmed text of at most `width` characters each: cut at the last space that
// fits, or inside a word longer than the width.
std::vector<std::string> break_text(std::string_view text, size_t width);
// The first of those pieces; `rest` gets the trimmed text after it.
std::string_view first_piece(std::string_view text, size_t width, std::string_view* rest);

}  // namespace rcpt
