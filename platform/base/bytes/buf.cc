/*
 * Implements a growable byte buffer and the C functions that fill it with raw bytes, integers,
 * digits, BCD, hex and base64. The live bytes are the len_ bytes from head_ on; dropping from the
 * front only moves head_, and reserve() wins that space back when room runs short. The encoders
 * take space from tail(), fill it and then commit(), so one that fails midway leaves the length as
 * it was. Pointers into the buffer last only until a call that grows or shifts it. Running out of
 * memory while growing ends the process instead of returning an error.
 */
#include "kbase/buf.h"

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bytes/buf_impl.h"
#include "bytes/codec_impl.h"

namespace k {
namespace {

// Gives data() a non-null result for a buffer without a block, and K_buf_data() one for a null
// handle.
constexpr uint8_t kEmpty[1] = {0};

[[noreturn]] void out_of_memory() {
  std::fputs("kbase: out of memory in a byte buffer\n", stderr);
  std::abort();
}

void wipe_and_free(uint8_t* mem, size_t cap) {
  if (!mem) return;
  OPENSSL_cleanse(mem, cap);
  std::free(mem);
}

}  // namespace

// Wipes up to dirty_, not len_, because clear(), truncate() and uncommitted tails leave old bytes
// past the end.
Buf::~Buf() { wipe_and_free(mem_, dirty_); }

const uint8_t* Buf::data() const { return mem_ ? mem_ + head_ : kEmpty; }

void Buf::reserve(size_t extra) {
  // Keeps len_ + extra + 1 from wrapping round to a small size.
  if (extra > SIZE_MAX - len_ - 1) out_of_memory();
  size_t need = len_ + extra + 1;  // one more for the NUL of c_str()
  if (mem_ && head_ + need <= cap_) return;
  // With cap_ 16, head_ 10 and len_ 4, asking for 5 more needs 10 bytes: too many after head_, but
  // enough once the 4 live bytes move to the front.
  if (mem_ && need <= cap_ && head_ >= len_) {
    // The dropped front is at least as large as what moves, so consuming and refilling a
    // buffer costs amortised constant time per byte.
    std::memmove(mem_, mem_ + head_, len_);
    head_ = 0;
    return;
  }
  // Doubles from the current capacity, or from 16: a need of 40 gives 64. Where doubling would
  // overflow, the exact need is taken.
  size_t cap = cap_ < 16 ? 16 : cap_;
  while (cap < need) cap = cap > SIZE_MAX / 2 ? need : cap * 2;
  auto* mem = static_cast<uint8_t*>(std::malloc(cap));
  if (!mem) out_of_memory();
  if (len_) std::memcpy(mem, mem_ + head_, len_);
  wipe_and_free(mem_, dirty_);
  mem_ = mem;
  cap_ = cap;
  head_ = 0;
  // Only the live bytes were copied, so the mark for the new block starts at their end.
  dirty_ = len_;
}

bool Buf::holds(const void* p, size_t* offset) const {
  const auto* q = static_cast<const uint8_t*>(p);
  if (!mem_ || q < mem_ + head_ || q >= mem_ + head_ + len_) return false;
  *offset = static_cast<size_t>(q - (mem_ + head_));
  return true;
}

void Buf::append(const void* bytes, size_t n) {
  if (n == 0 || !bytes) return;
  const auto* src = static_cast<const uint8_t*>(bytes);
  // The source may lie inside this buffer (appending a part of itself); growing would free it.
  size_t at = 0;
  if (holds(src, &at)) {
    reserve(n);
    // The offset counts from head_, so it still finds the source after reserve() has shifted or
    // replaced the block.
    std::memmove(mem_ + head_ + len_, mem_ + head_ + at, n);
  } else {
    reserve(n);
    std::memcpy(mem_ + head_ + len_, src, n);
  }
  len_ += n;
  mark(head_ + len_);
}

void Buf::append_fill(uint8_t byte, size_t n) {
  if (n == 0) return;
  reserve(n);
  std::memset(mem_ + head_ + len_, byte, n);
  len_ += n;
  mark(head_ + len_);
}

uint8_t* Buf::tail(size_t n) {
  reserve(n);
  // Marked when handed out, not at commit, so that bytes written and then abandoned are still
  // wiped with the block.
  mark(head_ + len_ + n);
  return mem_ + head_ + len_;
}

uint8_t* Buf::tail(size_t n, const void** src) {
  size_t at = 0;
  // The offset must be taken before tail(), which may free the block that *src points into.
  bool inside = *src && holds(*src, &at);
  uint8_t* t = tail(n);
  if (inside) *src = data() + at;
  return t;
}

void Buf::discard_tail(size_t n) {
  if (mem_ && n) OPENSSL_cleanse(mem_ + head_ + len_, n);
}

// Keeps the block for reuse; dirty_ stays as it is, so the old contents are still wiped later.
void Buf::clear() {
  head_ = 0;
  len_ = 0;
}

void Buf::truncate(size_t len) {
  if (len < len_) len_ = len;
}

void Buf::drop(size_t n) {
  if (n >= len_) {
    clear();
    return;
  }
  head_ += n;
  len_ -= n;
}

const char* Buf::c_str() {
  reserve(0);
  // The NUL lies past len_ and is not counted; the next append overwrites it.
  mem_[head_ + len_] = 0;
  return reinterpret_cast<const char*>(mem_ + head_);
}

char* Buf::release(size_t* len) {
  // Makes sure of a block with room for the NUL, so even an empty buffer releases a valid empty
  // string.
  reserve(0);
  if (head_) std::memmove(mem_, mem_ + head_, len_);
  mem_[len_] = 0;
  char* out = reinterpret_cast<char*>(mem_);
  if (len) *len = len_;
  // The caller now owns the block and must free() it; the zeroed fields leave this buffer ready
  // for use again.
  mem_ = nullptr;
  cap_ = head_ = len_ = dirty_ = 0;
  return out;
}

}  // namespace k

