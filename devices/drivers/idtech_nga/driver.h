#pragma once
// What both NGA readers' private records share, and the slots they fill alike. Each reader's
// record (augusta_*, spectrum_*) begins with KD_idtech_data_t.

#include "core/dev/device.h"
#include "drivers/idtech_nga/message_io.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

struct KD_idtech_data_t {
  kd::idtech::KD_messaging_idtech_t* messenger = nullptr;
  bool chip_only = false;  // a reader without a stripe reader (the Augusta MiniSmart II)
};

namespace kd::idtech {

// The record of a Spectrum Pro or Augusta device; null for another device or none.
KD_INTERNAL KD_idtech_data_t* data(KD_dev_t* dev) noexcept;
KD_INTERNAL KD_messaging_idtech_t* messenger(KD_dev_t* dev) noexcept;

// Makes the messenger of a new record, hands the record to `dev` (false, nothing kept, when out
// of memory) and fills the slots both readers share: connected (the resend timer onto the
// connection's lane), trace (direction and size only) and setup_io (IDTECH_HID on HID
// connections; IDTECH_SERIAL on serial ones when `serial_layer`). The reader's destroy slot
// frees the messenger and its record.
KD_INTERNAL bool install_common(KD_dev_t* dev, KD_idtech_data_t* record, bool serial_layer) noexcept;

}  // namespace kd::idtech
