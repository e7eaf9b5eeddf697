// The device pair, the device uid, serial quirks and the device parameters of a transaction.

#include <stdlib.h>
#include <string.h>

#include <string>
#include <string_view>

#include "core/devices/devices.h"
#include "core/results/results.h"
#include "core/vocab/vocab.h"
#include "kbase/ascii.hpp"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"

// Translates the text parameters of a request into the values the device library expects, and some
// of those values back into text. h_get_deivce_params checks the device pair, finds the connection
// in a prefix table and has h_get_device_uid build the uid that keys the device map. The other
// functions turn quirk names, actions, input types and capability bits into their counterparts
// through constant tables or a switch. No state is shared here beyond the transaction passed in.
const char* const H_DEFAULT_LOADID =
    "0000000000000000000000000000000000000000000000000000000000000000";

namespace {

// Order matters in the table below: "HID:" must come before "HID", or "HID:123" would match the
// shorter prefix and lose its serial number.
struct ConnPrefix {
  const char* prefix;
  KD_conn_type_t conn;
};
// Tried in this order; the ones without ':' match any value they begin.
constexpr ConnPrefix kPrefixes[] = {
    {"HID:", KD_CONN_HID},
    {"HID", KD_CONN_HID},
    {"USB", KD_CONN_HID},
    {"SER:", KD_CONN_SERIAL},
    {"MFI:", KD_CONN_MFI},
    {"BT:", KD_CONN_BLUETOOTH},
    {"BLE:", KD_CONN_BLE},
    {"BLESRV:", KD_CONN_BLESRV},
    {"IP:", KD_CONN_IP},
    {"TLS:", KD_CONN_TLS},
    {"IPCLIENT:", KD_CONN_IPCLIENT},
    {"SDK", KD_CONN_SDK},
};

// The way back from connection to name. "HID:", "HID" and "USB" share one connection type, so all
// three spellings lead to the same uid.
struct ConnName {
  KD_conn_type_t conn;
  const char* name;
};
constexpr ConnName kConnNames[] = {
    {KD_CONN_HID, "HID"}, {KD_CONN_SERIAL, "SER"},    {KD_CONN_BLUETOOTH, "BT"},
    {KD_CONN_BLE, "BLE"}, {KD_CONN_BLESRV, "BLESRV"}, {KD_CONN_MFI, "MFI"},
    {KD_CONN_IP, "IP"},   {KD_CONN_TLS, "TLS"},       {KD_CONN_IPCLIENT, "IPCLIENT"},
    {KD_CONN_SDK, "SDK"},
};

constexpr h_code_t kSerialQuirks[] = {
    {"ignore_termios_failure", 0x1}, {"no_flush_on_close", 0x2}, {"no_restore_on_close", 0x4},
    {"async_timeout", 0x8},          {"busy_polling", 0x10},     {nullptr, 0},
};

// An entry may cover several bits, and one of them is enough to list the name.
struct CapName {
  const char* name;
  KD_dev_caps_t bits;
};
// The report's table read column by column.
constexpr CapName kCaps[] = {
    {"EMV", 0x1},
    {"MSR", 0x4},
    {"TAP", 0x2},
    {"MAC", 0x8},
    {"MACDUKPT", 0x10},
    {"E2E", 0x40},
    {"KEY", 0x100},
    {"PIN", 0x200},
    {"GIFTPIN", 0x400},
    {"SIGNATURE", 0x80},
    {"AMOUNTPROMPT", 0x6000},
    {"UPLOAD", 0x80000},
    {"PRINT", 0x100000},
    {"CASHDRAWER", 0x4000000},
    {"BARCODEREAD", 0x2000000},
    {"REBOOT", 0x200000},
    {"CONFIRM", 0x8000},
    {"FREEFORM", 0x10000},
    {"POLEDISPLAY", 0x800000},
    {"LIST", 0x20000},
};

constexpr h_code_t kInputTypes[] = {
    {"phonenum", 1}, {"invoicenum", 2}, {"zip", 3}, {"amount", 4}, {"email", 7}, {nullptr, 0},
};

// Returns a view into the caller's text, so that text must outlive it. Only spaces and tabs are
// removed.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A missing request and a missing key both read as "", so callers need no null check.
const char* request_value(const h_txn_t* txn, const char* key) {
  const char* v = txn->request ? K_hash_dict_get(txn->request.get(), key) : nullptr;
  return v ? v : "";
}

char* dup(std::string_view s) { return strdup(std::string(s).c_str()); }

}  // namespace

