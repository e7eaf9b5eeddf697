#include "net/conn.h"

#include "event/lane.h"

namespace k::net {

// ---- Layer ---------------------------------------------------------------------------------

Layer* Layer::below() const { return conn_ ? conn_->layer(index_ - 1) : nullptr; }

int Layer::read(void* buf, size_t* len) {
  Layer* b = below();
  return b ? b->read(buf, len) : K_IO_INVALID;
}

int Layer::write(const void* data, size_t* len) {
  Layer* b = below();
  return b ? b->write(data, len) : K_IO_INVALID;
}

int Layer::state() const {
  Layer* b = below();
  return b ? b->state() : K_IO_STATE_NONE;
}

std::string Layer::errormsg() const {
  std::lock_guard<std::mutex> lk(err_mu_);
  return err_;
}

void Layer::set_error(std::string text) {
  std::lock_guard<std::mutex> lk(err_mu_);
  err_ = std::move(text);
}

void Layer::clear_error() {
  std::lock_guard<std::mutex> lk(err_mu_);
  err_.clear();
}

void Layer::raise(int event) {
  if (conn_) conn_->raise(index_, event);
}

// ---- Transport -----------------------------------------------------------------------------

std::string Transport::peer_addr() const {
  std::lock_guard<std::mutex> lk(peer_mu_);
  return peer_addr_;
}

int Transport::peer_family() const {
  std::lock_guard<std::mutex> lk(peer_mu_);
  return peer_family_;
}

int Transport::peer_port() const {
  std::lock_guard<std::mutex> lk(peer_mu_);
  return peer_port_;
}

int Transport::local_port() const {
  std::lock_guard<std::mutex> lk(peer_mu_);
  return local_port_;
}

void Transport::set_peer(std::string addr, int family, int port, int local_port) {
  std::lock_guard<std::mutex> lk(peer_mu_);
  peer_addr_ = std::move(addr);
  peer_family_ = family;
  peer_port_ = port;
  local_port_ = local_port;
}

namespace {

std::atomic<uint64_t> next_id{1};

}  // namespace
}  // namespace k::net

using k::net::Layer;

K_io_s::K_io_s(std::unique_ptr<k::net::Transport> transport)
    : id_(k::net::next_id.fetch_add(1, std::memory_order_relaxed)), transport_(transport.get()) {
  transport->attach(this, 0);
  layers_[0] = std::move(transport);
  count_.store(1, std::memory_order_release);
}

K_io_s::~K_io_s() {
  for (int i = num_layers() - 1; i >= 0; --i) layers_[i].reset();
}

k::Status K_io_s::add_layer(std::unique_ptr<Layer> l, int* index) {
  int n = num_layers();
  if (n >= k::net::kMaxLayers) return k::Status::Error("too many layers");
  l->attach(this, n);
  layers_[n] = std::move(l);
  // Published after the slot is filled, so a reader on another thread that sees the count
  // sees the layer.
  count_.store(n + 1, std::memory_order_release);
  if (!layers_[n]->init()) {
    count_.store(n, std::memory_order_release);
    layers_[n].reset();
    return k::Status::Error("the layer refused to start");
  }
  if (index) *index = n;
  return k::Status::OK();
}

bool K_io_s::on_lane() const {
  K_event_loop_t* el = loop();
  return el && k::ev::current_lane(el) == static_cast<int>(lane_);
}

int K_io_s::add_to_loop(K_event_loop_t* el, K_event_cb cb, void* arg, int lane) {
  if (!el) return K_IO_INVALID;
  unsigned lanes = k::ev::lane_count(el);
  if (lanes == 0 || lane >= static_cast<int>(lanes)) return K_IO_INVALID;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (destroyed_ || loop()) return K_IO_INVALID;
    cb_ = cb;
    cb_arg_ = arg;
  }
  lane_ = lane >= 0 ? static_cast<unsigned>(lane) : k::ev::lane_in_turn(el);
  el_.store(el, std::memory_order_release);
  if (!post([this] { start_on_lane(); })) {
    transport()->set_error("the event loop has ended");
    return K_IO_ERR;
  }
  return K_IO_OK;
}

void K_io_s::set_callback(K_event_cb cb, void* arg) {
  std::lock_guard<std::mutex> lk(mu_);
  cb_ = cb;
  cb_arg_ = arg;
}

