#pragma once
// Two-dimensional fax coding (Group 4) of 1-bit images: bit 1 is black, bits run from the most
// significant bit of each byte, rows follow each other without padding unless `pad_rows` is set
// (then each row ends on a byte boundary). Coded data is packed the same way.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The coded data of `height` rows of `width` bits, ended by the end-of-facsimile-block, in a new
// malloc'ed buffer (free()). NULL without `out_len`; NULL and *out_len 0 for no image or a zero
// width or height.
KD_EXPORT uint8_t* K_fax4_compress(const uint8_t* image, uint32_t width, uint32_t height,
                                   bool pad_rows, size_t* out_len) KD_NOEXCEPT;

// Decodes `len` bytes into a new malloc'ed image of `height` rows of `width` bits (each row
// padded when `pad_rows` is set; the total rounded up to whole bytes). NULL for damaged data,
// data that ends early or lacks the end-of-facsimile-block, or dimensions above the limit.
KD_EXPORT uint8_t* K_fax4_uncompress(const uint8_t* data, size_t len, uint32_t width,
                                     uint32_t height, bool pad_rows) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
