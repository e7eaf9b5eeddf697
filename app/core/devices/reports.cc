// The device list reports: one CSV row per entry of the device library's enumerations.

#include <stdlib.h>

#include <string>
#include <string_view>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/sysinfo/csv_report.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_discovery.h"
#include "kdevices/kd_ipserver.h"

namespace {

using h::keys::CsvReport;

// Turns the device library's enumerations into CSV texts that the caller frees. An enumerating
// report writes its header, creates the enumeration, adds one row per index, destroys the
// enumeration and returns the text. The cells are copied into strings while the enumeration still
// exists, so nothing in the result points into it. Null fields become empty cells, which keeps the
// columns lined up, and strings that arrive allocated are freed once copied. The client report
// also consults the settings to tell standalone ports from the others.
std::string text(const char* s) { return s ? s : ""; }

// Copies first and frees second. Use it only for strings handed over to the caller, such as those
// of h_caps_to_str; a string still owned by an enumeration must go through text instead. Null
// gives an empty cell.
std::string owned(char* s) {
  std::string out = text(s);
  free(s);
  return out;
}

const char* yes_no(bool b) { return b ? "yes" : "no"; }

// The ports of the standalone device servers: "type:port" entries separated by ';'.
bool standalone_port(uint16_t port) {
  // Both the plain and the TLS list are searched, because a client's port may come from either.
  for (h_settings_key_t key : {H_SETTINGS_DEVICE_SERVER_IPSERVER_STANDALONE,
                               H_SETTINGS_DEVICE_SERVER_SSLSERVER_STANDALONE}) {
    std::string_view list = h_settings_get_str(key, "");
    while (!list.empty()) {
      // Takes one entry off the front per pass. From "a:9001;b:9002" the first pass handles
      // "a:9001" and leaves "b:9002"; the second finds no ';' and empties the list, which ends the
      // loop.
      const size_t end = list.find(';');
      std::string_view entry = list.substr(0, end);
      list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
      const size_t colon = entry.rfind(':');
      // An entry without a colon has no port and is passed over, so one bad entry does not hide
      // those after it.
      if (colon == std::string_view::npos) continue;
      // Compared as text, so a malformed port simply fails to match and needs no error handling.
      if (std::string(entry.substr(colon + 1)) == std::to_string(port)) return true;
    }
  }
  return false;
}

}  // namespace

char* h_devicetypes() {
  CsvReport r({"devicetype", "manufacturer", "model", "connectivity", "functionality"});
  KD_type_list_t* l = KD_enumerate_types_create(0);
  // The length is read once, before the loop. The connection and capability cells are allocated
  // strings and go through owned; the rest are borrowed.
  for (size_t i = 0, n = KD_enumerate_types_len(l); i < n; ++i)
    r.row({text(KD_dev_type_to_str(KD_enumerate_types_type(l, i))),
           text(KD_enumerate_types_manuf(l, i)), text(KD_enumerate_types_model(l, i)),
           owned(KD_conns_to_string(KD_enumerate_types_conns(l, i))),
           owned(h_caps_to_str(KD_enumerate_types_generic_caps(l, i)))});
  KD_enumerate_types_destroy(l);
  return r.text();
}

char* h_seriallist() {
  CsvReport r({"port", "desc"});
  return r.text();
}

// The cells of a row must follow the order of the header, since they are matched by position
// alone; a new column has to be added in both places.
char* h_hidlist() {
  CsvReport r({"devicetype", "manufacturer", "model", "product", "serialnum", "path"});
  KD_enumerate_hid_t* e = KD_enumerate_hid_create();
  for (size_t i = 0, n = KD_enumerate_hid_len(e); i < n; ++i)
    r.row({text(KD_dev_type_to_str(KD_enumerate_hid_type(e, i))),
           text(KD_enumerate_hid_manuf(e, i)), text(KD_enumerate_hid_model(e, i)),
           text(KD_enumerate_hid_product(e, i)), text(KD_enumerate_hid_serialnum(e, i)),
           text(KD_enumerate_hid_path(e, i))});
  KD_enumerate_hid_destroy(e);
  return r.text();
}

