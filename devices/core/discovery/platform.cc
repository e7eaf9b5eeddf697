// The platform's enumerations.

#include "core/discovery/platform.h"

#include <atomic>

#include "kbase/io.h"

namespace kd::discovery {
namespace {

// Answers HID queries by copying the base library's enumeration into plain device records, and
// picks which platform discovery talks to. An installed test platform takes precedence over the
// real one on each call to platform.
class RealPlatform final : public Platform {
 public:
  std::vector<HidDevice> hid(uint16_t vendor, const uint16_t* products, size_t count) override {
    std::vector<HidDevice> out;
    K_io_hid_enum_t* e = K_io_hid_enumerate(vendor, products, count, nullptr);
    for (size_t i = 0; i < K_io_hid_enum_len(e); ++i) {
      HidDevice d;
      d.vendor = K_io_hid_enum_vendor(e, i);
      d.product = K_io_hid_enum_product(e, i);
      d.product_name = text(K_io_hid_enum_product_name(e, i));
      d.serial = text(K_io_hid_enum_serial(e, i));
      d.path = text(K_io_hid_enum_path(e, i));
      out.push_back(std::move(d));
    }
    // The records hold their own copies of the strings, so the library's enumeration can go before
    // they are returned.
    K_io_hid_enum_destroy(e);
    return out;
  }
  // The base library has no Bluetooth, BLE or MFi support on this platform.
  std::vector<BluetoothDevice> bluetooth() override { return {}; }
  std::vector<BleDevice> ble() override { return {}; }
  std::vector<MfiAccessory> mfi() override { return {}; }

 private:
  // Constructing a std::string from NULL is undefined, so a missing text becomes an empty one.
  static std::string text(const char* s) { return s != nullptr ? s : ""; }
};

// The release store pairs with the acquire load, so a thread that sees the pointer also sees the
// object set up behind it.
std::atomic<Platform*> g_test_platform{nullptr};

}  // namespace

Platform& platform() {
  static RealPlatform real;
  Platform* p = g_test_platform.load(std::memory_order_acquire);
  return p != nullptr ? *p : real;
}

void set_platform_for_test(Platform* p) noexcept {
  g_test_platform.store(p, std::memory_order_release);
}

}  // namespace kd::discovery
