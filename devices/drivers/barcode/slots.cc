// The barcode scanner driver's slots: generic scanners and Inateck scanners. The scanner is
// read-only: the driver sends nothing and takes what the scanner delivers.

#include <new>

#include "drivers/barcode/driver.h"
#include "kdevices/kd_log.h"

namespace kd::barcode {
namespace {

// Both names must be hex digits, or add_ble_layer adds nothing.
constexpr const char* kInateckService = "FEEA";
constexpr const char* kInateckCharacteristic = "2AA1";

uint32_t barcode_caps_cb(KD_dev_t* dev) { return dev != nullptr ? KD_CAP_BARCODEREAD : 0; }

void barcode_connected_cb(K_event_loop_t*, KD_dev_t*) {}

void barcode_destroy_cb(KD_dev_t* dev) {
  delete data(dev);
  // With the record gone, data() gives null and the info and read requests answer INVALIDUSE.
  dev->drv = nullptr;
}

// The information so far; the flow adds the maker, which the next info request shows.
KD_result_t barcode_info_cb(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  K_hash_dict_clear(dev->result);
  // Copied before the flow runs, so this answer holds only what was known earlier.
  K_hash_dict_merge(dev->result, dev->info);
  dev->sm = flow_info(dev);
  return KD_RESULT_SUCCESS;
}

KD_result_t barcode_read_barcode_cb(KD_dev_t* dev) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  // Only prepares the flow; the scan happens when the state machine is run.
  dev->sm = flow_scan(dev);
  return KD_RESULT_SUCCESS;
}

// Other connection types deliver their bytes without this layer.
void barcode_setup_io_cb(KD_dev_t* dev, K_io_t* io) {
  if (dev->conn_type == KD_CONN_BLE || dev->conn_type == KD_CONN_BLESRV) add_ble_layer(dev, io);
}

void barcode_trace_cb(KD_dev_t* dev, int kind, const void* bytes, size_t len) {
  if (kind == KD_TRACE_OTHER) return;
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %s", KD_conn_to_string(dev->conn_type),
             kind == KD_TRACE_READ    ? "READ"
             : kind == KD_TRACE_WRITE ? "WRITE"
                                      : "UNKNOWN");
  KD_dev_log_hexdump_masked(dev, KD_LOGLEVEL_IO, bytes, len);
}

// Returns 1 on success. On 0 no memory was available and the device is unchanged.
int barcode_create(KD_dev_t* dev) {
  auto* d = new (std::nothrow) KD_barcode_data_t;
  if (d == nullptr) return 0;
  dev->drv = d;
  // Resets all slots first, so those not set below keep their defaults and nothing stays from an
  // earlier driver.
  dev->slots = KD_driver_slots_t{};
  KD_driver_slots_t& s = dev->slots;
  s.caps = barcode_caps_cb;
  s.connected = barcode_connected_cb;
  s.destroy = barcode_destroy_cb;
  s.info = barcode_info_cb;
  s.read_barcode = barcode_read_barcode_cb;
  s.setup_io = barcode_setup_io_cb;
  s.trace = barcode_trace_cb;
  return 1;
}

}  // namespace

// The cast is unchecked: it holds only for a device set up by barcode_create, and gives null after
// the record is destroyed.
KD_barcode_data_t* data(KD_dev_t* dev) { return static_cast<KD_barcode_data_t*>(dev->drv); }

void error(KD_dev_t* dev, KD_result_t code, const char* text) {
  // NONE leaves an earlier result code in place while the text is still recorded.
  if (code != KD_RESULT_NONE) dev->result_code = code;
  K_hash_dict_insert(dev->result, "error", text);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "error message: %s", text);
}

}  // namespace kd::barcode

extern "C" {

// The record keeps its defaults: generic kind and no service names, so a BLE connection gets no
// extra layer.
int KD_dev_slots_generic_barcode(KD_dev_t* dev) noexcept {
  return kd::barcode::barcode_create(dev);
}

// Builds the common driver first and then fills in what sets this maker apart. The names point to
// constants, so destroying the record has nothing more to free.
int KD_dev_slots_inateck(KD_dev_t* dev) noexcept {
  if (!kd::barcode::barcode_create(dev) || dev->drv == nullptr) return 0;
  KD_barcode_data_t* d = kd::barcode::data(dev);
  d->kind = kd::barcode::kInateck;
  d->service = kd::barcode::kInateckService;
  d->characteristic = kd::barcode::kInateckCharacteristic;
  return 1;
}

}  // extern "C"
