#pragma once
// Counters of threads inside a section, one per thread (or group of threads) on a cache line of
// its own: a thread entering or leaving touches only its own line, so threads that log at the
// same time do not pull one line between them. Counting is cheap; finding nobody inside means
// looking at every slot, which is for rare callers (removal, configuration changes).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace k::log {

class ReaderSlots {
 public:
  static constexpr size_t kSlots = 64;
  // The first threads each get a slot of their own, which they count in with plain stores;
  // later ones share the rest, and count with read-modify-write.
  static constexpr size_t kOwnSlots = 48;

  // The calling thread's slot, fixed for its life. Threads past kOwnSlots share slots, which
  // only costs them the shared line and a locked instruction.
  static size_t slot_of_thread() {
    static std::atomic<uint32_t> next{0};
    thread_local const size_t slot = [] {
      const uint32_t i = next.fetch_add(1, std::memory_order_relaxed);
      return i < kOwnSlots ? size_t(i) : kOwnSlots + i % (kSlots - kOwnSlots);
    }();
    return slot;
  }

  // `s` is the calling thread's slot_of_thread(), read once by callers that pass it around.
  // Ordered before the thread's later loads: for entering a section guarded by a flag that the
  // other side sets before it looks at the slots.
  void enter_fenced(size_t s) { slots_[s].n.fetch_add(1, std::memory_order_seq_cst); }
  // For a thread already inside a section that the other side waits out (ReadMostlyLock): what
  // it stores here is seen by whoever saw it leave that section.
  void enter(size_t s) {
    if (s < kOwnSlots) {
      slots_[s].n.store(slots_[s].n.load(std::memory_order_relaxed) + 1,
                        std::memory_order_relaxed);
    } else {
      slots_[s].n.fetch_add(1, std::memory_order_relaxed);
    }
  }
  // Touches nothing after the decrement: the owner may be freed as soon as it is seen.
  void leave(size_t s) {
    if (s < kOwnSlots) {
      slots_[s].n.store(slots_[s].n.load(std::memory_order_relaxed) - 1,
                        std::memory_order_release);
    } else {
      slots_[s].n.fetch_sub(1, std::memory_order_release);
    }
  }
  // Waits until each slot was seen empty once. Enough when no thread can newly enter meanwhile
  // (the section's owner was unlinked first); the wait is short, so it yields rather than sleeps.
  void wait_each_empty() const {
    for (const Slot& s : slots_) {
      while (s.n.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    }
  }
  bool slot_empty(size_t s) const { return slots_[s].n.load(std::memory_order_seq_cst) == 0; }

 private:
  // Two lines per slot: the prefetcher fetches lines in pairs.
  struct alignas(128) Slot {
    std::atomic<uint32_t> n{0};
  };
  Slot slots_[kSlots];
};

// A reader-writer lock for data read on every line and changed rarely: readers count themselves
// in their own slot and check that no writer is in; a writer closes the gate, waits for the
// readers inside to leave, and has the data to itself. Readers that find the gate closed wait
// for the writer on its mutex. Not recursive on either side.
class ReadMostlyLock {
 public:
  // `slot` is the calling thread's ReaderSlots::slot_of_thread().
  void lock_shared(size_t slot) {
    for (;;) {
      readers_.enter_fenced(slot);
      if (!closed_.load(std::memory_order_seq_cst)) return;
      readers_.leave(slot);
      // Wait for the writer that closed the gate.
      std::lock_guard lk(writer_mu_);
    }
  }
  void unlock_shared(size_t slot) { readers_.leave(slot); }
  void lock_shared() { lock_shared(ReaderSlots::slot_of_thread()); }
  void unlock_shared() { unlock_shared(ReaderSlots::slot_of_thread()); }

  void lock() {
    writer_mu_.lock();
    closed_.store(true, std::memory_order_seq_cst);
    for (size_t s = 0; s < ReaderSlots::kSlots; ++s) {
      while (!readers_.slot_empty(s)) std::this_thread::yield();
    }
  }
  void unlock() {
    closed_.store(false, std::memory_order_seq_cst);
    writer_mu_.unlock();
  }

 private:
  ReaderSlots readers_;
  std::atomic<bool> closed_{false};
  std::mutex writer_mu_;
};

}  // namespace k::log
