/*
 * Reads and writes PNG data in memory, converting between filtered rows and a packed image whose
 * rows follow each other without padding bits. Both readers share png_parse, which checks the
 * chunks, fills header and texts and lists the IDAT spans; IdatStream then inflates these as one
 * stream. png_read keeps the filtered rows in `data` for png_get_image, while png_read_image
 * unfilters row by row into its output. png_set_image builds such rows from a packed image, and
 * png_write wraps them and the texts into chunks. The listed spans point into the input, which
 * must stay alive during the read.
 */
#include "core/codec/png.h"

#include <zlib.h>

#include <climits>
#include <cstring>

#include "core/codec/api_util.h"
#include "core/codec/bits.h"
#include "core/codec/size_limits.h"
#include "core/codec/zlib_stream.h"
#include "kbase/time.h"

namespace kd {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The format's limit of 2^31 - 1 also keeps len + 4, the span a chunk's CRC covers, within zlib's
// uInt.
constexpr uint32_t kMaxChunk = 0x7FFFFFFF;
constexpr size_t kTextFirstSpace = 1024;
constexpr size_t kTextMaxSpace = 131072;
constexpr size_t kLongText = 1024;  // texts this long or longer are deflated
// Most bytes that the compressed texts of one file may inflate to; later ones are skipped, so
// that many small chunks cannot claim memory out of proportion to the file.
constexpr size_t kMaxInflatedText = size_t(1) << 20;

uint32_t be32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void put_be32(std::vector<uint8_t>* out, uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  out->insert(out->end(), b, b + 4);
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

bool is_utf8(std::string_view s) {
  // Smallest code point for each count of continuation bytes. A lower value is an overlong form:
  // C0 80 decodes to 0, below 0x80, and is refused.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  for (size_t i = 0; i < s.size();) {
    unsigned char c = uint8_t(s[i]);
    size_t n;  // continuation bytes
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c >> 5) == 0x6) {
      n = 1, cp = c & 0x1F;
    } else if ((c >> 4) == 0xE) {
      n = 2, cp = c & 0x0F;
    } else if ((c >> 3) == 0x1E) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte and its n continuation bytes must all be present, so n + 1 bytes have to
    // remain.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = uint8_t(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Besides overlong forms, this refuses surrogates (D800 to DFFF) and values beyond the last
    // Unicode code point.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// Replaces or appends a text without checking it: files may hold texts that the setter refuses.
void store_text(Png* png, std::string keyword, std::string text) {
  for (auto& [k, v] : png->texts) {
    if (k == keyword) {
      v = std::move(text);
      return;
    }
  }
  png->texts.emplace_back(std::move(keyword), std::move(text));
}

// Text chunks: keyword, zero, then the kind's fields. A chunk that does not parse is skipped.
void read_text_chunk(Png* png, const char* type, std::span<const uint8_t> d,
                     size_t* inflated) {
  const char* s = reinterpret_cast<const char*>(d.data());
  std::string_view all(s, d.size());
  size_t z = all.find('\0');
  // Without a zero byte, z is npos and the whole chunk becomes the keyword. A tEXt chunk is then
  // stored with an empty text, while the other two kinds are skipped because their fields are
  // missing.
  std::string keyword(all.substr(0, z));
  if (keyword.empty()) return;
  std::string_view rest = z == std::string_view::npos ? std::string_view() : all.substr(z + 1);
  std::string text;
  bool compressed = false;
  if (std::strcmp(type, "tEXt") == 0) {
    text.assign(rest);
  } else if (std::strcmp(type, "zTXt") == 0) {
    if (rest.empty() || rest[0] != 0) return;
    rest.remove_prefix(1);
    compressed = true;
  } else {  // iTXt
    // rest[0] is the compression flag and rest[1] the method, where 0 (deflate) is the one
    // accepted. The method must be 0 even for an uncompressed text.
    if (rest.size() < 2 || rest[1] != 0) return;
    compressed = rest[0] != 0;
    rest.remove_prefix(2);
    // The language tag and the translated keyword are not kept; they are located only to find
    // where the text begins.
    size_t lang = rest.find('\0');
    if (lang == std::string_view::npos) return;
    rest.remove_prefix(lang + 1);
    size_t translated = rest.find('\0');
    if (translated == std::string_view::npos) return;
    rest.remove_prefix(translated + 1);
    if (!compressed) text.assign(rest);
  }
  if (compressed) {
    std::vector<uint8_t> out;
    auto in = std::span(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());
    // `inflated` is the running total over the file's text chunks, owned by png_parse. Once it
    // reaches the limit, later compressed texts are skipped without failing the read.
    if (*inflated >= kMaxInflatedText) return;
    if (!inflate_growing(in, kTextFirstSpace, kTextMaxSpace, &out)) return;
    *inflated += out.size();
    text.assign(reinterpret_cast<const char*>(out.data()), out.size());
  }
  store_text(png, std::move(keyword), std::move(text));
}

void put_chunk(std::vector<uint8_t>* out, const char* type, const uint8_t* data, size_t n) {
  put_be32(out, uint32_t(n));
  // The CRC covers the type and the data but not the length, so it starts after the length field.
  size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  if (n) out->insert(out->end(), data, data + n);
  put_be32(out, uint32_t(crc32(0, out->data() + start, uInt(out->size() - start))));
}

}  // namespace

