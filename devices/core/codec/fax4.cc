#include "core/codec/fax4.h"

#include <cstring>

#include "core/codec/bits.h"
#include "core/codec/fax4_codes.h"

namespace kd {

namespace {

// Both directions keep a row as the positions where the colour changes (the first a change to
// black), followed by the width three times so that b1 and b2 can always be read.
using Changes = std::vector<int64_t>;
constexpr int kSentinels = 3;

// ---- Encoding ----

class BitWriter {
 public:
  explicit BitWriter(std::vector<uint8_t>* out) : out_(out) {}

  void put(uint32_t bits, unsigned len) {
    acc_ = (acc_ << len) | bits;
    n_ += len;
    if (n_ >= 32) {
      n_ -= 32;
      uint32_t w = uint32_t(acc_ >> n_);
      uint8_t b[4] = {uint8_t(w >> 24), uint8_t(w >> 16), uint8_t(w >> 8), uint8_t(w)};
      out_->insert(out_->end(), b, b + 4);
    }
  }

  // Writes out what is left, the last byte filled with 0 bits.
  void flush() {
    while (n_ >= 8) {
      n_ -= 8;
      out_->push_back(uint8_t(acc_ >> n_));
    }
    if (n_) out_->push_back(uint8_t(acc_ << (8 - n_)));
    n_ = 0;
  }

 private:
  std::vector<uint8_t>* out_;
  uint64_t acc_ = 0;
  unsigned n_ = 0;  // bits in acc_ not yet written; below 32 between calls
};

// 64 pixels from bit `pos`, most significant first; bits past the image read as 0.
inline uint64_t load64(const uint8_t* img, size_t nbytes, uint64_t pos) {
  size_t bi = size_t(pos >> 3);
  unsigned sh = unsigned(pos & 7);
  if (bi + 9 <= nbytes) {
    uint64_t v;
    std::memcpy(&v, img + bi, 8);
    v = __builtin_bswap64(v);
    return sh ? (v << sh) | (img[bi + 8] >> (8 - sh)) : v;
  }
  uint64_t v = 0;
  for (unsigned i = 0; i < 8; ++i) v = (v << 8) | (bi + i < nbytes ? img[bi + i] : 0);
  if (sh) {
    uint64_t next = bi + 8 < nbytes ? img[bi + 8] : 0;
    v = (v << sh) | (next >> (8 - sh));
  }
  return v;
}

void row_changes(const uint8_t* img, size_t nbytes, uint64_t rowbit, uint32_t w, Changes* out) {
  out->clear();
  uint64_t prev = 0;
  for (uint64_t x = 0; x < w; x += 64) {
    uint64_t word = load64(img, nbytes, rowbit + x);
    uint64_t t = word ^ ((word >> 1) | (prev << 63));
    uint64_t valid = w - x;
    if (valid < 64) t &= ~uint64_t(0) << (64 - valid);
    while (t) {
      unsigned lz = unsigned(__builtin_clzll(t));
      out->push_back(int64_t(x + lz));
      t &= ~(uint64_t(1) << (63 - lz));
    }
    prev = word & 1;
  }
  for (int i = 0; i < kSentinels; ++i) out->push_back(w);
}

void put_run(BitWriter& bw, const fax::EncodeTables& t, int color, int64_t run) {
  while (run > 2560) {
    const fax::Code& c = t.makeup[color][2560 / 64 - 1];
    bw.put(c.bits, c.len);
    run -= 2560;
  }
  if (run >= 64) {
    const fax::Code& c = t.makeup[color][run / 64 - 1];
    bw.put(c.bits, c.len);
    run %= 64;
  }
  const fax::Code& c = t.term[color][run];
  bw.put(c.bits, c.len);
}

// Finds b1 (first change of the reference row right of a0 whose colour is opposite to a0's)
// from the index of the previous search; b2 follows it.
inline size_t find_b1(const Changes& ref, size_t ib, int64_t a0, int color) {
  if (ib > 0) --ib;
  while (ref[ib] <= a0) ++ib;
  if (int(ib & 1) != color) ++ib;
  return ib;
}

constexpr uint32_t kVertical[7][2] = {
    {0x02, 7}, {0x02, 6}, {0x2, 3}, {0x1, 1}, {0x3, 3}, {0x03, 6}, {0x03, 7},
};  // VL3 .. VR3

}  // namespace

void fax4_encode(const uint8_t* image, uint32_t w, uint32_t h, bool pad_rows,
                 std::vector<uint8_t>* out) {
  const fax::EncodeTables& t = fax::encode_tables();
  size_t nbytes = fax4_image_bytes(w, h, pad_rows);
  uint64_t stride = pad_rows ? ((uint64_t(w) + 7) / 8) * 8 : w;
  Changes ref(kSentinels, w), cur;
  cur.reserve(64);
  BitWriter bw(out);
  for (uint32_t row = 0; row < h; ++row) {
    row_changes(image, nbytes, row * stride, w, &cur);
    int64_t a0 = -1;
    int color = 0;
    size_t ia = 0, ib = 0;
    while (a0 < int64_t(w)) {
      ib = find_b1(ref, ib, a0, color);
      int64_t b1 = ref[ib], b2 = ref[ib + 1];
      int64_t a1 = cur[ia];
      if (b2 < a1) {
        bw.put(0x1, 4);
        a0 = b2;
      } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
        const uint32_t* v = kVertical[a1 - b1 + 3];
        bw.put(v[0], v[1]);
        a0 = a1;
        color ^= 1;
        ++ia;
      } else {
        int64_t a2 = cur[ia + 1];
        bw.put(0x1, 3);
        put_run(bw, t, color, a1 - (a0 < 0 ? 0 : a0));
        put_run(bw, t, color ^ 1, a2 - a1);
        a0 = a2;
        ia += 2;
      }
    }
    ref.swap(cur);
  }
  bw.put(0x001, 12);
  bw.put(0x001, 12);
  bw.flush();
}

