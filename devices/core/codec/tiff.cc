/*
 * Turns the bytes of a TIFF file into directories of tags and strip data, and turns such
 * directories back into file bytes. Reading follows the chain of directory offsets from the
 * header; each step fills one directory, converts its tag values to the machine's byte order and
 * joins its strips, while one byte budget is shared by the whole file. Writing places, for each
 * directory, the tag entries, the next offset, the strip data and then the values too long for an
 * entry. The tags that locate strips are rebuilt at that point from the stored data, so they need
 * not be kept current in between.
 */
#include "core/codec/tiff.h"

#include <bit>
#include <cstring>
#include <set>

#include "core/codec/api_util.h"
#include "core/codec/size_limits.h"
#include "kbase/parser.h"
#include "kdevices/tiff_file.h"

namespace kd {

const TiffTag* find_tag(const TiffDir& d, uint16_t number) {
  auto it = d.tags.find(number);
  return it == d.tags.end() ? nullptr : it->second.get();
}

// The caller must pass an unsigned integer type and a value that fits it, because the result of
// the append is not looked at here.
void set_tag_uint(TiffDir& d, uint16_t number, uint32_t type, uint64_t v) {
  auto t = std::make_unique<TiffTag>();
  t->type = type;
  tag_append_uint(*t, v);
  d.tags[number] = std::move(t);
}

void set_tag_str(TiffDir& d, uint16_t number, const std::string& text) {
  auto t = std::make_unique<TiffTag>();
  t->type = K_TIFF_ASCII;
  // The terminating zero is counted as part of the value, as TIFF text requires: "abc" is stored
  // as 4 bytes.
  t->bytes.assign(text.c_str(), text.size() + 1);
  d.tags[number] = std::move(t);
}

void set_tag_rational(TiffDir& d, uint16_t number, uint32_t num, uint32_t den) {
  auto t = std::make_unique<TiffTag>();
  t->type = K_TIFF_RATIONAL;
  // One rational is two 32-bit units, numerator first, so the 8 bytes form exactly one value.
  uint32_t v[2] = {num, den};
  t->bytes.assign(reinterpret_cast<const char*>(v), 8);
  d.tags[number] = std::move(t);
}

namespace {

// Tag values are held in the machine's order, so tiff_write declares that same order in the header
// and never has to swap bytes.
constexpr bool kHostBig = std::endian::native == std::endian::big;

// The number accessors and at() do not check bounds; callers must have passed the range to fits()
// first.
class Reader {
 public:
  Reader(std::span<const uint8_t> file, bool big) : f_(file), big_(big) {}

  size_t size() const { return f_.size(); }
  // Subtracting instead of adding keeps a huge off + n from wrapping, and the first test keeps the
  // subtraction from going below zero. With 100 bytes, offset 96 and length 4 fit, but offset 97
  // and length 4 do not.
  bool fits(uint64_t off, uint64_t n) const { return off <= f_.size() && n <= f_.size() - off; }
  uint32_t u16(uint64_t off) const {
    const uint8_t* b = f_.data() + off;
    return big_ ? uint32_t(b[0] << 8 | b[1]) : uint32_t(b[1] << 8 | b[0]);
  }
  uint32_t u32(uint64_t off) const {
    const uint8_t* b = f_.data() + off;
    return big_ ? uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3]
                : uint32_t(b[3]) << 24 | uint32_t(b[2]) << 16 | uint32_t(b[1]) << 8 | b[0];
  }
  const uint8_t* at(uint64_t off) const { return f_.data() + off; }
  int order() const { return big_ ? K_TIFF_BIG_ENDIAN : K_TIFF_LITTLE_ENDIAN; }

 private:
  std::span<const uint8_t> f_;
  bool big_;
};

// Bytes copied out of one file: tag values and strips together stay under the limit, so that
// entries pointing many times at the same bytes cannot multiply the file's size in memory.
class Budget {
 public:
  // used_ never passes the limit, so the subtraction cannot wrap. A refused request leaves the
  // total unchanged.
  bool take(uint64_t n) {
    if (n > kMaxDecodedBytes - used_) return false;
    used_ += n;
    return true;
  }

