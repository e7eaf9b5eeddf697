/*
 * Reads and writes PNG images in memory through libpng and 1-bit TIFF files by path through
 * libtiff, passing pixels as rows padded to whole bytes. A failure comes back as false, an empty
 * vector or a cleared ok flag. On the PNG side the error callback stores the message and jumps
 * back to the setjmp of the running call; on the TIFF side the row calls are checked one by one.
 * pad_rows and unpad_rows convert between padded rows and an image packed without gaps. Calls
 * share no state except libtiff's process-wide message handlers, which stay off after the first
 * TIFF call.
 */
#pragma once
// libpng and libtiff as reference readers and writers of the image tests (test-only).

#include <png.h>
#include <tiffio.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace kdtest {

// A PNG image as libpng sees it: rows padded to bytes, samples big-endian.
struct RefPng {
  uint32_t width = 0, height = 0;
  int bit_depth = 0, color_type = 0;
  std::vector<uint8_t> rows;  // height rows of rowbytes
  size_t rowbytes = 0;
  std::map<std::string, std::string> texts;
  std::string error;
};

namespace detail {

// Read cursor over a borrowed vector, which must outlive the read. pos is the next unread byte.
struct MemReader {
  const std::vector<uint8_t>* data;
  size_t pos;
};

inline void png_mem_read(png_structp p, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemReader*>(png_get_io_ptr(p));
  // png_error does not return: it leaves through png_on_error, so the copy below is not reached
  // when the file is too short.
  if (r->pos + n > r->data->size()) png_error(p, "read past the end");
  std::memcpy(out, r->data->data() + r->pos, n);
  r->pos += n;
}

inline void png_mem_write(png_structp p, png_bytep in, png_size_t n) {
  // The caller's output vector, registered with png_set_write_fn; it grows with each chunk of data
  // libpng hands over.
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
  v->insert(v->end(), in, in + n);
}

// Nothing is buffered here, yet the function is needed: given a null flush, libpng falls back to
// its stdio one, which would treat the vector as a FILE.
inline void png_mem_flush(png_structp) {}

// Replaces any warnings gathered so far with the error. libpng requires that an error handler does
// not return, hence the jump.
inline void png_on_error(png_structp p, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(p));
  *err = msg;
  png_longjmp(p, 1);
}

// Warnings pile up in the same string as errors, so a non-empty error does not by itself mean that
// the read failed; the returned bool decides.
inline void png_on_warning(png_structp p, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(p));
  *err += std::string("warning: ") + msg + "\n";
}

// The libpng calls between setjmp and the end touch only objects whose storage outlives them.
inline bool libpng_read_into(const std::vector<uint8_t>* file, RefPng* out) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, &out->error, png_on_error,
                                         png_on_warning);
  if (!p) return false;
  png_infop info = png_create_info_struct(p);
  MemReader r{file, 0};
  png_bytep* row_ptrs = nullptr;
  if (setjmp(png_jmpbuf(p))) {
    delete[] row_ptrs;
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &r, png_mem_read);
  png_read_info(p, info);
  out->width = png_get_image_width(p, info);
  out->height = png_get_image_height(p, info);
  out->bit_depth = png_get_bit_depth(p, info);
  out->color_type = png_get_color_type(p, info);
  out->rowbytes = png_get_rowbytes(p, info);
  // Possible only after png_read_info, which supplies the size. A 1-bit image 10 pixels wide has 2
  // bytes per row.
  out->rows.assign(out->rowbytes * out->height, 0);
  row_ptrs = new png_bytep[out->height];
  // The row pointers lead into one contiguous block, so libpng decodes straight into out->rows.
  for (uint32_t y = 0; y < out->height; ++y) row_ptrs[y] = out->rows.data() + y * out->rowbytes;
  png_read_image(p, row_ptrs);
  // Reads the chunks behind the pixel data, so texts placed there are found by png_get_text as
  // well.
  png_read_end(p, info);
  png_textp texts = nullptr;
  int n = png_get_text(p, info, &texts, nullptr);
  // libpng leaves text_length at 0 for international text and gives the size in itxt_length. A
  // repeated key keeps its last text.
  for (int i = 0; i < n; ++i)
    out->texts[texts[i].key] = std::string(texts[i].text, texts[i].text_length
                                                              ? texts[i].text_length
                                                              : texts[i].itxt_length);
  delete[] row_ptrs;
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

}  // namespace detail

inline bool libpng_read(const std::vector<uint8_t>& file, RefPng* out) {
  return detail::libpng_read_into(&file, out);
}