// ---- Decoding ----

namespace {

class BitReader {
 public:
  BitReader(const uint8_t* p, size_t n) : p_(p), end_(p + n), total_(uint64_t(n) * 8) {}

  // The next `n` (up to 32) bits, right-aligned; bits past the data read as 0.
  uint32_t peek(unsigned n) {
    if (have_ < n) refill();
    return uint32_t(acc_ >> (64 - n));
  }
  void skip(unsigned n) {
    acc_ <<= n;
    have_ -= n;
    used_ += n;
  }
  // True when more bits were taken than the data holds.
  bool overrun() const { return used_ > total_; }
  bool has(unsigned n) const { return used_ + n <= total_; }

 private:
  void refill() {
    if (end_ - p_ >= 8) {
      uint64_t v;
      std::memcpy(&v, p_, 8);
      v = __builtin_bswap64(v);
      unsigned take = (64 - have_) / 8;  // whole bytes that fit
      acc_ |= take == 8 ? v : (v >> (64 - 8 * take)) << (64 - have_ - 8 * take);
      p_ += take;
      have_ += 8 * take;
      return;
    }
    while (have_ <= 56) {
      uint64_t byte = p_ < end_ ? *p_++ : 0;
      acc_ |= byte << (56 - have_);
      have_ += 8;
    }
  }

