// "IDTECH_SERIAL": a serial byte stream below, whole NGA frames above. Writes pass through.

#include <algorithm>
#include <cstring>
#include <new>

#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/layers.h"
#include "kbase/buf.h"

namespace kd::idtech {
namespace {

// Collects the bytes a lower I/O layer delivers and offers frames upward once they are complete.
// On a read event serial_process_cb drains the layer below into `input`, serial_cut_frames moves
// finished frames to `output`, and serial_read_cb serves the layer above from there. Both buffers
// belong to one SerialComposer, which lives until the layer's destroy callback; a reset only
// empties them.
constexpr char kSerialName[] = "IDTECH_SERIAL";
constexpr size_t kSerialChunk = 1024;

struct SerialComposer {
  K_buf_t* input = nullptr;
  K_buf_t* output = nullptr;
  void clear() {
    K_buf_clear(input);
    K_buf_clear(output);
  }
};

// Moves every whole frame at the front of the input to the output; a byte run that cannot be a
// frame empties the input.
void serial_cut_frames(SerialComposer* s) {
  while (K_buf_len(s->input) > 2) {
    const uint8_t* b = K_buf_data(s->input);
    // The length is little-endian: bytes 05 01 give 0x0105, 261 payload bytes. The limit below
    // keeps a garbled length from holding the input back for bytes that may never come.
    const size_t n = static_cast<size_t>(b[1]) | static_cast<size_t>(b[2]) << 8;
    if (b[0] != kStx || n > kMaxSerialPayload) {
      K_buf_clear(s->input);
      return;
    }
    if (K_buf_len(s->input) < n + kFrameOverhead) return;
    if (b[n + 5] != kEtx) {
      K_buf_clear(s->input);
      return;
    }
    // `b` points into the input, so the copy has to come before the drop, and the next pass
    // fetches the pointer anew.
    K_buf_add(s->output, b, n + kFrameOverhead);
    K_buf_drop(s->input, n + kFrameOverhead);
  }
}

bool serial_init_cb(K_io_t*, int, void*) { return true; }

int serial_read_cb(K_io_t*, int, void* handle, void* buf, size_t* len) {
  auto* s = static_cast<SerialComposer*>(handle);
  if (buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  // Frame boundaries aren't kept: a small buffer takes part of a frame and leaves the rest for the
  // next call, a large one may take several frames at once.
  const size_t n = std::min(*len, K_buf_len(s->output));
  if (n == 0) return K_IO_WOULDBLOCK;
  std::memcpy(buf, K_buf_data(s->output), n);
  K_buf_drop(s->output, n);
  *len = n;
  return K_IO_OK;
}

bool serial_process_cb(K_io_t* io, int index, void* handle, int event) {
  if (event != K_EVENT_READ) return false;
  auto* s = static_cast<SerialComposer*>(handle);
  uint8_t chunk[kSerialChunk];
  for (;;) {
    size_t got = sizeof chunk;
    if (K_io_layer_read(io, index - 1, chunk, &got) != K_IO_OK) break;
    K_buf_add(s->input, chunk, got);
    // A short read is taken as the end of the waiting data: 1500 bytes come as 1024 and 476, then
    // the loop ends.
    if (got < sizeof chunk) break;
  }
  std::memset(chunk, 0, sizeof chunk);
  serial_cut_frames(s);
  return K_buf_len(s->output) == 0;
}

void serial_unregister_cb(K_io_t*, int, void*) {}
void serial_reset_cb(K_io_t*, int, void* handle) { static_cast<SerialComposer*>(handle)->clear(); }

void serial_destroy_cb(K_io_t*, int, void* handle) {
  auto* s = static_cast<SerialComposer*>(handle);
  K_buf_destroy(s->input);
  K_buf_destroy(s->output);
  delete s;
}

}  // namespace

bool KD_idtech_add_serial_composer(K_io_t* io) noexcept {
  if (io == nullptr) return false;
  auto* s = new (std::nothrow) SerialComposer;
  if (s == nullptr) return false;
  s->input = K_buf_create(kSerialChunk);
  s->output = K_buf_create(256);
  K_io_layer_cbs_t cbs{};
  cbs.init = serial_init_cb;
  cbs.read = serial_read_cb;
  cbs.processevent = serial_process_cb;
  cbs.unregister = serial_unregister_cb;
  cbs.reset = serial_reset_cb;
  cbs.destroy = serial_destroy_cb;
  if (K_io_layer_add(io, kSerialName, s, &cbs) < 0) {
    // After a failed add the state is still owned here, so it is freed at once; the callback
    // ignores the layer index, so -1 will do.
    serial_destroy_cb(io, -1, s);
    return false;
  }
  return true;
}

void KD_idtech_serial_composer_reset(K_io_t* io) noexcept {
  if (io == nullptr) return;
  const int n = K_io_num_layers(io);
  for (int i = 0; i < n; ++i) {
    const char* name = K_io_layer_name(io, i);
    if (name != nullptr && std::strcmp(name, kSerialName) == 0) {
      static_cast<SerialComposer*>(K_io_layer_handle(io, i))->clear();
    }
  }
}

}  // namespace kd::idtech
