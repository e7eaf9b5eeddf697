#pragma once
// 1-bit images read from and written to PBM, PNG and G4 TIFF files.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec/api_util.h"
#include "kbase/status.h"

namespace kd {

struct TiffDir;

// A 1-bit image (rows not padded, bit 1 black) with what its file said about it.
struct Bilevel {
  CBuffer bits;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string source;   // the file's description; empty when it had none
  int64_t created = 0;  // Unix time of the file's creation time, or of the reading
};

// An image to write, borrowed from its owner.
struct BilevelView {
  std::span<const uint8_t> bits;
  uint32_t width = 0;
  uint32_t height = 0;
  std::string_view source;  // empty for none
  int64_t created = 0;
};

inline BilevelView view_of(const Bilevel& img) {
  return BilevelView{std::span<const uint8_t>(img.bits), img.width, img.height, img.source,
                     img.created};
}

inline size_t bilevel_bytes(uint64_t w, uint64_t h) { return size_t((w * h + 7) / 8); }

// The format of a file (K_BILEVEL_*), K_BILEVEL_NONE when unknown.
int bilevel_detect(std::span<const uint8_t> file);

// Reads a file of `format` (detected when 0).
k::Status bilevel_read(std::span<const uint8_t> file, int format, Bilevel* out);

// Appends the file of `img` in `format`, with `img.source` as its description (none when empty)
// and `img.created` as its creation time. The image must be valid; see bilevel_valid.
k::Status bilevel_write(int format, const BilevelView& img, std::vector<uint8_t>* out);

bool bilevel_valid(size_t len, uint32_t w, uint32_t h);

// The 1-bit image of a TIFF directory coded with `compression` (G4 or deflate). Each strip of a
// directory with several is coded on its own and holds RowsPerStrip rows (the last the rest).
bool tiff_decode_bilevel(const TiffDir& dir, uint32_t w, uint32_t h, uint64_t compression,
                         CBuffer* bits);

// PBM: the header's values and length, when it parses.
bool pbm_header(std::span<const uint8_t> file, uint64_t* w, uint64_t* h, size_t* header_len);
k::Status pbm_read(std::span<const uint8_t> file, Bilevel* out);
void pbm_write(const BilevelView& img, std::vector<uint8_t>* out);

}  // namespace kd
