#pragma once
// Hex and Base64 coding over raw memory, shared by the buffer, codec and fuzz-facing calls.

#include <cstddef>
#include <cstdint>

namespace k::codec {

constexpr size_t hex_len(size_t n) { return 2 * n; }
void hex_encode(const uint8_t* bytes, size_t n, bool upper, char* out);
// Writes len / 2 bytes; false for an odd length or a character that is not a hex digit (the
// output is then partly written and must be discarded).
bool hex_decode(const char* text, size_t len, uint8_t* out);

constexpr size_t base64_len(size_t n) { return (n + 2) / 3 * 4; }
// Writes base64_len(n) characters and a NUL after them.
void base64_encode(const uint8_t* bytes, size_t n, char* out);
// The number of bytes `text` decodes to, or false when it is not padded Base64 of the standard
// alphabet (length a multiple of 4, '=' only as one or two final characters, no white space).
bool base64_check(const char* text, size_t len, size_t* decoded_len);
// Decodes text that passed base64_check into `out`, which holds len / 4 * 3 bytes.
void base64_decode(const char* text, size_t len, uint8_t* out);

}  // namespace k::codec
