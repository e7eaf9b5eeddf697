// Image codecs beside libpng and libtiff on the same 1-bit images: PNG and G4 TIFF files written
// and read, and G4 coding on its own. Each pair reports bytes of 1-bit image per second; the
// ratio ours / theirs is the figure that matters.

#include <benchmark/benchmark.h>
#include <png.h>
#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kdevices/bilevel.h"
#include "kdevices/fax4.h"

namespace {

struct Image {
  uint32_t w, h;
  // Row y starts at bit y * w, which may fall inside a byte. With both image widths used here,
  // 1728 and 400, rows end on a byte and the two layouts hold equal bytes.
  std::vector<uint8_t> bits;  // rows not padded, 1 black
  std::vector<uint8_t> rows;  // rows padded, 1 black
};

// Sets one pixel in both layouts, which must stay in step because codecs are fed from one or the
// other. With w = 10, pixel (1, 1) is bit 11 of bits, so byte 1 mask 0x10, and in rows byte 2 mask
// 0x40.
void set_pixel(Image& img, uint32_t x, uint32_t y) {
  // Also drops negative coordinates, which the callers' casts turn into huge unsigned values.
  // Shapes may therefore run over any edge.
  if (x >= img.w || y >= img.h) return;
  uint64_t i = uint64_t(y) * img.w + x;
  img.bits[i / 8] |= uint8_t(0x80 >> (i % 8));
  img.rows[y * ((img.w + 7) / 8) + x / 8] |= uint8_t(0x80 >> (x % 8));
}

// A page of text-like blocks and strokes: runs that continue from row to row, as in faxes and
// signatures.
Image make_image(uint32_t w, uint32_t h, int shapes) {
  // Both buffers start zeroed, so the image is white until pixels are set.
  Image img{w, h, std::vector<uint8_t>((uint64_t(w) * h + 7) / 8), std::vector<uint8_t>(((w + 7) / 8) * h)};
  // The fixed seed draws the same image in each run, which keeps compressed sizes and timings
  // comparable.
  std::mt19937 rng(42);
  for (int s = 0; s < shapes; ++s) {
    uint32_t x = rng() % w, y = rng() % h;
    if (rng() % 2) {  // a letter-sized block
      // Blocks are 2 to 13 pixels wide and 4 to 17 high.
      uint32_t bw = 2 + rng() % 12, bh = 4 + rng() % 14;
      // Pixels where i + j is a multiple of 5 stay white, which cuts slanted gaps into the block
      // and breaks up its runs.
      for (uint32_t j = 0; j < bh; ++j)
        for (uint32_t i = 0; i < bw; ++i)
          if ((i + j) % 5) set_pixel(img, x + i, y + j);
    } else {  // a stroke
      // The stroke's total offset, -20 to 20 each way, is spread over 40 steps and drawn two
      // pixels wide. With dx = 20 the last step, t = 39, adds 19. Steps that hit the same pixel
      // again change nothing.
      int dx = int(rng() % 41) - 20, dy = int(rng() % 41) - 20;
      for (int t = 0; t < 40; ++t)
        for (int k = 0; k < 2; ++k) set_pixel(img, uint32_t(int(x) + dx * t / 40 + k), uint32_t(int(y) + dy * t / 40));
    }
  }
  return img;
}

const Image& page() {
  // Built once, on the first pick, which each benchmark makes before its timed loop.
  static const Image img = make_image(1728, 2292, 9000);
  return img;
}
const Image& signature() {
  static const Image img = make_image(400, 80, 120);
  return img;
}
// Turns the benchmark argument into an image: 0 is the page, anything else the signature.
const Image& pick(int which) { return which ? signature() : page(); }

// ---- libpng in memory ----

void png_mem_write(png_structp p, png_bytep in, png_size_t n) {
  // The pointer is the vector handed to png_set_write_fn; each chunk libpng produces is appended
  // to it.
  auto* v = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
  v->insert(v->end(), in, in + n);
}
// Nothing is buffered on this side. A real function is still passed, since libpng replaces a null
// one with its stdio flush.
void png_mem_flush(png_structp) {}
struct MemIn {
  const uint8_t* p;
  size_t n, pos;
};
void png_mem_read(png_structp p, png_bytep out, png_size_t n) {
  auto* r = static_cast<MemIn*>(png_get_io_ptr(p));
  // png_error does not return: it jumps to the setjmp in libpng_read, so the copy below never runs
  // past the end of the input.
  if (r->pos + n > r->n) png_error(p, "short");
  std::memcpy(out, r->p + r->pos, n);
  r->pos += n;
}

// The same file as ours: grey 1-bit, 0 black, default level, no filtering of 1-bit rows.
std::vector<uint8_t> libpng_write(const Image& img, std::vector<uint8_t>* scratch) {
  std::vector<uint8_t> out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  // A libpng error comes back here with a nonzero value; the structs are freed and the caller gets
  // an empty file.
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_write_struct(&p, &info);
    return {};
  }
  png_set_write_fn(p, &out, png_mem_write, png_mem_flush);
  png_set_IHDR(p, info, img.w, img.h, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  size_t stride = (img.w + 7) / 8;
  // Holds one inverted row. The caller keeps it between calls, so repeated writes of one image do
  // not allocate it again.
  scratch->resize(stride);
  for (uint32_t y = 0; y < img.h; ++y) {
    // In grey PNG 0 is black while rows has 1 for black, so each byte is inverted into scratch:
    // 0xF0 becomes 0x0F. The shared image itself stays unchanged.
    for (size_t i = 0; i < stride; ++i) (*scratch)[i] = uint8_t(~img.rows[y * stride + i]);
    png_write_row(p, scratch->data());
  }
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

// Decodes into rows with the polarity of the file, 0 for black; nothing is inverted back.
bool libpng_read(const std::vector<uint8_t>& f, std::vector<uint8_t>* rows) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  MemIn in{f.data(), f.size(), 0};
  if (setjmp(png_jmpbuf(p))) {
    png_destroy_read_struct(&p, &info, nullptr);
    return false;
  }
  png_set_read_fn(p, &in, png_mem_read);
  png_read_info(p, info);
  uint32_t h = png_get_image_height(p, info);
  // Known only after png_read_info. A 1-bit row of 1728 pixels takes 216 bytes.
  size_t stride = png_get_rowbytes(p, info);
  rows->resize(stride * h);
  for (uint32_t y = 0; y < h; ++y) png_read_row(p, rows->data() + y * stride, nullptr);
  // Reads on to the end of the file, so the trailing chunks are part of the measured work.
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  return true;
}

// ---- libtiff in memory ----

struct MemTiff {
  // The whole file, with pos as the one cursor that reads, writes and seeks share.
  std::vector<uint8_t> data;
  toff_t pos = 0;
};
tsize_t mt_read(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemTiff*>(h);
  // Signed, so a cursor past the end gives a negative rest and a read of 0 bytes. With 100 bytes
  // of data and pos 90, a request for 20 returns 10.
  tsize_t left = tsize_t(m->data.size()) - tsize_t(m->pos);
  if (n > left) n = left < 0 ? 0 : left;
  std::memcpy(buf, m->data.data() + m->pos, size_t(n));
  m->pos += toff_t(n);
  return n;
}
tsize_t mt_write(thandle_t h, tdata_t buf, tsize_t n) {
  auto* m = static_cast<MemTiff*>(h);
  // Grows only when the write passes the end. libtiff also seeks back to fill in offsets, and
  // those writes must overwrite bytes in place.
  if (m->pos + toff_t(n) > m->data.size()) m->data.resize(size_t(m->pos + toff_t(n)));
  std::memcpy(m->data.data() + m->pos, buf, size_t(n));
  m->pos += toff_t(n);
  return n;
}
toff_t mt_seek(thandle_t h, toff_t off, int whence) {
  auto* m = static_cast<MemTiff*>(h);
  // The target may lie past the end; data grows only at the next write, and resize fills the gap
  // with zeros.
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->pos : m->data.size();
  m->pos = base + off;
  return m->pos;
}
// The MemTiff belongs to the caller and outlives the handle, so there is nothing to free.
int mt_close(thandle_t) { return 0; }
toff_t mt_size(thandle_t h) { return static_cast<MemTiff*>(h)->data.size(); }
// 0 tells libtiff that the file cannot be mapped, so it goes through mt_read.
int mt_map(thandle_t, tdata_t*, toff_t*) { return 0; }
void mt_unmap(thandle_t, tdata_t, toff_t) {}

TIFF* mem_open(MemTiff* m, const char* mode) {
  return TIFFClientOpen("mem", mode, m, mt_read, mt_write, mt_seek, mt_close, mt_size, mt_map,
                        mt_unmap);
}

std::vector<uint8_t> libtiff_write_g4(const Image& img) {
  MemTiff m;
  TIFF* t = mem_open(&m, "w");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, img.w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, img.h);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  // Means 0 is white, the polarity of rows, so the pixels go in without inversion.
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  // Puts the whole image in strip 0, the only strip that is written here and the only one
  // libtiff_read_g4 reads.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, img.h);
  TIFFWriteEncodedStrip(t, 0, const_cast<uint8_t*>(img.rows.data()), tmsize_t(img.rows.size()));
  // Closing writes the directory into m, so the data is complete only after this call.
  TIFFClose(t);
  // A member of a local is copied, not moved, so one copy of the file counts in the libtiff write
  // figures.
  return m.data;
}

