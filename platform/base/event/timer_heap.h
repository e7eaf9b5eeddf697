#pragma once
// A binary min-heap of timers by (deadline, start order). Each timer knows its slot, so a
// restart or stop removes it in O(log n). Not thread-safe: the lane's mutex guards it.

#include <vector>

#include "event/handles.h"

namespace k::ev {

class TimerHeap {
 public:
  bool empty() const { return v_.empty(); }
  size_t size() const { return v_.size(); }
  K_event_timer_s* top() const { return v_.front(); }
  void push(K_event_timer_s* t);
  K_event_timer_s* pop();
  void erase(K_event_timer_s* t);
  void clear();

 private:
  static bool before(const K_event_timer_s* a, const K_event_timer_s* b) {
    return a->deadline != b->deadline ? a->deadline < b->deadline : a->seq < b->seq;
  }
  void place(size_t i, K_event_timer_s* t) {
    v_[i] = t;
    t->heap_index = i;
  }
  void sift_up(size_t i);
  void sift_down(size_t i);
  std::vector<K_event_timer_s*> v_;
};

}  // namespace k::ev
