// The PROXY protocol layer: takes the header a proxy puts before the client's bytes and
// reports the client's address from it.

#include <memory>
#include <mutex>
#include <string>

#include "kbase/io.h"
#include "net/byte_queue.h"
#include "net/conn.h"
#include "net/io_api.h"
#include "net/lane_timer.h"
#include "net/sockaddr.h"

namespace k::net {
namespace {

// Holds a connection back until the PROXY header at the front of its stream has been read, then
// lets it through and keeps the client's address. ProxyLayer arms a timer when the connection is
// up, gathers bytes in rest_ and has K_io_proxy_parse judge them; it then raises connected, or an
// error on a bad or late header. On a listener a ProxyTemplate makes a ProxyLayer for each
// accepted connection. The query functions fall back to the connection's own peer when nothing was
// relayed. They do not check for the owning thread, so state_ is atomic and header_ is locked.
constexpr size_t kDefaultMaxHeader = 4096;
constexpr int64_t kDefaultTimeoutMs = 5000;

// The state goes from NONE to NEGOTIATING on the connected event, and from there to CONNECTED or
// ERROR; reset takes it back to NONE.
class ProxyLayer : public Layer {
 public:
  ProxyLayer(size_t max_header, int64_t timeout_ms)
      : Layer("PROXY"), max_(max_header), timeout_ms_(timeout_ms) {}

  LayerKind kind() const override { return LayerKind::kProxy; }
  int state() const override { return state_.load(std::memory_order_acquire); }

  bool process_event(int event) override {
    int st = state();
    switch (event) {
      case K_EVENT_CONNECTED:
        if (st != K_IO_STATE_NONE) return true;
        state_.store(K_IO_STATE_NEGOTIATING);
        timer_ = std::make_unique<LaneTimer>(conn(), [this] {
          fail("PROXY header not received within " + std::to_string(timeout_ms_) + " ms");
        });
        if (!timer_->start(timeout_ms_)) {
          fail("PROXY: cannot start the header timer");
          return true;
        }
        // The header may have arrived already, so no read event need follow. The timer is started
        // before this because pull drops it once the header is complete.
        pull();
        return true;
      case K_EVENT_READ:
        if (st == K_IO_STATE_NEGOTIATING) pull();
        // st is the state from before pull, so the very event that completes the header is kept
        // here as well; pull raises connected and read itself.
        return st != K_IO_STATE_CONNECTED;
      case K_EVENT_WRITE_READY:
        return st != K_IO_STATE_CONNECTED;
      case K_EVENT_DISCONNECTED:
      case K_EVENT_ERROR:
        // Does not go through fail, which would raise an error of its own; the event at hand is
        // passed on instead.
        if (st == K_IO_STATE_NEGOTIATING) {
          timer_.reset();
          set_error("PROXY: the connection ended before the header");
          state_.store(K_IO_STATE_ERROR);
        }
        return false;
      default:
        return false;
    }
  }

  int read(void* buf, size_t* len) override {
    if (!buf || !len || *len == 0) return K_IO_INVALID;
    if (!rest_.empty()) {
      *len = rest_.take(buf, *len);
      return K_IO_OK;
    }
    if (state() != K_IO_STATE_CONNECTED) {
      *len = 0;
      return state() == K_IO_STATE_ERROR ? K_IO_ERR : K_IO_WOULDBLOCK;
    }
    // Reached only with rest_ empty, so bytes that came along with the header go out before newer
    // ones.
    return Layer::read(buf, len);
  }

  void unregister() override { timer_.reset(); }

  void reset() override {
    timer_.reset();
    rest_.clear();
    state_.store(K_IO_STATE_NONE);
    std::lock_guard<std::mutex> lk(mu_);
    header_ = K_io_proxy_header_t{};
    clear_error();
  }

  std::unique_ptr<Layer> instantiate() const override {
    return std::make_unique<ProxyLayer>(max_, timeout_ms_);
  }

  bool relayed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return header_.relayed;
  }
  K_io_proxy_header_t header() const {
    std::lock_guard<std::mutex> lk(mu_);
    return header_;
  }

 private:
  // Reads what has come so far and parses it; only the bytes after a whole header stay.
  void pull() {
    for (;;) {
      uint8_t buf[4096];
      size_t n = sizeof buf;
      int rc = below()->read(buf, &n);
      // An ending or an error from below only stops the loop here; the disconnect or error event
      // deals with it.
      if (rc != K_IO_OK || n == 0) break;
      rest_.append(buf, n);
      // Bounds the memory: with a limit of 4096, rest_ holds at most 4096 bytes before the last
      // append and 8192 after it.
      if (rest_.size() > max_) break;  // parse says whether the header was in it
    }
    if (rest_.empty()) return;
    K_io_proxy_header_t h{};
    char err[160];
    // Each try parses from the first byte again. The result is negative for a refusal, 0 when more
    // bytes are needed, and otherwise the header's length.
    int64_t used = K_io_proxy_parse(rest_.data(), rest_.size(), max_, &h, err, sizeof err);
    if (used < 0) {
      fail(err);
      return;
    }
    if (used == 0) {
      // An unfinished header that already fills the limit can never fit, so it fails now instead
      // of waiting for the timer.
      if (rest_.size() >= max_) {
        fail("PROXY header: longer than " + std::to_string(max_) + " bytes");
      }
      return;
    }
    // With 60 bytes gathered and a header of 45, the 15 that remain are the start of the client's
    // stream.
    rest_.consume(static_cast<size_t>(used));
    timer_.reset();
    {
      std::lock_guard<std::mutex> lk(mu_);
      header_ = h;
    }
    // Set after header_ is stored, because relayed_header trusts the header as soon as it sees
    // CONNECTED.
    state_.store(K_IO_STATE_CONNECTED);
    raise(K_EVENT_CONNECTED);
    // These bytes have already been taken from the layer below, so no event from there would
    // announce them. If the connected handler has read them, nothing is raised.
    if (!rest_.empty()) raise(K_EVENT_READ);
  }

