// Fuzzes the INGENICOHID layer: the first two bytes are the input and output report sizes the
// connection reports (any size, 0-2 included), the third cuts the rest into reads; the rest
// arrives as input reports from the terminal, and is also written by the host. Every read may
// hand out at most one report's stream bytes, and every report written must be whole.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../devices/drivers/ingenico_rba/hid_layer.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

size_t effective(size_t reported) { return reported > 2 ? reported : 32; }

struct Host {
  size_t max_read = 0;
  size_t payload = 0;
  bool bad = false;
};

void on_host(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* h = static_cast<Host*>(arg);
  if (type != K_EVENT_READ) return;
  for (int i = 0; i < 64; ++i) {
    uint8_t buf[512];
    size_t len = sizeof buf;
    const int top = K_io_num_layers(io) - 1;
    const int r = K_io_layer_read(io, top, buf, &len);
    if (r == K_IO_OK) {
      check(len >= 1 && len <= h->payload);
      if (len > h->max_read) h->max_read = len;
    } else if (r != K_IO_ERR) {
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t s_in = data[0];
  const size_t s_out = data[1];
  const size_t cut = data[2] % 7 + 1;
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  K_io_memory_opts_t o{};
  o.flavour = K_IO_MEMORY_HID;
  o.hid_input_report_size = s_in;
  o.hid_output_report_size = s_out;
  K_io_t* host = nullptr;
  K_io_t* term = nullptr;
  char err[64];
  check(K_io_memory_pair(&o, &host, &term, err, sizeof err) == K_IO_OK);
  check(kd::rba::setup_io_hid(host));
  Host h;
  h.payload = effective(s_in) - 2;
  K_io_add_to_loop(host, el, on_host, &h);
  K_io_add_to_loop(term, el, [](K_event_loop_t*, int, K_io_t*, void*) {}, nullptr);
  K_event_loop_run_until_idle(el);

  const uint8_t* p = data + 3;
  size_t n = size - 3;
  const size_t report = effective(s_in);
  for (size_t at = 0; at < n; at += report * cut) {
    const size_t len = n - at < report * cut ? n - at : report * cut;
    K_io_write(term, p + at, len);
    K_event_loop_run_until_idle(el);
  }
  K_io_write(host, p, n);
  K_event_loop_run_until_idle(el);
  const size_t out = effective(s_out);
  size_t carried = 0;
  for (;;) {
    std::vector<uint8_t> r(out + 8);
    size_t len = r.size();
    if (K_io_read_bytes(term, r.data(), &len) != K_IO_OK || len == 0) break;
    if (s_out > 2) {
      check(len == out);
      check(r[0] == 0x02 && r[1] >= 1 && r[1] <= out - 2);
      carried += r[1];
    }
  }
  if (s_out > 2) check(carried == n);
  K_io_destroy(host);
  K_io_destroy(term);
  K_event_loop_run_until_idle(el);
  K_event_loop_destroy(el);
  return 0;
}
