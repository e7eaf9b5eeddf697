#pragma once
// Two-dimensional fax coding (Group 4) of 1-bit images; the exported K_fax4_ calls wrap these.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kd {

// Bytes of an image of `h` rows of `w` bits, padded rows or not.
inline size_t fax4_image_bytes(uint32_t w, uint32_t h, bool pad_rows) {
  return pad_rows ? size_t(h) * ((size_t(w) + 7) / 8) : size_t((uint64_t(w) * h + 7) / 8);
}

// Appends the coded data of the image (fax4_image_bytes(w, h, pad_rows) bytes at `image`),
// ended by the end-of-facsimile-block, to `out`. `w` and `h` are above 0.
void fax4_encode(const uint8_t* image, uint32_t w, uint32_t h, bool pad_rows,
                 std::vector<uint8_t>* out);

// Decodes `data` into `out`, which holds fax4_image_bytes(w, h, pad_rows) zero bytes. False for
// codes outside the scheme, data ending early, rows that do not end at the width, or a missing
// end-of-facsimile-block after the last row.
bool fax4_decode(std::span<const uint8_t> data, uint32_t w, uint32_t h, bool pad_rows,
                 uint8_t* out);

}  // namespace kd
