// Device locations and the failures of making a connection, per connection type.

#include <gtest/gtest.h>

#include <string>

#include "core/conn/connection.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"

namespace {

// host and port are compared only when ok is true; the refused rows fill them with placeholders.
struct IpCase {
  const char* location;
  bool ok;
  const char* host;
  int port;
};

// A port is decimal digits only, with a value from 1 to 65535. Leading zeros are allowed and don't
// mean octal: "0080" is 80. The sign and space rows matter because strtol would take "+80" and "
// 80" without complaint, and the 20-digit row exceeds even 64 bits, so an overflow must be refused
// and not wrapped. A second colon is refused wherever it stands, which also rules out bare IPv6
// addresses such as "::1:80".
constexpr IpCase kIp[] = {
    {"127.0.0.1:5000", true, "127.0.0.1", 5000},
    {"terminal.local:1", true, "terminal.local", 1},
    {"10.0.0.2:65535", true, "10.0.0.2", 65535},
    {"10.0.0.2:0080", true, "10.0.0.2", 80},
    {"127.0.0.1", false, "", 0},        // no port
    {"127.0.0.1:", false, "", 0},       // empty port
    {":5000", false, "", 0},            // no host
    {"", false, "", 0},
    {"a:1:2", false, "", 0},            // two colons
    {"::1:80", false, "", 0},
    {"host:0", false, "", 0},
    {"host:65536", false, "", 0},       // would be port 0 cut to 16 bits
    {"host:70000", false, "", 0},       // would be port 4464 cut to 16 bits
    {"host:99999999999999999999", false, "", 0},
    {"host:+80", false, "", 0},
    {"host:-1", false, "", 0},
    {"host:80x", false, "", 0},
    {"host: 80", false, "", 0},
};

TEST(IpLocation, ParsesHostAndPortOrRefuses) {
  for (const IpCase& c : kIp) {
    SCOPED_TRACE(c.location);
    std::string host;
    // No row expects -1, so a parse that reports success without writing the port fails the
    // comparison.
    int port = -1;
    k::Status s = kd::parse_ip_location(c.location, &host, &port);
    ASSERT_EQ(s.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(s.message(), "Failed to parse: IP or Port missing");
    }
  }
}

TEST(PairLocation, SplitsAtOneCommaAtMost) {
  struct Case {
    const char* location;
    bool ok;
    const char* first;
    const char* second;
  };
  // A missing comma and a trailing comma give the same result, an empty second part. Empty parts
  // are no error, even when the whole location is empty, but a second comma is, as ",," shows.
  constexpr Case kCases[] = {
      {"00:11:22:33:44:55", true, "00:11:22:33:44:55", ""},
      {"00:11:22:33:44:55,00001101-0000-1000-8000-00805F9B34FB", true, "00:11:22:33:44:55",
       "00001101-0000-1000-8000-00805F9B34FB"},
      {"com.maker.protocol,", true, "com.maker.protocol", ""},
      {"", true, "", ""},
      {"a,b,c", false, "", ""},
      {",,", false, "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    std::string first, second;
    ASSERT_EQ(kd::split_location(c.location, &first, &second), c.ok);
    if (c.ok) {
      EXPECT_EQ(first, c.first);
      EXPECT_EQ(second, c.second);
    }
  }
}

constexpr uint16_t kNoSuchProducts[] = {0xFFF0, 0xFFF1};
// The row of zeros ends the table. The second row uses the same product array but counts only its
// first entry.
constexpr KD_hid_ids_t kNoSuchDevice[] = {{0xFFFE, kNoSuchProducts, 2},
                                          {0xFFFD, kNoSuchProducts, 1},
                                          {0, nullptr, 0}};
// A table with nothing before its end row must be treated like a null table: the device has no HID
// support.
constexpr KD_hid_ids_t kEmptyTable[] = {{0, nullptr, 0}};

// Fails the way an SDK create function can, with a nonzero code and no connection. The code
// doesn't show up in the expected text, which is fixed.
int sdk_unavailable(K_io_t** out) {
  *out = nullptr;
  return 15;
}

// One request that can't succeed, with the text it must fail with. Fields that a connection type
// doesn't use stay 0, empty or null.
struct FailCase {
  const char* name;
  KD_conn_type_t conn;
  KD_dev_type_t dev;
  const char* location;
  uint32_t baud;
  const KD_hid_ids_t* hid;
  const char* text;
  bool prefix;  // the text is followed by the base library's reason
};

// Rows without a reason are compared in full, spelling included, so a changed message has to
// change here too. Where two checks could fail, the text tells which one comes first: baud 0 is
// reported as such whether or not the serial port exists. The connection type must be exactly one
// known bit, so IP and TLS together are refused although "h:1" is a good location for either.
const FailCase kFailures[] = {
    {"hid without ids", KD_CONN_HID, KD_DEV_TYPE_INGENICO_UPP, "", 0, nullptr,
     "Device does not support HID", false},
    {"hid with empty ids", KD_CONN_HID, KD_DEV_TYPE_INGENICO_TCPX, "", 0, kEmptyTable,
     "Device does not support HID", false},
    {"hid with no such device", KD_CONN_HID, KD_DEV_TYPE_INGENICO_RBA, "", 0, kNoSuchDevice,
     "Failed to connect via USB HID: ", true},
    {"serial baud 0", KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_RBA, "/dev/ttyS0", 0, nullptr,
     "Serial baud is invalid", false},
    {"serial no such port", KD_CONN_SERIAL, KD_DEV_TYPE_INGENICO_RBA, "/nonexistent/tty",
     115200, nullptr, "Failed to connect via serial: ", true},
    {"bluetooth two commas", KD_CONN_BLUETOOTH, KD_DEV_TYPE_INGENICO_RBA, "a,b,c", 0, nullptr,
     "Failed to parse bluetooh location", false},
    {"bluetooth here", KD_CONN_BLUETOOTH, KD_DEV_TYPE_INGENICO_RBA,
     "00:11:22:33:44:55,00001101-0000-1000-8000-00805F9B34FB", 0, nullptr,
     "Failed to connect via bluetooth: ", true},
    {"ble here", KD_CONN_BLE, KD_DEV_TYPE_IDTECH_NEO, "device-1", 0, nullptr,
     "Failed to connect via ble: ", true},
    {"ble service here", KD_CONN_BLESRV, KD_DEV_TYPE_BBPOS_CROS, "FFA0", 0, nullptr,
     "Failed to connect via ble with service: ", true},
    {"mfi two commas", KD_CONN_MFI, KD_DEV_TYPE_INGENICO_RBA, "p,s,x", 0, nullptr,
     "Failed to parse MFI location", false},
    {"mfi here", KD_CONN_MFI, KD_DEV_TYPE_INGENICO_RBA, "com.maker.protocol,SN1", 0, nullptr,
     "Failed to connect via mfi: ", true},
    {"ip without port", KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1", 0, nullptr,
     "Failed to parse: IP or Port missing", false},
    {"ip port too big", KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1:65536", 0, nullptr,
     "Failed to parse: IP or Port missing", false},
    {"tls without port", KD_CONN_TLS, KD_DEV_TYPE_INGENICO_UPP, "device.local", 0, nullptr,
     "Failed to parse: IP or Port missing", false},
    {"ipclient", KD_CONN_IPCLIENT, KD_DEV_TYPE_EQUINOX_EPE, "SN123", 0, nullptr,
     "Client not connected", false},
    {"sdk not pax", KD_CONN_SDK, KD_DEV_TYPE_XPI, "", 0, nullptr,
     "SDK comms not supported by this device", false},
    {"sdk pax", KD_CONN_SDK, KD_DEV_TYPE_PAX, "", 0, nullptr, "Failed to open SDK connection",
     false},
    {"no type", KD_CONN_NONE, KD_DEV_TYPE_INGENICO_RBA, "", 0, nullptr,
     "Non-supported connection", false},
    {"two types", KD_CONN_IP | KD_CONN_TLS, KD_DEV_TYPE_INGENICO_RBA, "h:1", 0, nullptr,
     "Non-supported connection", false},
    {"unknown bit", 0x400, KD_DEV_TYPE_INGENICO_RBA, "", 0, nullptr, "Non-supported connection",
     false},
};

TEST(OpenConnection, FailuresCarryTheOpenText) {
  for (const FailCase& c : kFailures) {
    SCOPED_TRACE(c.name);
    kd::ConnRequest req;
    req.conn_type = c.conn;
    req.dev_type = c.dev;
    req.location = c.location;
    req.serial_baud = c.baud;
    req.hid_ids = c.hid;
    // Set for each row, so the refusal of a device other than PAX comes from its type and not from
    // a missing create function.
    req.sdk_create = sdk_unavailable;
    K_io_t* io = reinterpret_cast<K_io_t*>(&req);  // must be nulled
    k::Status s = kd::open_connection(req, &io);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(io, nullptr);
    if (c.prefix) {
      // rfind with position 0 can match only at the start, so this tests for a prefix. The next
      // check then demands at least one more character, because the reason itself depends on the
      // system and can't be compared.
      EXPECT_EQ(s.message().rfind(c.text, 0), 0u) << s.message();
      EXPECT_GT(s.message().size(), std::string(c.text).size()) << "no reason given";
    } else {
      EXPECT_EQ(s.message(), c.text);
    }
  }
}

// Null must take the same path as the "" row of the IP table: no port, so the ordinary parse error
// and no crash.
TEST(OpenConnection, NullLocationReadsAsEmpty) {
  kd::ConnRequest req;
  req.conn_type = KD_CONN_IP;
  req.location = nullptr;
  K_io_t* io = nullptr;
  EXPECT_EQ(kd::open_connection(req, &io).message(), "Failed to parse: IP or Port missing");
}

}  // namespace

namespace {

struct OpenOutcome {
  int calls = 0;
  KD_result_t result = KD_RESULT_NONE;
  std::string error;
};

// Counts the calls, so a callback that comes twice is noticed. The dictionary may be null or lack
// an error; both read as "". The text is copied, so the test needs nothing from the dictionary
// after the callback returns.
void record_open(KD_result_t result, K_hash_dict_t* kv, void* arg) {
  auto* o = static_cast<OpenOutcome*>(arg);
  ++o->calls;
  o->result = result;
  const char* e = kv ? K_hash_dict_get(kv, "error") : nullptr;
  o->error = e ? e : "";
}

// The open of a device reports the location's parse error through its callback.
TEST(OpenConnection, DeviceOpenReportsTheLocationError) {
  struct Case {
    KD_conn_type_t conn;
    KD_dev_type_t type;
    const char* location;
    const char* error;
  };
  constexpr Case kCases[] = {
      {KD_CONN_IP, KD_DEV_TYPE_INGENICO_RBA, "127.0.0.1", "Failed to parse: IP or Port missing"},
      {KD_CONN_TLS, KD_DEV_TYPE_INGENICO_UPP, "127.0.0.1:65536",
       "Failed to parse: IP or Port missing"},
      {KD_CONN_BLUETOOTH, KD_DEV_TYPE_INGENICO_RBA, "a,b,c", "Failed to parse bluetooh location"},
  };
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  KD_init(el, "conn test");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    KD_dev_t* dev = KD_create(c.conn, c.type, c.location, nullptr, 0);
    ASSERT_NE(dev, nullptr);
    OpenOutcome o;
    char err[128] = "";
    // The open is accepted even though the location is bad. The parse error arrives only when the
    // loop runs, as a GENERICFAIL result with the text under "error", so err stays out of the
    // comparison.
    ASSERT_EQ(KD_open(dev, record_open, &o, err, sizeof err), KD_RESULT_SUCCESS) << err;
    K_event_loop_run_until_idle(el);
    EXPECT_EQ(o.calls, 1);
    EXPECT_EQ(o.result, KD_RESULT_GENERICFAIL);
    EXPECT_EQ(o.error, c.error);
    KD_destroy(dev, nullptr, nullptr);
    // Work left by the destroy runs now, while o, which the callback writes to, is still in scope.
    K_event_loop_run_until_idle(el);
  }
  // The library was given this loop by KD_init, so it has to let go of it before the loop is
  // destroyed.
  KD_deinit();
  K_event_loop_destroy(el);
}

}  // namespace
