#pragma once
// "NEO": the I/O layer between a reader's USB HID reports or BLE characteristic values and the
// driver's byte stream of whole frames. HID reports are a type byte (1 single, 2 first, 3
// middle, 4 last) and report size - 1 bytes of the message, zero-filled; over BLE the host
// subscribes to the reader's notifications, writes each frame to its write characteristic and
// collects what the notifications bring. Only whole frames go up.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kbase/io.h"
#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

constexpr size_t kDefaultReportSize = 64;  // for a HID connection that names no size
constexpr size_t kMaxFrameData = 1500;     // a longer length field is a false start
constexpr const char* kBleService = "0783B03E-8535-B5A0-7140-A304D2495CB7";
constexpr const char* kBleWrite = "0783B03E-8535-B5A0-7140-A304D2495CBA";
constexpr const char* kBleNotify = "0783B03E-8535-B5A0-7140-A304D2495CB8";

enum class ReportType : uint8_t { kNone = 0, kSingle = 1, kFirst = 2, kMiddle = 3, kLast = 4 };

// HID input reports to message bytes.
class KD_INTERNAL HidAssembler {
 public:
  // Takes one report (type byte and data); true when it ended a message (single or last), so
  // that frames may be split from `assembly`.
  bool add(std::span<const uint8_t> report, std::vector<uint8_t>* assembly);

 private:
  uint8_t last_ = 0;
};

// Moves every whole frame at the front of `assembly` into `frames` (bytes before a frame's
// start are dropped, a false start skipped); answers how many. What stays is at most one frame
// begun, or the few bytes in which a frame's name may begin.
KD_INTERNAL size_t split_frames(std::vector<uint8_t>* assembly, std::vector<uint8_t>* frames);
// The HID output reports of one message for reports of `size` bytes.
KD_INTERNAL std::vector<std::vector<uint8_t>> hid_reports(std::span<const uint8_t> message,
                                                          size_t size);

// Adds the layer to the I/O stack of a connection of `conn_type` (HID or BLE); false when it
// was refused.
KD_INTERNAL bool add_io_layer(K_io_t* io, KD_conn_type_t conn_type) noexcept;

}  // namespace kd::neo
