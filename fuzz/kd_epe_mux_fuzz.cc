// Fuzzes the EPEMUX layer: the first byte cuts the rest into reads, which arrive from the
// terminal as its hello and frames; once the layer reports the connection up, the host writes a
// request. Payload handed up never exceeds the bytes the terminal sent.
#include <cstddef>
#include <cstdint>

#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"

extern "C" void KD_dev_epe_setup_io_mux(K_io_t* io) noexcept;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Host {
  size_t read = 0;
  bool up = false;
  bool ended = false;
};

void on_host(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* h = static_cast<Host*>(arg);
  if (type == K_EVENT_CONNECTED) {
    h->up = true;
    static const char kRequest[] = "GET /cgi-bin/platform/date/get HTTP/1.1\r\n\r\n";
    K_io_write(io, kRequest, sizeof kRequest - 1);
  } else if (type == K_EVENT_READ) {
    K_buf_t* b = K_buf_create(64);
    K_io_read(io, b);
    h->read += K_buf_len(b);
    K_buf_destroy(b);
  } else if (type == K_EVENT_ERROR || type == K_EVENT_DISCONNECTED) {
    h->ended = true;
  }
}

void on_term(K_event_loop_t*, int type, K_io_t* io, void*) {
  if (type != K_EVENT_READ) return;
  K_buf_t* b = K_buf_create(64);
  K_io_read(io, b);
  K_buf_destroy(b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = data[0] % 13 + 1;
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  K_io_t* host = nullptr;
  K_io_t* term = nullptr;
  char err[64];
  check(K_io_memory_pair(nullptr, &host, &term, err, sizeof err) == K_IO_OK);
  KD_dev_epe_setup_io_mux(host);
  Host h;
  K_io_add_to_loop(host, el, on_host, &h);
  K_io_add_to_loop(term, el, on_term, nullptr);
  K_event_loop_run_until_idle(el);
  for (size_t at = 1; at < size && !h.ended; at += cut) {
    const size_t n = at + cut <= size ? cut : size - at;
    K_io_write(term, data + at, n);
    K_event_loop_run_until_idle(el);
  }
  check(h.read < size);
  K_event_loop_advance_ms(el, 6000);
  K_io_destroy(host);
  K_io_destroy(term);
  K_event_loop_run_until_idle(el);
  K_event_loop_destroy(el);
  return 0;
}
