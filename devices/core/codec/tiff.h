#pragma once
// The TIFF directory model behind K_tiff_t and K_tiff_tag_t.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kbase/status.h"

// A tag: its field type and values in the machine's byte order. `bytes` always has a zero byte
// after its end (std::string), so that ASCII values can be handed out as text.
struct K_tiff_tag_s {
  uint32_t type = 7;
  std::string bytes;
};

namespace kd {

using TiffTag = K_tiff_tag_s;

struct TiffDir {
  std::map<uint16_t, std::unique_ptr<TiffTag>> tags;  // ascending tag number
  std::vector<uint8_t> data;                          // the strips concatenated
  // The sizes of the strips in `data` when a file held more than one; empty for one strip.
  // Compressed strips are coded on their own, so their bounds are kept for decoding and
  // writing back.
  std::vector<size_t> strips;
};

struct Tiff {
  std::vector<std::unique_ptr<TiffDir>> dirs;
};

size_t tiff_type_len(uint32_t type);

// Tag numbers the codecs use.
enum : uint16_t {
  kTagImageWidth = 256,
  kTagImageLength = 257,
  kTagCompression = 259,
  kTagPhotometric = 262,
  kTagImageDescription = 270,
  kTagStripOffsets = 273,
  kTagRowsPerStrip = 278,
  kTagStripByteCounts = 279,
  kTagXResolution = 282,
  kTagYResolution = 283,
  kTagDateTime = 306,
  kTagTileWidth = 322,
  kTagTileLength = 323,
  kTagTileOffsets = 324,
  kTagTileByteCounts = 325,
};

// Typed access to a tag's values (false for another type, an index past the end, or a value
// that does not fit the type).
bool tag_get_uint(const TiffTag& t, size_t index, uint64_t* out);
bool tag_append_uint(TiffTag& t, uint64_t v);
bool tag_get_int(const TiffTag& t, size_t index, int64_t* out);
bool tag_append_int(TiffTag& t, int64_t v);
size_t tag_num_vals(const TiffTag& t);

// Appends the directories of the file `file`; see K_tiff_read. `note` gets the text of a file
// that ends before its first directory offset, which still reads successfully.
k::Status tiff_read(Tiff* tiff, std::span<const uint8_t> file, std::string* note);
// Appends the file of all directories to `out`; on failure `out` is left as it was.
k::Status tiff_write(Tiff* tiff, std::vector<uint8_t>* out);

// The directory's tag, or NULL.
const TiffTag* find_tag(const TiffDir& d, uint16_t number);
// Replaces a tag with one value of `type`.
void set_tag_uint(TiffDir& d, uint16_t number, uint32_t type, uint64_t v);
void set_tag_str(TiffDir& d, uint16_t number, const std::string& text);
void set_tag_rational(TiffDir& d, uint16_t number, uint32_t num, uint32_t den);

}  // namespace kd
