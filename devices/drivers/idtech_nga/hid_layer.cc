// "IDTECH_HID": HID reports below, whole NGA frames above. A report is the report id (0), a
// byte whose bit 7 says that more reports of the message follow and whose low 7 bits count the
// payload bytes, the payload, and zero padding to the report size.

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "drivers/idtech_nga/layers.h"
#include "kbase/buf.h"

namespace kd::idtech {
namespace {

// Sits in the I/O stack and turns fixed-size reports from the layer below into whole messages, and
// outgoing writes into reports. On a read event, incoming bytes collect in `raw`, are cut into
// reports, and their payloads join in `assembly` until a report without the more bit moves the
// message to `output`, from which the layer above reads. Writes go straight down and use none of
// these buffers. The connected event sets the report sizes, so it should come before traffic;
// until then the defaults apply.
constexpr char kHidName[] = "IDTECH_HID";
constexpr uint8_t kHidMore = 0x80;
constexpr size_t kMaxCount = 0x7F;  // the count field's seven bits

// Owns its three buffers; hid_destroy_cb releases them together with the struct.
struct HidComposer {
  K_buf_t* raw = nullptr;       // bytes read below that do not yet fill a report
  K_buf_t* assembly = nullptr;  // payload of the message being put together
  K_buf_t* output = nullptr;    // whole messages for the layer above
  // Set once a message breaks a limit, and held until its last report has passed, so its tail is
  // not taken for a new message.
  bool discard = false;
  bool size_check = true;
  // Both sizes count the report id and the count byte, so a report carries at most two bytes less.
  size_t s_in = kDefaultReportSize;
  size_t s_out = kDefaultReportSize;
  std::vector<uint8_t> report;