void K_io_s::start_on_lane() {
  if (disconnect_requested_.load()) {
    // Disconnected before it was started: it ends without ever coming up.
    transport()->mark_disconnected();
    raise(0, K_EVENT_DISCONNECTED);
    return;
  }
  transport()->start();
  flush_foreign();
}

// ---- Events ------------------------------------------------------------------------------

void K_io_s::raise(int from, int event) {
  events_.emplace_back(from, event);
  if (scopes_ > 0 || dispatching_ || !loop() || drain_posted_) return;
  drain_posted_ = true;
  // The posted task's Scope delivers the queue when it ends.
  if (!post([this] { drain_posted_ = false; })) drain_posted_ = false;
}

void K_io_s::settle() {
  drain();
  if (destroy_pending_ && !torn_down_) teardown();
}

void K_io_s::drain() {
  if (dispatching_) return;
  dispatching_ = true;
  while (!events_.empty() && !torn_down_ && !destroy_pending_) {
    auto [from, event] = events_.front();
    events_.pop_front();
    deliver(from, event);
  }
  dispatching_ = false;
}

void K_io_s::deliver(int from, int event) {
  for (int i = from + 1; i < num_layers(); ++i) {
    if (torn_down_ || destroy_pending_) return;
    if (layers_[i]->process_event(event)) return;
  }
  deliver_to_callback(event);
}

void K_io_s::deliver_to_callback(int event) {
  if (event == K_EVENT_WRITE_READY && !held_.empty()) {
    flush_held();
    if (!held_.empty()) return;
  }
  if (terminated_) return;
  // A connection asked to disconnect ends as disconnected, whatever failed on the way.
  if (event == K_EVENT_ERROR && disconnect_requested_.load()) event = K_EVENT_DISCONNECTED;
  if (event == K_EVENT_DISCONNECTED || event == K_EVENT_ERROR) {
    terminated_ = true;
    ended_.store(true);
    held_.clear();
    transport()->quiesce();
  }
  K_event_cb cb;
  void* arg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (destroyed_) return;
    cb = cb_;
    arg = cb_arg_;
    in_cb_ = true;
    cb_thread_ = std::this_thread::get_id();
  }
  if (cb) cb(loop(), event, this, arg);
  {
    std::lock_guard<std::mutex> lk(mu_);
    in_cb_ = false;
  }
  cb_done_.notify_all();
}

// ---- Reading and writing -------------------------------------------------------------------

int K_io_s::read(void* buf, size_t* len) {
  if (!buf || !len || *len == 0) return K_IO_INVALID;
  if (torn_down_) return K_IO_CLOSED;
  return top()->read(buf, len);
}

int K_io_s::write(const void* data, size_t len) {
  if (len == 0) return K_IO_OK;
  if (!data) return K_IO_INVALID;
  if (ended_.load()) return K_IO_CLOSED;
  if (!owns_thread()) {
    bool post_now = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (destroyed_) return K_IO_CLOSED;
      const auto* p = static_cast<const uint8_t*>(data);
      if (!foreign_out_.empty() && !transport()->whole_writes()) {
        // A byte stream: joined to the write before, so TLS makes one record and the socket one
        // send of them.
        foreign_out_.back().insert(foreign_out_.back().end(), p, p + len);
      } else {
        foreign_out_.emplace_back(p, p + len);
      }
      foreign_queued_.store(true, std::memory_order_release);
      if (!flush_posted_) post_now = flush_posted_ = true;
    }
    if (post_now && !post([this] { flush_foreign(); })) return K_IO_CLOSED;
    return K_IO_OK;
  }
  flush_foreign();
  return write_now(static_cast<const uint8_t*>(data), len);
}

void K_io_s::flush_foreign() {
  // Most connections are written on their lane only: no lock for the queue that stays empty.
  if (!foreign_queued_.load(std::memory_order_acquire)) return;
  k::net::Fifo<std::vector<uint8_t>> q;
  {
    std::lock_guard<std::mutex> lk(mu_);
    flush_posted_ = false;
    foreign_queued_.store(false, std::memory_order_relaxed);
    q.swap(foreign_out_);
  }
  for (const std::vector<uint8_t>& w : q) (void)write_now(w.data(), w.size());
}

