// "BARCODE BLE": the scanner's notifications as plain read data (to come).

#include "drivers/barcode/driver.h"

namespace kd::barcode {

void add_ble_layer(KD_dev_t*, K_io_t*) {}

}  // namespace kd::barcode