unsigned png_num_samples(unsigned color_type) {
  // Samples per pixel by PNG color type: grey, RGB, palette index, grey with alpha, RGBA. An
  // unknown type gives 0, which makes png_row_bits 0 as well.
  switch (color_type) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

uint64_t png_row_bits(const K_png_header_t& h) {
  return uint64_t(h.width) * png_num_samples(h.color_type) * h.bit_depth;
}

namespace {

// Inflates the IDAT chunks of a file in order, as one zlib stream, a piece at a time.
class IdatStream {
 public:
  // Only a reference to `parts` is kept, so the list and the bytes it points to must outlive the
  // stream. The zeroed zs_ selects zlib's default allocators.
  explicit IdatStream(const std::vector<std::span<const uint8_t>>& parts) : parts_(parts) {
    ok_ = inflateInit(&zs_) == Z_OK;
  }
  ~IdatStream() {
    if (ok_) inflateEnd(&zs_);
  }
  IdatStream(const IdatStream&) = delete;
  IdatStream& operator=(const IdatStream&) = delete;

  enum Result { kFull, kEnded, kFailed };

  // Fills `n` bytes: kFull, or kEnded when the stream ends first, or kFailed.
  Result read(uint8_t* out, size_t n) {
    if (!ok_) return kFailed;
    while (n) {
      if (zs_.avail_in == 0 && !next_part()) return kFailed;  // cut short
      // avail_out is a uInt, so a request larger than UINT_MAX is filled over several passes.
      uInt now = n > UINT_MAX ? UINT_MAX : uInt(n), in_before = zs_.avail_in;
      zs_.next_out = out;
      zs_.avail_out = now;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      size_t got = now - zs_.avail_out;
      out += got;
      n -= got;
      // The stream may end exactly at the last requested byte, which still counts as full; kEnded
      // means bytes are missing.
      if (rc == Z_STREAM_END) return n ? kEnded : kFull;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return kFailed;
      // Z_BUF_ERROR is tolerated above because more input may cure it. A call that neither
      // consumes nor produces anything would repeat forever, so it ends the read.
      if (got == 0 && zs_.avail_in == in_before) return kFailed;  // no progress
    }
    return kFull;
  }

  // True when the stream ends where the image does.
  bool at_end() {
    // After the last image byte, the end marker and checksum of the zlib stream may still be
    // unread. Room for one extra byte lets inflate reach them and also shows whether the stream
    // holds more data than the image: if that byte gets filled, the answer is false.
    uint8_t extra;
    while (true) {
      uInt in_before = zs_.avail_in;
      zs_.next_out = &extra;
      zs_.avail_out = 1;
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) return zs_.avail_out == 1;
      if (zs_.avail_out == 0 || (rc != Z_OK && rc != Z_BUF_ERROR)) return false;
      if (zs_.avail_in == 0) {
        if (!next_part()) return false;
      } else if (zs_.avail_in == in_before) {
        return false;  // no progress
      }
    }
  }

 private:
  bool next_part() {
    // Empty IDAT chunks are passed over so that, on return of true, avail_in is above 0.
    while (part_ < parts_.size()) {
      std::span<const uint8_t> p = parts_[part_++];
      if (p.empty()) continue;
      zs_.next_in = const_cast<Bytef*>(p.data());
      zs_.avail_in = uInt(p.size());  // a chunk holds at most 2^31 - 1 bytes
      return true;
    }
    return false;
  }

  const std::vector<std::span<const uint8_t>>& parts_;
  size_t part_ = 0;
  z_stream zs_{};
  bool ok_ = false;
};

k::Status inflate_failed() { return k::Status::Error("zlib decompression of image data failed"); }
k::Status data_mismatch() {
  return k::Status::Error("stored image data does not match settings in IHDR chunk");
}

// Reads the header and texts; the IDAT chunks' data is left in the file, listed in `idat`.
// `*has_image` is false for a width or height of 0, which reads without image data.
k::Status png_parse(Png* png, std::span<const uint8_t> f, size_t* used,
                    std::vector<std::span<const uint8_t>>* idat, bool* has_image) {
  *used = 0;
  *has_image = false;
  png->hdr = K_png_header_t{0, 0, 0, 1};
  png->data.clear();
  png->texts.clear();
  if (f.size() < 8 || std::memcmp(f.data(), kSignature, 8) != 0)
    return k::Status::Error("error reading PNG header (may not be a PNG file)");
  size_t pos = 8;
  bool first = true;
  size_t inflated = 0;
  // `first` forces one pass even when the file ends right after the signature, so that case is
  // reported as a missing chunk length.
  while (first || pos < f.size()) {
    if (f.size() - pos < 4)
      return k::Status::Error("error reading chunk length, file ended prematurely");
    uint32_t len = be32(&f[pos]);
    if (len > kMaxChunk)
      return k::Status::Error(strfmt("chunk length exceeds max (%llu)", 2147483647ULL));
    // The 8 extra bytes are the type and the CRC. The sum is made in 64 bits so that it cannot
    // wrap for a large length.
    if (f.size() - pos - 4 < uint64_t(len) + 8)
      return k::Status::Error("error reading chunk contents, file ended prematurely");
    const uint8_t* type = &f[pos + 4];
    const uint8_t* data = type + 4;
    uint32_t crc = uint32_t(crc32(0, type, uInt(len + 4)));
    if (crc != be32(data + len)) return k::Status::Error("chunk checksum (CRC32) failure");
    // The step covers length, type, data and CRC: an IHDR of 13 bytes moves pos from 8 to 33. It
    // happens before the chunk is interpreted, so `*used` includes IEND and leaves out whatever
    // follows it.
    pos += 12 + size_t(len);
    char name[5] = {char(type[0]), char(type[1]), char(type[2]), char(type[3]), 0};
    if (first) {
      first = false;
      if (std::strcmp(name, "IHDR") != 0)
        return k::Status::Error("PNG file invalid, doesn't start with IHDR chunk");
      if (len != 13) return k::Status::Error(strfmt("IHDR wrong size (%u), expected 13", len));
      png->hdr.width = be32(data);
      png->hdr.height = be32(data + 4);
      png->hdr.bit_depth = data[8];
      png->hdr.color_type = data[9];
      unsigned ct = data[9];
      if (ct == 3) return k::Status::Error("unsupported PNG color mode: PALETTE");
      if (ct != 0 && ct != 2 && ct != 4 && ct != 6)
        return k::Status::Error(strfmt("unknown PNG color mode: %u", ct));
      if (data[10] != 0) return k::Status::Error(strfmt("unknown compression mode: %u", data[10]));
      if (data[11] != 0) return k::Status::Error(strfmt("unknown filter mode: %u", data[11]));
      if (data[12] != 0)
        return k::Status::Error(strfmt("interlaced PNG's are not supported: %u", data[12]));
      continue;
    }
    // A file that stops after a complete chunk without IEND is accepted too, since the loop also
    // ends at the end of the input.
    if (std::strcmp(name, "IEND") == 0) break;
    if (std::strcmp(name, "IDAT") == 0) {
      idat->emplace_back(data, len);
    } else if (std::strcmp(name, "tEXt") == 0 || std::strcmp(name, "zTXt") == 0 ||
               std::strcmp(name, "iTXt") == 0) {
      read_text_chunk(png, name, std::span(data, len), &inflated);
    }
  }
  *used = pos;
  const K_png_header_t& h = png->hdr;
  if (h.width == 0 || h.height == 0) return k::Status::OK();
  uint64_t stride = png_row_bytes(h) + 1;
  // Stored rows carry a filter byte each, which counts for narrow images: one 1-bit pixel per row
  // takes 2 bytes, so the inflated size is held to the limit as well.
  if (!image_size_ok(h.width, h.height, uint64_t(png_num_samples(h.color_type)) * h.bit_depth) ||
      stride * h.height > kMaxDecodedBytes)
    return k::Status::Error(strfmt("image dimensions exceed the limit (%ux%u)", h.width, h.height));
  if (idat->empty()) return k::Status::Error("PNG file invalid, image data (IDAT chunks) missing");
  *has_image = true;
  return k::Status::OK();
}

}  // namespace

