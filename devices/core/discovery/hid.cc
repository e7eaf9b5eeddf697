// The HID enumeration: attached devices of every driver's HID id table, in groups per row.

#include <new>
#include <vector>

#include "core/dev/descriptor.h"
#include "core/discovery/platform.h"
#include "kdevices/kd_discovery.h"

// Takes a snapshot of the attached HID devices and answers questions about it by one flat index.
// Create walks the drivers in kHidTypes, asks the platform about each row of their id tables and
// keeps the hits as groups; the accessors then go through find, which turns the index into a group
// and a position. Product name, serial and path come from the device itself, while model and
// manufacturer come from the driver's descriptor. The device strings point into the enumeration,
// so they end with destroy.
struct KD_enumerate_hid_s {
  struct Group {
    KD_dev_type_t type;
    std::vector<kd::discovery::HidDevice> devices;
  };
  std::vector<Group> groups;
  // Sum of the group sizes. It has to grow with each group added, because find rejects indexes by
  // it.
  size_t total = 0;
};

namespace {

// Tried in this order.
constexpr KD_dev_type_t kHidTypes[] = {
    KD_DEV_TYPE_INGENICO_RBA, KD_DEV_TYPE_IDTECH_SPECTRUM_PRO, KD_DEV_TYPE_IDTECH_AUGUSTA,
    KD_DEV_TYPE_BBPOS_CROS,   KD_DEV_TYPE_IDTECH_NEO,          KD_DEV_TYPE_GENERIC_BARCODE,
    KD_DEV_TYPE_INATECK,
};

struct Found {
  const KD_enumerate_hid_s::Group* group = nullptr;
  size_t pos = 0;
};

// With groups of 2 and 3 devices, index 3 lies past the first group, becomes 1 and gives position
// 1 of the second. The subtraction cannot wrap, since it runs only when i is at least the group's
// size.
Found find(const KD_enumerate_hid_t* e, size_t i) {
  if (e == nullptr || i >= e->total) return {};
  for (const KD_enumerate_hid_s::Group& g : e->groups) {
    if (i < g.devices.size()) return {&g, i};
    i -= g.devices.size();
  }
  return {};
}

const kd::discovery::HidDevice* device_at(const KD_enumerate_hid_t* e, size_t i) {
  Found f = find(e, i);
  return f.group != nullptr ? &f.group->devices[f.pos] : nullptr;
}

const kd::Descriptor* driver_at(const KD_enumerate_hid_t* e, size_t i) {
  Found f = find(e, i);
  return f.group != nullptr ? kd::descriptor(f.group->type) : nullptr;
}

}  // namespace

extern "C" {

KD_EXPORT KD_enumerate_hid_t* KD_enumerate_hid_create(void) noexcept {
  auto* e = new (std::nothrow) KD_enumerate_hid_s;
  if (e == nullptr) return nullptr;
  try {
    kd::discovery::Platform& platform = kd::discovery::platform();
    for (KD_dev_type_t type : kHidTypes) {
      const kd::Descriptor* d = kd::descriptor(type);
      // Vendor 0 ends the table, and a driver without a table adds nothing. Hits are not compared
      // across rows, so a device returned for two rows is listed twice.
      for (const KD_hid_ids_t* row = d->hid_ids; row != nullptr && row->vendor != 0; ++row) {
        std::vector<kd::discovery::HidDevice> found =
            platform.hid(row->vendor, row->products, row->count);
        if (found.empty()) continue;
        e->total += found.size();
        e->groups.push_back({type, std::move(found)});
      }
    }
  } catch (...) {
    delete e;
    return nullptr;
  }
  // Finding no device gives NULL, just as a failure does; the accessors accept NULL and report
  // length 0.
  if (e->total == 0) {
    delete e;
    return nullptr;
  }
  return e;
}

KD_EXPORT void KD_enumerate_hid_destroy(KD_enumerate_hid_t* e) noexcept { delete e; }

KD_EXPORT size_t KD_enumerate_hid_len(const KD_enumerate_hid_t* e) noexcept {
  return e != nullptr ? e->total : 0;
}

KD_EXPORT KD_dev_type_t KD_enumerate_hid_type(const KD_enumerate_hid_t* e, size_t i) noexcept {
  Found f = find(e, i);
  return f.group != nullptr ? f.group->type : KD_dev_type_t{0};
}

// A bad index gives "Unknown" here and for the manufacturer, but NULL for the device's own
// strings.
KD_EXPORT const char* KD_enumerate_hid_model(const KD_enumerate_hid_t* e, size_t i) noexcept {
  const kd::Descriptor* d = driver_at(e, i);
  return d != nullptr ? d->model : "Unknown";
}

KD_EXPORT const char* KD_enumerate_hid_manuf(const KD_enumerate_hid_t* e, size_t i) noexcept {
  const kd::Descriptor* d = driver_at(e, i);
  return d != nullptr ? d->manuf : "Unknown";
}

KD_EXPORT const char* KD_enumerate_hid_product(const KD_enumerate_hid_t* e, size_t i) noexcept {
  const kd::discovery::HidDevice* d = device_at(e, i);
  return d != nullptr ? d->product_name.c_str() : nullptr;
}

KD_EXPORT const char* KD_enumerate_hid_serialnum(const KD_enumerate_hid_t* e, size_t i) noexcept {
  const kd::discovery::HidDevice* d = device_at(e, i);
  return d != nullptr ? d->serial.c_str() : nullptr;
}

KD_EXPORT const char* KD_enumerate_hid_path(const KD_enumerate_hid_t* e, size_t i) noexcept {
  const kd::discovery::HidDevice* d = device_at(e, i);
  return d != nullptr ? d->path.c_str() : nullptr;
}

}  // extern "C"
