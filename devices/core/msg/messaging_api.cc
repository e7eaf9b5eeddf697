// The exported message layer calls: dispatch by the device's layer kind onto the layers.

#include <new>

#include "core/dev/device.h"
#include "core/dev/framework.h"
#include "core/msg/message_layer.h"
#include "core/ops/op.h"
#include "kdevices/kd_log.h"

namespace {

// A layer's view of its device record.
class DevLink final : public kd::LayerLink {
 public:
  // Holds only the pointer, so a link is cheap to build for a single call but must not outlive the
  // device record.
  explicit DevLink(KD_dev_t* dev) : dev_(dev) {}
  bool write(const uint8_t* data, size_t len) override {
    return KD_dev_add_write(dev_, data, len, nullptr) != 0;
  }
  bool has_write_data() override { return KD_dev_has_write_data(dev_) != 0; }
  void clear_write_data() override { KD_dev_clear_write_data(dev_); }
  K_buf_t* unread() override { return dev_->read_parser; }
  // A device without a step timer ignores the request, so reaching the resend limit then ends
  // nothing by itself.
  void start_op_timer(int64_t ms) override {
    if (dev_->op_timer != nullptr) K_event_timer_start(dev_->op_timer, ms);
  }
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  void log(KD_loglevel_t tag, const char* text) override { KD_dev_log(dev_, tag, "%s", text); }

 private:
  KD_dev_t* dev_;
};

}  // namespace

struct KD_messaging_fan_s {
  explicit KD_messaging_fan_s(KD_dev_t* dev) : link(dev), rep(&link) {}
  // Must stay declared before `rep`: members are built in this order and destroyed in reverse, so
  // the layer's pointer to the link is valid for the layer's whole life.
  DevLink link;
  kd::FanLayer rep;
};

namespace {

// The type check guards the cast, since `messaging` is an untyped pointer whose meaning depends on
// messaging_type. Null also covers a framed device whose layer was not created or is already
// destroyed, so the calls below need no further check.
KD_messaging_fan_t* fan_of(KD_dev_t* dev) {
  if (dev == nullptr || dev->messaging_type != KD_MESSAGING_FAN) return nullptr;
  return static_cast<KD_messaging_fan_t*>(dev->messaging);
}

// Works as fan_of() does, for a device whose `messaging` points to a table of callbacks.
const KD_messaging_table_t* table_of(KD_dev_t* dev) {
  if (dev == nullptr || dev->messaging_type != KD_MESSAGING_TABLE) return nullptr;
  return static_cast<const KD_messaging_table_t*>(dev->messaging);
}

bool passthrough(KD_dev_t* dev) {
  return dev != nullptr && dev->messaging_type == KD_MESSAGING_PASSTHROUGH;
}

}  // namespace

namespace kd {

void messaging_setup_timers(KD_dev_t* dev, K_event_loop_t* el) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) fan->rep.setup_timer(el);
}

void fan_set_ack_wait(KD_dev_t* dev, int64_t ms) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) fan->rep.set_ack_wait(ms);
}

void fan_set_max_payload(KD_dev_t* dev, size_t n) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) fan->rep.set_max_payload(n);
}

}  // namespace kd

extern "C" {

// ---- Framed ACK/NAK layer ----

KD_EXPORT void KD_messaging_fan_create(KD_dev_t* dev) noexcept {
  // messaging_type has to be set before this call. A second create leaves the existing layer and
  // its queues in place.
  if (dev == nullptr || dev->messaging_type != KD_MESSAGING_FAN || dev->messaging != nullptr) {
    return;
  }
  // A failed allocation leaves `messaging` null, and the framed calls then do nothing or return
  // false or null. A throwing `new` would end the process here, because the function is noexcept.
  dev->messaging = new (std::nothrow) KD_messaging_fan_s(dev);
}

KD_EXPORT void KD_messaging_fan_destroy(KD_dev_t* dev) noexcept {
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr) return;
  // Detached before the delete, so fan_of() no longer finds the layer while its destructor removes
  // the timer.
  dev->messaging = nullptr;
  delete fan;
}

KD_EXPORT void KD_messaging_fan_add_message(KD_dev_t* dev, const void* data, size_t len) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) {
    fan->rep.add_message(static_cast<const uint8_t*>(data), len);
  }
}

