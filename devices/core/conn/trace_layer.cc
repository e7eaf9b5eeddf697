// The connection trace: an I/O layer that shows the device trace every byte passing through.

#include <new>

#include "core/conn/connection.h"

namespace kd {
namespace {

// Forwards reads and writes to the layer below and reports successful, non-empty ones to a
// callback. A heap-allocated Trace is the layer's handle and is freed by its destroy callback. The
// device in it can be swapped later without adding the layer again.
struct Trace {
  TraceFn fn;
  KD_dev_t* dev;
};

int trace_read(K_io_t* io, int index, void* handle, void* buf, size_t* len) {
  // The lower layer must run first: only then do buf and *len hold what arrived.
  const int r = K_io_layer_read(io, index - 1, buf, len);
  auto* t = static_cast<Trace*>(handle);
  if (r == K_IO_OK && *len > 0 && t->fn) t->fn(t->dev, 0, buf, *len);
  return r;
}

int trace_write(K_io_t* io, int index, void* handle, const void* data, size_t* len) {
  const int r = K_io_layer_write(io, index - 1, data, len);
  auto* t = static_cast<Trace*>(handle);
  if (r == K_IO_OK && *len > 0 && t->fn) t->fn(t->dev, 1, data, *len);
  return r;
}

void trace_destroy(K_io_t*, int, void* handle) { delete static_cast<Trace*>(handle); }

}  // namespace

bool attach_trace(K_io_t* io, TraceFn trace, KD_dev_t* dev) noexcept {
  if (io == nullptr) return false;
  auto* t = new (std::nothrow) Trace{trace, dev};
  if (t == nullptr) return false;
  K_io_layer_cbs_t cbs{};
  cbs.read = trace_read;
  cbs.write = trace_write;
  cbs.destroy = trace_destroy;
  // Once added, the layer owns t; on a negative answer it is still ours to delete.
  if (K_io_layer_add(io, kTraceLayer, t, &cbs) < 0) {
    delete t;
    return false;
  }
  return true;
}

bool set_trace_device(K_io_t* io, KD_dev_t* dev) noexcept {
  const int index = K_io_layer_find(io, kTraceLayer);
  if (index < 0) return false;
  static_cast<Trace*>(K_io_layer_handle(io, index))->dev = dev;
  return true;
}

}  // namespace kd
