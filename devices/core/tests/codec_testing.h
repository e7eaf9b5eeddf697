#pragma once
// Helpers of the codec and image tests.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include "../../../tests/support/files_ports.h"

namespace kdtest {

// Bytes of a bit text such as "001 0011": '0' and '1' count, anything else is skipped; the last
// byte is filled with 0 bits.
inline std::vector<uint8_t> bits(const std::string& text) {
  std::vector<uint8_t> out;
  unsigned n = 0;
  for (char c : text) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= uint8_t(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// A malloc'ed result freed at scope end.
struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
using Malloced = std::unique_ptr<uint8_t, FreeDeleter>;

inline std::vector<uint8_t> to_vec(const uint8_t* p, size_t n) {
  return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
}

// A 1-bit image of w x h pixels, rows not padded, with strokes of random length so that runs of
// every length occur: each run's length is drawn up to `max_run`.
inline std::vector<uint8_t> random_bilevel(std::mt19937& rng, uint32_t w, uint32_t h,
                                           uint32_t max_run) {
  std::vector<uint8_t> img((uint64_t(w) * h + 7) / 8, 0);
  std::uniform_int_distribution<uint32_t> run(1, max_run);
  bool black = rng() & 1;
  uint64_t total = uint64_t(w) * h;
  for (uint64_t pos = 0; pos < total;) {
    uint64_t end = pos + run(rng);
    if (end > total) end = total;
    if (black)
      for (uint64_t i = pos; i < end; ++i) img[i / 8] |= uint8_t(0x80 >> (i % 8));
    pos = end;
    black = !black;
  }
  return img;
}

// Pixel (x, y) of an unpadded 1-bit image.
inline bool pixel(const std::vector<uint8_t>& img, uint32_t w, uint32_t x, uint32_t y) {
  uint64_t i = uint64_t(y) * w + x;
  return img[i / 8] & (0x80 >> (i % 8));
}

// The bits of an image with the bits after the last pixel cleared, for comparisons.
inline std::vector<uint8_t> clear_tail(std::vector<uint8_t> img, uint64_t pixels) {
  if (pixels % 8 && !img.empty()) img[pixels / 8] &= uint8_t(0xFF00 >> (pixels % 8));
  return img;
}

// A PNG file written from the format: IHDR of the given values, one IDAT chunk holding `raw`
// deflated by zlib, IEND.
inline std::vector<uint8_t> png_chunk(const std::string& type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> c;
  auto be32 = [&c](uint32_t x) {
    for (int i = 3; i >= 0; --i) c.push_back(uint8_t(x >> (8 * i)));
  };
  be32(uint32_t(data.size()));
  c.insert(c.end(), type.begin(), type.end());
  c.insert(c.end(), data.begin(), data.end());
  be32(uint32_t(crc32(0, c.data() + 4, uInt(c.size() - 4))));
  return c;
}

inline std::vector<uint8_t> zlib_deflate(const std::vector<uint8_t>& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  std::vector<uint8_t> out(n);
  compress(out.data(), &n, raw.data(), uLong(raw.size()));
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> png_file_of(uint32_t w, uint32_t h, uint8_t depth, uint8_t color,
                                        const std::vector<uint8_t>& idat) {
  std::vector<uint8_t> ihdr;
  for (uint32_t v : {w, h})
    for (int i = 3; i >= 0; --i) ihdr.push_back(uint8_t(v >> (8 * i)));
  ihdr.insert(ihdr.end(), {depth, color, 0, 0, 0});
  std::vector<uint8_t> f = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  for (const auto& c : {png_chunk("IHDR", ihdr), png_chunk("IDAT", idat), png_chunk("IEND", {})})
    f.insert(f.end(), c.begin(), c.end());
  return f;
}

using support::TempDir;

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  return bool(f);
}

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// Runs a shell command; its exit status, with stdout and stderr in `output`.
inline int run(const std::string& cmd, std::string* output = nullptr) {
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (output) *output = out;
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline bool have_tool(const std::string& name) {
  return run("command -v " + name + " >/dev/null") == 0;
}

}  // namespace kdtest
