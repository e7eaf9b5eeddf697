// Discovery against a fake platform: which attached devices each enumeration lists, typed by
// the identifiers the drivers publish.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/dev/descriptor.h"
#include "core/discovery/platform.h"
#include "kdevices/kd_discovery.h"

namespace {

using kd::discovery::BleDevice;
using kd::discovery::BluetoothDevice;
using kd::discovery::HidDevice;
using kd::discovery::MfiAccessory;

// Puts a fake platform behind the discovery code, fills its device lists, creates an enumeration
// and checks which entries it holds, how they are typed and in what order. The fake filters HID
// devices by the vendor and products it is asked for; it returns the other lists whole, so
// matching those is left to the code under test. An enumeration is a snapshot that the test
// destroys when done. The two tests without the fixture run with no fake installed.
constexpr const char* kSpp = "00001101-0000-1000-8000-00805F9B34FB";

// What the platform "sees"; HID lookups filter by vendor and product as hidraw would.
class FakePlatform final : public kd::discovery::Platform {
 public:
  // Adds a device once for each entry in products that equals its product id, and keeps the order
  // of hid_devices within one lookup.
  std::vector<HidDevice> hid(uint16_t vendor, const uint16_t* products, size_t count) override {
    // Counted before any filtering, so lookups that find nothing count as well.
    ++hid_calls;
    std::vector<HidDevice> out;
    for (const HidDevice& d : hid_devices) {
      if (d.vendor != vendor) continue;
      for (size_t i = 0; i < count; ++i) {
        if (products[i] == d.product) out.push_back(d);
      }
    }
    return out;
  }
  std::vector<BluetoothDevice> bluetooth() override { return bt_devices; }
  std::vector<BleDevice> ble() override { return ble_devices; }
  std::vector<MfiAccessory> mfi() override { return accessories; }

  std::vector<HidDevice> hid_devices;
  std::vector<BluetoothDevice> bt_devices;
  std::vector<BleDevice> ble_devices;
  std::vector<MfiAccessory> accessories;
  // Starts at 0 in every test, since gtest builds a new fixture, and with it a new fake, for each
  // one.
  int hid_calls = 0;
};

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { kd::discovery::set_platform_for_test(&platform_); }
  // The discovery code is given just a pointer to a fixture member, so it must be cleared before
  // the fixture is gone.
  void TearDown() override { kd::discovery::set_platform_for_test(nullptr); }
  FakePlatform platform_;
};

// One listed HID entry, copied into strings so that a test can compare it after reading.
struct HidRow {
  KD_dev_type_t type;
  std::string model, serial, path;
};

std::vector<HidRow> rows(const KD_enumerate_hid_t* e) {
  std::vector<HidRow> out;
  for (size_t i = 0; i < KD_enumerate_hid_len(e); ++i) {
    // Building a string needs a non-null pointer. The accessors can return null past the end, so
    // the index stays below the length.
    out.push_back({KD_enumerate_hid_type(e, i), KD_enumerate_hid_model(e, i),
                   KD_enumerate_hid_serialnum(e, i), KD_enumerate_hid_path(e, i)});
  }
  return out;
}

// With no match the result is null and not an empty object, so the accessors have to accept null:
// length and type are 0, model and manufacturer read "Unknown", and the serial number is null.
TEST_F(DiscoveryTest, NoSupportedHidDeviceGivesNoObject) {
  platform_.hid_devices = {{0x1234, 0x0001, "Keyboard", "K1", "/dev/hidraw0"}};
  KD_enumerate_hid_t* e = KD_enumerate_hid_create();
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(KD_enumerate_hid_len(nullptr), 0u);
  EXPECT_EQ(KD_enumerate_hid_type(nullptr, 0), 0u);
  EXPECT_STREQ(KD_enumerate_hid_model(nullptr, 0), "Unknown");
  EXPECT_STREQ(KD_enumerate_hid_manuf(nullptr, 0), "Unknown");
  EXPECT_EQ(KD_enumerate_hid_serialnum(nullptr, 0), nullptr);
  KD_enumerate_hid_destroy(nullptr);
}

