#pragma once
// The connection layers that cut a reader's byte stream into whole NGA frames:
// "IDTECH_HID" (65-byte reports, byte 1 = more bit and payload length) and "IDTECH_SERIAL"
// (STX, length, ETX checked; writes pass through). Neither checks LRC or SUM.

#include <cstddef>
#include <cstdint>

#include "core/dev/device.h"
#include "kbase/io.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

constexpr size_t kDefaultReportSize = 65;  // for a HID connection that reports 0
constexpr size_t kMaxHidMessage = 6000;    // a whole message, over all its reports
constexpr size_t kMaxSerialPayload = 6000;

KD_INTERNAL bool KD_idtech_add_hid_composer(K_io_t* io) noexcept;
KD_INTERNAL bool KD_idtech_add_serial_composer(K_io_t* io) noexcept;
// Empty every layer of that kind on `io` (and clear the HID discard flag).
KD_INTERNAL void KD_idtech_hid_composer_reset(K_io_t* io) noexcept;
KD_INTERNAL void KD_idtech_serial_composer_reset(K_io_t* io) noexcept;
// On (the default): a HID message is kept only when it is exactly one NGA frame.
KD_INTERNAL void KD_idtech_hid_composer_set_size_check(K_io_t* io, bool on) noexcept;

}  // namespace kd::idtech
