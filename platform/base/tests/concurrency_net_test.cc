// Connections under threads: writes handed over from many threads, endpoints on loops of their
// own, destroy from outside the loop, and many connections on a pool of lanes.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

// Collects what a connection reads; tells a waiting thread when `want` bytes are in.
struct Sink {
  // Guards got, entered, go and finished. The two atomics below are used without it.
  std::mutex mu;
  std::condition_variable cv;
  std::string got;
  size_t want = 0;
  bool entered = false;
  // True by default, so the callback does not pause. A test sets it to false to hold the callback
  // inside the loop.
  bool go = true;
  bool finished = false;
  std::atomic<bool> after_destroy{false};
  std::atomic<int> late_calls{0};

  static void cb(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* s = static_cast<Sink*>(arg);
    // Checked before the event type, so an event of any kind after the destroy counts.
    if (s->after_destroy.load()) s->late_calls.fetch_add(1);
    if (event != K_EVENT_READ) return;
    K_buf_t* b = K_buf_create(0);
    // Reads until nothing more is available, into a local buffer, so the mutex is not held during
    // the reads.
    while (K_io_read(io, b) == K_IO_OK) {
    }
    std::unique_lock<std::mutex> lk(s->mu);
    s->got.append(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
    K_buf_destroy(b);
    s->entered = true;
    s->cv.notify_all();
    // Waiting releases mu, which lets another thread see entered and set go.
    s->cv.wait(lk, [s] { return s->go; });
    s->finished = true;
  }
  // n is the total received since the start, not the number of new bytes.
  void wait_for(size_t n) {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return got.size() >= n; });
  }
};

// Callback for endpoints that only write and have no interest in their events.
void ignore(K_event_loop_t*, int, K_io_t*, void*) {}

// Runs a loop on a thread of its own for the lifetime of the object. Tests declare it before their
// sinks, so it is destroyed after them; connections must therefore be destroyed explicitly before
// a test ends, or the loop could call into a dead sink.
struct LoopThread {
  K_event_loop_t* el;
  std::thread t;
  explicit LoopThread(unsigned lanes) : el(K_event_loop_create(lanes)) {
    t = std::thread([this] { K_event_loop_run(el); });
  }
  ~LoopThread() {
    // Finish makes the run return, the join waits for that, and only then can the loop be
    // destroyed.
    K_event_loop_finish(el);
    t.join();
    K_event_loop_destroy(el);
  }
};

// Records written to `a` by several threads at once reach `sink`, each whole and each thread's
// in order; `a` and the connection feeding `sink` are destroyed after.
void check_writes_from_many_threads(K_io_t* a, K_io_t* b, Sink* sink) {
  constexpr int kThreads = 4, kRecords = 500;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([a, t] {
      for (int i = 0; i < kRecords; ++i) {
        std::string rec = "[" + std::to_string(t) + ":" + std::to_string(i) + "]";
        // Each record goes out in a single call, because only the bytes of one call are expected
        // to stay together.
        ASSERT_EQ(K_io_write(a, rec.data(), rec.size()), K_IO_OK);
      }
    });
  }
  for (std::thread& w : writers) w.join();
  // The exact byte count, with 3 for the brackets and colon: "[2:37]" is 1 + 2 + 3 = 6. Four
  // threads of 500 records give 13,560 bytes.
  size_t total = 0;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kRecords; ++i)
      total += std::to_string(t).size() + std::to_string(i).size() + 3;
  }
  // Nothing may be destroyed before the last byte is in, or records still under way could be lost.
  sink->wait_for(total);
  K_io_destroy(a);
  K_io_destroy(b);

  std::map<int, int> next;
  std::string got;
  {
    std::lock_guard<std::mutex> lk(sink->mu);
    got = sink->got;
  }
  ASSERT_EQ(got.size(), total);
  size_t pos = 0;
  // pos stands at the start of a record on each pass. For "[2:37]" at 0, colon is 2 and end is 5,
  // giving t=2, i=37 and a next pos of 6.
  while (pos < got.size()) {
    ASSERT_EQ(got[pos], '[') << "a record was cut at " << pos;
    size_t colon = got.find(':', pos), end = got.find(']', pos);
    ASSERT_NE(end, std::string::npos);
    int t = std::stoi(got.substr(pos + 1, colon - pos - 1));
    int i = std::stoi(got.substr(colon + 1, end - colon - 1));
    EXPECT_EQ(i, next[t]) << "thread " << t;
    next[t] = i + 1;
    pos = end + 1;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kRecords);
}

