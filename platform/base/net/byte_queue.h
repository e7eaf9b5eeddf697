#pragma once
// A FIFO of bytes: appended at the back, consumed from the front without moving the rest
// until the consumed part outweighs what is left. Once it runs empty it lets go of its storage
// unless that is small, so that an idle connection keeps next to nothing of what it last moved.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace k::net {

class ByteQueue {
 public:
  static constexpr size_t kKeepBytes = 256;

  bool empty() const { return size() == 0; }
  size_t size() const { return buf_.size() - head_; }
  const uint8_t* data() const { return buf_.data() + head_; }

  void append(const void* p, size_t n) {
    if (n == 0) return;
    const auto* b = static_cast<const uint8_t*>(p);
    buf_.insert(buf_.end(), b, b + n);
  }
  // Copies up to `n` bytes out and consumes them; returns the count.
  size_t take(void* out, size_t n) {
    if (n > size()) n = size();
    if (n) std::memcpy(out, data(), n);
    consume(n);
    return n;
  }
  void consume(size_t n) {
    head_ += n < size() ? n : size();
    if (head_ == buf_.size()) {
      clear();
    } else if (head_ > 65536 && head_ > buf_.size() / 2) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    if (buf_.capacity() > kKeepBytes) {
      std::vector<uint8_t>().swap(buf_);
    } else {
      buf_.clear();
    }
    head_ = 0;
  }
  void swap(ByteQueue& o) {
    buf_.swap(o.buf_);
    std::swap(head_, o.head_);
  }

 private:
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
};

}  // namespace k::net