// Writes rows (padded to bytes) with every filter allowed, so that libpng picks among all five.
inline std::vector<uint8_t> libpng_write(const RefPng& img, int level,
                                         const std::map<std::string, std::string>& texts = {}) {
  std::vector<uint8_t> out;
  std::string err;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, detail::png_on_error,
                                          detail::png_on_warning);
  png_infop info = png_create_info_struct(p);
  std::vector<png_text> t;
  for (const auto& [k, v] : texts) {
    png_text x{};
    // Long texts go out compressed, so both chunk kinds can be exercised: 100 bytes stay plain,
    // 101 are compressed.
    x.compression = v.size() > 100 ? PNG_TEXT_COMPRESSION_zTXt : PNG_TEXT_COMPRESSION_NONE;
    x.key = const_cast<char*>(k.c_str());
    x.text = const_cast<char*>(v.c_str());
    x.text_length = v.size();
    t.push_back(x);
  }
  // Any libpng error below lands here, and the partly written output is given up for an empty
  // vector.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return {};
  }
  png_set_write_fn(p, &out, detail::png_mem_write, detail::png_mem_flush);
  png_set_compression_level(p, level);
  png_set_filter(p, 0, PNG_ALL_FILTERS);
  png_set_IHDR(p, info, img.width, img.height, img.bit_depth, img.color_type, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Before png_write_info, so that the texts are written ahead of the pixels.
  if (!t.empty()) png_set_text(p, info, t.data(), int(t.size()));
  png_write_info(p, info);
  for (uint32_t y = 0; y < img.height; ++y)
    png_write_row(p, const_cast<png_bytep>(img.rows.data() + y * img.rowbytes));
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// A 1-bit TIFF image as libtiff decodes it: rows padded to bytes, bit 1 black.
struct RefTiff {
  uint32_t width = 0, height = 0;
  uint16_t compression = 0, photometric = 0;
  std::vector<uint8_t> rows;
  std::string description, datetime;
  // Stays false when the file cannot be opened, is not a single-sample 1-bit image, or a row fails
  // to decode.
  bool ok = false;
};

inline void silence_libtiff() {
  TIFFSetWarningHandler(nullptr);
  TIFFSetErrorHandler(nullptr);
}

inline RefTiff libtiff_read(const std::string& path) {
  silence_libtiff();
  RefTiff r;
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return r;
  // Starts at 0 because a file may omit this tag; the check below accepts 0 as 1 bit.
  uint16_t bps = 0, spp = 1;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &r.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &r.height);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &r.compression);
  // Reported but not applied: the bits are kept as stored, so 1 means black for a min-is-white
  // file.
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &r.photometric);
  char* s = nullptr;
  if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &s) && s) r.description = s;
  if (TIFFGetField(t, TIFFTAG_DATETIME, &s) && s) r.datetime = s;
  tmsize_t sl = TIFFScanlineSize(t);
  // The stride must match the one pad_rows uses, for example 3 bytes for 17 pixels. Otherwise no
  // row is read and ok ends false.
  bool ok = (bps == 1 || bps == 0) && spp == 1 && sl == tmsize_t((r.width + 7) / 8);
  r.rows.assign(size_t(sl) * r.height, 0);
  // Stops at the first bad row; the rows from there on may be incomplete or zero.
  for (uint32_t y = 0; ok && y < r.height; ++y)
    ok = TIFFReadScanline(t, r.rows.data() + size_t(y) * size_t(sl), y, 0) == 1;
  TIFFClose(t);
  r.ok = ok;
  return r;
}

// Writes rows (padded, bit 1 black) as a 1-bit TIFF with min-is-white photometric, in strips of
// `rows_per_strip` rows (0: one strip).
inline bool libtiff_write(const std::string& path, const std::vector<uint8_t>& rows, uint32_t w,
                          uint32_t h, uint16_t compression, uint32_t rows_per_strip = 0) {
  silence_libtiff();
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (!t) return false;
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compression);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  // The leftmost pixel sits in the high bit, as in the 0x80 masks of pad_rows and unpad_rows.
  TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows_per_strip ? rows_per_strip : h);
  bool ok = true;
  size_t stride = (w + 7) / 8;
  for (uint32_t y = 0; ok && y < h; ++y)
    ok = TIFFWriteScanline(t, const_cast<uint8_t*>(rows.data() + y * stride), y, 0) == 1;
  TIFFClose(t);
  return ok;
}

// Rows padded to bytes <-> a 1-bit image with rows not padded.
inline std::vector<uint8_t> pad_rows(const std::vector<uint8_t>& img, uint32_t w, uint32_t h) {
  size_t stride = (w + 7) / 8;
  std::vector<uint8_t> out(stride * h, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Bit index in the packed image, 64-bit because w * h can exceed 32 bits. With w = 10, pixel
      // (0, 1) is bit 10: byte 1, mask 0x20. In the padded rows it starts byte 2 with mask 0x80.
      uint64_t i = uint64_t(y) * w + x;
      if (img[i / 8] & (0x80 >> (i % 8))) out[y * stride + x / 8] |= uint8_t(0x80 >> (x % 8));
    }
  return out;
}

inline std::vector<uint8_t> unpad_rows(const std::vector<uint8_t>& rows, uint32_t w, uint32_t h) {
  size_t stride = (w + 7) / 8;
  // Only the end of the image is rounded up: 10 x 3 pixels take 4 bytes here and 6 when padded.
  // Padding bits in the input rows are ignored.
  std::vector<uint8_t> out((uint64_t(w) * h + 7) / 8, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      if (rows[y * stride + x / 8] & (0x80 >> (x % 8))) {
        uint64_t i = uint64_t(y) * w + x;
        out[i / 8] |= uint8_t(0x80 >> (i % 8));
      }
  return out;
}

}  // namespace kdtest