 private:
  uint64_t used_ = 0;
};

k::Status too_large() {
  return k::Status::Error(
      strfmt("error parsing image: data exceeds the limit of %llu bytes",
             static_cast<unsigned long long>(kMaxDecodedBytes)));
}

// A directory is a 2-byte count, that many 12-byte entries and a 4-byte offset of the next
// directory. On an error dir may be partly filled, and tiff_read then drops it.
k::Status read_directory(const Reader& r, uint64_t off, Budget& budget, TiffDir* dir,
                         uint64_t* next) {
  if (off >= r.size())
    return k::Status::Error(strfmt("directory offset (%llu) past end of file",
                                   static_cast<unsigned long long>(off)));
  if (!r.fits(off, 2)) return k::Status::Error("error parsing tag count from image directory");
  uint32_t count = r.u16(off);
  uint64_t pos = off + 2;
  if (!r.fits(pos, uint64_t(count) * 12))
    return k::Status::Error("file ended prematurely while parsing image tags");
  for (uint32_t i = 0; i < count; ++i, pos += 12) {
    uint16_t number = uint16_t(r.u16(pos));
    uint32_t type = r.u16(pos + 2);
    uint32_t n = r.u32(pos + 4);
    size_t len = tiff_type_len(type);
    // An entry of an unknown type has no computable length, so it is skipped and the rest of the
    // directory is still read.
    if (len == 0) continue;
    uint64_t bytes = uint64_t(n) * len;
    // Values of up to four bytes sit in the entry itself. One LONG (4 bytes) is read in place,
    // while three SHORTs (6 bytes) make the same field an offset into the file.
    uint64_t at = pos + 8;
    if (bytes > 4) {
      at = r.u32(pos + 8);
      // A value that lies outside the file costs only its own tag, whereas a strip outside the
      // file fails the whole read.
      if (!r.fits(at, bytes)) continue;
    }
    // Charged before the copy is made, so an oversized value is never allocated.
    if (!budget.take(bytes)) return too_large();
    auto tag = std::make_unique<TiffTag>();
    tag->type = type;
    // The parser covers exactly the bytes of this value, which lets the shared append routine do
    // the byte order conversion.
    K_parser_t* p = K_parser_create(r.at(at), size_t(bytes));
    bool ok = p && K_tiff_tag_append_parser(tag.get(), p, r.order(), n);
    K_parser_destroy(p);
    if (!ok) return k::Status::Error("image tag insert into directory map failed (out of memory)");
    // When a number occurs twice, the later entry replaces the earlier one, though both have been
    // charged to the budget.
    dir->tags[number] = std::move(tag);
  }
  // pos now stands just past the last entry. The field must be present even in the last directory,
  // where it holds 0.
  if (!r.fits(pos, 4)) return k::Status::Error("error parsing next offset from image directory");
  *next = r.u32(pos);

  const TiffTag* offsets = find_tag(*dir, kTagStripOffsets);
  // A directory without strips is still valid; it keeps its tags and has empty data.
  if (offsets && tag_num_vals(*offsets) > 0) {
    const TiffTag* counts = find_tag(*dir, kTagStripByteCounts);
    size_t strips = tag_num_vals(*offsets);
    if (!counts || tag_num_vals(*counts) != strips)
      return k::Status::Error(
          "error parsing image: StripByteCounts is missing, or length doesn't match "
          "StripOffsets");
    for (size_t i = 0; i < strips; ++i) {
      uint64_t so = 0, sc = 0;
      if (!tag_get_uint(*offsets, i, &so) || !tag_get_uint(*counts, i, &sc))
        return k::Status::Error(
            "error parsing image: StripByteCounts/StripOffsets aren't unsigned integers");
      if (!r.fits(so, sc))
        return k::Status::Error(
            "error parsing image: file ended prematurely while parsing image strip");
      if (!budget.take(sc)) return too_large();
      // Strips are joined in the order of their offsets entries, and gaps between them in the file
      // disappear.
      dir->data.insert(dir->data.end(), r.at(so), r.at(so) + sc);
      if (strips > 1) dir->strips.push_back(size_t(sc));
    }
  }
  return k::Status::OK();
}

// Appends an integer in the machine's byte order.
template <class T>
void put(std::vector<uint8_t>* out, T v) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out->insert(out->end(), b, b + sizeof(T));
}

}  // namespace

// Directories are appended one at a time, so those completed before an error stay in tiff.
k::Status tiff_read(Tiff* tiff, std::span<const uint8_t> file, std::string* note) {
  note->clear();
  if (file.empty()) return k::Status::Error("no image data provided");
  if (file.size() < 4 || !((file[0] == 'I' && file[1] == 'I') || (file[0] == 'M' && file[1] == 'M')))
    return k::Status::Error("invalid TIFF header");
  Reader r(file, file[0] == 'M');
  // Read in the order that the first letters announce, so a 42 stored the other way round reads as
  // 10752 and is refused.
  if (r.u16(2) != 42) return k::Status::Error("invalid TIFF header");
  if (!r.fits(4, 4)) {
    *note = "error reading next directory offset";
    return k::Status::OK();
  }
  Budget budget;
  // Offsets already visited end the walk. A chain 8, 200, 8 gives two directories and success
  // instead of looping forever.
  std::set<uint64_t> seen;
  uint64_t off = r.u32(4);
  while (off != 0 && seen.insert(off).second) {
    auto dir = std::make_unique<TiffDir>();
    uint64_t next = 0;
    if (k::Status s = read_directory(r, off, budget, dir.get(), &next); !s.ok()) return s;
    tiff->dirs.push_back(std::move(dir));
    off = next;
  }
  return k::Status::OK();
}

