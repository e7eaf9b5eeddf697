#pragma once
// The barcode scanner driver's private record and its parts.

#include <cstddef>
#include <cstdint>

#include "core/dev/device.h"
#include "kbase/state_machine.h"

struct KD_barcode_data_t {
  uint32_t kind = 0;              // 0 generic, 1 Inateck
  const char* service = nullptr;  // BLE data service (Inateck): not owned
  const char* characteristic = nullptr;
  size_t seen = 0;  // unread bytes at the last look: a text without a line end waits for quiet
};

namespace kd::barcode {

enum : uint32_t { kGeneric = 0, kInateck = 1 };

KD_barcode_data_t* data(KD_dev_t* dev);
K_state_machine_t* flow_scan(KD_dev_t* dev);
K_state_machine_t* flow_info(KD_dev_t* dev);
// Sets the result code (unless NONE) and "error", and logs the text.
void error(KD_dev_t* dev, KD_result_t code, const char* text);
// Adds the "BARCODE BLE" layer to a BLE connection of a scanner that names its service.
void add_ble_layer(KD_dev_t* dev, K_io_t* io);

}  // namespace kd::barcode
