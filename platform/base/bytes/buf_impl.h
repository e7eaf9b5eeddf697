#pragma once
// The storage behind K_buf_t, shared with the other byte helpers of kbase.

#include <cstddef>
#include <cstdint>

#include "kbase/buf.h"

namespace k {

// A growable byte block. Room for a NUL after the end is kept at all times, so that the bytes
// can be read as text. Every block it gives back to the allocator is wiped first, because
// buffers carry card data and keys: as far as any byte of it was ever written or handed out.
class Buf {
 public:
  Buf() = default;
  ~Buf();
  Buf(const Buf&) = delete;
  Buf& operator=(const Buf&) = delete;

  const uint8_t* data() const;
  size_t size() const { return len_; }

  void reserve(size_t extra);
  // Whether `p` points into the bytes of this buffer, and at which offset.
  bool holds(const void* p, size_t* offset) const;
  void append(const void* bytes, size_t n);
  void append_fill(uint8_t byte, size_t n);
  // `n` writable bytes after the end; they become part of the buffer only through commit().
  // Valid until the next call that may grow the buffer.
  uint8_t* tail(size_t n);
  // As tail(n), for a writer that reads from `*src`: when that lies inside this buffer it is
  // moved along with the bytes.
  uint8_t* tail(size_t n, const void** src);
  void commit(size_t n) {
    len_ += n;
    mark(head_ + len_);
  }
  // Wipes the `n` bytes after the end that tail() handed out and were not committed.
  void discard_tail(size_t n);

  void clear();
  void truncate(size_t len);
  void drop(size_t n);
  const char* c_str();
  // The bytes as a NUL-terminated malloc'ed block; the buffer is left empty.
  char* release(size_t* len);

 private:
  uint8_t* mem_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;  // dropped bytes at the front, reclaimed when the buffer next grows
  size_t len_ = 0;
  size_t dirty_ = 0;  // bytes from the start of the block that may have held data

  void mark(size_t end) {
    if (end > dirty_) dirty_ = end;
  }
};

}  // namespace k

struct K_buf_s {
  k::Buf rep;
};
