#pragma once
// zlib streams in one call, for the PNG and TIFF codecs and the exported K_zlib_ functions.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kd {

enum class InflateResult { kOk, kTooSmall, kFailed };

// Inflates a whole zlib stream into `out` of `cap` bytes; `*produced` is the bytes written.
// kTooSmall when the stream holds more than `cap` bytes.
InflateResult inflate_into(std::span<const uint8_t> in, uint8_t* out, size_t cap,
                           size_t* produced);

// Inflates into a space of `first` bytes, growing it (twice, or to `largest` when above half of
// it) up to `largest` bytes; appends the bytes to `out`. False when the stream is damaged or
// needs more than `largest` (or, with `largest` 0, more than `first`).
bool inflate_growing(std::span<const uint8_t> in, size_t first, size_t largest,
                     std::vector<uint8_t>* out);

// -1 (zlib's default) for any negative level, 9 above 9.
int clamp_level(int level);

// Appends the zlib stream of `in` deflated at `level` (clamped) to `out`.
bool deflate_append(std::span<const uint8_t> in, int level, std::vector<uint8_t>* out);

}  // namespace kd
