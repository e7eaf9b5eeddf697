// The slots both NGA readers fill alike.

#include "drivers/idtech_nga/driver.h"

#include "drivers/idtech_nga/layers.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::idtech {
namespace {

// Fills the driver slots that both readers share and gives access to the private record behind a
// device. install_common creates the messenger, attaches the record to the device and sets the
// slots; later calls find the messenger through data(), which checks the device type before it
// casts. A connection layer that can't be added is logged but not reported to the caller.
void connected_slot(K_event_loop_t* el, KD_dev_t* dev) {
  KD_messaging_idtech_connected(messenger(dev), el);
}

void setup_io_hid_only(KD_dev_t* dev, K_io_t* io) {
  if (dev->conn_type == KD_CONN_HID && !KD_idtech_add_hid_composer(io)) {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "IDTECH_HID layer could not be added");
  }
}

void setup_io_with_serial(KD_dev_t* dev, K_io_t* io) {
  setup_io_hid_only(dev, io);
  if (dev->conn_type == KD_CONN_SERIAL && !KD_idtech_add_serial_composer(io)) {
    KD_dev_log(dev, KD_LOGLEVEL_ERROR, "IDTECH_SERIAL layer could not be added");
  }
}

// The connection trace shows direction and size only: frames carry keys, PIN blocks and tracks.
void trace_slot(KD_dev_t* dev, int kind, const void*, size_t len) {
  if (kind == KD_TRACE_OTHER) return;
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %zu bytes", kind == KD_TRACE_READ ? "READ:" : "WRITE:", len);
}

}  // namespace

KD_idtech_data_t* data(KD_dev_t* dev) noexcept {
  if (dev == nullptr || (dev->dev_type != KD_DEV_TYPE_IDTECH_SPECTRUM_PRO &&
                         dev->dev_type != KD_DEV_TYPE_IDTECH_AUGUSTA)) {
    return nullptr;
  }
  return static_cast<KD_idtech_data_t*>(dev->drv);
}

KD_messaging_idtech_t* messenger(KD_dev_t* dev) noexcept {
  KD_idtech_data_t* d = data(dev);
  return d != nullptr ? d->messenger : nullptr;
}

bool install_common(KD_dev_t* dev, KD_idtech_data_t* record, bool serial_layer) noexcept {
  // The device is not touched until the messenger exists, so on false the caller still owns the
  // record and must delete it, as install_reader does.
  record->messenger = KD_messaging_idtech_create(dev);
  if (record->messenger == nullptr) return false;
  dev->drv = record;
  KD_driver_slots_t& s = dev->slots;
  s.connected = connected_slot;
  s.setup_io = serial_layer ? setup_io_with_serial : setup_io_hid_only;
  s.trace = trace_slot;
  return true;
}

void set_info(KD_dev_t* dev, const char* key, const char* value) noexcept {
  // Made on first use, so callers need not prepare the dictionary.
  if (dev->info == nullptr) dev->info = K_hash_dict_create(16, 0);
  K_hash_dict_insert(dev->info, key, value);
}

}  // namespace kd::idtech