  void fail(std::string text) {
    timer_.reset();
    // Drops the partial header, so that read answers K_IO_ERR instead of giving out its bytes.
    rest_.clear();
    set_error(std::move(text));
    state_.store(K_IO_STATE_ERROR);
    raise(K_EVENT_ERROR);
  }

  const size_t max_;
  const int64_t timeout_ms_;
  std::atomic<int> state_{K_IO_STATE_NONE};
  std::unique_ptr<LaneTimer> timer_;
  ByteQueue rest_;  // the header so far; after it, the first bytes of the stream
  mutable std::mutex mu_;
  K_io_proxy_header_t header_{};  // guarded by mu_
};

// A listener's PROXY layer is its template: it takes part in nothing itself.
class ProxyTemplate : public Layer {
 public:
  ProxyTemplate(size_t max_header, int64_t timeout_ms)
      : Layer("PROXY"), max_(max_header), timeout_ms_(timeout_ms) {}
  // A kind of its own keeps proxy_of, which looks for kProxy and casts to ProxyLayer, from picking
  // up a template.
  LayerKind kind() const override { return LayerKind::kTemplate; }
  int read(void*, size_t*) override { return K_IO_INVALID; }
  int write(const void*, size_t*) override { return K_IO_INVALID; }
  std::unique_ptr<Layer> instantiate() const override {
    return std::make_unique<ProxyLayer>(max_, timeout_ms_);
  }

 private:
  const size_t max_;
  const int64_t timeout_ms_;
};

const ProxyLayer* proxy_of(const K_io_t* io) {
  return static_cast<const ProxyLayer*>(find_layer(io, LayerKind::kProxy));
}

// The relayed header, or false for the connection's own peer.
bool relayed_header(const K_io_t* io, K_io_proxy_header_t* h) {
  const ProxyLayer* p = proxy_of(io);
  // Until the header is complete the answer is false, and callers report the connection's own
  // peer.
  if (!p || p->state() != K_IO_STATE_CONNECTED) return false;
  *h = p->header();
  return h->relayed;
}

// The relayed source as reported: an IPv4-mapped source is IPv4, as a peer of our own is.
bool relayed_source(const K_io_t* io, std::string* addr, int* family, int* port) {
  K_io_proxy_header_t h;
  if (!relayed_header(io, &h)) return false;
  *addr = h.src_addr;
  *family = h.family;
  *port = h.src_port;
  unmap_v4_text(addr, family);
  return true;
}

}  // namespace
}  // namespace k::net

using namespace k::net;

extern "C" {

K_EXPORT int K_io_proxy_add(K_io_t* io, size_t max_header, int64_t timeout_ms, char* errbuf,
                            size_t errlen) noexcept {
  if (!io || timeout_ms < 0 || !io->owns_thread()) {
    k::copy_text("PROXY: invalid argument", errbuf, errlen);
    return K_IO_INVALID;
  }
  // Zero selects a default, 4096 bytes or 5000 ms, so neither limit can be switched off from here.
  if (max_header == 0) max_header = kDefaultMaxHeader;
  if (timeout_ms == 0) timeout_ms = kDefaultTimeoutMs;
  std::unique_ptr<Layer> l;
  if (io->transport()->is_listener()) {
    l = std::make_unique<ProxyTemplate>(max_header, timeout_ms);
  } else {
    l = std::make_unique<ProxyLayer>(max_header, timeout_ms);
  }
  if (k::Status s = io->add_layer(std::move(l), nullptr); !s.ok()) {
    k::copy_text("PROXY: " + s.message(), errbuf, errlen);
    return K_IO_ERR;
  }
  return K_IO_OK;
}

K_EXPORT bool K_io_proxy_relayed(const K_io_t* io) noexcept {
  K_io_proxy_header_t h;
  return relayed_header(io, &h);
}

K_EXPORT size_t K_io_proxy_peer_addr(const K_io_t* io, char* buf, size_t len) noexcept {
  std::string a;
  int family, port;
  // family and port are filled in only when this returns true.
  if (!relayed_source(io, &a, &family, &port)) return K_io_peer_addr(io, buf, len);
  k::copy_text(a, buf, len);
  return a.size();
}

K_EXPORT int K_io_proxy_peer_family(const K_io_t* io) noexcept {
  std::string a;
  int family, port;
  return relayed_source(io, &a, &family, &port) ? family : K_io_peer_family(io);
}

K_EXPORT int K_io_proxy_peer_port(const K_io_t* io) noexcept {
  std::string a;
  int family, port;
  return relayed_source(io, &a, &family, &port) ? port : K_io_peer_port(io);
}

}  // extern "C"
