// "PERSISTENT_SINGLE_CONN": one connection to the terminal for a series of requests. The
// terminal may close an idle keep-alive connection after it answered; the layer hides that
// close and connects again when the next request is written.

#include <cstring>
#include <new>
#include <vector>

#include "drivers/epe/driver.h"
#include "kdevices/kd_log.h"

namespace kd::epe {
namespace {

constexpr size_t kPersistChunk = 256;

// persist_write alone enters kReconnecting, once K_io_reconnect has accepted the request. A
// CONNECTED event leaves it for kConnected; a DISCONNECTED or ERROR event leads back to
// kNotConnected.
enum class ConnState : uint32_t { kNotConnected = 0, kConnected = 1, kReconnecting = 2 };

// Allocated by add_persistent_layer and freed by persist_destroy once the layer is registered. The
// buffer holds bytes taken from the layer below until hand_out passes them up, so an answer can
// still be read after its connection has closed.
struct Persistent {
  std::vector<uint8_t> buffer;
  ConnState conn_state = ConnState::kNotConnected;
  bool response_seen = false;  // bytes came since the last successful write
  KD_dev_t* dev = nullptr;
};

void debug(Persistent* p, const char* fmt, const char* word = nullptr) {
  if (word != nullptr) {
    KD_dev_log(p->dev, KD_LOGLEVEL_DEBUG, fmt, word);
  } else {
    KD_dev_log(p->dev, KD_LOGLEVEL_DEBUG, "%s", fmt);
  }
}

// True consumes the event, false lets it travel on to the layers above. Only the end of a
// reconnect is consumed: they never saw the close, so a second CONNECTED would make no sense to
// them.
bool persist_on_connected(K_io_t* io, int index, Persistent* p) {
  const ConnState was = p->conn_state;
  p->conn_state = ConnState::kConnected;
  switch (was) {
    case ConnState::kReconnecting:
      debug(p, "Persistent layer reconnection successful.");
      // The request that waited for the connection goes out now.
      K_io_layer_soft_event(io, index, K_EVENT_WRITE_READY);
      return true;
    case ConnState::kConnected:
      debug(p, "Persistent layer ignoring duplicate connected event.");
      return false;
    case ConnState::kNotConnected:
      debug(p, "Persistent layer initial connection successful.");
      return false;
  }
  return false;
}

// Drains the layer below until it stops returning data, in pieces of at most 256 bytes. The READ
// event goes up only when the buffer holds something to read.
bool persist_on_read(K_io_t* io, int index, Persistent* p) {
  int rc;
  for (;;) {
    uint8_t chunk[kPersistChunk];
    size_t n = sizeof chunk;
    rc = K_io_layer_read(io, index - 1, chunk, &n);
    if (rc != K_IO_OK) break;
    if (n == 0) {
      rc = K_IO_WOULDBLOCK;
      break;
    }
    p->buffer.insert(p->buffer.end(), chunk, chunk + n);
    p->response_seen = true;
  }
  // A close or error met here raises nothing by itself, and bytes read before it are still
  // announced. Any other code becomes an ERROR event in place of the READ.
  if (rc == K_IO_WOULDBLOCK || rc == K_IO_CLOSED || rc == K_IO_ERR) return p->buffer.empty();
  K_io_layer_soft_event(io, index, K_EVENT_ERROR);
  return true;
}

// response_seen decides: an end after an answer is an idle close and is hidden, while an end
// before one cuts off a request and must be reported. The flag stays set on a hidden close,
// because persist_write needs it to know that it has to reconnect.
bool on_end(K_io_t* io, Persistent* p, const char* word) {
  p->conn_state = ConnState::kNotConnected;
  // A terminal that restarts is not closing an idle connection: the framework waits for it.
  const bool restarting = p->dev != nullptr && p->dev->rebooting;
  if (p->response_seen && !K_io_disconnect_requested(io) && !restarting) {
    debug(p, "Persistent layer received %s event, consuming it.", word);
    return true;
  }
  debug(p, "Persistent layer received %s event, allowing it.", word);
  p->response_seen = false;
  return false;
}

bool persist_event(K_io_t* io, int index, void* handle, int event) {
  auto* p = static_cast<Persistent*>(handle);
  switch (event) {
    case K_EVENT_CONNECTED:
      return persist_on_connected(io, index, p);
    case K_EVENT_READ:
      return persist_on_read(io, index, p);
    case K_EVENT_DISCONNECTED:
      return on_end(io, p, "DISCONNECTED");
    case K_EVENT_ERROR:
      return on_end(io, p, "ERROR");
    default:
      return false;
  }
}

int persist_write(K_io_t* io, int index, void* handle, const void* bytes, size_t* len) {
  auto* p = static_cast<Persistent*>(handle);
  if (p == nullptr || io == nullptr || index < 1) return K_IO_INVALID;
  // A length of 0 tells the caller that no byte was taken. It has to offer the same bytes again
  // after the WRITE_READY that persist_on_connected raises.
  if (p->conn_state == ConnState::kReconnecting) {
    debug(p, "Persistent layer blocked a write, waiting on reconnect.");
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  // Only a connection that had answered is reopened here; before the first answer the write goes
  // straight down.
  if (p->conn_state == ConnState::kNotConnected && p->response_seen) {
    const int rc = K_io_reconnect(io);
    if (rc != K_IO_OK) {
      debug(p, "Persistent layer tried to reconnect, but failed.");
      return rc;
    }
    debug(p, "Persistent layer blocked a write, starting reconnect.");
    p->conn_state = ConnState::kReconnecting;
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  const int rc = K_io_layer_write(io, index - 1, bytes, len);
  // The failure is presented as a write that took nothing. conn_state stays as it is, since on_end
  // and persistent_set_disconnected are what move it to kNotConnected.
  if (rc == K_IO_CLOSED || rc == K_IO_ERR) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  // From here until new bytes arrive, a close counts as a lost request and on_end passes it up.
  if (rc == K_IO_OK) p->response_seen = false;
  return rc;
}

int persist_read(K_io_t*, int, void* handle, void* buf, size_t* len) {
  return hand_out(&static_cast<Persistent*>(handle)->buffer, buf, len);
}

bool persist_init(K_io_t*, int, void*) { return true; }
void persist_nothing(K_io_t*, int, void*) {}
void persist_destroy(K_io_t*, int, void* handle) { delete static_cast<Persistent*>(handle); }

}  // namespace

// Takes bytes from the front and keeps the rest in order: with 300 bytes buffered and *len 256,
// the first call returns 256 and the next 44.
int hand_out(std::vector<uint8_t>* buffer, void* buf, size_t* len) {
  if (buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  if (buffer->empty()) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  const size_t n = std::min(*len, buffer->size());
  std::memcpy(buf, buffer->data(), n);
  buffer->erase(buffer->begin(), buffer->begin() + static_cast<std::ptrdiff_t>(n));
  *len = n;
  return K_IO_OK;
}

bool add_persistent_layer(K_io_t* io, KD_dev_t* dev) {
  auto* p = new (std::nothrow) Persistent;
  if (p == nullptr) return false;
  p->dev = dev;
  K_io_layer_cbs_t cbs{};
  cbs.init = persist_init;
  cbs.read = persist_read;
  cbs.write = persist_write;
  cbs.processevent = persist_event;
  cbs.unregister = persist_nothing;
  cbs.reset = persist_nothing;
  cbs.destroy = persist_destroy;
  // Until the add succeeds no layer owns p, so it is deleted here on failure.
  if (K_io_layer_add(io, kPersistentLayer, p, &cbs) < 0) {
    delete p;
    return false;
  }
  return true;
}

// response_seen is left alone, so the next write reconnects only if an answer had come since the
// last one.
void persistent_set_disconnected(K_io_t* io) {
  for (int i = 0; i < K_io_num_layers(io); ++i) {
    const char* name = K_io_layer_name(io, i);
    if (name == nullptr || std::strcmp(name, kPersistentLayer) != 0) continue;
    static_cast<Persistent*>(K_io_layer_handle(io, i))->conn_state = ConnState::kNotConnected;
  }
}

}  // namespace kd::epe