  const uint8_t* p_;
  const uint8_t* end_;
  uint64_t total_;
  uint64_t used_ = 0;
  uint64_t acc_ = 0;  // the next bits, left-aligned
  unsigned have_ = 0;
};

enum Mode : uint8_t { kInvalid, kPass, kHoriz, kV0, kVR1, kVR2, kVR3, kVL1, kVL2, kVL3 };

struct ModeEntry {
  Mode mode;
  uint8_t len;
};

struct ModeTable {
  ModeEntry e[128];
  ModeTable() {
    for (unsigned i = 0; i < 128; ++i) {
      ModeEntry m{kInvalid, 0};
      if (i & 0x40) m = {kV0, 1};
      else if ((i >> 4) == 0x3) m = {kVR1, 3};
      else if ((i >> 4) == 0x2) m = {kVL1, 3};
      else if ((i >> 4) == 0x1) m = {kHoriz, 3};
      else if ((i >> 3) == 0x1) m = {kPass, 4};
      else if ((i >> 1) == 0x3) m = {kVR2, 6};
      else if ((i >> 1) == 0x2) m = {kVL2, 6};
      else if (i == 0x3) m = {kVR3, 7};
      else if (i == 0x2) m = {kVL3, 7};
      e[i] = m;
    }
  }
};

const ModeTable& mode_table() {
  static const ModeTable t;
  return t;
}

// A run of `color` (make-up codes then one terminating code); -1 for a bad code or a run longer
// than `limit`.
inline int64_t read_run(BitReader& br, const fax::DecodeTables& t, int color, int64_t limit) {
  int64_t total = 0;
  while (true) {
    fax::DecodeEntry e = color ? t.black[br.peek(fax::kBlackBits)]
                               : t.white[br.peek(fax::kWhiteBits)];
    if (e.len == 0) return -1;
    br.skip(e.len);
    total += e.run;
    if (total > limit) return -1;
    if (e.run < 64) return total;
  }
}

// Appends a change; one at the position of the previous change cancels it (a run of length 0).
inline void push_change(Changes& c, int64_t x, int64_t w) {
  if (x >= w) return;
  if (!c.empty() && c.back() == x)
    c.pop_back();
  else
    c.push_back(x);
}

constexpr uint32_t kEol = 0x001;

// The end-of-facsimile-block: two EOL codes.
inline bool at_eofb(BitReader& br) { return br.has(24) && br.peek(24) == ((kEol << 12) | kEol); }

}  // namespace

bool fax4_decode(std::span<const uint8_t> data, uint32_t w, uint32_t h, bool pad_rows,
                 uint8_t* out) {
  const fax::DecodeTables& t = fax::decode_tables();
  const ModeTable& modes = mode_table();
  BitReader br(data.data(), data.size());
  const int64_t width = w;
  uint64_t stride = pad_rows ? ((uint64_t(w) + 7) / 8) * 8 : w;
  Changes ref(kSentinels, width), cur;
  cur.reserve(64);
  for (uint32_t row = 0; row < h; ++row) {
    // Rows after an end-of-facsimile-block stay white.
    if (br.peek(12) == kEol) return at_eofb(br);
    cur.clear();
    int64_t a0 = -1;
    int color = 0;
    size_t ib = 0;
    while (a0 < width) {
      ib = find_b1(ref, ib, a0, color);
      int64_t b1 = ref[ib], b2 = ref[ib + 1];
      ModeEntry m = modes.e[br.peek(7)];
      br.skip(m.len);
      switch (m.mode) {
        case kPass:
          a0 = b2;
          break;
        case kHoriz: {
          int64_t start = a0 < 0 ? 0 : a0;
          int64_t r1 = read_run(br, t, color, width - start);
          if (r1 < 0) return false;
          int64_t a1 = start + r1;
          int64_t r2 = read_run(br, t, color ^ 1, width - a1);
          if (r2 < 0) return false;
          int64_t a2 = a1 + r2;
          if (a2 <= a0) return false;
          push_change(cur, a1, width);
          push_change(cur, a2, width);
          a0 = a2;
          break;
        }
        case kInvalid:
          return false;
        default: {
          static constexpr int kDelta[] = {0, 0, 0, 0, 1, 2, 3, -1, -2, -3};
          int64_t a1 = b1 + kDelta[m.mode];
          if (a1 <= a0 || a1 > width) return false;
          push_change(cur, a1, width);
          a0 = a1;
          color ^= 1;
          break;
        }
      }
      if (br.overrun()) return false;
    }
    uint64_t base = row * stride;
    for (size_t i = 0; i < cur.size(); i += 2) {
      int64_t end = i + 1 < cur.size() ? cur[i + 1] : width;
      set_bits(out, size_t(base + uint64_t(cur[i])), size_t(base + uint64_t(end)));
    }
    for (int i = 0; i < kSentinels; ++i) cur.push_back(width);
    ref.swap(cur);
  }
  return at_eofb(br);
}

}  // namespace kd
