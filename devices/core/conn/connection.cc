// Making a device's connection over its connection type.

#include "core/conn/connection.h"

#include <atomic>
#include <string>

#include "kbase/tls.h"

namespace kd {
namespace {

// Turns a connection request into a K_io_t: open_connection copies the request and picks one
// helper by connection type. The helper reads the location as its type needs, makes the connection
// and puts any error text into the status. TLS builds on the plain IP open and reads the
// process-wide verify level, which is atomic so that it can be changed while another thread opens
// a connection.
std::atomic<int> g_tls_verify{K_TLS_VERIFY_FULL};

k::Status failed(const char* what, const char* reason) {
  return k::Status::Error(std::string(what) + reason);
}

k::Status open_hid(const ConnRequest& req, K_io_t** out) {
  // A list whose first row is the end marker counts as no HID support, just like a null list.
  if (req.hid_ids == nullptr || req.hid_ids[0].vendor == 0) {
    return k::Status::Error("Device does not support HID");
  }
  char err[256] = "";
  // Rows are tried in list order and the first that opens wins, so the order of a driver's list is
  // also its preference.
  for (const KD_hid_ids_t* row = req.hid_ids; row->vendor != 0; ++row) {
    // An empty location takes any serial number.
    *out = K_io_hid_open(row->vendor, row->products, row->count, req.location, err, sizeof err);
    if (*out != nullptr) return k::Status::OK();
  }
  return failed("Failed to connect via USB HID: ", err);
}

k::Status open_serial(const ConnRequest& req, K_io_t** out) {
  // A baud of 0 means that no rate was set; it is refused before the port is touched.
  if (req.serial_baud == 0) return k::Status::Error("Serial baud is invalid");
  char err[256] = "";
  *out = K_io_serial_open(req.location, req.serial_baud, static_cast<int>(req.serial_flowcontrol),
                          req.serial_mode, req.serial_flags, err, sizeof err);
  if (*out == nullptr) return failed("Failed to connect via serial: ", err);
  return k::Status::OK();
}

k::Status open_bluetooth(const ConnRequest& req, K_io_t** out) {
  std::string mac, uuid;
  // The part after the comma is optional; when it is empty, the open call gets null rather than an
  // empty string.
  if (!split_location(req.location, &mac, &uuid)) {
    return k::Status::Error("Failed to parse bluetooh location");
  }
  char err[256] = "";
  *out = K_io_bluetooth_open(mac.c_str(), uuid.empty() ? nullptr : uuid.c_str(), err, sizeof err);
  if (*out == nullptr) return failed("Failed to connect via bluetooth: ", err);
  return k::Status::OK();
}

// Serves both BLE types: by_service decides which of the first two arguments carries the location,
// with null in the other, and which error prefix is reported.
k::Status open_ble(const ConnRequest& req, K_io_t** out, bool by_service) {
  char err[256] = "";
  *out = by_service ? K_io_ble_open(nullptr, req.location, kBleScanMs, err, sizeof err)
                    : K_io_ble_open(req.location, nullptr, kBleScanMs, err, sizeof err);
  if (*out != nullptr) return k::Status::OK();
  return failed(by_service ? "Failed to connect via ble with service: "
                           : "Failed to connect via ble: ",
                err);
}

k::Status open_mfi(const ConnRequest& req, K_io_t** out) {
  std::string protocol, serial;
  // A location of "proto,123" gives protocol "proto" and serial "123"; plain "proto" passes a null
  // serial.
  if (!split_location(req.location, &protocol, &serial)) {
    return k::Status::Error("Failed to parse MFI location");
  }
  char err[256] = "";
  *out = K_io_mfi_open(protocol.c_str(), serial.empty() ? nullptr : serial.c_str(), err,
                       sizeof err);
  if (*out == nullptr) return failed("Failed to connect via mfi: ", err);
  return k::Status::OK();
}

k::Status open_ip(const ConnRequest& req, K_io_t** out, std::string* host_out) {
  std::string host;
  int port = 0;
  if (k::Status s = parse_ip_location(req.location, &host, &port); !s.ok()) return s;
  char err[256] = "";
  *out = K_io_tcp_client(host.c_str(), port, K_IO_NET_ANY, err, sizeof err);
  if (*out == nullptr) return failed("Failed to create IP connection: ", err);
  // Filled only once the connection exists. open_tls needs the parsed host again for its own
  // layer; a plain IP open passes null.
  if (host_out) *host_out = std::move(host);
  return k::Status::OK();
}

k::Status open_tls(const ConnRequest& req, K_io_t** out) {
  std::string host;
  // The connection stays in this local until the TLS layer is on it, so a failed TLS open never
  // leaves a plain connection in *out.
  K_io_t* io = nullptr;
  if (k::Status s = open_ip(req, &io, &host); !s.ok()) return s;
  K_tls_ctx_t* ctx = K_tls_ctx_client_create(true, nullptr, 0);
  if (ctx == nullptr) {
    // open_ip has handed over ownership, so each failure from here on must destroy the connection.
    K_io_destroy(io);
    return k::Status::Error("Failed to create TLS context");
  }
  K_tls_ctx_set_verify(ctx, tls_verify());
  const int r = K_io_tls_client_add(io, ctx, host.c_str(), nullptr, 0);
  K_tls_ctx_destroy(ctx);  // the layer keeps its own reference
  if (r != K_TLS_OK) {
    K_io_destroy(io);
    return k::Status::Error("Failed to create TLS connection");
  }
  *out = io;
  return k::Status::OK();
}

k::Status open_sdk(const ConnRequest& req, K_io_t** out) {
  if (req.dev_type != KD_DEV_TYPE_PAX) {
    return k::Status::Error("SDK comms not supported by this device");
  }
  // A result of 0 with a null connection is a failure too. *out is cleared in case the function
  // wrote to it before failing.
  if (req.sdk_create == nullptr || req.sdk_create(out) != 0 || *out == nullptr) {
    *out = nullptr;
    return k::Status::Error("Failed to open SDK connection");
  }
  return k::Status::OK();
}

}  // namespace

k::Status open_connection(const ConnRequest& in, K_io_t** out) noexcept {
  if (out == nullptr) return k::Status::Error("Invalid use");
  *out = nullptr;
  // The copy lets a null location become "" for all helpers; building a string_view from a null
  // pointer would be undefined behaviour.
  ConnRequest req = in;
  if (req.location == nullptr) req.location = "";
  switch (req.conn_type) {
    case KD_CONN_HID:
      return open_hid(req, out);
    case KD_CONN_SERIAL:
      return open_serial(req, out);
    case KD_CONN_BLUETOOTH:
      return open_bluetooth(req, out);
    case KD_CONN_BLE:
      return open_ble(req, out, false);
    case KD_CONN_BLESRV:
      return open_ble(req, out, true);
    case KD_CONN_MFI:
      return open_mfi(req, out);
    case KD_CONN_IP:
      return open_ip(req, out, nullptr);
    case KD_CONN_TLS:
      return open_tls(req, out);
    case KD_CONN_IPCLIENT:
      return k::Status::Error("Client not connected");
    case KD_CONN_SDK:
      return open_sdk(req, out);
    default:
      return k::Status::Error("Non-supported connection");
  }
}

bool set_tls_verify(int level) noexcept {
  if (level < K_TLS_VERIFY_NONE || level > K_TLS_VERIFY_FULL) return false;
  g_tls_verify.store(level);
  return true;
}

int tls_verify() noexcept { return g_tls_verify.load(); }

}  // namespace kd