k::Status png_read(Png* png, std::span<const uint8_t> f, size_t* used) {
  std::vector<std::span<const uint8_t>> idat;
  bool has_image = false;
  // An image with a zero width or height returns OK here, with header and texts filled and `data`
  // empty.
  if (k::Status s = png_parse(png, f, used, &idat, &has_image); !s.ok() || !has_image) return s;
  size_t want = size_t((png_row_bytes(png->hdr) + 1) * png->hdr.height);
  png->data.resize(want);
  IdatStream z(idat);
  IdatStream::Result r = z.read(png->data.data(), want);
  // Too little data is reported as a mismatch with the header, while surplus data falls under the
  // decompression error. Either way `data` is cleared, but header and texts stay.
  if (r != IdatStream::kFull || !z.at_end()) {
    png->data.clear();
    return r == IdatStream::kEnded ? data_mismatch() : inflate_failed();
  }
  return k::Status::OK();
}

k::Status png_read_image(Png* png, std::span<const uint8_t> f, CBuffer* out) {
  std::vector<std::span<const uint8_t>> idat;
  bool has_image = false;
  size_t used = 0;
  if (k::Status s = png_parse(png, f, &used, &idat, &has_image); !s.ok() || !has_image) return s;
  const K_png_header_t& h = png->hdr;
  size_t row_bytes = size_t(png_row_bytes(h)), row_bits = size_t(png_row_bits(h));
  // Filters refer to the byte one whole pixel back, with pixels under a byte counting as 1: 1-bit
  // grey gives 1, 16-bit RGB gives 48 / 8 = 6.
  size_t bpp = size_t((uint64_t(png_num_samples(h.color_type)) * h.bit_depth + 7) / 8);
  if (bpp == 0) bpp = 1;
  *out = CBuffer(png_image_bytes(h));
  // Two rows (each led by its filter byte): the one being read and the one above it.
  std::vector<uint8_t> rows(2 * (row_bytes + 1));
  IdatStream z(idat);
  for (uint32_t y = 0; y < h.height; ++y) {
    // The halves swap roles by the parity of y: row 1 goes into the second half while row 0,
    // already unfiltered, stays in the first as its `prev`. Filters need the restored row above,
    // so it must not be overwritten earlier.
    uint8_t* cur = rows.data() + (y % 2) * (row_bytes + 1);
    const uint8_t* prev = y ? rows.data() + ((y + 1) % 2) * (row_bytes + 1) + 1 : nullptr;
    IdatStream::Result r = z.read(cur, row_bytes + 1);
    if (r != IdatStream::kFull) return r == IdatStream::kEnded ? data_mismatch() : inflate_failed();
    if (!png_unfilter_row(cur[0], cur + 1, prev, row_bytes, bpp))
      return k::Status::Error("PNG image data uses an unknown row filter");
    // Rows that fill whole bytes can be copied. Otherwise they are joined at bit level: with 10
    // bits per row, row 1 starts at bit 10. or_bits relies on the output starting out zeroed.
    if (row_bits % 8 == 0)
      std::memcpy(out->data() + size_t(y) * row_bytes, cur + 1, row_bytes);
    else
      or_bits(out->data(), size_t(y) * row_bits, cur + 1, 0, row_bits);
  }
  if (!z.at_end()) return inflate_failed();
  return k::Status::OK();
}

