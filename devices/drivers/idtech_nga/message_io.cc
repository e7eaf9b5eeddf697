// The ID TECH messenger, frame reading, layer reset and failure reporter.

#include "drivers/idtech_nga/message_io.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/dev/framework.h"
#include "core/ops/op.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/layers.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// The frame log names the command bytes and the size, never the data: requests carry keys,
// PIN blocks and card data.
void log_frame(KD_dev_t* dev, const char* what, const uint8_t* payload, size_t n) {
  // The length test keeps payload[1] from being read past a one-byte payload, which is logged by
  // its size alone.
  if (n >= 2) {
    KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %02X %02X, %zu bytes", what, payload[0], payload[1], n);
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %zu bytes", what, n);
  }
}

// Unread bytes belong to an earlier exchange. KD_idtech_read_message takes the first frame in the
// buffer, so a leftover reply would otherwise pass for the answer to the next request.
void drop_unread(KD_dev_t* dev, const char* warning) {
  if (dev->read_parser == nullptr || K_buf_len(dev->read_parser) == 0) return;
  KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s", warning);
  K_buf_clear(dev->read_parser);
}

void write_frame(KD_messaging_idtech_t* m) {
  const size_t n = K_buf_len(m->frame);
  // Three framing bytes stand before the payload and three after it, hence + 3 and n - 6: a
  // 10-byte frame is logged as 4 payload bytes.
  if (n > 3) log_frame(m->device, "IDTECH message send:", K_buf_data(m->frame) + 3, n - 6);
  KD_dev_add_write(m->device, K_buf_data(m->frame), n, nullptr);
}

// One resend, shared by the timer and KD_messaging_idtech_trigger_resend. The timer stops first,
// so a resend on demand starts a full new interval instead of being followed at once by the one
// already pending. With no frame kept, nothing is counted or written.
void resend(KD_messaging_idtech_t* m) {
  K_event_timer_stop(m->timer);
  if (m->resend_count >= m->max_resends) return;
  KD_dev_t* dev = m->device;
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "IDTECH messenger - RESEND!");
  if (K_buf_len(m->frame) == 0) return;
  drop_unread(dev,
              "IDTECH message resend - unexpected messages received, discarding before next resend");
  // A half-received reply left in a layer would be joined to the start of the new one, and a
  // request still waiting in the write queue would go out twice, so both are cleared before the
  // frame is written again.
  KD_idtech_reset_layers(dev);
  KD_dev_clear_write_data(dev);
  ++m->resend_count;
  write_frame(m);
  // After the last allowed resend the timer stays off. With the defaults the frame goes out once
  // and again after about 1, 2 and 3 seconds; nothing here reports that the reader stayed silent.
  if (m->resend_count < m->max_resends) {
    K_event_timer_start(m->timer, static_cast<int64_t>(m->resend_interval_ms));
  }
}

void on_resend_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  resend(static_cast<KD_messaging_idtech_t*>(arg));
}

K_event_timer_t* make_timer(K_event_loop_t* el, KD_messaging_idtech_t* m) {
  if (el == nullptr) return nullptr;
  K_event_timer_t* t = K_event_timer_add(el, on_resend_timer, m);
  // One shot per start: resend() decides each time whether to start it again.
  K_event_timer_set_firecount(t, 1);
  return t;
}

}  // namespace

KD_messaging_idtech_t* KD_messaging_idtech_create(KD_dev_t* dev) noexcept {
  auto* m = new (std::nothrow) KD_messaging_idtech_t;
  if (m == nullptr) return nullptr;
  // The device is borrowed, while the frame buffer and the timer belong to the messenger.
  m->device = dev;
  m->frame = K_buf_create(64);
  m->timer = make_timer(kd::library_loop(), m);
  return m;
}

void KD_messaging_idtech_destroy(KD_messaging_idtech_t* m) noexcept {
  if (m == nullptr) return;
  // The timer goes first because its callback holds `m`.
  K_event_timer_remove(m->timer);
  K_buf_destroy(m->frame);
  delete m;
}

void KD_messaging_idtech_connected(KD_messaging_idtech_t* m, K_event_loop_t* el) noexcept {
  if (m == nullptr || el == nullptr) return;
  // A timer is bound to the loop it was made on, so moving means replacing it. A resend pending on
  // the old loop is dropped, not carried over.
  K_event_timer_remove(m->timer);
  m->timer = make_timer(el, m);
}

void KD_messaging_idtech_send_message(KD_messaging_idtech_t* m, const uint8_t* data,
                                      size_t length) noexcept {
  if (m == nullptr || m->device == nullptr) return;
  // This comes before the data check, which is what lets an empty request serve as a plain cancel.
  K_event_timer_stop(m->timer);
  if (data == nullptr || length == 0) return;
  KD_dev_t* dev = m->device;
  drop_unread(dev, "IDTECH message send - unexpected messages received, discarding before next send");
  KD_idtech_reset_layers(dev);
  m->resend_count = 0;
  // The old frame goes before the new one is built, so a request that proves too long can't lead
  // to the previous one being resent.
  K_buf_clear(m->frame);
  if (!KD_nga_parser_wrap_message(dev, m->frame, data, length)) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "IDTECH message send - message too long (%zu bytes)", length);
    return;
  }
  write_frame(m);
  if (m->max_resends > 0) K_event_timer_start(m->timer, static_cast<int64_t>(m->resend_interval_ms));
}

