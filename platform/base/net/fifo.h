#pragma once
// A first-in first-out queue over one vector, for the queues every connection keeps (events,
// held writes, reports). A std::deque holds a block of its own even while empty, which adds up
// over thousands of idle connections; this one keeps at most kKeepBytes of slots once it runs
// empty, and what the popped elements held goes at once.

#include <cstddef>
#include <utility>
#include <vector>

namespace k::net {

template <class T>
class Fifo {
 public:
  static constexpr size_t kKeepBytes = 256;

  bool empty() const { return head_ == items_.size(); }
  size_t size() const { return items_.size() - head_; }
  T& front() { return items_[head_]; }
  T& back() { return items_.back(); }
  const T* begin() const { return items_.data() + head_; }
  const T* end() const { return items_.data() + items_.size(); }

  template <class... Args>
  void emplace_back(Args&&... args) {
    items_.emplace_back(std::forward<Args>(args)...);
  }
  void pop_front() {
    items_[head_++] = T();
    if (head_ == items_.size()) {
      clear();
    } else if (head_ >= 16 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void clear() {
    if (items_.capacity() * sizeof(T) > kKeepBytes) {
      std::vector<T>().swap(items_);
    } else {
      items_.clear();
    }
    head_ = 0;
  }
  void swap(Fifo& o) {
    items_.swap(o.items_);
    std::swap(head_, o.head_);
  }

 private:
  std::vector<T> items_;
  size_t head_ = 0;  // items before it have been popped
};

}  // namespace k::net
