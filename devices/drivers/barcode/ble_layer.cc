// "BARCODE BLE": an io layer on a scanner's BLE connection that subscribes to the scanner's
// notifications and hands their bytes up as plain read data.

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "drivers/barcode/driver.h"
#include "drivers/barcode/messages.h"
#include "kdevices/kd_log.h"

namespace kd::barcode {
namespace {

constexpr const char* kLayerName = "BARCODE BLE";
constexpr int64_t kReaderWaitMs = 5000;  // the subscription must be confirmed within this
constexpr size_t kChunk = 256;

// State of one layer on one connection. It is passed to the callbacks as their handle and, once
// the layer is added, freed by layer_destroy.
struct BleLayer {
  const KD_barcode_data_t* rec = nullptr;
  // Sent on connect to subscribe; read_meta instead holds the service and characteristic that
  // arriving values are compared with.
  K_io_ble_value_meta_t write_meta{};
  K_io_ble_value_meta_t read_meta{};
  // Bytes that on_read accepted and layer_read has not handed out yet.
  std::vector<uint8_t> buffer;
  // An empty text means no error so far.
  char error[256] = "";
  K_event_timer_t* timer = nullptr;
  int index = -1;
  K_io_t* io = nullptr;
};

// Null and empty are refused too. A generic scanner's record names no service, so this is also
// what keeps the layer off such a scanner.
bool is_hex(const char* s) {
  if (s == nullptr || *s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (!std::isxdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

// `fmt` must take exactly one string. The text is stored before the event is raised, so a handler
// of the event can already fetch it with layer_errormsg.
void fail(BleLayer* l, const char* fmt, const char* detail) {
  std::snprintf(l->error, sizeof l->error, fmt, detail);
  K_io_layer_soft_event(l->io, l->index, K_EVENT_ERROR);
}

// Runs when no read event has stopped the timer within 5000 ms of the subscription.
void on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* l = static_cast<BleLayer*>(arg);
  K_event_timer_stop(l->timer);
  fail(l, "%s", "Timeout waiting for reader");
}

void on_connect(K_io_t* io, BleLayer* l) {
  // Created at the first connect and reused if the same layer sees another one.
  if (l->timer == nullptr) l->timer = K_io_timer_add(io, on_timer, l);
  // The write carries no data: the write type in write_meta makes it a subscription.
  if (K_io_ble_write_value(io, nullptr, 0, &l->write_meta) != K_IO_OK) {
    char text[200] = "";
    K_io_errormsg(io, text, sizeof text);
    fail(l, "Error after connecting scanner: %s", text);
    // Leaves before the timer starts, so a failed subscription is not reported a second time as a
    // timeout.
    return;
  }
  // If the timer could not be created, the connection goes on without a time limit.
  if (l->timer != nullptr && !K_event_timer_get_status(l->timer)) {
    K_event_timer_start(l->timer, kReaderWaitMs);
  }
}

// Takes the scanner's notification values; true when some data was kept for the reader above.
bool on_read(K_io_t* io, BleLayer* l) {
  bool kept = false;
  // Reads until the connection has no more, so that several values waiting behind one event are
  // all taken.
  for (;;) {
    uint8_t chunk[kChunk];
    size_t n = sizeof chunk;
    K_io_ble_value_meta_t meta{};
    const int r = K_io_ble_read_value(io, chunk, &n, &meta);
    // Both are ordinary ends of the loop and leave no error text.
    if (r == K_IO_WOULDBLOCK || r == K_IO_CLOSED) break;
    if (r != K_IO_OK) {
      char text[200] = "";
      K_io_errormsg(io, text, sizeof text);
      fail(l, "Error reading message: %s", text);
      break;
    }
    if (is_scan_value(meta.read_type, meta.service, meta.characteristic, n, l->read_meta.service,
                      l->read_meta.characteristic)) {
      l->buffer.insert(l->buffer.end(), chunk, chunk + n);
      kept = true;
    }
  }
  // Stops the wait even when nothing was kept: the subscription's confirmation holds no scan, but
  // it shows that the reader answers.
  if (l->timer != nullptr) K_event_timer_stop(l->timer);
  return kept;
}

bool layer_event(K_io_t* io, int, void* handle, int event) {
  auto* l = static_cast<BleLayer*>(handle);
  switch (event) {
    case K_EVENT_CONNECTED:
      on_connect(io, l);
      return false;
    case K_EVENT_READ:
      // True when nothing was kept, as with a confirmation alone; false when bytes are ready for
      // layer_read.
      return !on_read(io, l);
    case K_EVENT_ERROR: {
      // A text set by fail() says more precisely what went wrong, so it is not overwritten.
      if (l->error[0] == '\0') K_io_errormsg(io, l->error, sizeof l->error);
      return false;
    }
    default:
      return false;
  }
}

// Hands out at most *len bytes and keeps the rest: with 300 buffered and room for 256, the first
// call gives 256 and the next 44.
int layer_read(K_io_t*, int, void* handle, void* buf, size_t* len) {
  auto* l = static_cast<BleLayer*>(handle);
  if (buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  if (l->buffer.empty()) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  const size_t n = std::min(*len, l->buffer.size());
  std::memcpy(buf, l->buffer.data(), n);
  l->buffer.erase(l->buffer.begin(), l->buffer.begin() + static_cast<long>(n));
  *len = n;
  return K_IO_OK;
}

// The scanner takes no writes: they are accepted and dropped.
int layer_write(K_io_t*, int, void*, const void*, size_t*) { return K_IO_OK; }

const char* layer_errormsg(K_io_t*, int, void* handle) {
  auto* l = static_cast<BleLayer*>(handle);
  return l->error[0] != '\0' ? l->error : nullptr;
}

void layer_unregister(K_io_t*, int, void* handle) {
  auto* l = static_cast<BleLayer*>(handle);
  if (l->timer != nullptr) K_event_timer_remove(l->timer);
  // Cleared because layer_destroy calls this function again, and the timer must not be removed
  // twice.
  l->timer = nullptr;
}

void layer_destroy(K_io_t* io, int index, void* handle) {
  layer_unregister(io, index, handle);
  delete static_cast<BleLayer*>(handle);
}

void set_meta(K_io_ble_value_meta_t* m, const KD_barcode_data_t& rec, int write_type) {
  std::snprintf(m->service, sizeof m->service, "%s", rec.service);
  std::snprintf(m->characteristic, sizeof m->characteristic, "%s", rec.characteristic);
  m->write_type = write_type;
  m->read_type = K_IO_BLE_READ_NOTIFY;
}

}  // namespace

// Without usable hex names no layer is added and nothing is logged; the connection then works
// without it.
void add_ble_layer(KD_dev_t* dev, K_io_t* io) {
  const KD_barcode_data_t* rec = data(dev);
  if (rec == nullptr || !is_hex(rec->service) || !is_hex(rec->characteristic)) return;
  auto* l = new (std::nothrow) BleLayer;
  if (l == nullptr) return;
  l->rec = rec;
  set_meta(&l->write_meta, *rec, K_IO_BLE_WRITE_SUBSCRIBE);
  set_meta(&l->read_meta, *rec, 0);
  // Needed before the layer is added, as fail() raises its event on this connection.
  l->io = io;
  K_io_layer_cbs_t cbs{};
  cbs.read = layer_read;
  cbs.write = layer_write;
  cbs.processevent = layer_event;
  cbs.unregister = layer_unregister;
  cbs.destroy = layer_destroy;
  cbs.errormsg = layer_errormsg;
  l->index = K_io_layer_add(io, kLayerName, l, &cbs);
  // A layer that was not added never reaches layer_destroy, so its state is freed here.
  if (l->index < 0) {
    delete l;
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "Could not add the %s layer", kLayerName);
  }
}

}  // namespace kd::barcode
