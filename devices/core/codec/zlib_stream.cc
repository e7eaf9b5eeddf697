#include "core/codec/zlib_stream.h"

#include <zlib.h>

#include <climits>

#include "core/codec/size_limits.h"

namespace kd {

InflateResult inflate_into(std::span<const uint8_t> in, uint8_t* out, size_t cap,
                           size_t* produced) {
  *produced = 0;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return InflateResult::kFailed;
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.next_out = out;
  size_t in_left = in.size(), out_left = cap;
  InflateResult result = InflateResult::kFailed;
  // zlib counts in 32 bits; it is fed in slices so that larger sizes still work.
  while (true) {
    uInt in_now = in_left > UINT_MAX ? UINT_MAX : uInt(in_left);
    uInt out_now = out_left > UINT_MAX ? UINT_MAX : uInt(out_left);
    zs.avail_in = in_now;
    zs.avail_out = out_now;
    int rc = inflate(&zs, Z_NO_FLUSH);
    in_left -= in_now - zs.avail_in;
    out_left -= out_now - zs.avail_out;
    if (rc == Z_STREAM_END) {
      result = InflateResult::kOk;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) break;
    if (out_left == 0) {
      // zlib decodes an end of stream without output space, so a full output means more data.
      result = InflateResult::kTooSmall;
      break;
    }
    if (in_left == 0) break;  // cut short
  }
  inflateEnd(&zs);
  *produced = cap - out_left;
  return result;
}

bool inflate_growing(std::span<const uint8_t> in, size_t first, size_t largest,
                     std::vector<uint8_t>* out) {
  size_t space = first;
  if (largest > kMaxDecodedBytes) largest = kMaxDecodedBytes;
  if (space > kMaxDecodedBytes) space = kMaxDecodedBytes;
  std::vector<uint8_t> tmp;
  while (true) {
    tmp.resize(space);
    size_t produced = 0;
    InflateResult r = inflate_into(in, tmp.data(), space, &produced);
    if (r == InflateResult::kOk) {
      out->insert(out->end(), tmp.begin(), tmp.begin() + ptrdiff_t(produced));
      return true;
    }
    if (r == InflateResult::kFailed) return false;
    if (largest == 0 || space >= largest) return false;
    space = space > largest / 2 ? largest : space * 2;
  }
}

int clamp_level(int level) {
  if (level < 0) return Z_DEFAULT_COMPRESSION;
  return level > 9 ? 9 : level;
}

bool deflate_append(std::span<const uint8_t> in, int level, std::vector<uint8_t>* out) {
  // No larger a window than the input can use: small inputs (signatures, texts) then need a
  // fraction of zlib's memory, and the matches found stay the same.
  int window_bits = 15;
  while (window_bits > 9 && (size_t(1) << (window_bits - 1)) >= in.size() + 262) --window_bits;
  z_stream zs{};
  if (deflateInit2(&zs, clamp_level(level), Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return false;
  size_t start = out->size();
  // Through a chunk of our own, so that no output space is zero-filled before zlib writes it.
  uint8_t chunk[65536];
  zs.next_in = const_cast<Bytef*>(in.data());
  size_t in_left = in.size();
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    uInt in_now = in_left > UINT_MAX ? UINT_MAX : uInt(in_left);
    zs.avail_in = in_now;
    zs.next_out = chunk;
    zs.avail_out = sizeof chunk;
    rc = deflate(&zs, in_left == in_now ? Z_FINISH : Z_NO_FLUSH);
    in_left -= in_now - zs.avail_in;
    out->insert(out->end(), chunk, chunk + (sizeof chunk - zs.avail_out));
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) {
    out->resize(start);
    return false;
  }
  return true;
}

}  // namespace kd
