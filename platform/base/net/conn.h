#pragma once
// The connection behind K_io_t: its stack of layers, its place on a loop, and the order in
// which events reach the layers and the callback.
//
// Everything that touches the layers runs on the connection's lane (or, before the connection
// is on a loop, on its creator's thread). Entry points from the loop (fd readiness, posted work,
// timers) open a Scope: events raised meanwhile queue up and are delivered when the outermost
// Scope ends, one at a time, so no callback ever runs inside another. Events raised outside any
// Scope (from a call the application makes on the lane) are delivered by a posted task.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kbase/event.h"
#include "kbase/io.h"
#include "kbase/reactor.hpp"
#include "kbase/status.h"
#include "net/fifo.h"

namespace k::net {

enum class LayerKind { kTransport, kCallback, kTls, kProxy, kTemplate };

// One layer of a connection. Its calls run on the connection's lane, except state() and
// errormsg(), which any thread may ask.
class Layer {
 public:
  explicit Layer(std::string name) : name_(std::move(name)) {}
  virtual ~Layer() = default;
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  const std::string& name() const { return name_; }
  int index() const { return index_; }
  K_io_s* conn() const { return conn_; }
  void attach(K_io_s* conn, int index) {
    conn_ = conn;
    index_ = index;
  }

  virtual LayerKind kind() const = 0;
  virtual bool init() { return true; }
  // K_IO_ codes; *len in: room or bytes offered, out: bytes moved. Default: the layer below.
  virtual int read(void* buf, size_t* len);
  virtual int write(const void* data, size_t* len);
  // An event raised below; true consumes it.
  virtual bool process_event(int event) {
    (void)event;
    return false;
  }
  // Default: the state of the layer below.
  virtual int state() const;
  virtual std::string errormsg() const;
  // Asked to disconnect, top layer first, before the transport closes: say goodbye.
  virtual void on_disconnect() {}
  virtual void reset() {}
  virtual void unregister() {}
  // A listener's template layer makes each accepted connection's own.
  virtual std::unique_ptr<Layer> instantiate() const { return nullptr; }

  void set_error(std::string text);
  void clear_error();

 protected:
  Layer* below() const;
  // Raises `event` as this layer: to the layers above, then to the callback.
  void raise(int event);

 private:
  std::string name_;
  K_io_s* conn_ = nullptr;
  int index_ = -1;
  mutable std::mutex err_mu_;
  std::string err_;  // guarded by err_mu_
};

// Layer 0 of every connection.
class Transport : public Layer {
 public:
  using Layer::Layer;
  LayerKind kind() const override { return LayerKind::kTransport; }
  int state() const override { return state_.load(std::memory_order_acquire); }

  // On the lane, once the connection is on a loop: begin (register, resolve, connect).
  virtual void start() = 0;
  // Graceful end: what is kept goes out, then DISCONNECTED.
  virtual void disconnect() = 0;
  // End at once with DISCONNECTED.
  virtual void abort() = 0;
  // The connection's end was delivered while the transport is still up (a layer above
  // failed): stop watching until it is closed or reconnected.
  virtual void quiesce() {}
  // Leave the loop for good; no event after.
  virtual void close() = 0;
  virtual bool can_reconnect() const { return false; }
  // Drops what is open and starts again (the layers above have been reset).
  virtual void reconnect() {}
  virtual bool is_listener() const { return false; }
  // From any thread: a listener stops taking connections and frees its port.
  virtual void stop_listening() {}
  virtual int accept(K_io_s** out) {
    *out = nullptr;
    return K_IO_INVALID;
  }
  // Whether each write must reach the peer as one unit (a HID report, a memory message): else
  // writes queued together may go out as one.
  virtual bool whole_writes() const { return true; }
  virtual size_t hid_input_size() const { return 0; }
  virtual size_t hid_output_size() const { return 0; }
  virtual const K_io_ble_meta_t* ble_meta() const { return nullptr; }
  // One value with its meta (BLE transports).
  virtual int ble_read_value(void* buf, size_t* len, K_io_ble_value_meta_t* meta) {
    (void)buf, (void)len, (void)meta;
    return K_IO_INVALID;
  }
  virtual int ble_write_value(const void* data, size_t len, const K_io_ble_value_meta_t* meta) {
    (void)data, (void)len, (void)meta;
    return K_IO_INVALID;
  }
  virtual int fail_write(unsigned nth) {
    (void)nth;
    return K_IO_INVALID;
  }
  // The host name a TCP client was asked to reach.
  virtual std::string host() const { return {}; }
  // Marks a transport that never started as ended.
  void mark_disconnected() { set_state(K_IO_STATE_DISCONNECTED); }

  std::string peer_addr() const;
  int peer_family() const;
  int peer_port() const;
  int local_port() const;

 protected:
  void set_state(int s) { state_.store(s, std::memory_order_release); }
  void set_peer(std::string addr, int family, int port, int local_port);