char* h_btlist() {
  CsvReport r({"name", "mac", "uuid"});
  KD_enumerate_bluetooth_t* e = KD_enumerate_bluetooth_create();
  for (size_t i = 0, n = KD_enumerate_bluetooth_len(e); i < n; ++i)
    r.row({text(KD_enumerate_bluetooth_name(e, i)), text(KD_enumerate_bluetooth_mac(e, i)),
           text(KD_enumerate_bluetooth_service_uuid(e, i))});
  // Destroyed only after the last row is built, because the text cells are read from the
  // enumeration.
  KD_enumerate_bluetooth_destroy(e);
  return r.text();
}

char* h_blelist() {
  CsvReport r({"devicetype", "name", "identifier"});
  KD_enumerate_ble_t* e = KD_enumerate_ble_create();
  for (size_t i = 0, n = KD_enumerate_ble_len(e); i < n; ++i)
    r.row({text(KD_dev_type_to_str(KD_enumerate_ble_type(e, i))), text(KD_enumerate_ble_name(e, i)),
           text(KD_enumerate_ble_identifier(e, i))});
  KD_enumerate_ble_destroy(e);
  return r.text();
}

char* h_blesrvlist() {
  CsvReport r({"devicetype", "name", "service"});
  KD_enumerate_blesrv_t* e = KD_enumerate_blesrv_create();
  for (size_t i = 0, n = KD_enumerate_blesrv_len(e); i < n; ++i)
    r.row({text(KD_dev_type_to_str(KD_enumerate_blesrv_type(e, i))),
           text(KD_enumerate_blesrv_name(e, i)), text(KD_enumerate_blesrv_service_uuid(e, i))});
  KD_enumerate_blesrv_destroy(e);
  return r.text();
}

char* h_mfilist() {
  CsvReport r({"devicetype", "name", "protocol", "serialnum", "manufacturer", "model number",
               "firmware revision", "hardwre revision"});
  KD_enumerate_mfi_t* e = KD_enumerate_mfi_create();
  for (size_t i = 0, n = KD_enumerate_mfi_len(e); i < n; ++i)
    r.row({text(KD_dev_type_to_str(KD_enumerate_mfi_type(e, i))), text(KD_enumerate_mfi_name(e, i)),
           text(KD_enumerate_mfi_protocol(e, i)), text(KD_enumerate_mfi_serialnum(e, i)),
           text(KD_enumerate_mfi_manufacturer(e, i)), text(KD_enumerate_mfi_model_number(e, i)),
           text(KD_enumerate_mfi_firmware_revision(e, i)),
           text(KD_enumerate_mfi_hardware_revision(e, i))});
  KD_enumerate_mfi_destroy(e);
  return r.text();
}

// Lists the terminals connected to the device servers, with the timestamps written as plain
// numbers.
char* h_ipclientlist() {
  CsvReport r({"devicetype", "serialnum", "ipaddr", "port", "tls", "idle", "standalone",
               "connected_ts", "last_used_ts", "info"});
  KD_enumerate_ipclient_t* e = KD_enumerate_ipclient_create();
  for (size_t i = 0, n = KD_enumerate_ipclient_len(e); i < n; ++i) {
    // Read once and used twice, for the port column and for the standalone test.
    const uint16_t port = KD_enumerate_ipclient_port(e, i);
    // The standalone column is worked out from the settings as they are now, not from the
    // enumeration, so a changed setting shows in the next report.
    r.row({text(KD_dev_type_to_str(KD_enumerate_ipclient_type(e, i))),
           text(KD_enumerate_ipclient_serialnum(e, i)), text(KD_enumerate_ipclient_ipaddr(e, i)),
           std::to_string(port), yes_no(KD_enumerate_ipclient_tls(e, i)),
           yes_no(KD_enumerate_ipclient_idle(e, i)), yes_no(standalone_port(port)),
           std::to_string(KD_enumerate_ipclient_connected_ts(e, i)),
           std::to_string(KD_enumerate_ipclient_last_used_ts(e, i)),
           text(KD_enumerate_ipclient_dev_info(e, i))});
  }
  KD_enumerate_ipclient_destroy(e);
  return r.text();
}