KD_EXPORT void KD_messaging_fan_record_message(KD_dev_t* dev) noexcept {
  KD_messaging_fan_t* fan = fan_of(dev);
  if (fan == nullptr) return;
  // Held for the whole parse, including the ACKs, NAKs and resends that the parse writes.
  kd::IoLock lock(dev->io_lock);  // read_parser
  fan->rep.record_message();
}

KD_EXPORT K_parser_t* KD_messaging_fan_get_message(KD_dev_t* dev, bool* acked) noexcept {
  // Set first, so that the caller reads a defined value even when the device is not framed.
  if (acked) *acked = false;
  KD_messaging_fan_t* fan = fan_of(dev);
  return fan ? fan->rep.get_message(acked) : nullptr;
}

KD_EXPORT bool KD_messaging_fan_get_ack(KD_dev_t* dev) noexcept {
  KD_messaging_fan_t* fan = fan_of(dev);
  return fan && fan->rep.get_ack();
}

KD_EXPORT void KD_messaging_fan_write_ack_nak(KD_dev_t* dev, bool ack) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) fan->rep.write_ack_nak(ack);
}

KD_EXPORT void KD_messaging_fan_write_message(KD_dev_t* dev, bool resend) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) fan->rep.write_message(resend);
}

KD_EXPORT bool KD_messaging_fan_has_read_messages(KD_dev_t* dev) noexcept {
  KD_messaging_fan_t* fan = fan_of(dev);
  return fan && fan->rep.has_read_messages();
}

KD_EXPORT bool KD_messaging_fan_has_read_messages_pending(KD_dev_t* dev) noexcept {
  // For a framed device both questions have the same answer: whether read_q_ holds an ACK marker
  // or a payload.
  return KD_messaging_fan_has_read_messages(dev);
}

KD_EXPORT bool KD_messaging_fan_has_write_messages(KD_dev_t* dev) noexcept {
  KD_messaging_fan_t* fan = fan_of(dev);
  return fan && fan->rep.has_write_messages();
}

KD_EXPORT void KD_messaging_fan_set_can_write(KD_dev_t* dev, bool flag) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) fan->rep.set_can_write(flag);
}

KD_EXPORT void KD_messaging_fan_clear_pending_messages(KD_dev_t* dev) noexcept {
  if (KD_messaging_fan_t* fan = fan_of(dev)) fan->rep.clear_pending();
}

// ---- Passthrough layer ----

KD_EXPORT void KD_messaging_passthrough_add_message(KD_dev_t* dev, const void* data,
                                                    size_t len) noexcept {
  if (!passthrough(dev)) return;
  // The passthrough layer keeps no state of its own, so a link on the stack is enough and
  // `messaging` is not used.
  DevLink link(dev);
  kd::passthrough::add_message(link, static_cast<const uint8_t*>(data), len);
}

KD_EXPORT K_parser_t* KD_messaging_passthrough_get_message(KD_dev_t* dev) noexcept {
  if (!passthrough(dev)) return nullptr;
  DevLink link(dev);
  // The message is copied and the buffer emptied under one lock, so no bytes that arrive in
  // between can be lost.
  kd::IoLock lock(dev->io_lock);
  return kd::passthrough::get_message(link);
}

KD_EXPORT bool KD_messaging_passthrough_has_read_messages(KD_dev_t* dev) noexcept {
  if (!passthrough(dev)) return false;
  DevLink link(dev);
  kd::IoLock lock(dev->io_lock);
  return kd::passthrough::has_read_messages(link);
}

KD_EXPORT bool KD_messaging_passthrough_has_write_messages(KD_dev_t* dev) noexcept {
  if (!passthrough(dev)) return false;
  DevLink link(dev);
  return kd::passthrough::has_write_messages(link);
}

KD_EXPORT void KD_messaging_passthrough_clear_pending_messages(KD_dev_t* dev) noexcept {
  if (!passthrough(dev)) return;
  DevLink link(dev);
  kd::passthrough::clear_pending(link);
}

// ---- Dispatch ----

KD_EXPORT void KD_messaging_create(KD_dev_t* dev) noexcept { KD_messaging_fan_create(dev); }

