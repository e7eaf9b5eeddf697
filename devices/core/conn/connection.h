#pragma once
// Device connections: parsing a device's location and making its connection (K_io_t) over its
// connection type. The open step (KD_dev_open_conn) hands in what it needs of the device record
// and logs and reports the outcome; this file knows nothing of the record.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "kbase/io.h"
#include "kbase/status.h"
#include "kdevices/kd_enums.h"

typedef struct KD_dev_s KD_dev_t;

#ifndef KD_INTERNAL
// Internal names that the framework's tests reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

extern "C" {
// One row of a driver's HID id list: a vendor id and its product ids. A list ends with a row
// whose vendor id is 0.
typedef struct KD_hid_ids_s {
  uint16_t vendor;
  const uint16_t* products;
  size_t count;
} KD_hid_ids_t;
}

namespace kd {

// Scan limit of BLE and BLE-service connections.
constexpr int64_t kBleScanMs = 20000;

// "host:port": exactly one colon, a host, and a decimal port 1-65535. On failure the status
// text is "Failed to parse: IP or Port missing".
KD_INTERNAL k::Status parse_ip_location(std::string_view location, std::string* host, int* port);
// "first" or "first,second" (one comma at most); false for more commas.
KD_INTERNAL bool split_location(std::string_view location, std::string* first,
                                std::string* second);

// What making a connection needs of the device record and its driver.
struct ConnRequest {
  KD_conn_type_t conn_type = KD_CONN_NONE;
  KD_dev_type_t dev_type = KD_DEV_TYPE_NONE;
  const char* location = "";  // NULL reads as ""
  uint32_t serial_baud = 0;
  uint32_t serial_flowcontrol = 0;
  uint32_t serial_mode = 0;
  uint32_t serial_flags = 0;
  const KD_hid_ids_t* hid_ids = nullptr;  // the driver's list; null when it has none
  // SDK transport of the device type (pax); answers a K_io result, 0 with a connection.
  int (*sdk_create)(K_io_t** out) = nullptr;
};

// Makes the connection for `req` into *out (not yet on a loop; the caller owns it). On failure
// *out is null and the status text is the one the open reports ("Serial baud is invalid",
// "Failed to connect via serial: <reason>", ...). IPCLIENT connections come from the IP device
// server, not from here: that type answers "Client not connected".
KD_INTERNAL k::Status open_connection(const ConnRequest& req, K_io_t** out) noexcept;

// A connection trace: `len` bytes of `kind` (0 read, 1 write) passed through, for `dev`.
using TraceFn = void (*)(KD_dev_t* dev, int kind, const void* data, size_t len);
// Adds a layer named kTraceLayer on top of `io` that hands every byte read from or written to
// the layers below it to `trace` (on the connection's lane). False when the layer cannot be
// added.
KD_INTERNAL bool attach_trace(K_io_t* io, TraceFn trace, KD_dev_t* dev) noexcept;
// Points the trace layer of `io` at another device (a connection handed over by the IP device
// server keeps its trace); false when `io` has none.
KD_INTERNAL bool set_trace_device(K_io_t* io, KD_dev_t* dev) noexcept;
constexpr const char* kTraceLayer = "KD_TRACE";

// How TLS connections check the device's certificate (K_tls_verify_e); full by default. False
// for a level outside K_tls_verify_e, which changes nothing.
KD_INTERNAL bool set_tls_verify(int level) noexcept;
KD_INTERNAL int tls_verify() noexcept;

}  // namespace kd
