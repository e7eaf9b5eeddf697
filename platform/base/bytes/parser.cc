/*
 * Walks a byte range with a cursor, reading integers, BCD digits, delimited text and raw bytes. A
 * read first checks how many bytes are left and moves pos only when it succeeds, so after a
 * failure the caller can try something else from the same place. Marks form a stack of saved
 * positions for backing out of longer attempts. The range is borrowed from the caller unless
 * K_parser_create_copy made the parser.
 */
#include "kbase/parser.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

struct K_parser_s {
  const uint8_t* data = nullptr;
  size_t size = 0;
  size_t pos = 0;
  std::vector<size_t> marks;
  std::unique_ptr<uint8_t[]> own;  // the copy of K_parser_create_copy

  // Cannot wrap, because pos never exceeds size: reads compare their length with left(), and seek
  // checks its offset.
  size_t left() const { return size - pos; }
  const uint8_t* at() const { return data ? data + pos : nullptr; }

  ~K_parser_s() {
    if (own) OPENSSL_cleanse(own.get(), size);  // parsers read card data too
  }
};

namespace {

bool read_uint(K_parser_t* p, unsigned width, uint64_t* out, bool big_endian) {
  if (!p || width < 1 || width > 8 || p->left() < width) return false;
  const uint8_t* b = p->at();
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) {
    // The byte taken first ends up most significant: 01 02 gives 0x0102 big-endian and 0x0201
    // little-endian.
    v = v << 8 | b[big_endian ? i : width - 1 - i];
  }
  p->pos += width;
  if (out) *out = v;
  return true;
}

// Both digits of every byte, or false at the first nibble above 9.
bool bcd_digits_ok(const uint8_t* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if ((b[i] >> 4) > 9 || (b[i] & 0x0f) > 9) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// Keeps the pointer, not the bytes, so the caller's memory must outlive the parser and the parsers
// K_parser_sub makes from it.
K_parser_t* K_parser_create(const void* bytes, size_t n) {
  if (!bytes && n) return nullptr;
  auto* p = new (std::nothrow) K_parser_s;
  if (!p) return nullptr;
  p->data = static_cast<const uint8_t*>(bytes);
  p->size = n;
  return p;
}

K_parser_t* K_parser_create_copy(const void* bytes, size_t n) {
  if (!bytes && n) return nullptr;
  auto* p = new (std::nothrow) K_parser_s;
  if (!p) return nullptr;
  // One byte at least, so that an empty copy still has a place to point at.
  p->own.reset(new (std::nothrow) uint8_t[n ? n : 1]);
  if (!p->own) {
    delete p;
    return nullptr;
  }
  if (n) std::memcpy(p->own.get(), bytes, n);
  p->data = p->own.get();
  p->size = n;
  return p;
}

void K_parser_destroy(K_parser_t* p) { delete p; }

size_t K_parser_remaining(const K_parser_t* p) { return p ? p->left() : 0; }

size_t K_parser_offset(const K_parser_t* p) { return p ? p->pos : 0; }

const uint8_t* K_parser_current(const K_parser_t* p) { return p ? p->at() : nullptr; }

bool K_parser_skip(K_parser_t* p, size_t n) {
  if (!p || p->left() < n) return false;
  p->pos += n;
  return true;
}

bool K_parser_seek(K_parser_t* p, size_t offset) {
  // An offset equal to size is valid and leaves nothing to read.
  if (!p || offset > p->size) return false;
  p->pos = offset;
  return true;
}

void K_parser_mark(K_parser_t* p) {
  if (!p) return;
  try {
    p->marks.push_back(p->pos);
  } catch (const std::bad_alloc&) {
    std::abort();  // as every buffer of kbase does when memory runs out
  }
}

bool K_parser_mark_restore(K_parser_t* p) {
  if (!p || p->marks.empty()) return false;
  p->pos = p->marks.back();
  p->marks.pop_back();
  return true;
}

// Drops the newest mark but keeps the position, for an attempt that worked out.
bool K_parser_mark_clear(K_parser_t* p) {
  if (!p || p->marks.empty()) return false;
  p->marks.pop_back();
  return true;
}

bool K_parser_read_byte(K_parser_t* p, uint8_t* out) {
  if (!p || p->left() < 1) return false;
  if (out) *out = *p->at();
  ++p->pos;
  return true;
}

bool K_parser_peek_byte(const K_parser_t* p, uint8_t* out) {
  if (!p || p->left() < 1) return false;
  if (out) *out = *p->at();
  return true;
}

bool K_parser_read_bytes(K_parser_t* p, void* out, size_t n) {
  if (!p || p->left() < n) return false;
  if (out && n) std::memcpy(out, p->at(), n);
  p->pos += n;
  return true;
}

bool K_parser_read_uint_be(K_parser_t* p, unsigned width, uint64_t* out) {
  return read_uint(p, width, out, true);
}

bool K_parser_read_uint_le(K_parser_t* p, unsigned width, uint64_t* out) {
  return read_uint(p, width, out, false);
}

bool K_parser_read_until(K_parser_t* p, uint8_t delim, char** out, size_t* len) {
  if (out) *out = nullptr;
  if (len) *len = 0;
  if (!p || p->left() == 0) return false;
  const auto* hit = static_cast<const uint8_t*>(std::memchr(p->at(), delim, p->left()));
  if (!hit) return false;
  size_t n = static_cast<size_t>(hit - p->at());
  // The text comes from malloc and is the caller's to free; the delimiter is consumed but not
  // stored. Reading "ab;c" up to ';' gives "ab" with length 2 and moves pos by 3.
  if (out) {
    auto* text = static_cast<char*>(std::malloc(n + 1));
    if (!text) return false;
    std::memcpy(text, p->at(), n);
    text[n] = '\0';
    *out = text;
  }
  if (len) *len = n;
  p->pos += n + 1;
  return true;
}

bool K_parser_read_bcd(K_parser_t* p, size_t n, char* out, size_t size) {
  // The output needs 2 * n digits and a NUL; dividing size instead of doubling n keeps a huge n
  // from overflowing. A size of 5 allows n up to 2.
  if (!p || !out || size == 0 || n > (size - 1) / 2 || p->left() < n) return false;
  const uint8_t* b = p->at();
  if (!bcd_digits_ok(b, n)) return false;
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = static_cast<char>('0' + (b[i] >> 4));
    out[2 * i + 1] = static_cast<char>('0' + (b[i] & 0x0f));
  }
  out[2 * n] = '\0';
  p->pos += n;
  return true;
}

bool K_parser_read_bcd_num(K_parser_t* p, size_t n, uint64_t* out) {
  if (!p || p->left() < n) return false;
  const uint8_t* b = p->at();
  if (!bcd_digits_ok(b, n)) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < 2 * n; ++i) {
    unsigned d = (i % 2) ? (b[i / 2] & 0x0f) : (b[i / 2] >> 4);
    // Refuses a value beyond 64 bits before computing it: with v at 1844674407370955161, a next
    // digit of 5 still fits and 6 does not.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  p->pos += n;
  if (out) *out = v;
  return true;
}

// The new parser points into the same bytes, with its own position and marks; if p owns a copy, p
// must outlive it. p moves past the n bytes only once the new parser exists.
K_parser_t* K_parser_sub(K_parser_t* p, size_t n) {
  if (!p || p->left() < n) return nullptr;
  K_parser_t* sub = K_parser_create(p->at(), n);
  if (sub) p->pos += n;
  return sub;
}

}  // extern "C"
