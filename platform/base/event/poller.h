#pragma once
// The OS readiness backend of one lane: watched fds plus a wake-up that any thread may send.
// Implemented in epoll_backend.cc.

#include <cstdint>
#include <memory>

#include "kbase/status.h"

namespace k::ev {

struct PollEvent {
  void* data;      // what add() was given
  uint32_t ready;  // kRead, kWrite, kError, kHangup
};

class Poller {
 public:
  static Status create(std::unique_ptr<Poller>* out);
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // `interest` is kRead | kWrite (not 0). Level-triggered. From any thread.
  Status add(int fd, uint32_t interest, void* data);
  Status modify(int fd, uint32_t interest, void* data);
  void remove(int fd);

  // Waits up to `timeout_ms` (-1 without limit) for fd events or a wake-up; fills up to `max`
  // events and returns their count. *woken tells that a wake-up is pending; it stays pending
  // (and the poller ready) until drain_wake().
  int wait(int timeout_ms, PollEvent* out, int max, bool* woken);
  void drain_wake();
  // From any thread.
  void wake();
  // True when an fd event or a wake-up is pending right now. From any thread.
  bool has_ready() const;

 private:
  Poller(int epfd, int evfd) : epfd_(epfd), evfd_(evfd) {}
  int epfd_;
  int evfd_;
};

}  // namespace k::ev