bool libtiff_read_g4(const std::vector<uint8_t>& f, std::vector<uint8_t>* rows) {
  MemTiff m;
  // The input is copied into the in-memory file on each call, so the libtiff read figures include
  // that copy.
  m.data = f;
  TIFF* t = mem_open(&m, "r");
  if (!t) return false;
  uint32_t h = 0;
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  // The scanline size is rounded up to whole bytes, which gives the layout of Image::rows.
  rows->resize(size_t(TIFFScanlineSize(t)) * h);
  bool ok = TIFFReadEncodedStrip(t, 0, rows->data(), tmsize_t(rows->size())) > 0;
  TIFFClose(t);
  return ok;
}

void set_bytes(benchmark::State& state, const Image& img) {
  // Counts uncompressed image bytes, not the size of the coded file, so codecs that compress
  // differently stay comparable. The page counts 1728 * 2292 / 8 = 495072 bytes per iteration.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(img.bits.size()));
  state.SetLabel(std::to_string(img.w) + "x" + std::to_string(img.h));
}

// ---- PNG files ----

void BM_PngWrite_Ours(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    uint8_t* f = K_bilevel_to_file(K_BILEVEL_PNG, img.bits.data(), img.bits.size(), img.w, img.h,
                                   "bench", &n);
    benchmark::DoNotOptimize(f);
    // The file is a new malloc block on each iteration, so allocating and freeing it are timed
    // too.
    std::free(f);
  }
  set_bytes(state, img);
}

