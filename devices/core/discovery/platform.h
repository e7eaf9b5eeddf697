#pragma once
// What discovery asks of the platform: snapshots of the HID devices with given ids, the classic
// Bluetooth devices, the BLE devices the scans have seen and the connected MFi accessories.
// The real platform answers HID through the base library's enumeration; Bluetooth, BLE and MFi
// have no support here and answer nothing. Tests install a platform of their own.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef KD_INTERNAL
// Internal names that the framework's tests reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::discovery {

struct HidDevice {
  uint16_t vendor = 0;
  uint16_t product = 0;
  std::string product_name;
  std::string serial;
  std::string path;
};

struct BluetoothDevice {
  std::string name;
  std::string mac;
  std::string service_name;
  std::string service_uuid;
};

struct BleDevice {
  std::string name;
  std::string identifier;
  std::vector<std::string> services;  // as advertised, in order
};

struct MfiAccessory {
  std::string protocol;
  std::string name;
  std::string serial;
  std::string manufacturer;
  std::string model_number;
  std::string firmware_revision;
  std::string hardware_revision;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // The attached HID devices of `vendor` with one of `products` (any serial number).
  virtual std::vector<HidDevice> hid(uint16_t vendor, const uint16_t* products, size_t count) = 0;
  virtual std::vector<BluetoothDevice> bluetooth() = 0;
  virtual std::vector<BleDevice> ble() = 0;
  virtual std::vector<MfiAccessory> mfi() = 0;
};

// The platform discovery asks; the real one unless a test installed another.
Platform& platform();
// For tests: answers from `p` (not owned) until called with nullptr.
KD_INTERNAL void set_platform_for_test(Platform* p) noexcept;

}  // namespace kd::discovery
