#pragma once
// Helpers for the connection tests: a recorder of a connection's events and bytes, and ways to
// drive a loop until a condition holds.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace nettest {

// What one connection's callback saw. On every read event (and at the end) it reads all that
// waits into `got`, unless `manual_read` is set.
struct Peer {
  K_io_t* io = nullptr;
  std::vector<int> events;
  std::string got;
  bool manual_read = false;
  bool destroy_on_end = false;
  std::function<void(Peer&, int)> on_event;
  std::string end_text;  // K_io_errormsg at the end event

  int count(int event) const {
    int n = 0;
    for (int e : events) n += e == event;
    return n;
  }
  bool connected() const { return count(K_EVENT_CONNECTED) > 0; }
  bool ended() const { return count(K_EVENT_DISCONNECTED) + count(K_EVENT_ERROR) > 0; }
  void read_all() {
    K_buf_t* b = K_buf_create(0);
    while (K_io_read(io, b) == K_IO_OK) {
    }
    got.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
  }
};

inline std::string errormsg(const K_io_t* io) {
  char buf[512];
  K_io_errormsg(io, buf, sizeof buf);
  return buf;
}

inline std::string peer_addr(const K_io_t* io) {
  char buf[64];
  K_io_peer_addr(io, buf, sizeof buf);
  return buf;
}

inline void peer_cb(K_event_loop_t*, int event, K_io_t* io, void* arg) {
  auto* p = static_cast<Peer*>(arg);
  EXPECT_EQ(io, p->io);
  EXPECT_FALSE(p->ended()) << "an event after the end: " << event;
  p->events.push_back(event);
  bool end = event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR;
  if (!p->manual_read && (event == K_EVENT_READ || end)) p->read_all();
  if (end) p->end_text = errormsg(io);
  if (p->on_event) p->on_event(*p, event);
  if (end && p->destroy_on_end) {
    K_io_destroy(io);
    p->io = nullptr;
  }
}

inline void add(K_io_t* io, K_event_loop_t* el, Peer* p) {
  p->io = io;
  ASSERT_EQ(K_io_add_to_loop(io, el, peer_cb, p), K_IO_OK);
}

// Accepts every connection that waits on a listener and puts it on the loop with a Peer.
struct Server {
  K_io_t* listener = nullptr;
  K_event_loop_t* el = nullptr;
  std::deque<Peer> peers;
  std::vector<int> listener_events;
  std::function<void(Peer&)> on_accept;  // before the connection goes on the loop

  static void cb(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* s = static_cast<Server*>(arg);
    s->listener_events.push_back(event);
    if (event != K_EVENT_ACCEPTED) return;
    K_io_t* c = nullptr;
    while (K_io_accept(io, &c) == K_IO_OK) {
      Peer& p = s->peers.emplace_back();
      p.io = c;
      if (s->on_accept) s->on_accept(p);
      EXPECT_EQ(K_io_add_to_loop(c, s->el, peer_cb, &p), K_IO_OK);
    }
  }
  void start(K_io_t* l, K_event_loop_t* loop) {
    listener = l;
    el = loop;
    ASSERT_EQ(K_io_add_to_loop(l, loop, cb, this), K_IO_OK);
  }
  int port() const { return K_io_local_port(listener); }
  void destroy_all() {
    for (Peer& p : peers) {
      K_io_destroy(p.io);
      p.io = nullptr;
    }
    K_io_destroy(listener);
    listener = nullptr;
  }
};

// Runs `fn` once on the loop (of one lane), as a task.
inline void on_loop(K_event_loop_t* el, std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  bool ok = K_event_task_add(
      el,
      [](K_event_loop_t*, int, K_io_t*, void* arg) {
        auto* g = static_cast<std::function<void()>*>(arg);
        (*g)();
        delete g;
      },
      f);
  ASSERT_TRUE(ok);
}

// Turns a real-clock loop from this thread until `done` holds. Sockets and child processes
// answer in their own time, so a turn that runs nothing yields instead of waiting.
inline void spin_until(K_event_loop_t* el, const std::function<bool()>& done) {
  while (!done()) {
    if (!K_event_loop_run_once(el)) std::this_thread::yield();
  }
}

inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace nettest