// The order follows the drivers and not the platform: the scanner is attached first but listed
// last. Five devices are attached, one is dropped because its vendor is known but its product is
// not, and the scanner's ids belong to two drivers, so 5 - 1 + 1 = 5 entries remain.
TEST_F(DiscoveryTest, HidDevicesAreTypedInDriverOrderAndSharedIdsListTwice) {
  platform_.hid_devices = {
      {0x0483, 0x5750, "Scanner", "SC1", "/dev/hidraw3"},       // generic_barcode and inateck
      {0x0B00, 0x0073, "iPP350", "PP1", "/dev/hidraw1"},        // ingenico_rba
      {0x15A2, 0x0101, "Chipper", "CH1", "/dev/hidraw2"},       // bbpos_cros, second row
      {0x0ACD, 0x4450, "VP3300", "VP1", "/dev/hidraw4"},        // idtech_neo
      {0x0B00, 0x0099, "Not a terminal", "X", "/dev/hidraw5"},  // unknown product
  };
  KD_enumerate_hid_t* e = KD_enumerate_hid_create();
  ASSERT_NE(e, nullptr);
  const std::vector<HidRow> got = rows(e);
  // Must hold before the loop below, which indexes got by the expected rows.
  ASSERT_EQ(got.size(), 5u);
  const std::vector<std::pair<KD_dev_type_t, std::string>> expected = {
      {KD_DEV_TYPE_INGENICO_RBA, "PP1"}, {KD_DEV_TYPE_BBPOS_CROS, "CH1"},
      {KD_DEV_TYPE_IDTECH_NEO, "VP1"},   {KD_DEV_TYPE_GENERIC_BARCODE, "SC1"},
      {KD_DEV_TYPE_INATECK, "SC1"},
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, expected[i].first);
    EXPECT_EQ(got[i].serial, expected[i].second);
    // The model comes from the driver's descriptor and not from the product text the platform
    // reports.
    EXPECT_EQ(got[i].model, kd::descriptor(expected[i].first)->model);
  }
  // The fake rows give no manufacturer text, so this name is the driver's; the product text on the
  // next line is the device's.
  EXPECT_STREQ(KD_enumerate_hid_manuf(e, 0), "Ingenico");
  EXPECT_STREQ(KD_enumerate_hid_product(e, 0), "iPP350");
  // The second listing of the scanner, with the same path as the first.
  EXPECT_STREQ(KD_enumerate_hid_path(e, 4), "/dev/hidraw3");
  // Past the end.
  EXPECT_EQ(KD_enumerate_hid_type(e, 5), 0u);
  EXPECT_STREQ(KD_enumerate_hid_model(e, 5), "Unknown");
  // Past the end the product is null, whereas the model falls back to "Unknown".
  EXPECT_EQ(KD_enumerate_hid_product(e, 5), nullptr);
  KD_enumerate_hid_destroy(e);
}

// The lookups add up to 1 + 1 + 1 + 2 + 1 + 3 + 2 = 11, one per id row, whether or not a row finds
// a device.
TEST_F(DiscoveryTest, EveryCreateAsksThePlatformOncePerIdRow) {
  platform_.hid_devices = {{0x0ACD, 0x4010, "Spectrum", "S1", "/dev/hidraw0"}};
  KD_enumerate_hid_t* first = KD_enumerate_hid_create();
  ASSERT_NE(first, nullptr);
  // rba 1, spectrum 1, augusta 1, cros 2, neo 1, barcode 3, inateck 2 rows.
  EXPECT_EQ(platform_.hid_calls, 11);
  platform_.hid_devices.clear();
  // Nothing is cached: the unplugged reader is gone from the next snapshot only.
  EXPECT_EQ(KD_enumerate_hid_create(), nullptr);
  // The second create made all 11 lookups again, although it found nothing and returned null.
  EXPECT_EQ(platform_.hid_calls, 22);
  // The earlier snapshot still answers after the platform's list was emptied, so it holds its own
  // data.
  EXPECT_EQ(KD_enumerate_hid_type(first, 0), KD_DEV_TYPE_IDTECH_SPECTRUM_PRO);
  KD_enumerate_hid_destroy(first);
}