KD_EXPORT void KD_messaging_destroy(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  if (const KD_messaging_table_t* t = table_of(dev)) {
    // Both fields are read before the table is detached. The callback then runs with `messaging`
    // already null, so a dispatch call made from inside it finds no layer, and nothing is read
    // from the table after the callback returns.
    void* user = t->user_data;
    void (*destroy)(KD_dev_t*, void*) = t->destroy;
    dev->messaging = nullptr;
    if (destroy) destroy(dev, user);
    return;
  }
  KD_messaging_fan_destroy(dev);
}

KD_EXPORT void KD_messaging_add_message(KD_dev_t* dev, const void* data, size_t len) noexcept {
  if (dev == nullptr) return;
  if (const KD_messaging_table_t* t = table_of(dev)) {
    // A table may leave a callback null; the call is then ignored, and the queries further down
    // answer false or null.
    if (t->add_message) t->add_message(dev, static_cast<const uint8_t*>(data), len);
    return;
  }
  // Both are called without a test because each checks messaging_type itself, so at most one of
  // them acts.
  KD_messaging_passthrough_add_message(dev, data, len);
  KD_messaging_fan_add_message(dev, data, len);
}

KD_EXPORT void KD_messaging_record_message(KD_dev_t* dev) noexcept {
  if (const KD_messaging_table_t* t = table_of(dev)) {
    if (t->record_message) t->record_message(dev);
    return;
  }
  KD_messaging_fan_record_message(dev);
}

KD_EXPORT K_parser_t* KD_messaging_get_message(KD_dev_t* dev) noexcept {
  if (const KD_messaging_table_t* t = table_of(dev)) {
    return t->get_message ? t->get_message(dev) : nullptr;
  }
  if (passthrough(dev)) return KD_messaging_passthrough_get_message(dev);
  // Through this call the ACK marker is consumed without being reported. A null result can
  // therefore mean that only an ACK was waiting; callers that need to know use
  // KD_messaging_fan_get_message().
  return KD_messaging_fan_get_message(dev, nullptr);
}

KD_EXPORT bool KD_messaging_has_read_messages(KD_dev_t* dev) noexcept {
  if (const KD_messaging_table_t* t = table_of(dev)) {
    return t->has_read_messages && t->has_read_messages(dev);
  }
  if (passthrough(dev)) return KD_messaging_passthrough_has_read_messages(dev);
  return KD_messaging_fan_has_read_messages(dev);
}

KD_EXPORT bool KD_messaging_has_read_messages_pending(KD_dev_t* dev) noexcept {
  if (const KD_messaging_table_t* t = table_of(dev)) {
    return t->has_read_messages_pending && t->has_read_messages_pending(dev);
  }
  // A passthrough device gets false here, since fan_of() does not accept its type.
  return KD_messaging_fan_has_read_messages_pending(dev);
}

KD_EXPORT bool KD_messaging_has_write_messages(KD_dev_t* dev) noexcept {
  if (const KD_messaging_table_t* t = table_of(dev)) {
    return t->has_write_messages && t->has_write_messages(dev);
  }
  if (passthrough(dev)) return KD_messaging_passthrough_has_write_messages(dev);
  return KD_messaging_fan_has_write_messages(dev);
}

KD_EXPORT void KD_messaging_set_can_write(KD_dev_t* dev, bool flag) noexcept {
  if (const KD_messaging_table_t* t = table_of(dev)) {
    if (t->set_can_write) t->set_can_write(dev, flag);
    return;
  }
  // Has no effect on a passthrough device, which has no send permission to switch.
  KD_messaging_fan_set_can_write(dev, flag);
}

KD_EXPORT void KD_messaging_clear_pending_messages(KD_dev_t* dev) noexcept {
  if (dev == nullptr) return;
  if (const KD_messaging_table_t* t = table_of(dev)) {
    if (t->clear_pending_messages) t->clear_pending_messages(dev);
  } else if (passthrough(dev)) {
    KD_messaging_passthrough_clear_pending_messages(dev);
  } else {
    KD_messaging_fan_clear_pending_messages(dev);
  }
  // The unread bytes are dropped for every layer kind, after the layer's own clearing. The lock is
  // taken only now, so the table callback and the layers run without it. The framed layer has
  // already left its discard state by then, which fits a buffer that starts empty.
  kd::IoLock lock(dev->io_lock);
  if (dev->read_parser != nullptr) K_buf_clear(dev->read_parser);
}

}  // extern "C"