int K_io_s::write_now(const uint8_t* p, size_t len) {
  if (terminated_ || torn_down_) return K_IO_CLOSED;
  if (held_.empty()) {
    while (len > 0) {
      size_t n = len;
      int rc = top()->write(p, &n);
      if (rc == K_IO_WOULDBLOCK || (rc == K_IO_OK && n == 0)) break;
      if (rc != K_IO_OK) return rc;
      p += n;
      len -= n;
    }
  }
  if (len > 0) held_.emplace_back(p, p + len);
  return K_IO_OK;
}

void K_io_s::flush_held() {
  while (!held_.empty()) {
    size_t n = held_.front().size();
    int rc = top()->write(held_.front().data(), &n);
    if (rc != K_IO_OK || n == 0) return;
    // Taken again: a layer's write may have held more, which can move the queue's slots.
    std::vector<uint8_t>& w = held_.front();
    if (n < w.size()) {
      w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(n));
    } else {
      held_.pop_front();
    }
  }
}

// ---- Ending ----------------------------------------------------------------------------------

int K_io_s::disconnect() {
  disconnect_requested_.store(true);
  if (!loop()) return K_IO_OK;  // ends as soon as it is started
  if (on_lane()) {
    do_disconnect();
    return K_IO_OK;
  }
  return post([this] { do_disconnect(); }) ? K_IO_OK : K_IO_ERR;
}

void K_io_s::do_disconnect() {
  if (terminated_ || torn_down_ || disconnecting_) return;
  disconnecting_ = true;
  flush_foreign();
  flush_held();
  for (int i = num_layers() - 1; i >= 1; --i) layers_[i]->on_disconnect();
  // A layer that took the transport's end (to reconnect later) leaves the caller without one:
  // the disconnect asked for still ends in its event.
  const bool ended = transport()->state() >= K_IO_STATE_DISCONNECTED;
  transport()->disconnect();
  if (ended) raise(0, K_EVENT_DISCONNECTED);
}

void K_io_s::loop_disconnect(bool hard) {
  if (!hard) {
    do_disconnect();
    return;
  }
  if (terminated_ || torn_down_) return;
  disconnect_requested_.store(true);
  disconnecting_ = true;
  transport()->abort();
}

int K_io_s::reconnect() {
  if (!transport()->can_reconnect()) return K_IO_INVALID;
  if (!loop()) return K_IO_OK;  // not started yet: nothing to start over
  if (on_lane()) {
    do_reconnect();
    return K_IO_OK;
  }
  return post([this] { do_reconnect(); }) ? K_IO_OK : K_IO_ERR;
}

void K_io_s::do_reconnect() {
  if (torn_down_) return;
  for (int i = num_layers() - 1; i >= 1; --i) layers_[i]->reset();
  events_.clear();
  held_.clear();
  terminated_ = false;
  disconnecting_ = false;
  disconnect_requested_.store(false);
  ended_.store(false);
  transport()->reconnect();
  flush_foreign();
}

void K_io_s::destroy() {
  {
    std::unique_lock<std::mutex> lk(mu_);
    if (destroyed_) return;
    destroyed_ = true;
    // Like a timer's remove: a thread outside every loop waits for a callback in progress, so
    // the caller may free what the callback uses; a lane never waits for another lane.
    if (in_cb_ && cb_thread_ != std::this_thread::get_id() && !k::ev::Lane::current()) {
      cb_done_.wait(lk, [this] { return !in_cb_; });
    }
  }
  if (owns_thread()) {
    if (scopes_ > 0 || dispatching_) {
      destroy_pending_ = true;
    } else {
      teardown();
    }
  } else if (!post([this] { destroy_pending_ = true; })) {
    // The loop has ended and runs no more: nothing else can touch the connection now.
    teardown();
  }
  unref();
}

void K_io_s::teardown() {
  if (torn_down_) return;
  torn_down_ = true;
  events_.clear();
  int n = num_layers();
  for (int i = n - 1; i >= 0; --i) layers_[i]->unregister();
  transport()->close();
  // The layers' own destroy steps run here, on the lane. The transport itself stays until the
  // last reference goes: loop work still queued may ask it about its state.
  count_.store(1, std::memory_order_release);
  for (int i = n - 1; i >= 1; --i) layers_[i].reset();
}