TEST_F(DiscoveryTest, BluetoothListsDevicesOfferingADriverServiceOnce) {
  // Two devices offer the serial port service, one spelling its UUID in lower case; the headset
  // offers another service and is left out.
  platform_.bt_devices = {
      {"iCMP-123", "00:11:22:33:44:55", "Serial Port", kSpp},
      {"Headset", "00:11:22:33:44:66", "Audio", "0000110B-0000-1000-8000-00805F9B34FB"},
      {"Chipper BT", "00:11:22:33:44:77", "SPP", "00001101-0000-1000-8000-00805f9b34fb"},
  };
  KD_enumerate_bluetooth_t* e = KD_enumerate_bluetooth_create();
  ASSERT_NE(e, nullptr);
  // Two devices give two entries: unlike a shared HID id, a Bluetooth service does not list its
  // device again.
  ASSERT_EQ(KD_enumerate_bluetooth_len(e), 2u);
  EXPECT_STREQ(KD_enumerate_bluetooth_name(e, 0), "iCMP-123");
  EXPECT_STREQ(KD_enumerate_bluetooth_mac(e, 0), "00:11:22:33:44:55");
  EXPECT_STREQ(KD_enumerate_bluetooth_service_name(e, 0), "Serial Port");
  EXPECT_STREQ(KD_enumerate_bluetooth_service_uuid(e, 0), kSpp);
  EXPECT_STREQ(KD_enumerate_bluetooth_name(e, 1), "Chipper BT");  // lower-case UUID matches
  EXPECT_EQ(KD_enumerate_bluetooth_name(e, 2), nullptr);
  KD_enumerate_bluetooth_destroy(e);
  EXPECT_EQ(KD_enumerate_bluetooth_len(nullptr), 0u);
}

