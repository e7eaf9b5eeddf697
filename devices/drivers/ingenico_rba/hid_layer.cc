// The INGENICOHID layer: reports below, stream bytes above.

#include "drivers/ingenico_rba/hid_layer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "kbase/buf.h"

namespace kd::rba {
namespace {

// Turns fixed-size HID reports into a byte stream and back, as one layer of a K_io_t stack. On a
// read event process_cb pulls what the layer below has into `input`, and read_cb then hands out
// the stream bytes of one report per call. In the other direction write_cb cuts the bytes into
// padded reports and passes them down. setup_io_hid sizes the buffers and registers the callbacks;
// once the layer is added, destroy_cb frees the shared HidLayer.
constexpr uint8_t kReportMark = 0x02;

struct HidLayer {
  K_buf_t* input = nullptr;  // raw reports read from below, not yet handed out
  std::vector<uint8_t> read_report;
  std::vector<uint8_t> write_report;
  size_t s_in = 0;
  size_t s_out = 0;

  // Mark and count take two bytes, so a 32-byte report carries 30. report_size never answers less
  // than 3, so the subtraction cannot wrap.
  size_t in_payload() const { return s_in - 2; }
  // One byte counts the stream bytes, so a report carries 255 at most.
  size_t out_payload() const { return s_out - 2 < 255 ? s_out - 2 : 255; }
};

size_t report_size(size_t reported) { return reported > 2 ? reported : kDefaultReportSize; }

bool init_cb(K_io_t*, int, void*) { return true; }

int read_cb(K_io_t* io, int index, void* handle, void* buf, size_t* len) {
  auto* h = static_cast<HidLayer*>(handle);
  // The buffer must hold a full payload even when the next report is short, because its count is
  // checked against in_payload and not against `*len`.
  if (buf == nullptr || len == nullptr || *len < h->in_payload()) return K_IO_INVALID;
  if (K_buf_len(h->input) < h->s_in) return K_IO_WOULDBLOCK;
  const uint8_t* report = K_buf_data(h->input);
  const size_t n = report[1];
  if (n == 0 || n > h->in_payload()) {
    // The whole report goes: what follows it still starts on a report boundary.
    K_buf_drop(h->input, h->s_in);
    return K_IO_ERR;
  }
  std::memcpy(buf, report + 2, n);
  *len = n;
  K_buf_drop(h->input, h->s_in);
  // One event can buffer several reports, but a read takes only one, so the next whole report
  // raises its own read event.
  if (K_buf_len(h->input) >= h->s_in) K_io_layer_soft_event(io, index, K_EVENT_READ);
  return K_IO_OK;
}

int write_cb(K_io_t* io, int index, void* handle, const void* data, size_t* len) {
  auto* h = static_cast<HidLayer*>(handle);
  if (len == nullptr || *len == 0) return K_IO_OK;
  if (data == nullptr) return K_IO_INVALID;
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t sent = 0;
  int failure = K_IO_OK;
  // Seventy bytes over 32-byte reports go out as 30, 30 and 10, the last one zero-padded.
  while (sent < *len) {
    const size_t left = *len - sent;
    const size_t n = left < h->out_payload() ? left : h->out_payload();
    std::fill(h->write_report.begin(), h->write_report.end(), 0);
    h->write_report[0] = kReportMark;
    h->write_report[1] = static_cast<uint8_t>(n);
    std::memcpy(h->write_report.data() + 2, bytes + sent, n);
    size_t wrote = h->s_out;
    const int r = K_io_layer_write(io, index - 1, h->write_report.data(), &wrote);
    std::fill(h->write_report.begin(), h->write_report.end(), 0);
    if (r != K_IO_OK) {
      failure = r;
      break;
    }
    if (wrote < h->s_out) {
      failure = K_IO_ERR;
      break;
    }
    sent += n;
  }
  // A failure after some reports went out is answered as a short success, so the caller can go on
  // from `*len`; the error code is returned only when nothing was sent.
  if (sent == 0) return failure;
  *len = sent;
  return K_IO_OK;
}

bool process_cb(K_io_t* io, int index, void* handle, int event) {
  if (event != K_EVENT_READ) return false;
  auto* h = static_cast<HidLayer*>(handle);
  for (;;) {
    size_t got = h->s_in;
    if (K_io_layer_read(io, index - 1, h->read_report.data(), &got) != K_IO_OK) break;
    K_buf_add(h->input, h->read_report.data(), got);
    std::fill(h->read_report.begin(), h->read_report.end(), 0);
  }
  return K_buf_len(h->input) == 0;  // nothing to hand out: the event stops here
}

void unregister_cb(K_io_t*, int, void*) {}

void destroy_cb(K_io_t*, int, void* handle) {
  auto* h = static_cast<HidLayer*>(handle);
  K_buf_destroy(h->input);
  delete h;
}

}  // namespace

bool setup_io_hid(K_io_t* io) noexcept {
  if (io == nullptr) return false;
  auto* h = new (std::nothrow) HidLayer;
  if (h == nullptr) return false;
  h->s_in = report_size(K_io_hid_max_input_report_size(io));
  h->s_out = report_size(K_io_hid_max_output_report_size(io));
  h->input = K_buf_create(h->s_in * 4);
  h->read_report.assign(h->s_in, 0);
  h->write_report.assign(h->s_out, 0);
  K_io_layer_cbs_t cbs{};
  cbs.init = init_cb;
  cbs.read = read_cb;
  cbs.write = write_cb;
  cbs.processevent = process_cb;
  cbs.unregister = unregister_cb;
  cbs.destroy = destroy_cb;
  if (K_io_layer_add(io, "INGENICOHID", h, &cbs) < 0) {
    // The stack did not take the state over, so it is freed here.
    K_buf_destroy(h->input);
    delete h;
    return false;
  }
  return true;
}

}  // namespace kd::rba