TEST(ConcurrentNet, WritesFromManyThreadsArriveWholeAndInOrderPerThread) {
  // Two loops, so that the two ends of the connection are served by different threads.
  LoopThread one(1), two(1);
  K_io_t* a = nullptr;
  K_io_t* b = nullptr;
  char err[128];
  ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK);
  Sink sink;
  ASSERT_EQ(K_io_add_to_loop(a, one.el, ignore, nullptr), K_IO_OK);
  ASSERT_EQ(K_io_add_to_loop(b, two.el, Sink::cb, &sink), K_IO_OK);
  check_writes_from_many_threads(a, b, &sink);
}

// Over TCP the writes queued from other threads go out together: still whole and in order.
TEST(ConcurrentNet, WritesFromManyThreadsOverTcpArriveWholeAndInOrderPerThread) {
  LoopThread one(1), two(1);
  char err[128];
  // Port 0 lets the system choose a free port; the client asks the listener for it below.
  K_io_t* listener = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(listener, nullptr) << err;
  struct Accept {
    K_event_loop_t* el;
    Sink sink;
    // Written on the loop's thread and read by the test's thread, hence atomic.
    std::atomic<K_io_t*> peer{nullptr};
  } acc{two.el, {}, {}};
  ASSERT_EQ(K_io_add_to_loop(
                listener, two.el,
                [](K_event_loop_t*, int event, K_io_t* io, void* arg) {
                  auto* x = static_cast<Accept*>(arg);
                  K_io_t* c = nullptr;
                  if (event != K_EVENT_ACCEPTED || K_io_accept(io, &c) != K_IO_OK) return;
                  // Stored before the connection joins the loop. Once the sink has received data,
                  // peer is therefore set, and the test can destroy it.
                  x->peer.store(c);
                  EXPECT_EQ(K_io_add_to_loop(c, x->el, Sink::cb, &x->sink), K_IO_OK);
                },
                &acc),
            K_IO_OK);
  K_io_t* a =
      K_io_tcp_client("127.0.0.1", K_io_local_port(listener), K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(a, nullptr) << err;
  ASSERT_EQ(K_io_add_to_loop(a, one.el, ignore, nullptr), K_IO_OK);
  // Null for b because the accepted end is kept in acc.peer and destroyed afterwards.
  check_writes_from_many_threads(a, nullptr, &acc.sink);
  K_io_destroy(acc.peer.load());
  K_io_destroy(listener);
}

TEST(ConcurrentNet, DestroyFromOutsideTheLoopWaitsForTheRunningCallbackAndStopsTheRest) {
  LoopThread one(1), two(1);
  K_io_t* a = nullptr;
  K_io_t* b = nullptr;
  char err[128];
  ASSERT_EQ(K_io_memory_pair(nullptr, &a, &b, err, sizeof err), K_IO_OK);
  Sink sink;
  sink.go = false;
  ASSERT_EQ(K_io_add_to_loop(a, one.el, ignore, nullptr), K_IO_OK);
  ASSERT_EQ(K_io_add_to_loop(b, two.el, Sink::cb, &sink), K_IO_OK);
  ASSERT_EQ(K_io_write(a, "x", 1), K_IO_OK);
  {
    // Waits until the callback is running, so the destroy below is sure to overlap it.
    std::unique_lock<std::mutex> lk(sink.mu);
    sink.cv.wait(lk, [&] { return sink.entered; });
  }
  // Needs its own thread, since this one is about to block in K_io_destroy until the callback is
  // let go.
  std::thread release([&] {
    std::lock_guard<std::mutex> lk(sink.mu);
    sink.go = true;
    sink.cv.notify_all();
  });
  K_io_destroy(b);
  sink.after_destroy.store(true);
  {
    // finished is set as the callback's last step, so finding it false would mean that the destroy
    // did not wait.
    std::lock_guard<std::mutex> lk(sink.mu);
    EXPECT_TRUE(sink.finished) << "destroy returned while the callback still ran";
  }
  release.join();
  // Traffic towards the destroyed end tries to provoke late events. The results do not matter and
  // are ignored.
  for (int i = 0; i < 100; ++i) (void)K_io_write(a, "more", 4);
  K_io_destroy(a);
  K_event_loop_finish(two.el);
  EXPECT_EQ(sink.late_calls.load(), 0);
}

// An echo server on a pool: each connection checks that its events never overlap.
struct Echo {
  std::atomic<bool> busy{false};
  std::atomic<int> overlaps{0};
  static void cb(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* e = static_cast<Echo*>(arg);
    // exchange returns the earlier value, so true means another event of this connection is still
    // in its callback.
    if (e->busy.exchange(true)) e->overlaps.fetch_add(1);
    if (event == K_EVENT_READ) {
      K_buf_t* b = K_buf_create(0);
      while (K_io_read(io, b) == K_IO_OK) {
      }
      EXPECT_EQ(K_io_write_buf(io, b), K_IO_OK);
      K_buf_destroy(b);
    }
    e->busy.store(false);
  }
};

// Accepts connections and gives each an Echo of its own. mu guards echoes and conns, and the deque
// keeps existing elements in place as it grows, so the pointers handed to the loop stay valid.
struct EchoServer {
  std::mutex mu;
  std::deque<Echo> echoes;
  std::vector<K_io_t*> conns;
  K_event_loop_t* el;
  static void cb(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* s = static_cast<EchoServer*>(arg);
    if (event != K_EVENT_ACCEPTED) return;
    K_io_t* c = nullptr;
    // One event may stand for several waiting connections, so accept until none is left.
    while (K_io_accept(io, &c) == K_IO_OK) {
      std::lock_guard<std::mutex> lk(s->mu);
      s->conns.push_back(c);
      EXPECT_EQ(K_io_add_to_loop(c, s->el, Echo::cb, &s->echoes.emplace_back()), K_IO_OK);
    }
  }
};

TEST(ConcurrentNet, ManyConnectionsOnAPoolEchoEverythingWithoutOverlappingEvents) {
  LoopThread pool(4);
  char err[128];
  K_io_t* l = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
  ASSERT_NE(l, nullptr) << err;
  EchoServer server;
  server.el = pool.el;
  ASSERT_EQ(K_io_add_to_loop(l, pool.el, EchoServer::cb, &server), K_IO_OK);

  constexpr int kClients = 16;
  constexpr size_t kBytes = 64 * 1024;
  std::deque<Sink> sinks(kClients);
  std::vector<K_io_t*> clients;
  std::string data(kBytes, 'e');
  for (int i = 0; i < kClients; ++i) {
    K_io_t* c = K_io_tcp_client("127.0.0.1", K_io_local_port(l), K_IO_NET_IPV4, err, sizeof err);
    ASSERT_NE(c, nullptr) << err;
    ASSERT_EQ(K_io_add_to_loop(c, pool.el, Sink::cb, &sinks[i]), K_IO_OK);
    ASSERT_EQ(K_io_write(c, data.data(), data.size()), K_IO_OK);
    clients.push_back(c);
  }
  for (Sink& s : sinks) s.wait_for(kBytes);
  for (K_io_t* c : clients) K_io_destroy(c);
  // With the listener gone no more connections are added, so the list destroyed below is complete.
  K_io_destroy(l);
  std::lock_guard<std::mutex> lk(server.mu);
  // mu is held here, which cannot block a running Echo::cb because that callback takes no lock.
  for (K_io_t* c : server.conns) K_io_destroy(c);
  for (Echo& e : server.echoes) EXPECT_EQ(e.overlaps.load(), 0);
  for (Sink& s : sinks) {
    std::lock_guard<std::mutex> slk(s.mu);
    // Compares inside EXPECT_TRUE so that a failure does not print two 64 KiB strings.
    EXPECT_TRUE(s.got == data);
  }
}

}  // namespace