// An empty location drops its segment, giving "HID:type" rather than "HID::type". A connection
// outside the table starts the uid with "UNK".
char* h_get_device_uid(KD_conn_type_t conn_type, const char* location, KD_dev_type_t dev_type) {
  std::string uid = "UNK";
  for (const ConnName& c : kConnNames)
    if (c.conn == conn_type) uid = c.name;
  if (location && *location) uid.append(":").append(location);
  uid.append(":").append(KD_dev_type_to_str(dev_type));
  return strdup(uid.c_str());
}

bool h_get_deivce_params(h_txn_t* txn, KD_dev_type_t* dev_type, char** path,
                         KD_conn_type_t* conn_type, char** uid) {
  const std::string_view device = trim(request_value(txn, h::key::kDevice));
  const char* type_name = request_value(txn, h::key::kDeviceType);
  // True when exactly one of the two is given. The device is trimmed first, so a value of blanks
  // counts as absent; the type is compared as it came.
  if (device.empty() != (*type_name == '\0')) {
    h_txn_set_result(txn, H_ERRCODE_MISSING_PARAM,
                     "Missing parameter: h_device and h_devicetype must be specified together");
    return false;
  }
  if (device.empty()) return true;
  const KD_dev_type_t type = KD_dev_type_from_string(type_name);
  if (type == 0) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_USE, "Unknown h_devicetype");
    return false;
  }
  // The first prefix that matches, in any letter case, decides. For " ser: /dev/ttyUSB0" the
  // trimmed value matches "SER:" and the location becomes "/dev/ttyUSB0".
  for (const ConnPrefix& p : kPrefixes) {
    const std::string_view prefix = p.prefix;
    if (!k::istarts_with(device, prefix)) continue;
    std::string_view location;
    // Prefixes without a colon ignore whatever follows them and leave the location empty.
    if (prefix.back() == ':') {
      location = trim(device.substr(prefix.size()));
      // "HID:" alone is accepted with an empty location; the other colon prefixes need something
      // to connect to.
      if (location.empty() && p.conn != KD_CONN_HID) {
        h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM,
                         "Invalid device specified: Missing path component");
        return false;
      }
    }
    *dev_type = type;
    *conn_type = p.conn;
    *path = dup(location);
    *uid = h_get_device_uid(p.conn, *path, type);
    return true;
  }
  h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM,
                   "Invalid device type: Only 'HID:[serialnum]', 'SER:port', "
                   "'MFI:protocol,[serialnum]', 'BT:mac,[uuid]', 'BLE:identifier', "
                   "'BLESRV:service_uuid', 'IP:ipaddr:port', 'TLS:ipaddr:port', "
                   "'IPCLIENT:serialnum', 'SDK' is supported");
  return false;
}

uint32_t h_devices_serial_quirks(const char* names) {
  return static_cast<uint32_t>(h_parse_generic_flags(names ? names : "", kSerialQuirks));
}

void h_devices_set_device_sid(h_txn_t* txn, const char* serial) {
  std::string sid(trim(serial ? serial : ""));
  sid.append(":").append(request_value(txn, h::key::kDeviceType));
  // The cut falls at the end, so an overlong value loses part of the device type before any of the
  // serial number.
  if (sid.size() > 255) sid.resize(255);
  txn->dev_serial = std::move(sid);
}

// No copy is made: the text may belong to kv, so use it before kv is freed.
const char* h_devices_error(const K_hash_dict_t* kv, KD_result_t result) {
  const char* e = kv ? K_hash_dict_get(kv, "error") : nullptr;
  if (e && *e) return e;
  if (result != 0) return KD_result_to_str(result);
  return "Error";
}

// A tab action is settled by its open flag before the action class is looked at. Classes do not
// map straight across: 3 gives 4, 4 gives 3, 7 gives 8 and 8 gives 7. An unlisted class is treated
// like class 2.
KD_trantype_t h_get_trantype(h_txn_t* txn) {
  if (txn->action == H_ACTION_TAB) return (txn->tab_action & H_TAB_OPEN) ? 10 : 1;
  switch (h::kelvara_action_class(txn)) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 3:
      return 4;
    case 4:
      return 3;
    case 5:
      return 5;
    case 6:
      return 6;
    case 7:
      return 8;
    case 8:
      return 7;
    default:
      return 2;
  }
}

KD_inputtype_t h_get_inputtype(h_txn_t* txn) {
  return static_cast<KD_inputtype_t>(
      h_parse_code(request_value(txn, h::key::kInputType), kInputTypes));
}

// Names come out in table order, not bit order. For 0x2005 the bits 0x1, 0x4 and 0x2000 give
// "EMV|MSR|AMOUNTPROMPT". No match gives an allocated empty string, which still has to be freed.
char* h_caps_to_str(KD_dev_caps_t caps) {
  std::string out;
  for (const CapName& c : kCaps) {
    if (!(c.bits & caps)) continue;
    if (!out.empty()) out += '|';
    out += c.name;
  }
  return strdup(out.c_str());
}