size_t png_image_bytes(const K_png_header_t& h) {
  // Only the image as a whole is rounded up to a byte: 3 rows of 10 bits take 30 bits, hence 4
  // bytes, where padded rows would take 6.
  return size_t((png_row_bits(h) * h.height + 7) / 8);
}

k::Status png_image_ready(const Png& png) {
  if (png.data.empty()) return k::Status::Error("No image found in given PNG data.");
  uint64_t expected = (png_row_bytes(png.hdr) + 1) * png.hdr.height;
  if (png.data.size() != expected)
    return k::Status::Error(strfmt("Image length mismatch: %u bytes, expected %u bytes",
                                   unsigned(png.data.size()), unsigned(expected)));
  return k::Status::OK();
}

k::Status png_get_image(Png* png, uint8_t* out) {
  if (k::Status s = png_image_ready(*png); !s.ok()) return s;
  const K_png_header_t& h = png->hdr;
  uint64_t row_bytes = png_row_bytes(h), stride = row_bytes + 1;
  uint64_t bits_pp = uint64_t(png_num_samples(h.color_type)) * h.bit_depth;
  size_t bpp = size_t((bits_pp + 7) / 8);
  if (bpp == 0) bpp = 1;
  // Unfiltering happens in place, so this call changes png->data, and the loop below reads the
  // restored rows from it.
  if (!png_unfilter(png->data.data(), size_t(stride), h.height, bpp))
    return k::Status::Error("PNG image data uses an unknown row filter");
  uint64_t row_bits = png_row_bits(h);
  // For rows that do not fill whole bytes, or_bits needs `out` to be zeroed by the caller; it
  // holds png_image_bytes(h) bytes.
  for (uint32_t y = 0; y < h.height; ++y) {
    const uint8_t* row = png->data.data() + y * stride + 1;
    if (row_bits % 8 == 0)
      std::memcpy(out + y * row_bytes, row, size_t(row_bytes));
    else
      or_bits(out, size_t(y * row_bits), row, 0, size_t(row_bits));
  }
  return k::Status::OK();
}