void BM_PngWrite_Libpng(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  std::vector<uint8_t> scratch;
  for (auto _ : state) benchmark::DoNotOptimize(libpng_write(img, &scratch));
  set_bytes(state, img);
}

void BM_PngRead_Ours(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  // Written by libpng here as well, so both PNG readers decode the same bytes and the pair differs
  // only in the reader.
  std::vector<uint8_t> scratch, f = libpng_write(img, &scratch);
  for (auto _ : state) {
    uint32_t w, h;
    size_t n;
    uint8_t* bits = K_bilevel_from_file(f.data(), f.size(), K_BILEVEL_PNG, &w, &h, &n, nullptr, 0);
    // Marks the run as failed instead of reporting a speed for reads that gave no image; freeing
    // the null pointer below does nothing.
    if (!bits) state.SkipWithError("read failed");
    std::free(bits);
  }
  set_bytes(state, img);
}

void BM_PngRead_Libpng(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  // rows lives outside the loop, so only the first read has to allocate it.
  std::vector<uint8_t> scratch, f = libpng_write(img, &scratch), rows;
  for (auto _ : state)
    if (!libpng_read(f, &rows)) state.SkipWithError("read failed");
  set_bytes(state, img);
}

// ---- G4 TIFF files ----

void BM_TiffG4Write_Ours(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    uint8_t* f = K_bilevel_to_file(K_BILEVEL_TIFF, img.bits.data(), img.bits.size(), img.w, img.h,
                                   "bench", &n);
    benchmark::DoNotOptimize(f);
    std::free(f);
  }
  set_bytes(state, img);
}