  // Report sizes and size_check survive a clear; only message state goes.
  void clear() {
    K_buf_clear(raw);
    K_buf_clear(assembly);
    K_buf_clear(output);
    discard = false;
  }
};

size_t hid_report_size(size_t reported) { return reported == 0 ? kDefaultReportSize : reported; }

// Six bytes is the smallest frame, one with an empty payload. LRC and SUM are not compared here;
// KD_nga_parser_read_message does that.
bool hid_is_one_frame(const K_buf_t* msg) {
  const size_t n = K_buf_len(msg);
  if (n <= 5) return false;
  const uint8_t* b = K_buf_data(msg);
  // STX, the length the message fills, ETX: what only a frame can be.
  return b[0] == 0x02 && b[n - 1] == 0x03 &&
         n == (static_cast<size_t>(b[1]) | static_cast<size_t>(b[2]) << 8) + 6;
}

void hid_take_report(HidComposer* h, const uint8_t* r) {
  const size_t n = r[1] & 0x7F;
  const bool more = (r[1] & kHidMore) != 0;
  // The count can claim up to 127 bytes, more than a small report holds: with s_in 64, anything
  // above 62 is refused. The second test bounds how far `assembly` can grow.
  if (n > h->s_in - 2 || K_buf_len(h->assembly) + n > kMaxHidMessage) h->discard = true;
  if (h->discard) {
    K_buf_clear(h->assembly);
    if (!more) h->discard = false;
    return;
  }
  K_buf_add(h->assembly, r + 2, n);
  if (more) return;
  if (!h->size_check || hid_is_one_frame(h->assembly)) K_buf_add_buf(h->output, h->assembly);
  K_buf_clear(h->assembly);
}

bool hid_init_cb(K_io_t*, int, void*) { return true; }

int hid_read_cb(K_io_t*, int, void* handle, void* buf, size_t* len) {
  auto* h = static_cast<HidComposer*>(handle);
  if (buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  // A short read leaves the rest for the next call, and messages waiting together are read as one
  // run of bytes.
  const size_t n = std::min(*len, K_buf_len(h->output));
  if (n == 0) return K_IO_WOULDBLOCK;
  std::memcpy(buf, K_buf_data(h->output), n);
  K_buf_drop(h->output, n);
  *len = n;
  return K_IO_OK;
}

int hid_write_cb(K_io_t* io, int index, void* handle, const void* data, size_t* len) {
  auto* h = static_cast<HidComposer*>(handle);
  if (len == nullptr || *len == 0) return K_IO_OK;
  if (data == nullptr) return K_IO_INVALID;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // With s_out 64 the room is 62, so 100 bytes go out as 62 (count byte BE) and 38 (count byte
  // 26).
  const size_t room = std::min(h->s_out - 2, kMaxCount);
  std::vector<uint8_t> out(h->s_out, 0);
  size_t sent = 0;
  int failure = K_IO_OK;
  while (sent < *len) {
    const size_t left = *len - sent;
    const size_t n = std::min(left, room);
    // Clears the previous payload, so a shorter last report is padded with zeros and not old data.
    std::fill(out.begin(), out.end(), 0);
    out[1] = static_cast<uint8_t>((left > room ? kHidMore : 0) | n);
    std::memcpy(out.data() + 2, bytes + sent, n);
    size_t wrote = out.size();
    const int r = K_io_layer_write(io, index - 1, out.data(), &wrote);
    if (r != K_IO_OK) {
      failure = r;
      break;
    }
    if (wrote < out.size()) {
      failure = K_IO_ERR;
      break;
    }
    sent += n;
  }
  std::fill(out.begin(), out.end(), 0);
  // A failure after some reports went out still answers K_IO_OK with the shorter length, so
  // callers must check `*len`.
  if (sent == 0) return failure;
  *len = sent;
  return K_IO_OK;
}

bool hid_process_cb(K_io_t* io, int index, void* handle, int event) {
  auto* h = static_cast<HidComposer*>(handle);
  if (event == K_EVENT_CONNECTED) {
    h->s_in = hid_report_size(K_io_hid_max_input_report_size(io));
    h->s_out = hid_report_size(K_io_hid_max_output_report_size(io));
    // A size below 3 leaves no payload room; the write loop would then never advance, or s_out - 2
    // would wrap.
    if (h->s_in < 3) h->s_in = kDefaultReportSize;
    if (h->s_out < 3) h->s_out = kDefaultReportSize;
    return false;
  }
  if (event != K_EVENT_READ) return false;
  h->report.assign(h->s_in, 0);
  for (;;) {
    // Reads need not line up with reports: with s_in 64, pieces of 40 and 24 bytes are joined here
    // into one. A remainder stays in `raw` for the next event.
    while (K_buf_len(h->raw) >= h->s_in) {
      K_buf_peek(h->raw, 0, h->report.data(), h->s_in);
      K_buf_drop(h->raw, h->s_in);
      hid_take_report(h, h->report.data());
    }
    size_t got = h->s_in;
    if (K_io_layer_read(io, index - 1, h->report.data(), &got) != K_IO_OK || got == 0) break;
    K_buf_add(h->raw, h->report.data(), got);
  }
  std::fill(h->report.begin(), h->report.end(), 0);
  return K_buf_len(h->output) == 0;  // nothing whole yet: the event stops here
}

void hid_unregister_cb(K_io_t*, int, void*) {}

void hid_reset_cb(K_io_t*, int, void* handle) { static_cast<HidComposer*>(handle)->clear(); }

// Also called directly with index -1 when adding the layer fails, so it must not rely on the layer
// being registered.
void hid_destroy_cb(K_io_t*, int, void* handle) {
  auto* h = static_cast<HidComposer*>(handle);
  K_buf_destroy(h->raw);
  K_buf_destroy(h->assembly);
  K_buf_destroy(h->output);
  delete h;
}

// The name alone justifies the cast, so no other kind of layer may be registered under kHidName.
template <class F>
void hid_each_layer(K_io_t* io, F f) {
  if (io == nullptr) return;
  const int n = K_io_num_layers(io);
  for (int i = 0; i < n; ++i) {
    const char* name = K_io_layer_name(io, i);
    if (name != nullptr && std::strcmp(name, kHidName) == 0) {
      f(static_cast<HidComposer*>(K_io_layer_handle(io, i)));
    }
  }
}

}  // namespace

bool KD_idtech_add_hid_composer(K_io_t* io) noexcept {
  if (io == nullptr) return false;
  auto* h = new (std::nothrow) HidComposer;
  if (h == nullptr) return false;
  h->raw = K_buf_create(2 * kDefaultReportSize);
  h->assembly = K_buf_create(256);
  h->output = K_buf_create(256);
  K_io_layer_cbs_t cbs{};
  cbs.init = hid_init_cb;
  cbs.read = hid_read_cb;
  cbs.write = hid_write_cb;
  cbs.processevent = hid_process_cb;
  cbs.unregister = hid_unregister_cb;
  cbs.reset = hid_reset_cb;
  cbs.destroy = hid_destroy_cb;
  // A failed add leaves the composer with this function, which has to free it.
  if (K_io_layer_add(io, kHidName, h, &cbs) < 0) {
    hid_destroy_cb(io, -1, h);
    return false;
  }
  return true;
}

void KD_idtech_hid_composer_reset(K_io_t* io) noexcept {
  hid_each_layer(io, [](HidComposer* h) { h->clear(); });
}

// Applies to messages completed from now on; those already in `output` stay.
void KD_idtech_hid_composer_set_size_check(K_io_t* io, bool on) noexcept {
  hid_each_layer(io, [on](HidComposer* h) { h->size_check = on; });
}

}  // namespace kd::idtech
