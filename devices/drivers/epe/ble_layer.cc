// "EPE_BLE": HTTP over one characteristic of the terminal's BLE service. A first request makes
// the terminal pair; once the terminal confirms the subscription to its notifications, the
// layer reports the connection up and carries the HTTP bytes both ways.

#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "drivers/epe/driver.h"

namespace kd::epe {
namespace {

// An io layer that carries an HTTP byte stream over one BLE characteristic, talking to the layer
// below at `index - 1`. The callbacks share one Ble record, and its `paired` flag gates the
// traffic: until it is set, `ble_write` refuses bytes and write-ready events only retry the
// subscription. Afterwards outgoing bytes pass through `write_buffer` and `ble_flush`, and
// incoming ones collect in `read_buffer` until `ble_read` takes them.
constexpr const char* kService = "6E400001-B5A3-F393-E0A9-E50E24DC0511";
constexpr const char* kCharacteristic = "6E401001-B5A3-F393-E0A9-E50E24DC0511";
constexpr const char kPairingRequest[] =
    "GET /cgi-bin/sdk/device/model HTTP/1.0\r\nContent-Length: 0\r\n\r\n";
constexpr size_t kBleChunk = 256;

struct Ble {
  K_io_t* io = nullptr;
  int index = -1;
  // Holds the service and characteristic names. `subscribe` changes the write type on a copy, so
  // this one stays as filled at creation.
  K_io_ble_value_meta_t meta{};
  std::vector<uint8_t> read_buffer;
  std::vector<uint8_t> write_buffer;
  char error[256] = "";
  // Set by the first written report from below, while `subscribed` only says that the subscription
  // write was accepted.
  bool paired = false;
  bool subscribed = false;
};

// `fmt` must contain exactly one %s, which receives the io's own error text.
void ble_fail(Ble* b, const char* fmt) {
  char text[200] = "";
  K_io_errormsg(b->io, text, sizeof text);
  std::snprintf(b->error, sizeof b->error, fmt, text);
  K_io_layer_soft_event(b->io, b->index, K_EVENT_ERROR);
}

void subscribe(Ble* b) {
  K_io_ble_value_meta_t m = b->meta;
  m.write_type = K_IO_BLE_WRITE_SUBSCRIBE;
  if (K_io_ble_write_value(b->io, nullptr, 0, &m) == K_IO_OK) b->subscribed = true;
}

// Writes the buffered bytes; false on a critical error.
bool ble_flush(Ble* b) {
  // Accepted bytes are cut from the front, so the order holds: with 600 buffered and 256 taken,
  // 344 go into the next pass. When the layer below takes no more, the rest waits for a
  // write-ready event.
  while (!b->write_buffer.empty()) {
    size_t n = b->write_buffer.size();
    const int rc = K_io_layer_write(b->io, b->index - 1, b->write_buffer.data(), &n);
    if (rc == K_IO_WOULDBLOCK || (rc == K_IO_OK && n == 0)) return true;
    if (rc != K_IO_OK) return false;
    b->write_buffer.erase(b->write_buffer.begin(),
                          b->write_buffer.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return true;
}

bool ble_on_connected(Ble* b) {
  // The literal's terminating zero is not part of the request.
  size_t n = sizeof kPairingRequest - 1;
  if (K_io_layer_write(b->io, b->index - 1, kPairingRequest, &n) != K_IO_OK) {
    ble_fail(b, "Error writing initial pairing message: %s");
    return true;
  }
  // The subscription follows the pairing request at once; a write-ready repeats it if needed.
  subscribe(b);
  return true;
}

bool ble_on_read(Ble* b) {
  bool data = false;
  // Reads until nothing is left, then raises a single read event for all the data gathered.
  for (;;) {
    uint8_t chunk[kBleChunk];
    size_t n = sizeof chunk;
    K_io_ble_value_meta_t meta{};
    const int rc = K_io_ble_read_value(b->io, chunk, &n, &meta);
    if (rc == K_IO_WOULDBLOCK || rc == K_IO_CLOSED) break;
    if (rc != K_IO_OK) {
      ble_fail(b, "Error reading data: %s");
      return true;
    }
    // Such a report tells of a completed write and adds nothing to `read_buffer`. The first one
    // completes the pairing and later ones are skipped.
    if (meta.read_type == K_IO_BLE_READ_WRITTEN) {
      if (!b->paired) {
        b->paired = true;
        K_io_layer_soft_event(b->io, b->index, K_EVENT_CONNECTED);
        // Writes refused before the pairing go out now.
        K_io_layer_soft_event(b->io, b->index, K_EVENT_WRITE_READY);
      }
      continue;
    }
    b->read_buffer.insert(b->read_buffer.end(), chunk, chunk + n);
    data = true;
  }
  if (data) K_io_layer_soft_event(b->io, b->index, K_EVENT_READ);
  return true;
}

bool ble_event(K_io_t* io, int, void* handle, int event) {
  auto* b = static_cast<Ble*>(handle);
  switch (event) {
    case K_EVENT_CONNECTED:
      return ble_on_connected(b);
    case K_EVENT_WRITE_READY:
      if (!b->paired) {
        if (!b->subscribed) subscribe(b);
        return true;
      }
      if (!ble_flush(b)) {
        ble_fail(b, "Error writing data: %s");
        return true;
      }
      // False means the buffer is drained, which is also when `ble_write` accepts bytes again.
      return !b->write_buffer.empty();
    case K_EVENT_READ:
      return ble_on_read(b);
    case K_EVENT_ERROR:
      // A message already stored by `ble_fail` is more specific and is kept.
      if (b->error[0] == '\0') K_io_errormsg(io, b->error, sizeof b->error);
      return false;
    default:
      return false;
  }
}

int ble_write(K_io_t*, int, void* handle, const void* bytes, size_t* len) {
  auto* b = static_cast<Ble*>(handle);
  // One block is taken at a time. Because the buffer is empty past this check, the assign below
  // cannot drop unsent bytes.
  if (!b->paired || !b->write_buffer.empty()) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  const auto* p = static_cast<const uint8_t*>(bytes);
  b->write_buffer.assign(p, p + *len);
  // The whole block counts as written even if part of it is still buffered, so the caller must not
  // send it again.
  return ble_flush(b) ? K_IO_OK : K_IO_ERR;
}

int ble_read(K_io_t*, int, void* handle, void* buf, size_t* len) {
  return hand_out(&static_cast<Ble*>(handle)->read_buffer, buf, len);
}

void ble_destroy(K_io_t*, int, void* handle) { delete static_cast<Ble*>(handle); }

const char* ble_errormsg(K_io_t*, int, void* handle) {
  auto* b = static_cast<Ble*>(handle);
  return b->error[0] != '\0' ? b->error : nullptr;
}

}  // namespace

bool add_ble_layer(K_io_t* io) {
  auto* b = new (std::nothrow) Ble;
  if (b == nullptr) return false;
  b->io = io;
  std::snprintf(b->meta.service, sizeof b->meta.service, "%s", kService);
  std::snprintf(b->meta.characteristic, sizeof b->meta.characteristic, "%s", kCharacteristic);
  K_io_layer_cbs_t cbs{};
  cbs.read = ble_read;
  cbs.write = ble_write;
  cbs.processevent = ble_event;
  cbs.destroy = ble_destroy;
  cbs.errormsg = ble_errormsg;
  b->index = K_io_layer_add(io, kBleLayer, b, &cbs);
  // Without a layer, `ble_destroy` will not run for this record, so it is freed here.
  if (b->index < 0) {
    delete b;
    return false;
  }
  return true;
}

}  // namespace kd::epe
