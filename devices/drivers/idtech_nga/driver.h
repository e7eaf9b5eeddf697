#pragma once
// What both NGA readers' private records share, and the slots they fill alike. Each reader's
// record (augusta_*, spectrum_*) begins with KD_idtech_data_t.

#include <new>
#include <string>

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
// Writes a key of the device information (made when there is none).
KD_INTERNAL void set_info(KD_dev_t* dev, const char* key, const char* value) noexcept;
inline void set_info(KD_dev_t* dev, const char* key, const std::string& value) noexcept {
  set_info(dev, key, value.c_str());
}

// Makes the messenger of a new record, hands the record to `dev` (false, nothing kept, when out
// of memory) and fills the slots both readers share: connected (the resend timer onto the
// connection's lane), trace (direction and size only) and setup_io (IDTECH_HID on HID
// connections; IDTECH_SERIAL on serial ones when `serial_layer`). The reader's destroy slot
// frees the messenger and its record.
KD_INTERNAL bool install_common(KD_dev_t* dev, KD_idtech_data_t* record, bool serial_layer) noexcept;

// A reader's slot hook: a new `Record` (derived from KD_idtech_data_t) with the shared slots and
// a destroy slot that frees the messenger and the record. 1 done, 0 out of memory.
template <class Record>
int install_reader(KD_dev_t* dev, bool serial_layer) noexcept {
  auto* d = new (std::nothrow) Record;
  if (d == nullptr) return 0;
  if (!install_common(dev, d, serial_layer)) {
    delete d;
    return 0;
  }
  dev->slots.destroy = [](KD_dev_t* dv) {
    auto* r = static_cast<Record*>(data(dv));
    if (r == nullptr) return;
    KD_messaging_idtech_destroy(r->messenger);
    delete r;
    dv->drv = nullptr;
  };
  return 1;
}

}  // namespace kd::idtech