// The device's own service order decides, not the order of the drivers: FFA0 before 1820 gives one
// type, and the reverse gives the other. Unrecognised services such as 180F are passed over, and
// fee7 matches in lower case.
TEST_F(DiscoveryTest, BleDeviceIsTypedByItsFirstRecognisedService) {
  struct Case {
    std::vector<std::string> services;
    KD_dev_type_t type;  // 0: not listed
  };
  const Case cases[] = {
      {{"FFA0", "1820"}, KD_DEV_TYPE_BBPOS_CROS},
      {{"1820", "FFA0"}, KD_DEV_TYPE_IDTECH_NEO},
      {{"180F", "fee7"}, KD_DEV_TYPE_INATECK},
      {{"0002"}, KD_DEV_TYPE_EQUINOX_EPE},
      {{"180F"}, 0},
      {{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    // Replaces the whole list, so each case sees exactly one attached device.
    platform_.ble_devices = {{"Reader", "AA-BB", c.services}};
    KD_enumerate_ble_t* e = KD_enumerate_ble_create();
    // Unlike the HID enumeration, this one returns an object even when nothing is listed.
    ASSERT_NE(e, nullptr);
    if (c.type == 0) {
      EXPECT_EQ(KD_enumerate_ble_len(e), 0u);
    } else {
      ASSERT_EQ(KD_enumerate_ble_len(e), 1u);
      EXPECT_EQ(KD_enumerate_ble_type(e, 0), c.type);
      EXPECT_STREQ(KD_enumerate_ble_name(e, 0), "Reader");
      EXPECT_STREQ(KD_enumerate_ble_identifier(e, 0), "AA-BB");
    }
    // Index 1 is past the end in every case, with no entry or with one.
    EXPECT_EQ(KD_enumerate_ble_type(e, 1), 0u);
    KD_enumerate_ble_destroy(e);
  }
}

// Needs no fake platform: the entries are a fixed table of service types, not devices found
// nearby.
TEST(Discovery, BleServiceTypesAreFixed) {
  KD_enumerate_blesrv_t* e = KD_enumerate_blesrv_create();
  ASSERT_NE(e, nullptr);
  struct Entry {
    KD_dev_type_t type;
    const char* name;
    const char* uuid;
  };
  const Entry expected[] = {{KD_DEV_TYPE_BBPOS_CROS, "BBPos", "FFA0"},
                            {KD_DEV_TYPE_EQUINOX_EPE, "EPE", "0001"},
                            {KD_DEV_TYPE_IDTECH_NEO, "NEO", "1820"},
                            {KD_DEV_TYPE_INATECK, "Inateck", "FEE7"}};
  ASSERT_EQ(KD_enumerate_blesrv_len(e), 4u);
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(KD_enumerate_blesrv_type(e, i), expected[i].type);
    EXPECT_STREQ(KD_enumerate_blesrv_name(e, i), expected[i].name);
    EXPECT_STREQ(KD_enumerate_blesrv_service_uuid(e, i), expected[i].uuid);
  }
  EXPECT_EQ(KD_enumerate_blesrv_name(e, 4), nullptr);
  KD_enumerate_blesrv_destroy(e);
}

TEST_F(DiscoveryTest, MfiAccessoryIsListedOncePerDriverNamingItsProtocol) {
  // The protocol names are read from the descriptors, so the test does not repeat their text.
  const std::string ingenico = kd::descriptor(KD_DEV_TYPE_INGENICO_RBA)->mfi_protocols[0];
  const std::string epson = kd::descriptor(KD_DEV_TYPE_EPSON_ESC)->mfi_protocols[0];
  platform_.accessories = {
      {ingenico, "Lane 3000", "L1", "Ingenico", "LANE3000", "1.2", "B"},
      {"com.example.other", "Other", "O1", "Maker", "M", "1", "A"},
      {epson, "TM-m30", "E1", "EPSON", "TM-m30", "2.0", "C"},
  };
  KD_enumerate_mfi_t* e = KD_enumerate_mfi_create();
  ASSERT_NE(e, nullptr);
  // Two drivers name the first accessory's protocol, so it is listed twice; the second accessory's
  // protocol belongs to no driver. That makes 2 + 0 + 1 entries.
  ASSERT_EQ(KD_enumerate_mfi_len(e), 3u);
  EXPECT_EQ(KD_enumerate_mfi_type(e, 0), KD_DEV_TYPE_INGENICO_RBA);
  EXPECT_EQ(KD_enumerate_mfi_type(e, 1), KD_DEV_TYPE_INGENICO_UPP);
  EXPECT_EQ(KD_enumerate_mfi_type(e, 2), KD_DEV_TYPE_EPSON_ESC);
  // Entry 1 is the same accessory under its second type, so it carries the same name and protocol.
  EXPECT_STREQ(KD_enumerate_mfi_name(e, 1), "Lane 3000");
  // One side is a std::string, so this compares the text and not the pointers.
  EXPECT_EQ(KD_enumerate_mfi_protocol(e, 1), ingenico);
  EXPECT_STREQ(KD_enumerate_mfi_serialnum(e, 2), "E1");
  EXPECT_STREQ(KD_enumerate_mfi_manufacturer(e, 2), "EPSON");
  EXPECT_STREQ(KD_enumerate_mfi_model_number(e, 2), "TM-m30");
  EXPECT_STREQ(KD_enumerate_mfi_firmware_revision(e, 2), "2.0");
  EXPECT_STREQ(KD_enumerate_mfi_hardware_revision(e, 2), "C");
  EXPECT_EQ(KD_enumerate_mfi_name(e, KD_enumerate_mfi_len(e)), nullptr);
  EXPECT_EQ(KD_enumerate_mfi_type(e, 3), 0u);
  KD_enumerate_mfi_destroy(e);
}

// Runs against the platform used when no fake is set, which relies on the fixture's TearDown
// having cleared its own.
TEST(Discovery, ThisPlatformSeesNoWirelessDevicesOrAccessories) {
  KD_enumerate_bluetooth_t* bt = KD_enumerate_bluetooth_create();
  KD_enumerate_ble_t* ble = KD_enumerate_ble_create();
  KD_enumerate_mfi_t* mfi = KD_enumerate_mfi_create();
  EXPECT_EQ(KD_enumerate_bluetooth_len(bt), 0u);
  EXPECT_EQ(KD_enumerate_ble_len(ble), 0u);
  EXPECT_EQ(KD_enumerate_mfi_len(mfi), 0u);
  KD_enumerate_bluetooth_destroy(bt);
  KD_enumerate_ble_destroy(ble);
  KD_enumerate_mfi_destroy(mfi);
}

}  // namespace