// The directories themselves are changed: layout tags are erased and the strip tags set anew, even
// when a later check fails.
k::Status tiff_write(Tiff* tiff, std::vector<uint8_t>* out) {
  if (tiff->dirs.empty()) return k::Status::Error("can't output TIFF file, no images were added");
  // Everything is built here and copied to out only at the end, which keeps out untouched on
  // failure.
  std::vector<uint8_t> f;
  f.push_back(kHostBig ? 'M' : 'I');
  f.push_back(kHostBig ? 'M' : 'I');
  put<uint16_t>(&f, 42);
  // The first directory follows the 8-byte header directly.
  put<uint32_t>(&f, 8);
  for (size_t i = 0; i < tiff->dirs.size(); ++i) {
    TiffDir& d = *tiff->dirs[i];
    // Strips read from a file are written back as they were: their rows per strip stay.
    bool multi = d.strips.size() > 1;
    // These tags describe positions in an earlier file and would be stale here. Erasing them
    // before the next check means that a directory holding nothing else counts as empty.
    for (uint16_t t : {kTagStripOffsets, kTagRowsPerStrip, kTagStripByteCounts, kTagTileWidth,
                       kTagTileLength, kTagTileOffsets, kTagTileByteCounts})
      if (!(multi && t == kTagRowsPerStrip)) d.tags.erase(t);
    if (d.tags.empty() && d.data.empty())
      return k::Status::Error(
          strfmt("can't output image %d: no image data or metadata provided", int(i)));
    uint64_t dir_pos = f.size();
    // The two strip tags are counted although they are inserted only further down. With 3 other
    // tags, one strip and dir_pos 8, ntags is 5 and data_pos is 8 + 2 + 60 + 4 = 74.
    uint64_t ntags = d.tags.size() + (multi || !d.data.empty() ? 2 : 0);
    uint64_t data_pos = dir_pos + 2 + 12 * ntags + 4;
    // Sizes first, so that every offset is known before anything is written. The strip tags
    // hold their values inline for one strip; for several, both arrays follow the data.
    uint64_t end = data_pos + d.data.size();
    // Each strip needs 4 bytes in each of two arrays. With at least two strips, each array exceeds
    // four bytes and so is never inline.
    if (multi) end += 8 * uint64_t(d.strips.size());
    for (const auto& [number, tag] : d.tags) {
      size_t len = tiff_type_len(tag->type);
      // This also guarantees that the division giving the value count below is exact and never by
      // zero.
      if (len == 0 || tag->bytes.size() % len)
        return k::Status::Error(
            strfmt("can't output image %d: tag 0x%04X had bad length", int(i), number));
      if (tag->bytes.size() > 4) end += tag->bytes.size();
    }
    if (ntags > 0xFFFF)
      return k::Status::Error(strfmt("can't output image %d: too many tags", int(i)));
    if (end > 0xFFFFFFFFu || d.data.size() > 0xFFFFFFFFu)
      return k::Status::Error(strfmt("can't output image %d: file exceeds 4 GiB", int(i)));
    if (multi) {
      auto offsets = std::make_unique<TiffTag>(), counts = std::make_unique<TiffTag>();
      offsets->type = counts->type = K_TIFF_LONG;
      // Strips lie back to back from data_pos: sizes 100 and 50 at 74 give offsets 74 and 174.
      uint64_t at = data_pos;
      for (size_t n : d.strips) {
        tag_append_uint(*offsets, at);
        tag_append_uint(*counts, n);
        at += n;
      }
      d.tags[kTagStripOffsets] = std::move(offsets);
      d.tags[kTagStripByteCounts] = std::move(counts);
    } else if (!d.data.empty()) {
      set_tag_uint(d, kTagStripByteCounts, K_TIFF_LONG, d.data.size());
      set_tag_uint(d, kTagStripOffsets, K_TIFF_LONG, data_pos);
    }
    put<uint16_t>(&f, uint16_t(ntags));
    // Long values start after the strip data. This loop hands out their offsets in map order, and
    // the last loop must copy them in that same order.
    uint64_t long_pos = data_pos + d.data.size();
    for (const auto& [number, tag] : d.tags) {
      size_t len = tiff_type_len(tag->type);
      put<uint16_t>(&f, number);
      put<uint16_t>(&f, uint16_t(tag->type));
      put<uint32_t>(&f, uint32_t(tag->bytes.size() / len));
      if (tag->bytes.size() <= 4) {
        // Short values fill the field from its first byte, and the rest stays zero.
        uint8_t v[4] = {0, 0, 0, 0};
        std::memcpy(v, tag->bytes.data(), tag->bytes.size());
        f.insert(f.end(), v, v + 4);
      } else {
        put<uint32_t>(&f, uint32_t(long_pos));
        long_pos += tag->bytes.size();
      }
    }
    // The next directory begins exactly at end; a 0 closes the chain.
    put<uint32_t>(&f, i + 1 < tiff->dirs.size() ? uint32_t(end) : 0);
    f.insert(f.end(), d.data.begin(), d.data.end());
    for (const auto& [number, tag] : d.tags)
      if (tag->bytes.size() > 4) f.insert(f.end(), tag->bytes.begin(), tag->bytes.end());
  }
  out->insert(out->end(), f.begin(), f.end());
  return k::Status::OK();
}

}  // namespace kd
