// The receipt printer driver's slots: one record and one slot table for the three vendors.

#include <new>

#include "drivers/printer/driver.h"
#include "kdevices/kd_log.h"

namespace kd::esc {
namespace {

// SUCCESS says only that the flow was created and stored in dev->sm; how the request ends is not
// known here. Without a record no flow is created.
KD_result_t start(KD_dev_t* dev, K_state_machine_t* (*flow)(KD_dev_t*)) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  dev->sm = flow(dev);
  return KD_RESULT_SUCCESS;
}

// A device without a record has no caps at all, unlike one with model 0, which still gets the cash
// drawer.
uint32_t esc_caps_cb(KD_dev_t* dev) {
  if (dev == nullptr || data(dev) == nullptr) return 0;
  return caps(data(dev)->model);
}

void esc_connected_cb(K_event_loop_t*, KD_dev_t*) {}

KD_result_t esc_open_cb(KD_dev_t* dev) { return start(dev, flow_open); }

void esc_destroy_cb(KD_dev_t* dev) {
  delete data(dev);
  dev->drv = nullptr;
}

// Answered from dev->info at once, with no state machine. The clear comes first so that keys of an
// earlier request do not stay in the result.
KD_result_t esc_info_cb(KD_dev_t* dev) {
  K_hash_dict_clear(dev->result);
  K_hash_dict_merge(dev->result, dev->info);
  dev->result_code = KD_RESULT_SUCCESS;
  return KD_RESULT_SUCCESS;
}

// Print data keeps every byte: printer commands in it hold zero bytes.
KD_result_t esc_print_cb(KD_dev_t* dev, const uint8_t* bytes, size_t len) {
  if (data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  if (bytes == nullptr || len == 0) {
    error(dev, KD_RESULT_INVALIDUSE, "Missing text data");
    return KD_RESULT_INVALIDUSE;
  }
  // Stored in the record because flow_print is handed the device alone.
  data(dev)->text.assign(reinterpret_cast<const char*>(bytes), len);
  return start(dev, flow_print);
}

KD_result_t esc_condition_cb(KD_dev_t* dev) { return start(dev, flow_query); }

KD_result_t esc_read_barcode_cb(KD_dev_t* dev) {
  // Reset before the flow is created, so that a value left by an earlier read is not carried over.
  // The null test is needed here because start() makes its own only afterwards.
  if (data(dev) != nullptr) data(dev)->barcode_again = 0;
  return start(dev, flow_reader);
}

KD_result_t esc_cashdrawer_open_cb(KD_dev_t* dev) {
  if (data(dev) != nullptr) data(dev)->window_active = 0;
  return start(dev, flow_cashdrawer);
}

void esc_trace_cb(KD_dev_t* dev, int kind, const void* bytes, size_t len) {
  // Events of kind KD_TRACE_OTHER leave no log line.
  if (kind == KD_TRACE_OTHER) return;
  KD_dev_log(dev, KD_LOGLEVEL_IO, "%s %s", KD_conn_to_string(dev->conn_type),
             kind == KD_TRACE_READ    ? "READ"
             : kind == KD_TRACE_WRITE ? "WRITE"
                                      : "UNKNOWN");
  // The masked dump keeps card numbers in print data out of the log.
  KD_dev_log_hexdump_masked(dev, KD_LOGLEVEL_IO, bytes, len);
}

// Returns 1 on success and 0 when memory runs out, in which case dev is left untouched. The
// nothrow form matters because the callers are noexcept C entry points, where an exception would
// end the process.
int esc_create(KD_dev_t* dev, Vendor vendor) {
  auto* d = new (std::nothrow) KD_esc_data_t;
  if (d == nullptr) return 0;
  d->vendor = vendor;
  dev->drv = d;
  // Starts from an empty table, so a slot not assigned below, such as read_barcode for Epson and
  // Seiko, keeps its default.
  dev->slots = KD_driver_slots_t{};
  KD_driver_slots_t& s = dev->slots;
  s.caps = esc_caps_cb;
  s.connected = esc_connected_cb;
  s.open = esc_open_cb;
  s.destroy = esc_destroy_cb;
  s.info = esc_info_cb;
  s.print = esc_print_cb;
  s.condition = esc_condition_cb;
  // Only the Star mPOP has a scanner; the other vendors' descriptors offer no barcode read.
  if (vendor == Vendor::kStar) s.read_barcode = esc_read_barcode_cb;
  s.cashdrawer_open = esc_cashdrawer_open_cb;
  s.trace = esc_trace_cb;
  return 1;
}

}  // namespace
}  // namespace kd::esc

extern "C" {

int KD_dev_slots_epson_esc(KD_dev_t* dev) noexcept {
  return kd::esc::esc_create(dev, kd::esc::Vendor::kEpson);
}
int KD_dev_slots_star_line(KD_dev_t* dev) noexcept {
  return kd::esc::esc_create(dev, kd::esc::Vendor::kStar);
}
int KD_dev_slots_seiko(KD_dev_t* dev) noexcept {
  return kd::esc::esc_create(dev, kd::esc::Vendor::kSeiko);
}

}  // extern "C"
