#pragma once
// Helpers for the client tests: a loop on a virtual clock driven from the test thread, a recorder
// of a connection's events, and a scripted TLS peer whose replies the test writes by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/stx.h"
#include "kbase/tls.h"
#include "kelvara/lk.h"

namespace lktest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

inline Pairs pairs_of(const K_hash_dict_t* d) {
  Pairs out;
  size_t pos = 0;
  const char* k;
  const char* v;
  while (d && K_hash_dict_next(d, &pos, &k, &v)) out.emplace_back(k, v);
  return out;
}

inline std::string value_of(const Pairs& p, const std::string& key) {
  for (const auto& [k, v] : p)
    if (k == key) return v;
  return "<absent>";
}

// A one-lane loop on a virtual clock that moves only when the test says so. Peers on other
// threads (the simulator) answer in their own time, so waiting turns the loop and yields.
class VirtualLoop {
 public:
  VirtualLoop()
      : clock_(K_event_clock_create_virtual(0, false)),
        el_(K_event_loop_create_with_clock(1, clock_)) {}
  ~VirtualLoop() {
    settle();
    K_event_loop_destroy(el_);
    K_event_clock_destroy(clock_);
  }
  VirtualLoop(const VirtualLoop&) = delete;
  VirtualLoop& operator=(const VirtualLoop&) = delete;

  K_event_loop_t* el() const { return el_; }

  // Turns the loop until `done` holds. The real-time cap only keeps a broken test from hanging.
  bool spin_until(const std::function<bool()>& done) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the awaited condition never came";
        return false;
      }
      if (!K_event_loop_run_once(el_)) std::this_thread::yield();
    }
    return true;
  }
  void advance(int64_t ms) { K_event_loop_advance_ms(el_, ms); }
  // Runs what is queued, also what closing links queue after a few turns.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      K_event_loop_run_until_idle(el_);
      std::this_thread::yield();
    }
  }

 private:
  K_event_clock_t* clock_;
  K_event_loop_t* el_;
};

// What one request ended with.
struct Outcome {
  int count = 0;  // events seen; must end at 1
  int event = 0;
  int type = LK_RESPONSE_NONE;
  Pairs pairs;
  std::string text;
  std::string error;
};

// Records a connection's events (single-threaded use: the test thread drives the loop). Each
// request's user data is its index; the request is deleted in its callback.
struct Recorder {
  std::vector<int> conn_events;
  std::vector<std::string> conn_errors;
  std::deque<Outcome> requests;
  std::vector<size_t> order;  // request indexes in the order their events came
  std::vector<K_io_t*> ios;   // from the io-creation callback
  std::function<void(int event)> on_conn_event;

  size_t ended() const { return order.size(); }
  int count(int event) const {
    int n = 0;
    for (int e : conn_events) n += e == event;
    return n;
  }
};

inline std::string conn_error(const LK_conn_t* c) {
  char buf[512] = "";
  LK_conn_errormsg(c, buf, sizeof buf);
  return buf;
}

inline void record(LK_conn_t* c, void* arg, int event, LK_trans_t* t) {
  auto* r = static_cast<Recorder*>(arg);
  if (!t) {
    r->conn_events.push_back(event);
    r->conn_errors.push_back(conn_error(c));
    if (r->on_conn_event) r->on_conn_event(event);
    return;
  }
  auto i = reinterpret_cast<size_t>(LK_trans_get_userdata(t));
  Outcome& o = r->requests.at(i);
  ++o.count;
  o.event = event;
  o.type = LK_trans_response_type(t);
  o.pairs = pairs_of(LK_trans_response(t));
  size_t len = 0;
  const char* raw = LK_trans_response_raw(t, &len);
  if (raw) o.text.assign(raw, len);
  char buf[512] = "";
  LK_trans_errormsg(t, buf, sizeof buf);
  o.error = buf;
  r->order.push_back(i);
  LK_trans_delete(t);
}

inline void keep_io(LK_conn_t*, K_io_t* io, void* arg) {
  static_cast<Recorder*>(arg)->ios.push_back(io);
}

// A connection whose events go to `r`.
inline LK_conn_t* make_conn(K_event_loop_t* el, Recorder* r, const char* host, int port,
                            K_tls_ctx_t* ctx) {
  LK_conn_t* c = LK_conn_init(el, record, host, port);
  if (!c) return nullptr;
  LK_conn_set_userdata(c, r);
  LK_conn_set_iocreate_callback(c, keep_io, r);
  if (ctx) LK_conn_set_tls_clientctx(c, ctx);
  return c;
}

// Makes and sends a request; answers its index in r->requests. A refused send fails the test.
inline size_t send(LK_conn_t* c, Recorder* r, const Pairs& params, unsigned timeout_s = 0) {
  size_t i = r->requests.size();
  r->requests.emplace_back();
  LK_trans_t* t = LK_trans_new(c);
  EXPECT_NE(t, nullptr);
  if (!t) return i;
  LK_trans_set_userdata(t, reinterpret_cast<void*>(i));
  for (const auto& [k, v] : params) EXPECT_TRUE(LK_trans_set_param(t, k.c_str(), v.c_str())) << k;
  if (timeout_s) LK_trans_set_timeout(t, timeout_s);
  EXPECT_TRUE(LK_trans_send(t));
  return i;
}