void BM_TiffG4Write_Libtiff(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(libtiff_write_g4(img));
  set_bytes(state, img);
}

void BM_TiffG4Read_Ours(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  // The input comes from libtiff for both readers, so the two G4 file benchmarks decode identical
  // data.
  std::vector<uint8_t> f = libtiff_write_g4(img);
  for (auto _ : state) {
    uint32_t w, h;
    size_t n;
    uint8_t* bits = K_bilevel_from_file(f.data(), f.size(), K_BILEVEL_TIFF, &w, &h, &n, nullptr, 0);
    if (!bits) state.SkipWithError("read failed");
    std::free(bits);
  }
  set_bytes(state, img);
}

void BM_TiffG4Read_Libtiff(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  std::vector<uint8_t> f = libtiff_write_g4(img), rows;
  for (auto _ : state)
    if (!libtiff_read_g4(f, &rows)) state.SkipWithError("read failed");
  set_bytes(state, img);
}

// ---- G4 coding alone ----

void BM_G4Encode_Ours(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  for (auto _ : state) {
    size_t n = 0;
    // Takes the padded rows directly and returns a bare code stream, with no file around it.
    uint8_t* c = K_fax4_compress(img.rows.data(), img.w, img.h, true, &n);
    benchmark::DoNotOptimize(c);
    std::free(c);
  }
  set_bytes(state, img);
}

void BM_G4Decode_Ours(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  size_t n = 0;
  // Coded once before the loop, so only decoding is timed. The input is this coder's own output,
  // not the strip that libtiff writes.
  uint8_t* c = K_fax4_compress(img.rows.data(), img.w, img.h, true, &n);
  for (auto _ : state) {
    uint8_t* d = K_fax4_uncompress(c, n, img.w, img.h, true);
    if (!d) state.SkipWithError("decode failed");
    std::free(d);
  }
  std::free(c);
  set_bytes(state, img);
}

// libtiff codes G4 only inside a file: its coder is measured as a one-strip file in memory.
void BM_G4Encode_Libtiff(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  // Same work as BM_TiffG4Write_Libtiff, so the directory and the file copy are in this figure,
  // while BM_G4Encode_Ours has neither.
  for (auto _ : state) benchmark::DoNotOptimize(libtiff_write_g4(img));
  set_bytes(state, img);
}

void BM_G4Decode_Libtiff(benchmark::State& state) {
  const Image& img = pick(int(state.range(0)));
  // A full file, so each iteration also opens it and reads its directory before decoding the
  // strip.
  std::vector<uint8_t> f = libtiff_write_g4(img), rows;
  for (auto _ : state)
    if (!libtiff_read_g4(f, &rows)) state.SkipWithError("decode failed");
  set_bytes(state, img);
}

// Each codec runs on both images, 0 for the page and 1 for the signature; compare lines with the
// same argument.
BENCHMARK(BM_PngWrite_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_PngWrite_Libpng)->Arg(0)->Arg(1);
BENCHMARK(BM_PngRead_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_PngRead_Libpng)->Arg(0)->Arg(1);
BENCHMARK(BM_TiffG4Write_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_TiffG4Write_Libtiff)->Arg(0)->Arg(1);
BENCHMARK(BM_TiffG4Read_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_TiffG4Read_Libtiff)->Arg(0)->Arg(1);
BENCHMARK(BM_G4Encode_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_G4Encode_Libtiff)->Arg(0)->Arg(1);
BENCHMARK(BM_G4Decode_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_G4Decode_Libtiff)->Arg(0)->Arg(1);

}  // namespace
