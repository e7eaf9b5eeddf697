// The device status and external-selection callbacks of the payment operations.

#include "core/devices/devices.h"
#include "core/txn/status.h"
#include "kdevices/kd_msg.h"

namespace {

// h_status_t per KD_emvstatus_t 1..19; the others only show the device's text.
constexpr int kStatusCodes[20] = {0, 11, 24, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 3, 4, 5, 6, 7, 8};

}  // namespace

int h_devices_status_code(KD_emvstatus_t status) { return status < 20 ? kStatusCodes[status] : 0; }

void h_devices_update_status(KD_emvstatus_t status, void* arg) {
  auto* txn = static_cast<h_txn_t*>(arg);
  h_status_update(txn, h_devices_status_code(status), KD_status_to_str(0, status));
}

void h_devices_external_select(const char* json, void* arg) {
  h_status_update_external_select(static_cast<h_txn_t*>(arg), json ? json : "");
}
