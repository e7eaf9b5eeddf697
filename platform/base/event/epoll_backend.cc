// The lane backend on Linux: one epoll set per lane and an eventfd for wake-ups.

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "event/poller.h"
#include "kbase/reactor.hpp"

namespace k::ev {

namespace {

uint32_t to_epoll(uint32_t interest) {
  uint32_t e = 0;
  if (interest & kRead) e |= EPOLLIN;
  if (interest & kWrite) e |= EPOLLOUT;
  return e;
}

uint32_t from_epoll(uint32_t e) {
  uint32_t r = 0;
  if (e & (EPOLLIN | EPOLLPRI)) r |= kRead;
  if (e & EPOLLOUT) r |= kWrite;
  if (e & EPOLLERR) r |= kError;
  if (e & EPOLLHUP) r |= kHangup;
  return r;
}

constexpr int kBatch = 256;

}  // namespace

Status Poller::create(std::unique_ptr<Poller>* out) {
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return errno_status("epoll_create1", errno);
  int ev = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ev < 0) {
    int err = errno;
    close(ep);
    return errno_status("eventfd", err);
  }
  // The wake-up is the one entry with no data pointer.
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.ptr = nullptr;
  if (epoll_ctl(ep, EPOLL_CTL_ADD, ev, &e) != 0) {
    int err = errno;
    close(ev);
    close(ep);
    return errno_status("epoll_ctl eventfd", err);
  }
  out->reset(new (std::nothrow) Poller(ep, ev));
  if (!*out) {
    close(ev);
    close(ep);
    return Status::Error("out of memory");
  }
  return Status::OK();
}

Poller::~Poller() {
  close(evfd_);
  close(epfd_);
}

Status Poller::add(int fd, uint32_t interest, void* data) {
  epoll_event e{};
  e.events = to_epoll(interest);
  e.data.ptr = data;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &e) != 0) return errno_status("epoll_ctl add", errno);
  return Status::OK();
}

Status Poller::modify(int fd, uint32_t interest, void* data) {
  epoll_event e{};
  e.events = to_epoll(interest);
  e.data.ptr = data;
  if (epoll_ctl(epfd_, EPOLL_CTL_MOD, fd, &e) != 0) return errno_status("epoll_ctl mod", errno);
  return Status::OK();
}

void Poller::remove(int fd) {
  // Fails only for an fd already closed, which epoll has dropped by itself.
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
}

int Poller::wait(int timeout_ms, PollEvent* out, int max, bool* woken) {
  epoll_event evs[kBatch];
  if (max > kBatch) max = kBatch;
  *woken = false;
  int n = epoll_wait(epfd_, evs, max, timeout_ms);
  if (n < 0) return 0;  // EINTR: the caller's loop simply turns again
  int k = 0;
  for (int i = 0; i < n; ++i) {
    if (!evs[i].data.ptr) {
      *woken = true;
      continue;
    }
    out[k].data = evs[i].data.ptr;
    out[k].ready = from_epoll(evs[i].events);
    ++k;
  }
  return k;
}

void Poller::drain_wake() {
  uint64_t v;
  while (read(evfd_, &v, sizeof v) == static_cast<ssize_t>(sizeof v)) {
  }
}

void Poller::wake() {
  uint64_t one = 1;
  // EAGAIN means the counter is full, i.e. a wake-up is pending anyway.
  while (write(evfd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Poller::has_ready() const {
  pollfd p{epfd_, POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

}  // namespace k::ev
