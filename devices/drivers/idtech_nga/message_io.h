#pragma once
// The ID TECH messenger (one per device, in the reader's private record): it frames a request,
// writes it, keeps it and resends it on its timer or on demand. Beside it the reading of one
// frame from the device's read buffer, the reset of the connection layers and the family's one
// failure reporter.
//
// Everything runs on the device's lane: the connected slot moves the resend timer there
// (KD_messaging_idtech_connected), so that resends and layer resets never race the
// connection's own events.

#include <cstddef>
#include <cstdint>

#include "core/dev/device.h"
#include "kbase/buf.h"
#include "kbase/event.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

struct KD_messaging_idtech_t {
  K_buf_t* frame = nullptr;  // the last framed request, for resending
  KD_dev_t* device = nullptr;
  uint32_t resend_count = 0;
  uint32_t max_resends = 3;
  uint64_t resend_interval_ms = 1000;
  K_event_timer_t* timer = nullptr;
};

// A messenger for `dev` with the defaults (3 resends, 1000 ms), its timer stopped on the
// library loop until the connected slot moves it. Null when out of memory.
KD_INTERNAL KD_messaging_idtech_t* KD_messaging_idtech_create(KD_dev_t* dev) noexcept;
KD_INTERNAL void KD_messaging_idtech_destroy(KD_messaging_idtech_t* m) noexcept;  // null: nothing
// Makes the resend timer anew on `el`, the connection's lane.
KD_INTERNAL void KD_messaging_idtech_connected(KD_messaging_idtech_t* m, K_event_loop_t* el) noexcept;

// Sends one request: drops unread bytes, resets the layers, frames and writes it, and starts the
// resend timer when resends are allowed. Empty data only stops the timer.
KD_INTERNAL void KD_messaging_idtech_send_message(KD_messaging_idtech_t* m, const uint8_t* data,
                                                  size_t length) noexcept;
// The same for a request written as hex text; bad hex is logged and nothing is sent.
KD_INTERNAL void KD_messaging_idtech_send_message_hex(KD_messaging_idtech_t* m,
                                                      const char* hex) noexcept;
KD_INTERNAL void KD_messaging_idtech_stop_resending(KD_messaging_idtech_t* m) noexcept;
// Resends at once, as the timer would, while resends remain (true); false otherwise.
KD_INTERNAL bool KD_messaging_idtech_trigger_resend(KD_messaging_idtech_t* m) noexcept;
KD_INTERNAL bool KD_messaging_idtech_has_more_resends(const KD_messaging_idtech_t* m) noexcept;
KD_INTERNAL uint32_t KD_messaging_idtech_get_max_resends(const KD_messaging_idtech_t* m) noexcept;
KD_INTERNAL void KD_messaging_idtech_set_max_resends(KD_messaging_idtech_t* m, uint32_t n) noexcept;
KD_INTERNAL uint64_t KD_messaging_idtech_get_resend_interval_ms(const KD_messaging_idtech_t* m) noexcept;
KD_INTERNAL void KD_messaging_idtech_set_resend_interval_ms(KD_messaging_idtech_t* m,
                                                            uint64_t ms) noexcept;

// The payload of the first frame in the device's read buffer as a new parser (the caller
// destroys it); null when nothing is buffered or the frame was bad (dropped with a WARN line).
KD_INTERNAL K_parser_t* KD_idtech_read_message(KD_dev_t* dev) noexcept;
// Empties every IDTECH_HID and IDTECH_SERIAL layer of the connection, under io_lock.
KD_INTERNAL void KD_idtech_reset_layers(KD_dev_t* dev) noexcept;

}  // namespace kd::idtech

extern "C" {
// The failure reporter of every ID TECH routine: sets the result code and, for a non-empty
// format, the result's "error" text, logged at INFO. Device data go in as "%s" arguments.
KD_INTERNAL void KD_idtech_log_error(KD_dev_t* dev, KD_result_t code, const char* format, ...)
    noexcept __attribute__((format(printf, 3, 4)));
}
