// The device pair, the device uid, the capability names, serial quirks and the device error text.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/devices/devices.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_enums.h"
#include "txn_testing.h"

namespace {

// Checks the helpers that turn request text and device values into connections, uids, names and
// codes, mostly by tables of input and expected result. take() copies a returned C string and
// frees it, showing null as "<null>" so that null and empty text stay distinct. The DeviceTxn
// fixture builds a transaction from request text, and the tests then read the outcome from out
// parameters, from the transaction's fields or from its response.
std::string take(char* s) {
  std::string out = s ? s : "<null>";
  free(s);
  return out;
}

class DeviceTxn : public ::testing::Test {
 protected:
  void TearDown() override {
    for (h_txn_t* t : txns_) h_txn_destroy(t);
  }
  h_txn_t* txn(const std::string& request) {
    K_hash_dict_t* d = h::testing::make_request(request);
    h_txn_t* t = h_txn_create(nullptr, d, nullptr);
    // The dictionary belongs to this helper and ends here, while the transaction lives on until
    // TearDown.
    K_hash_dict_destroy(d);
    txns_.push_back(t);
    return t;
  }
  static std::string verbiage(h_txn_t* t) {
    return h::testing::value_of(t->response.get(), "verbiage");
  }

 private:
  std::vector<h_txn_t*> txns_;
};

// One request and what h_get_deivce_params must give for it. A null path or uid means that the out
// parameter is null, which is not the same as empty text. On a refusal, result and verbiage are
// what the transaction carries; on success they are 0 and empty.
struct PairCase {
  const char* request;
  bool ok;
  KD_conn_type_t conn;
  const char* path;
  const char* uid;
  int result;
  const char* verbiage;
};

// Expected when the start of h_device is no known connection, as with COM1.
constexpr char kOnly[] =
    "Invalid device type: Only 'HID:[serialnum]', 'SER:port', 'MFI:protocol,[serialnum]', "
    "'BT:mac,[uuid]', 'BLE:identifier', 'BLESRV:service_uuid', 'IP:ipaddr:port', "
    "'TLS:ipaddr:port', 'IPCLIENT:serialnum', 'SDK' is supported";
// Expected whichever of the two parameters is the one left out.
constexpr char kTogether[] =
    "Missing parameter: h_device and h_devicetype must be specified together";

const PairCase kPairs[] = {
    {"h_device=HID;h_devicetype=ingenico_rba", true, KD_CONN_HID, "", "HID:ingenico_rba", 0, ""},
    {"h_device=HID:;h_devicetype=ingenico_rba", true, KD_CONN_HID, "", "HID:ingenico_rba", 0, ""},
    {"h_device=HID:SIM0001;h_devicetype=INGENICO_RBA", true, KD_CONN_HID, "SIM0001",
     "HID:SIM0001:ingenico_rba", 0, ""},
    {"h_device=usbstick;h_devicetype=epson_esc", true, KD_CONN_HID, "", "HID:epson_esc", 0, ""},
    {"h_device= tls:10.0.0.5:5000 ;h_devicetype=ingenico_rba", true, KD_CONN_TLS, "10.0.0.5:5000",
     "TLS:10.0.0.5:5000:ingenico_rba", 0, ""},
    {"h_device=SER:/dev/cu.usbserial-1;h_devicetype=ingenico_upp", true, KD_CONN_SERIAL,
     "/dev/cu.usbserial-1", "SER:/dev/cu.usbserial-1:ingenico_upp", 0, ""},
    {"h_device=IPCLIENT:12345678;h_devicetype=pax", true, KD_CONN_IPCLIENT, "12345678",
     "IPCLIENT:12345678:pax", 0, ""},
    {"h_device=BLESRV:180a;h_devicetype=idtech_neo", true, KD_CONN_BLESRV, "180a",
     "BLESRV:180a:idtech_neo", 0, ""},
    {"h_device=BLE:abc;h_devicetype=idtech_neo", true, KD_CONN_BLE, "abc", "BLE:abc:idtech_neo", 0,
     ""},
    {"h_device=SDK;h_devicetype=bbpos_cros", true, KD_CONN_SDK, "", "SDK:bbpos_cros", 0, ""},
    {"", true, 0, nullptr, nullptr, 0, ""},
    {"h_device=SER:;h_devicetype=ingenico_rba", false, 0, nullptr, nullptr, H_ERRCODE_INVALID_PARAM,
     "Invalid device specified: Missing path component"},
    {"h_device=IP:  ;h_devicetype=ingenico_rba", false, 0, nullptr, nullptr,
     H_ERRCODE_INVALID_PARAM, "Invalid device specified: Missing path component"},
    {"h_device=COM1;h_devicetype=ingenico_rba", false, 0, nullptr, nullptr, H_ERRCODE_INVALID_PARAM,
     kOnly},
    {"h_device=HID:SIM0001", false, 0, nullptr, nullptr, H_ERRCODE_MISSING_PARAM, kTogether},
    {"h_devicetype=ingenico_rba", false, 0, nullptr, nullptr, H_ERRCODE_MISSING_PARAM, kTogether},
    {"h_device=HID;h_devicetype=nosuch", false, 0, nullptr, nullptr, H_ERRCODE_INVALID_USE,
     "Unknown h_devicetype"},
};

TEST_F(DeviceTxn, DevicePairGivesConnectionLocationAndUidOrTheRefusal) {
  for (const PairCase& c : kPairs) {
    SCOPED_TRACE(c.request);
    h_txn_t* t = txn(c.request);
    // Reset for each row, so that rows expecting no connection, path or uid cannot pass or fail on
    // values from the row before.
    KD_dev_type_t type = 0;
    KD_conn_type_t conn = 0;
    char* path = nullptr;
    char* uid = nullptr;
    ASSERT_EQ(h_get_deivce_params(t, &type, &path, &conn, &uid), c.ok);
    EXPECT_EQ(conn, c.conn);
    EXPECT_EQ(take(path), c.path ? c.path : "<null>");
    EXPECT_EQ(take(uid), c.uid ? c.uid : "<null>");
    EXPECT_EQ(t->result, c.result);
    EXPECT_EQ(verbiage(t), c.verbiage);
  }
}

TEST(DeviceUid, UnknownConnectionIsUnk) {
  // Connection 0 has no name of its own and becomes UNK. In the next check the empty path
  // disappears together with its colon.
  EXPECT_EQ(take(h_get_device_uid(0, "x", KD_DEV_TYPE_SEIKO)), "UNK:x:seiko");
  EXPECT_EQ(take(h_get_device_uid(KD_CONN_MFI, "", KD_DEV_TYPE_XPI)), "MFI:xpi");
}

TEST_F(DeviceTxn, SerialIdIsTrimmedSerialAndTheTypeAsGivenCutTo255) {
  h_txn_t* t = txn("h_devicetype=Ingenico_RBA");
  h_devices_set_device_sid(t, "  SIM0001 ");
  // The type keeps the case of the request here, while the device uid has it in lower case.
  EXPECT_EQ(t->dev_serial, "SIM0001:Ingenico_RBA");
  // The joined text would be 300 digits plus the 13 characters of ":Ingenico_RBA", 313 in all. The
  // cut to 255 applies to the whole, so a long serial pushes the type out completely.
  h_devices_set_device_sid(t, std::string(300, '7').c_str());
  EXPECT_EQ(t->dev_serial, std::string(255, '7'));
}

TEST(Capabilities, NamesInTableOrderColumnByColumn) {
  // Two different bits share the name AMOUNTPROMPT. Bits without a name add neither text nor a
  // separator, so an empty result can mean no capabilities or only unnamed ones.
  const std::pair<KD_dev_caps_t, const char*> cases[] = {
      {0x2000, "AMOUNTPROMPT"},
      {0x4000, "AMOUNTPROMPT"},
      {0x0, ""},
      {0x1 | 0x4 | 0x8000, "EMV|MSR|CONFIRM"},
      {0x20 | 0x1000, ""},  // unnamed bits
      {0x2 | 0x1, "EMV|TAP"},
      {0x20000 | 0x80 | 0x80000, "SIGNATURE|UPLOAD|LIST"},
      {0x4000000 | 0x2000000 | 0x200000, "CASHDRAWER|BARCODEREAD|REBOOT"},
  };
  for (auto [caps, text] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(take(h_caps_to_str(caps)), text);
  }
}

TEST(SerialQuirks, NamesInAnyCaseUnknownIgnored) {
  EXPECT_EQ(h_devices_serial_quirks(""), 0u);
  EXPECT_EQ(h_devices_serial_quirks(nullptr), 0u);
  // Two known names give the two bits of 0x11 and the unknown one adds nothing. The three names
  // below give 0xE, so the five names share no bit and together fill 0x1F.
  EXPECT_EQ(h_devices_serial_quirks("Busy_Polling|nosuch|ignore_termios_failure"), 0x11u);
  EXPECT_EQ(h_devices_serial_quirks("no_flush_on_close|no_restore_on_close|async_timeout"), 0xEu);
}

TEST(DeviceError, ErrorTextThenResultNameThenError) {
  h::Dict kv(K_hash_dict_create_request());
  // The fixed word is the last resort, and a null dictionary is accepted.
  EXPECT_EQ(std::string(h_devices_error(nullptr, 0)), "Error");
  EXPECT_EQ(std::string(h_devices_error(kv.get(), KD_RESULT_TIMEOUT)),
            KD_result_to_str(KD_RESULT_TIMEOUT));
  K_hash_dict_insert(kv.get(), "error", "");
  // An empty error text counts as absent, and result 0 supplies no name either, so the fixed word
  // is used.
  EXPECT_EQ(std::string(h_devices_error(kv.get(), 0)), "Error");
  K_hash_dict_insert(kv.get(), "error", "flash failed");
  // A text from the device wins over the name of the result, even when the result has one.
  EXPECT_EQ(std::string(h_devices_error(kv.get(), KD_RESULT_TIMEOUT)), "flash failed");
}

TEST(DeviceStatus, CodesOfTheStatusTableAndNoneOutside) {
  // Statuses 13 to 19 map to the status minus 11, so 13 gives 2 and 19 gives 8; 9 also gives 2.
  // Gaps and values past the end give 0, and 0xFFFFFFFF makes sure that a huge status is not
  // looked up beyond the table.
  const std::pair<KD_emvstatus_t, int> cases[] = {
      {0, 0},  {1, 11}, {2, 24}, {3, 0},  {8, 0},  {9, 2},  {10, 0}, {12, 0},         {13, 2},
      {14, 3}, {15, 4}, {16, 5}, {17, 6}, {18, 7}, {19, 8}, {20, 0}, {0xFFFFFFFF, 0},
  };
  for (auto [status, code] : cases) {
    SCOPED_TRACE(status);
    EXPECT_EQ(h_devices_status_code(status), code);
  }
}

TEST_F(DeviceTxn, InputTypeWordsInAnyCase) {
  // A word outside the known ones, such as tip, and a request without h_inputtype both give 0, so
  // the caller cannot tell them apart by the result.
  const std::pair<const char*, KD_inputtype_t> cases[] = {
      {"h_inputtype=PhoneNum", 1},
      {"h_inputtype=invoicenum", 2},
      {"h_inputtype=zip", 3},
      {"h_inputtype=amount", 4},
      {"h_inputtype=email", 7},
      {"h_inputtype=tip", 0},
      {"", 0},
  };
  for (auto [request, type] : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(h_get_inputtype(txn(request)), type);
  }
}

}  // namespace