 private:
  std::atomic<int> state_{K_IO_STATE_NONE};
  mutable std::mutex peer_mu_;
  std::string peer_addr_;  // guarded by peer_mu_
  int peer_family_ = K_IO_NET_NONE;
  int peer_port_ = 0;
  int local_port_ = 0;
};

constexpr int kMaxLayers = 16;

}  // namespace k::net

struct K_io_s {
 public:
  explicit K_io_s(std::unique_ptr<k::net::Transport> transport);
  K_io_s(const K_io_s&) = delete;
  K_io_s& operator=(const K_io_s&) = delete;

  void ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  uint64_t id() const { return id_; }
  int num_layers() const { return count_.load(std::memory_order_acquire); }
  k::net::Layer* layer(int i) const {
    return i >= 0 && i < num_layers() ? layers_[i].get() : nullptr;
  }
  k::net::Layer* top() const { return layer(num_layers() - 1); }
  k::net::Transport* transport() const { return transport_; }
  // Adds `l` on top; *index gets its index.
  k::Status add_layer(std::unique_ptr<k::net::Layer> l, int* index);

  K_event_loop_t* loop() const { return el_.load(std::memory_order_acquire); }
  unsigned lane() const { return lane_; }
  bool on_lane() const;
  // On the lane, or on the creator's thread before the connection is on a loop.
  bool owns_thread() const { return !loop() || on_lane(); }
  bool torn_down() const { return torn_down_; }

  // On `lane`, or on the next lane in turn when it is negative.
  int add_to_loop(K_event_loop_t* el, K_event_cb cb, void* arg, int lane = -1);
  void set_callback(K_event_cb cb, void* arg);

  // Runs f() on the lane soon, inside a Scope, unless the connection is torn down by then.
  // False when there is no loop or it has ended (f never runs).
  template <class F>
  bool post(F&& f);
  // The same unless the connection has been destroyed: for threads that may outlive it, whose
  // loop may be gone once it is.
  template <class F>
  bool post_if_alive(F&& f) {
    std::lock_guard<std::mutex> lk(mu_);
    return !destroyed_ && post(std::forward<F>(f));
  }

  // Queues `event` raised by layer `from` for the layers above it and then the callback.
  void raise(int from, int event);

  class Scope {
   public:
    explicit Scope(K_io_s* c) : c_(c) {
      c_->ref();
      ++c_->scopes_;
    }
    ~Scope() {
      if (--c_->scopes_ == 0) c_->settle();
      c_->unref();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    K_io_s* c_;
  };

  // The application's calls.
  int read(void* buf, size_t* len);
  int write(const void* data, size_t len);
  int disconnect();
  int reconnect();
  void destroy();
  bool disconnect_requested() const { return disconnect_requested_.load(); }
  // The loop's finish-with-disconnect.
  void loop_disconnect(bool hard);

  std::atomic<void*> user_arg{nullptr};

 private:
  ~K_io_s();
  void settle();
  void drain();
  void deliver(int from, int event);
  void deliver_to_callback(int event);
  void start_on_lane();
  void do_disconnect();
  void do_reconnect();
  void flush_foreign();
  int write_now(const uint8_t* p, size_t len);
  void flush_held();
  void teardown();

  std::atomic<int> refs_{1};
  const uint64_t id_;
  std::array<std::unique_ptr<k::net::Layer>, k::net::kMaxLayers> layers_;
  std::atomic<int> count_{0};
  k::net::Transport* transport_;
  std::atomic<K_event_loop_t*> el_{nullptr};
  unsigned lane_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cb_done_;
  K_event_cb cb_ = nullptr;    // guarded by mu_
  void* cb_arg_ = nullptr;     // guarded by mu_
  bool in_cb_ = false;         // guarded by mu_
  std::thread::id cb_thread_;  // guarded by mu_
  bool destroyed_ = false;     // guarded by mu_: no callback begins any more
  bool flush_posted_ = false;  // guarded by mu_
  // guarded by mu_: writes handed over by other threads, each kept whole (a HID write is one
  // report) unless the transport is a byte stream
  k::net::Fifo<std::vector<uint8_t>> foreign_out_;
  // foreign_out_ holds writes: changed under mu_, read without it.
  std::atomic<bool> foreign_queued_{false};
  std::atomic<bool> ended_{false};  // the end event was delivered: writes are refused
  std::atomic<bool> disconnect_requested_{false};

  // Lane only.
  k::net::Fifo<std::pair<int, int>> events_;
  int scopes_ = 0;
  bool dispatching_ = false;
  bool drain_posted_ = false;
  bool destroy_pending_ = false;
  bool torn_down_ = false;
  bool terminated_ = false;
  bool disconnecting_ = false;
  k::net::Fifo<std::vector<uint8_t>> held_;  // writes the top layer did not take yet
};

template <class F>
bool K_io_s::post(F&& f) {
  K_event_loop_t* el = loop();
  if (!el) return false;
  ref();
  bool ok = k::ev::post(el, lane_, [this, fn = std::forward<F>(f)]() mutable {
    {
      Scope scope(this);
      if (!torn_down_) fn();
    }
    unref();
  });
  if (!ok) unref();
  return ok;
}

namespace k::net {
using Conn = K_io_s;
}  // namespace k::net