bool png_set_image(Png* png, const K_png_header_t& h, std::span<const uint8_t> data,
                   bool invert) {
  unsigned d = h.bit_depth;
  if (d != 1 && d != 2 && d != 4 && d != 8 && d != 16) return false;
  uint64_t row_bits = png_row_bits(h);
  // Stored rows take a filter byte each: refuse sizes whose arithmetic would not fit.
  if ((unsigned __int128)((row_bits + 7) / 8 + 1) * h.height > SIZE_MAX / 16) return false;
  uint64_t expected = (row_bits * h.height + 7) / 8;
  // Empty data is allowed and sets the header alone, dropping any earlier image. Other data must
  // match the packed size exactly, which also means that row_bits is above 0 from here on.
  if (!data.empty() && data.size() != expected) return false;
  png->hdr = h;
  png->data.clear();
  if (data.empty()) return true;
  uint64_t row_bytes = (row_bits + 7) / 8, stride = row_bytes + 1;
  png->data.assign(size_t(stride * h.height), 0);
  // For rows of 10 bits the last byte holds 2 pixels' bits, (9 % 8) + 1 = 2, and the mask is 0xC0.
  // Inverting would otherwise turn the padding bits to 1.
  uint8_t last_mask = uint8_t(0xFF00u >> ((row_bits - 1) % 8 + 1));  // padding bits stay 0
  for (uint32_t y = 0; y < h.height; ++y) {
    uint8_t* row = png->data.data() + y * stride + 1;
    or_bits(row, 0, data.data(), size_t(y * row_bits), size_t(row_bits));
    if (invert) {
      for (uint64_t i = 0; i < row_bytes; ++i) row[i] = uint8_t(~row[i]);
      row[row_bytes - 1] &= last_mask;
    }
  }
  // Below 8 bits per sample the rows keep the filter byte 0 (no filter) they were created with.
  if (d >= 8) {
    size_t bpp = size_t(png_num_samples(h.color_type) * d / 8);
    png_filter_best(png->data.data(), size_t(stride), h.height, bpp ? bpp : 1);
  }
  return true;
}