namespace {

bool add_uint(K_buf_t* b, uint64_t value, unsigned width, bool big_endian) {
  if (!b || width < 1 || width > 8) return false;
  uint8_t* out = b->rep.tail(width);
  for (unsigned i = 0; i < width; ++i) {
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    // 0x1234 with width 2 is written as 12 34 big-endian and 34 12 little-endian. Value bytes
    // above the width are left out.
    out[big_endian ? width - 1 - i : i] = byte;
  }
  b->rep.commit(width);
  return true;
}

bool add_num(K_buf_t* b, uint64_t value, unsigned width, unsigned base) {
  if (!b || width == 0) return false;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  uint8_t* out = b->rep.tail(width);
  // Fills from the last digit back, so short values get leading zeros: 42 with width 4 and base 10
  // gives "0042".
  for (size_t i = width; i-- > 0;) {
    out[i] = static_cast<uint8_t>(kDigits[value % base]);
    value /= base;
  }
  // Something left over means the value needs more digits than width, as 12345 does with width 4.
  if (value != 0) return false;  // the tail was never committed
  b->rep.commit(width);
  return true;
}

}  // namespace

extern "C" {

K_buf_t* K_buf_create(size_t size_hint) {
  auto* b = new (std::nothrow) K_buf_s;
  if (b && size_hint) b->rep.reserve(size_hint);
  return b;
}

void K_buf_destroy(K_buf_t* b) { delete b; }

K_buf_t* K_buf_duplicate(const K_buf_t* b) {
  if (!b) return nullptr;
  K_buf_t* copy = K_buf_create(b->rep.size());
  if (copy) copy->rep.append(b->rep.data(), b->rep.size());
  return copy;
}

const uint8_t* K_buf_data(const K_buf_t* b) { return b ? b->rep.data() : k::kEmpty; }

size_t K_buf_len(const K_buf_t* b) { return b ? b->rep.size() : 0; }

const char* K_buf_cstr(K_buf_t* b) { return b ? b->rep.c_str() : ""; }

char* K_buf_release(K_buf_t* b, size_t* len) {
  if (!b) {
    if (len) *len = 0;
    return nullptr;
  }
  return b->rep.release(len);
}

void K_buf_clear(K_buf_t* b) {
  if (b) b->rep.clear();
}

void K_buf_truncate(K_buf_t* b, size_t len) {
  if (b) b->rep.truncate(len);
}

void K_buf_drop(K_buf_t* b, size_t n) {
  if (b) b->rep.drop(n);
}

size_t K_buf_peek(const K_buf_t* b, size_t offset, uint8_t* out, size_t n) {
  // Refusing an offset at or past the end also keeps the subtraction below from wrapping.
  if (!b || !out || offset >= b->rep.size()) return 0;
  size_t avail = b->rep.size() - offset;
  if (n > avail) n = avail;
  std::memcpy(out, b->rep.data() + offset, n);
  return n;
}

void K_buf_add(K_buf_t* b, const void* bytes, size_t n) {
  if (b) b->rep.append(bytes, n);
}

void K_buf_add_str(K_buf_t* b, const char* text) {
  if (b && text) b->rep.append(text, std::strlen(text));
}

void K_buf_add_byte(K_buf_t* b, uint8_t byte) {
  if (b) b->rep.append(&byte, 1);
}

void K_buf_add_fill(K_buf_t* b, uint8_t byte, size_t n) {
  if (b) b->rep.append_fill(byte, n);
}

void K_buf_add_buf(K_buf_t* b, const K_buf_t* other) {
  if (b && other) b->rep.append(other->rep.data(), other->rep.size());
}

void K_buf_printf(K_buf_t* b, const char* fmt, ...) {
  if (!b || !fmt) return;
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The measuring pass uses up ap, so the second pass needs its own copy.
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  if (n > 0) {
    // Formatted aside first: an argument may point into `b`, which growing would move.
    size_t len = static_cast<size_t>(n);
    std::unique_ptr<char[]> text(new (std::nothrow) char[len + 1]);
    if (!text) k::out_of_memory();
    std::vsnprintf(text.get(), len + 1, fmt, again);
    b->rep.append(text.get(), len);
    OPENSSL_cleanse(text.get(), len);
  }
  va_end(again);
}

bool K_buf_add_uint_be(K_buf_t* b, uint64_t value, unsigned width) {
  return add_uint(b, value, width, true);
}

bool K_buf_add_uint_le(K_buf_t* b, uint64_t value, unsigned width) {
  return add_uint(b, value, width, false);
}

bool K_buf_add_bcd(K_buf_t* b, const char* digits) {
  if (!b || !digits) return false;
  size_t n = std::strlen(digits);
  // All digits are checked before tail() is called, so a bad one leaves the buffer untouched.
  for (size_t i = 0; i < n; ++i) {
    if (digits[i] < '0' || digits[i] > '9') return false;
  }
  size_t bytes = (n + 1) / 2;
  const void* src = digits;
  uint8_t* out = b->rep.tail(bytes, &src);
  digits = static_cast<const char*>(src);
  // An odd count starts with the pad nibble: "123" is 01 23.
  size_t nibble = n % 2;
  // The loop ORs each nibble in, so the bytes must start at zero.
  std::memset(out, 0, bytes);
  for (size_t i = 0; i < n; ++i, ++nibble) {
    uint8_t d = static_cast<uint8_t>(digits[i] - '0');
    // For "123" nibble starts at 1: the 1 goes in the low half of byte 0, then 2 and 3 fill the
    // high and low halves of byte 1.
    out[nibble / 2] |= (nibble % 2) ? d : static_cast<uint8_t>(d << 4);
  }
  b->rep.commit(bytes);
  return true;
}

bool K_buf_add_hex_num(K_buf_t* b, uint64_t value, unsigned width) {
  return add_num(b, value, width, 16);
}

bool K_buf_add_dec_num(K_buf_t* b, uint64_t value, unsigned width) {
  return add_num(b, value, width, 10);
}

void K_buf_add_encoded(K_buf_t* b, int codec, const void* bytes, size_t n) {
  if (!b || (!bytes && n)) return;
  if (codec == K_CODEC_HEX) {
    size_t len = k::codec::hex_len(n);
    // tail() may change bytes here, so the encoder must read it only afterwards; an input inside
    // this buffer would otherwise be stale.
    char* out = reinterpret_cast<char*>(b->rep.tail(len, &bytes));
    k::codec::hex_encode(static_cast<const uint8_t*>(bytes), n, true, out);
    b->rep.commit(len);
  } else if (codec == K_CODEC_BASE64) {
    size_t len = k::codec::base64_len(n);
    char* out = reinterpret_cast<char*>(b->rep.tail(len, &bytes));
    k::codec::base64_encode(static_cast<const uint8_t*>(bytes), n, out);
    b->rep.commit(len);
  }
}

bool K_buf_add_decoded(K_buf_t* b, int codec, const char* text, size_t len) {
  if (!b || (!text && len)) return false;
  if (codec == K_CODEC_HEX) {
    size_t n = len / 2;
    const void* src = text;
    uint8_t* out = b->rep.tail(n, &src);
    if (!k::codec::hex_decode(static_cast<const char*>(src), len, out)) {
      // The decoder may have written some bytes before it failed.
      b->rep.discard_tail(n);
      return false;
    }
    b->rep.commit(n);
    return true;
  }
  if (codec == K_CODEC_BASE64) {
    size_t n = 0;
    if (!k::codec::base64_check(text, len, &n)) return false;
    // Room for three bytes per four characters, of which padding leaves some unused: "TQ=="
    // reserves 3, commits 1 and wipes the other 2.
    size_t room = len / 4 * 3;
    const void* src = text;
    uint8_t* out = b->rep.tail(room, &src);
    k::codec::base64_decode(static_cast<const char*>(src), len, out);
    b->rep.commit(n);
    b->rep.discard_tail(room - n);
    return true;
  }
  return false;
}

}  // extern "C"
