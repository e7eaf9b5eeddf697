#pragma once
// The PNG model behind K_png_t.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/codec/api_util.h"
#include "kbase/status.h"
#include "kdevices/png_file.h"

struct K_png_s {
  K_png_header_t hdr{0, 0, 0, 1};
  std::vector<uint8_t> data;  // rows, each led by its filter byte
  std::vector<std::pair<std::string, std::string>> texts;  // in the order first set
};

namespace kd {

using Png = K_png_s;

unsigned png_num_samples(unsigned color_type);
// Bits of one row and bytes of one filtered row (with its filter byte).
uint64_t png_row_bits(const K_png_header_t& h);
inline uint64_t png_row_bytes(const K_png_header_t& h) { return (png_row_bits(h) + 7) / 8; }

// Reads a file, replacing what `png` held; `*used` is the bytes read.
k::Status png_read(Png* png, std::span<const uint8_t> file, size_t* used);
// Bytes of the image's rows of samples, unpadded.
size_t png_image_bytes(const K_png_header_t& h);
// Fails when there is no image data, or it does not match the header; the image's bytes are at
// most the data's when it succeeds.
k::Status png_image_ready(const Png& png);
// Unfilters the stored rows in place and writes the image's rows of samples, unpadded, into
// `out` of png_image_bytes() zero bytes.
k::Status png_get_image(Png* png, uint8_t* out);
// `invert` stores every sample bit inverted (1-bit images keep 1 as black, PNG 0).
bool png_set_image(Png* png, const K_png_header_t& h, std::span<const uint8_t> data,
                   bool invert = false);
bool png_set_text(Png* png, std::string_view keyword, std::string_view text);
const std::string* png_get_text(const Png& png, std::string_view keyword);
// Appends the file; false (with `out` as it was) when deflating fails.
bool png_write(const Png& png, int level, std::vector<uint8_t>* out);

// Reads a file's header and texts into `png` and its image straight into `out` (which gets
// png_image_bytes() bytes), without keeping the filtered rows: the 1-bit image reader's path.
k::Status png_read_image(Png* png, std::span<const uint8_t> file, CBuffer* out);

// Filtering of rows of `stride` bytes (filter byte first) with `bpp` bytes per pixel; one row
// of `n` bytes after its filter byte, the row above it NULL for the first.
bool png_unfilter(uint8_t* rows, size_t stride, size_t height, size_t bpp);
bool png_unfilter_row(uint8_t type, uint8_t* cur, const uint8_t* prev, size_t n, size_t bpp);
void png_filter_best(uint8_t* rows, size_t stride, size_t height, size_t bpp);

}  // namespace kd
