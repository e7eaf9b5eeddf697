/*
 * Keeps timers in an array where the children of slot i are at 2i + 1 and 2i + 2. push() appends
 * and sifts up; pop() erases the front, and erase() fills the gap with the last timer. Each move
 * records the new slot in the timer, so erase() needs no search.
 */
#include "event/timer_heap.h"

namespace k::ev {

void TimerHeap::push(K_event_timer_s* t) {
  v_.push_back(t);
  t->heap_index = v_.size() - 1;
  sift_up(v_.size() - 1);
}

K_event_timer_s* TimerHeap::pop() {
  // The heap must not be empty.
  K_event_timer_s* t = v_.front();
  erase(t);
  return t;
}

void TimerHeap::erase(K_event_timer_s* t) {
  size_t i = t->heap_index;
  // Erasing a timer that is not queued does nothing.
  if (i == kNoIndex) return;
  t->heap_index = kNoIndex;
  K_event_timer_s* last = v_.back();
  v_.pop_back();
  if (i == v_.size()) return;
  place(i, last);
  // The moved timer may belong above or below its new slot.
  if (i > 0 && before(last, v_[(i - 1) / 2])) {
    // In 1, 10, 2, 11, 12, 3, erasing 11 puts 3 below 10, so it must rise.
    sift_up(i);
  } else {
    sift_down(i);
  }
}

void TimerHeap::clear() {
  for (K_event_timer_s* t : v_) t->heap_index = kNoIndex;
  v_.clear();
}

void TimerHeap::sift_up(size_t i) {
  K_event_timer_s* t = v_[i];
  while (i > 0) {
    size_t parent = (i - 1) / 2;
    if (!before(t, v_[parent])) break;
    place(i, v_[parent]);
    i = parent;
  }
  place(i, t);
}

void TimerHeap::sift_down(size_t i) {
  K_event_timer_s* t = v_[i];
  const size_t n = v_.size();
  for (;;) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    if (child + 1 < n && before(v_[child + 1], v_[child])) ++child;
    if (!before(v_[child], t)) break;
    place(i, v_[child]);
    i = child;
  }
  place(i, t);
}

}  // namespace k::ev