void KD_messaging_idtech_send_message_hex(KD_messaging_idtech_t* m, const char* hex) noexcept {
  if (m == nullptr || m->device == nullptr) return;
  const size_t n = hex != nullptr ? std::strlen(hex) : 0;
  // The extra byte keeps the capacity above zero for empty text; "7846" asks for 3 and fills 2.
  K_buf_t* bytes = K_buf_create(n / 2 + 1);
  // An odd digit count is refused before decoding, as half a byte can't be sent. Null counts as
  // empty text.
  if (n % 2 != 0 || !K_buf_add_decoded(bytes, K_CODEC_HEX, hex != nullptr ? hex : "", n)) {
    KD_dev_log(m->device, KD_LOGLEVEL_WARN,
               "IDTECH message send - programmer error, badly-encoded HEX input!");
  } else {
    KD_messaging_idtech_send_message(m, K_buf_data(bytes), K_buf_len(bytes));
  }
  K_buf_destroy(bytes);
}

void KD_messaging_idtech_stop_resending(KD_messaging_idtech_t* m) noexcept {
  // Frame and count are kept, so a later trigger can still resend, and that starts the timer again
  // while resends remain.
  if (m != nullptr) K_event_timer_stop(m->timer);
}

// Resends on demand and by timer draw on the same count, which starts again at 0 with the next
// request.
bool KD_messaging_idtech_trigger_resend(KD_messaging_idtech_t* m) noexcept {
  if (m == nullptr || m->device == nullptr || !KD_messaging_idtech_has_more_resends(m)) return false;
  resend(m);
  return true;
}

bool KD_messaging_idtech_has_more_resends(const KD_messaging_idtech_t* m) noexcept {
  return m != nullptr && m->resend_count < m->max_resends;
}
uint32_t KD_messaging_idtech_get_max_resends(const KD_messaging_idtech_t* m) noexcept {
  return m != nullptr ? m->max_resends : 0;
}
void KD_messaging_idtech_set_max_resends(KD_messaging_idtech_t* m, uint32_t n) noexcept {
  // A running timer is left alone; if the new limit is at or below the count, its next firing
  // sends nothing.
  if (m != nullptr) m->max_resends = n;
}
uint64_t KD_messaging_idtech_get_resend_interval_ms(const KD_messaging_idtech_t* m) noexcept {
  return m != nullptr ? m->resend_interval_ms : 0;
}
void KD_messaging_idtech_set_resend_interval_ms(KD_messaging_idtech_t* m, uint64_t ms) noexcept {
  // The interval is read when the timer is started, so a wait already under way keeps its old
  // length.
  if (m != nullptr) m->resend_interval_ms = ms;
}

K_parser_t* KD_idtech_read_message(KD_dev_t* dev) noexcept {
  if (dev == nullptr || dev->read_parser == nullptr || K_buf_len(dev->read_parser) == 0) {
    return nullptr;
  }
  // A payload is never longer than the bytes it is taken from, so this capacity is enough.
  K_buf_t* payload = K_buf_create(K_buf_len(dev->read_parser));
  const int r = KD_nga_parser_read_message(dev->read_parser, payload);
  K_parser_t* p = nullptr;
  switch (r) {
    case kFrameMoved:
      // Only the reply's kind (ACK, NAK or other) is logged: what follows may be card data.
      if (K_buf_len(payload) > 0) {
        KD_dev_log(dev, KD_LOGLEVEL_IO, "IDTECH message received: %02X, %zu bytes",
                   K_buf_data(payload)[0], K_buf_len(payload));
      }
      // The parser needs its own copy because `payload` is destroyed below.
      p = K_parser_create_copy(K_buf_data(payload), K_buf_len(payload));
      break;
    case kFrameNoStx:
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Message dropped, missing start character (STX).");
      break;
    case kFrameNoEtx:
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Message dropped, missing end character (ETX).");
      break;
    case kFrameBadCheck:
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Message dropped, LRC/CKSUM verification failed.");
      break;
    default:
      KD_dev_log(dev, KD_LOGLEVEL_WARN, "Message dropped, unknown error.");
      break;
  }
  K_buf_destroy(payload);
  return p;
}

void KD_idtech_reset_layers(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  // `dev->io` is read under the lock too, so both resets work on the same connection.
  std::scoped_lock lock(dev->io_lock);
  KD_idtech_hid_composer_reset(dev->io);
  KD_idtech_serial_composer_reset(dev->io);
}

}  // namespace kd::idtech

extern "C" {

void KD_idtech_log_error(KD_dev_t* dev, KD_result_t code, const char* format, ...) noexcept {
  if (dev == nullptr) return;
  // The code is set even without a text; an "error" entry from before then stays as it was.
  dev->result_code = code;
  if (format == nullptr || format[0] == '\0') return;
  va_list ap;
  va_start(ap, format);
  const std::string text = kd::vformat(format, ap);
  va_end(ap);
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, "error", text.c_str());
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "ID TECH error message: %s", text.c_str());
}

}  // extern "C"
