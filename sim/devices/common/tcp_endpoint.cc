// The TCP endpoint: a listener on 127.0.0.1 whose latest connection is the peer.

#include "common/endpoint.h"

#include <cstdlib>

#include "kbase/tls.h"

namespace devsim {

namespace {

struct Pem {
  std::string cert;
  std::string key;
  std::string error;
};

Pem make_pem() {
  Pem pem;
  const char* ip = "127.0.0.1";
  K_tls_selfsigned_t opts{};
  opts.common_name = "127.0.0.1";
  opts.ip_addrs = &ip;
  opts.ip_count = 1;
  opts.valid_seconds = 86400;
  char* c = nullptr;
  char* k = nullptr;
  char err[256] = "";
  if (K_tls_selfsigned_pem(&opts, &c, &k, err, sizeof err) != K_TLS_OK) {
    pem.error = std::string("certificate: ") + err;
    return pem;
  }
  pem.cert = c;
  pem.key = k;
  std::free(c);
  std::free(k);
  return pem;
}

// One self-signed certificate per process: making an RSA key is slow.
k::Status tls_context(K_tls_ctx_t** ctx, std::string* cert) {
  // A function-local static is initialised once, even with several threads calling. A failure is
  // remembered too: later calls return the same error without trying again.
  static const Pem pem = make_pem();
  if (!pem.error.empty()) return k::Status::Error(pem.error);
  char err[256] = "";
  *ctx = K_tls_ctx_server_create_pem(pem.cert.c_str(), pem.key.c_str(), err, sizeof err);
  if (*ctx == nullptr) return k::Status::Error(std::string("server context: ") + err);
  *cert = pem.cert;
  return k::Status::OK();
}

}  // namespace

// The TLS layer goes onto the listener before the listener joins the loop, so no connection is
// accepted ahead of it. port_ is read back from the listener instead of being copied from `port`.
// Early returns destroy the half-built endpoint through `ep`.
k::Status TcpEndpoint::create(K_event_loop_t* el, std::unique_ptr<TcpEndpoint>* out, bool tls,
                              int port) {
  out->reset();
  char err[256] = "";
  std::unique_ptr<TcpEndpoint> ep(new TcpEndpoint(el));
  ep->listener_ = K_io_tcp_listen("127.0.0.1", port, K_IO_NET_IPV4, err, sizeof err);
  if (ep->listener_ == nullptr) return k::Status::Error(std::string("listen: ") + err);
  if (tls) {
    K_tls_ctx_t* ctx = nullptr;
    if (k::Status s = tls_context(&ctx, &ep->cert_pem_); !s.ok()) return s;
    const int r = K_io_tls_server_add(ep->listener_, ctx, err, sizeof err);
    // Destroyed whether or not the layer was added, so the context must not be used below this
    // line.
    K_tls_ctx_destroy(ctx);
    if (r != K_TLS_OK) return k::Status::Error(std::string("TLS layer: ") + err);
  }
  ep->port_ = K_io_local_port(ep->listener_);
  ep->rx_ = K_buf_create(256);
  if (K_io_add_to_loop(ep->listener_, el, &TcpEndpoint::on_listener, ep.get()) != K_IO_OK) {
    return k::Status::Error("listener not on the loop");
  }
  *out = std::move(ep);
  return k::Status::OK();
}

TcpEndpoint::~TcpEndpoint() {
  K_io_destroy(peer_);
  K_io_destroy(listener_);
  K_buf_destroy(rx_);
}

std::string TcpEndpoint::location() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpEndpoint::on_listener(K_event_loop_t*, int type, K_io_t*, void* arg) {
  auto* self = static_cast<TcpEndpoint*>(arg);
  if (type != K_EVENT_ACCEPTED) return;
  K_io_t* io = nullptr;
  // Takes every waiting connection, each replacing the one before: if two are waiting, the first
  // is accepted and then destroyed for the second. accepted_ counts both, and it also counts a
  // connection that then fails to join the loop.
  while (K_io_accept(self->listener_, &io) == K_IO_OK) {
    K_io_destroy(self->peer_);
    self->peer_ = io;
    ++self->accepted_;
    if (K_io_add_to_loop(io, self->el_, &TcpEndpoint::on_peer, self) != K_IO_OK) {
      K_io_destroy(io);
      self->peer_ = nullptr;
    }
  }
}

void TcpEndpoint::on_peer(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* self = static_cast<TcpEndpoint*>(arg);
  // A connection that has been replaced or dropped may not act on the current peer, so its events
  // are ignored.
  if (io != self->peer_) return;
  if (type == K_EVENT_READ) {
    // The delivered span points into rx_, which the next read event clears, so handlers must copy
    // what they keep.
    K_buf_clear(self->rx_);
    while (K_io_read(io, self->rx_) == K_IO_OK) {
    }
    self->deliver(std::span(K_buf_data(self->rx_), K_buf_len(self->rx_)));
  } else if (type == K_EVENT_DISCONNECTED || type == K_EVENT_ERROR) {
    // Destroying from the connection's own callback is allowed: nothing comes after it.
    K_io_destroy(self->peer_);
    self->peer_ = nullptr;
  }
}

bool TcpEndpoint::write(std::span<const uint8_t> bytes) {
  return peer_ != nullptr && K_io_write(peer_, bytes.data(), bytes.size()) == K_IO_OK;
}

// Only the peer goes. The listener stays on the loop, so the host can connect again to the same
// port.
void TcpEndpoint::disconnect() {
  K_io_destroy(peer_);
  peer_ = nullptr;
}

}  // namespace devsim
