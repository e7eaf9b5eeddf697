// The TCP client endpoint: a simulated terminal connecting in to a listener on 127.0.0.1.

#include "common/endpoint.h"

namespace devsim {

// The loop gets the endpoint's raw address as callback argument. Moving the unique_ptr into `out`
// leaves the object where it is, so that address stays good. On an early return the local pointer
// destroys the half-built endpoint.
k::Status TcpClientEndpoint::create(K_event_loop_t* el, int port,
                                    std::unique_ptr<TcpClientEndpoint>* out) {
  out->reset();
  char err[256] = "";
  std::unique_ptr<TcpClientEndpoint> ep(new TcpClientEndpoint(el));
  ep->io_ = K_io_tcp_client("127.0.0.1", port, K_IO_NET_IPV4, err, sizeof err);
  if (ep->io_ == nullptr) return k::Status::Error(std::string("connect: ") + err);
  ep->rx_ = K_buf_create(256);
  if (K_io_add_to_loop(ep->io_, el, &TcpClientEndpoint::on_event, ep.get()) != K_IO_OK) {
    return k::Status::Error("client not on the loop");
  }
  *out = std::move(ep);
  return k::Status::OK();
}

TcpClientEndpoint::~TcpClientEndpoint() {
  K_io_destroy(io_);
  K_buf_destroy(rx_);
}

void TcpClientEndpoint::on_event(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* self = static_cast<TcpClientEndpoint*>(arg);
  // end() sets io_ to null, so an event carrying the old connection stops here.
  if (io != self->io_) return;
  switch (type) {
    case K_EVENT_CONNECTED:
      self->up_ = true;
      if (self->on_state_) self->on_state_(true);
      break;
    case K_EVENT_READ:
      // rx_ is emptied, then filled by reads until one fails, so everything available is delivered
      // as one span. The next read event reuses the buffer, so a handler must copy what it wants
      // to keep.
      K_buf_clear(self->rx_);
      while (K_io_read(io, self->rx_) == K_IO_OK) {
      }
      self->deliver(std::span(K_buf_data(self->rx_), K_buf_len(self->rx_)));
      break;
    case K_EVENT_DISCONNECTED:
    case K_EVENT_ERROR:
      // Destroying from the connection's own callback is allowed: nothing comes after it.
      self->end();
      break;
    default:
      break;
  }
}

bool TcpClientEndpoint::write(std::span<const uint8_t> bytes) {
  // Until the connected event has set up_, and again after end(), a write fails without touching
  // io_.
  return up_ && K_io_write(io_, bytes.data(), bytes.size()) == K_IO_OK;
}

// Shared by disconnect() and the loop's error events; ended_ makes the second call do nothing. The
// state is complete before on_state_ runs, so a handler that calls disconnect() returns at once.
void TcpClientEndpoint::end() {
  if (ended_) return;
  K_io_destroy(io_);
  io_ = nullptr;
  up_ = false;
  ended_ = true;
  if (on_state_) on_state_(false);
}

void TcpClientEndpoint::disconnect() { end(); }

}  // namespace devsim
