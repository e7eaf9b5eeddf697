// The classic Bluetooth enumeration: devices offering a service UUID of a Bluetooth driver.

#include <new>
#include <vector>

#include "core/dev/descriptor.h"
#include "core/discovery/match.h"
#include "core/discovery/platform.h"
#include "kdevices/kd_discovery.h"

// Lists the classic Bluetooth devices whose service UUID belongs to one of a few drivers. The
// create function filters the platform's devices and moves the matches into a list the caller
// owns, and the accessors read that snapshot by index until it is destroyed. Entries keep the
// platform's order.
struct KD_enumerate_bluetooth_s {
  std::vector<kd::discovery::BluetoothDevice> entries;
};

namespace {

// Tried in this order; the entries carry no type.
constexpr KD_dev_type_t kBluetoothTypes[] = {KD_DEV_TYPE_INGENICO_RBA, KD_DEV_TYPE_INGENICO_UPP,
                                             KD_DEV_TYPE_BBPOS_CROS};

// Answers only yes or no: which driver matched is not kept, so the order of kBluetoothTypes does
// not change the outcome. Types named there need a descriptor, as it is used unchecked.
bool recognised(const std::string& uuid) {
  for (KD_dev_type_t type : kBluetoothTypes) {
    if (kd::discovery::listed(kd::descriptor(type)->bluetooth_uuids, uuid)) return true;
  }
  return false;
}

// The one bounds check behind the accessors. With three entries, indexes 0 to 2 give a record,
// while 3 or a null list gives null.
const kd::discovery::BluetoothDevice* at(const KD_enumerate_bluetooth_t* e, size_t i) {
  return e != nullptr && i < e->entries.size() ? &e->entries[i] : nullptr;
}

}  // namespace

extern "C" {

KD_EXPORT KD_enumerate_bluetooth_t* KD_enumerate_bluetooth_create(void) noexcept {
  auto* e = new (std::nothrow) KD_enumerate_bluetooth_s;
  if (e == nullptr) return nullptr;
  try {
    for (kd::discovery::BluetoothDevice& d : kd::discovery::platform().bluetooth()) {
      // The UUID is tested before the move, because the moved-from record no longer has dependable
      // text.
      if (recognised(d.service_uuid)) e->entries.push_back(std::move(d));
    }
  } catch (...) {
    // Frees the partly filled list, so the caller gets either a complete list or null. An empty
    // list is a success with no matching device.
    delete e;
    return nullptr;
  }
  return e;
}

KD_EXPORT void KD_enumerate_bluetooth_destroy(KD_enumerate_bluetooth_t* e) noexcept { delete e; }

KD_EXPORT size_t KD_enumerate_bluetooth_len(const KD_enumerate_bluetooth_t* e) noexcept {
  return e != nullptr ? e->entries.size() : 0;
}

KD_EXPORT const char* KD_enumerate_bluetooth_name(const KD_enumerate_bluetooth_t* e,
                                                  size_t i) noexcept {
  auto* d = at(e, i);
  // Points into the list's own record, as the other text accessors do, so it must not be used
  // after KD_enumerate_bluetooth_destroy.
  return d != nullptr ? d->name.c_str() : nullptr;
}

KD_EXPORT const char* KD_enumerate_bluetooth_mac(const KD_enumerate_bluetooth_t* e,
                                                 size_t i) noexcept {
  auto* d = at(e, i);
  return d != nullptr ? d->mac.c_str() : nullptr;
}

KD_EXPORT const char* KD_enumerate_bluetooth_service_name(const KD_enumerate_bluetooth_t* e,
                                                          size_t i) noexcept {
  auto* d = at(e, i);
  return d != nullptr ? d->service_name.c_str() : nullptr;
}

KD_EXPORT const char* KD_enumerate_bluetooth_service_uuid(const KD_enumerate_bluetooth_t* e,
                                                          size_t i) noexcept {
  auto* d = at(e, i);
  return d != nullptr ? d->service_uuid.c_str() : nullptr;
}

}  // extern "C"