inline K_tls_ctx_t* client_ctx(int level) {
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(false, nullptr, 0);
  if (ctx) K_tls_ctx_set_verify(ctx, level);
  return ctx;
}

// A TLS server on the test's loop that records each request frame and answers only when the
// test tells it to. Without TLS it accepts and never speaks, so a client's handshake hangs.
class ScriptedPeer {
 public:
  struct Frame {
    std::string id;
    Pairs pairs;
  };
  struct Link {
    K_io_t* io = nullptr;
    K_stx_reader_t* reader = nullptr;
    std::vector<Frame> frames;
    bool ended = false;
  };

  ScriptedPeer(K_event_loop_t* el, bool tls) : el_(el) {
    char err[256] = "";
    listener_ = K_io_tcp_listen("127.0.0.1", 0, K_IO_NET_IPV4, err, sizeof err);
    EXPECT_NE(listener_, nullptr) << err;
    if (!listener_) return;
    if (tls) {
      K_tls_ctx_t* ctx = server_ctx();
      EXPECT_EQ(K_io_tls_server_add(listener_, ctx, err, sizeof err), K_TLS_OK) << err;
      K_tls_ctx_destroy(ctx);
    }
    EXPECT_EQ(K_io_add_to_loop(listener_, el, on_listener, this), K_IO_OK);
  }
  ~ScriptedPeer() {
    for (Link& l : links_) {
      K_io_destroy(l.io);
      K_stx_reader_destroy(l.reader);
    }
    K_io_destroy(listener_);
  }
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  int port() const { return K_io_local_port(listener_); }
  std::deque<Link>& links() { return links_; }
  size_t frames() const {
    size_t n = 0;
    for (const Link& l : links_) n += l.frames.size();
    return n;
  }
  // Writes one reply frame with `id` and `body` as they are.
  void reply(size_t link, const std::string& id, const std::string& body) {
    K_buf_t* b = K_buf_create(64);
    K_stx_write_raw(b, id.data(), id.size(), body.data(), body.size());
    EXPECT_EQ(K_io_write_buf(links_.at(link).io, b), K_IO_OK);
    K_buf_destroy(b);
  }
  void write_bytes(size_t link, const std::string& bytes) {
    EXPECT_EQ(K_io_write(links_.at(link).io, bytes.data(), bytes.size()), K_IO_OK);
  }
  void close(size_t link) { K_io_disconnect(links_.at(link).io); }

  // A server context with one self-signed certificate for the whole test program: making a key
  // takes a while. The caller owns the context.
  static K_tls_ctx_t* server_ctx() {
    static std::pair<std::string, std::string> pem = [] {
      const char* ips[] = {"127.0.0.1"};
      const char* names[] = {"localhost"};
      K_tls_selfsigned_t opts{"localhost", nullptr, names, 1, ips, 1, 86400};
      char* cert = nullptr;
      char* key = nullptr;
      EXPECT_EQ(K_tls_selfsigned_pem(&opts, &cert, &key, nullptr, 0), K_TLS_OK);
      std::pair<std::string, std::string> p(cert ? cert : "", key ? key : "");
      std::free(cert);
      std::free(key);
      return p;
    }();
    return K_tls_ctx_server_create_pem(pem.first.c_str(), pem.second.c_str(), nullptr, 0);
  }

 private:
  static void on_listener(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* self = static_cast<ScriptedPeer*>(arg);
    if (event != K_EVENT_ACCEPTED) return;
    K_io_t* c = nullptr;
    while (K_io_accept(io, &c) == K_IO_OK) {
      Link& l = self->links_.emplace_back();
      l.io = c;
      l.reader = K_stx_reader_create(0);
      EXPECT_EQ(K_io_add_to_loop(c, self->el_, on_link, &l), K_IO_OK);
    }
  }

  static void on_link(K_event_loop_t*, int event, K_io_t* io, void* arg) {
    auto* l = static_cast<Link*>(arg);
    if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) l->ended = true;
    if (event != K_EVENT_READ) return;
    K_buf_t* b = K_buf_create(0);
    while (K_io_read(io, b) == K_IO_OK) {
    }
    K_stx_reader_feed(l->reader, K_buf_data(b), K_buf_len(b));
    K_buf_destroy(b);
    K_stx_msg_t m;
    while (K_stx_reader_next(l->reader, &m) == K_STX_COMPLETE) {
      Frame f;
      f.id.assign(reinterpret_cast<const char*>(m.id), m.id_len);
      K_hash_dict_t* d = K_hash_dict_create_request();
      K_stx_parse_kv(m.body, m.body_len, d);
      f.pairs = pairs_of(d);
      K_hash_dict_destroy(d);
      l->frames.push_back(std::move(f));
    }
  }

  K_event_loop_t* el_;
  K_io_t* listener_ = nullptr;
  std::deque<Link> links_;
};

}  // namespace lktest