bool png_set_text(Png* png, std::string_view keyword, std::string_view text) {
  // The limit of 79 is the PNG limit for keywords and is counted in bytes, not characters.
  if (keyword.empty() || keyword.size() > 79 || !is_utf8(keyword) || !is_utf8(text)) return false;
  for (auto& [k, v] : png->texts) {
    if (k == keyword) {
      v.assign(text);
      return true;
    }
  }
  png->texts.emplace_back(std::string(keyword), std::string(text));
  return true;
}

const std::string* png_get_text(const Png& png, std::string_view keyword) {
  // The pointer refers into png.texts and lasts only until that text is replaced or the list
  // changes.
  for (const auto& [k, v] : png.texts)
    if (k == keyword) return &v;
  return nullptr;
}

bool png_write(const Png& png, int level, std::vector<uint8_t>* out) {
  // Without image data nothing is appended, yet the call succeeds; a caller has to check the
  // output for that case.
  if (png.data.empty()) return true;
  size_t start = out->size();
  // Restores `out` to its length on entry, so bytes the caller had there survive and no partial
  // file is left behind.
  auto fail = [&] {
    out->resize(start);
    return false;
  };
  out->insert(out->end(), kSignature, kSignature + 8);
  const K_png_header_t& h = png.hdr;
  uint8_t ihdr[13];
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = uint8_t(h.width >> (24 - 8 * i));
    ihdr[4 + i] = uint8_t(h.height >> (24 - 8 * i));
  }
  ihdr[8] = h.bit_depth;
  ihdr[9] = h.color_type;
  ihdr[10] = ihdr[11] = ihdr[12] = 0;
  put_chunk(out, "IHDR", ihdr, 13);

  std::vector<uint8_t> body;
  for (const auto& [k, v] : png.texts) {
    body.assign(k.begin(), k.end());
    body.push_back(0);
    bool long_text = v.size() >= kLongText;
    const char* type = "tEXt";
    // ASCII reads the same in Latin-1, the charset of tEXt and zTXt, and in UTF-8. Anything else
    // needs iTXt, which is defined as UTF-8.
    if (is_ascii(k) && is_ascii(v)) {
      if (long_text) {
        type = "zTXt";
        body.push_back(0);
      }
    } else {
      type = "iTXt";
      // The four bytes are the compression flag, the method, and the terminators of an empty
      // language tag and an empty translated keyword, matching what read_text_chunk expects.
      body.insert(body.end(), {uint8_t(long_text ? 1 : 0), 0, 0, 0});
    }
    auto text = std::span(reinterpret_cast<const uint8_t*>(v.data()), v.size());
    if (long_text) {
      if (!deflate_append(text, level, &body)) return fail();
    } else {
      body.insert(body.end(), text.begin(), text.end());
    }
    if (body.size() > kMaxChunk) return fail();
    put_chunk(out, type, body.data(), body.size());
  }

  K_tm_t now{};
  K_time_local(K_time(), "UTC", &now);
  // The year takes two bytes, high byte first: 2024 is stored as 7, 232.
  uint8_t time[7] = {uint8_t(now.year >> 8), uint8_t(now.year), uint8_t(now.month),
                     uint8_t(now.day),       uint8_t(now.hour), uint8_t(now.minute),
                     uint8_t(now.second)};
  put_chunk(out, "tIME", time, 7);

  // The image data is deflated straight into its chunk; length and CRC follow once known.
  size_t at = out->size();
  put_be32(out, 0);
  out->insert(out->end(), {'I', 'D', 'A', 'T'});
  if (!deflate_append(png.data, level, out)) return fail();
  // The 8 bytes taken off are the placeholder length and the type. The length is patched in at
  // `at`, while the CRC starts at the type, 4 bytes later.
  size_t len = out->size() - at - 8;
  if (len > kMaxChunk) return fail();
  for (int i = 0; i < 4; ++i) (*out)[at + size_t(i)] = uint8_t(len >> (24 - 8 * i));
  put_be32(out, uint32_t(crc32(0, out->data() + at + 4, uInt(len + 4))));
  put_chunk(out, "IEND", nullptr, 0);
  return true;
}

}  // namespace kd
