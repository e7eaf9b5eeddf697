// The BLE enumeration (devices the platform's scans have seen) and the fixed list of the types
// that open by BLE service.

#include <new>
#include <string>
#include <vector>

#include "core/dev/descriptor.h"
#include "core/discovery/match.h"
#include "core/discovery/platform.h"
#include "kdevices/kd_discovery.h"

namespace {

// Builds two lists for callers: the devices the platform's BLE scans have seen that a driver
// recognises, and the types that open by BLE service. For the first, each scanned device's
// services are compared with the drivers' UUIDs, and a device without a match is left out. The
// second comes from a fixed table and needs no scan. Each list is a snapshot that the caller reads
// by index and releases with the matching destroy function.
struct BleEntry {
  KD_dev_type_t type;
  std::string name;
  std::string identifier;
};

// Tried in this order for each advertised service.
constexpr KD_dev_type_t kBleTypes[] = {KD_DEV_TYPE_BBPOS_CROS, KD_DEV_TYPE_INATECK,
                                       KD_DEV_TYPE_IDTECH_NEO, KD_DEV_TYPE_EQUINOX_EPE};

struct ServiceType {
  KD_dev_type_t type;
  const char* name;
};
// This order is the index order callers see (index 2 is \"NEO\") and has no effect on the
// matching, which follows kBleTypes.
constexpr ServiceType kServiceTypes[] = {{KD_DEV_TYPE_BBPOS_CROS, "BBPos"},
                                         {KD_DEV_TYPE_EQUINOX_EPE, "EPE"},
                                         {KD_DEV_TYPE_IDTECH_NEO, "NEO"},
                                         {KD_DEV_TYPE_INATECK, "Inateck"}};

// The driver type of the first advertised service a driver names; 0 when none does.
KD_dev_type_t type_of(const kd::discovery::BleDevice& d) {
  // The device's own service order outranks kBleTypes: if its first service belongs to EQUINOX_EPE
  // and its second to BBPOS_CROS, the answer is EQUINOX_EPE, although BBPOS_CROS is tried first
  // for each service.
  for (const std::string& uuid : d.services) {
    for (KD_dev_type_t type : kBleTypes) {
      // The descriptor is used without a null check, so a type added to kBleTypes must have one.
      if (kd::discovery::listed(kd::descriptor(type)->ble_uuids, uuid)) return type;
    }
  }
  return KD_DEV_TYPE_NONE;
}

}  // namespace

struct KD_enumerate_ble_s {
  std::vector<BleEntry> entries;
};

// Unlike BleEntry, an entry owns no text: the name points into kServiceTypes and the UUID into the
// type's descriptor.
struct KD_enumerate_blesrv_s {
  struct Entry {
    KD_dev_type_t type;
    const char* name;
    const char* uuid;
  };
  std::vector<Entry> entries;
};

namespace {

// Gives null for a null list or an index past the end, which the accessors turn into their
// fallback. The index is unsigned, so a negative value passed by a caller becomes huge and is
// refused too.
const BleEntry* at(const KD_enumerate_ble_t* e, size_t i) {
  return e != nullptr && i < e->entries.size() ? &e->entries[i] : nullptr;
}

const KD_enumerate_blesrv_s::Entry* at(const KD_enumerate_blesrv_t* e, size_t i) {
  return e != nullptr && i < e->entries.size() ? &e->entries[i] : nullptr;
}

}  // namespace

extern "C" {

KD_EXPORT KD_enumerate_ble_t* KD_enumerate_ble_create(void) noexcept {
  auto* e = new (std::nothrow) KD_enumerate_ble_s;
  if (e == nullptr) return nullptr;
  try {
    for (kd::discovery::BleDevice& d : kd::discovery::platform().ble()) {
      const KD_dev_type_t type = type_of(d);
      if (type != KD_DEV_TYPE_NONE) {
        // The texts are moved into the entry, so the pointers handed out later depend on this list
        // and not on the scan result.
        e->entries.push_back({type, std::move(d.name), std::move(d.identifier)});
      }
    }
  } catch (...) {
    // Null means the enumeration failed, while a scan without known devices gives an empty list.
    // KD_enumerate_ble_len answers 0 for both, so only the pointer tells them apart.
    delete e;
    return nullptr;
  }
  return e;
}

KD_EXPORT void KD_enumerate_ble_destroy(KD_enumerate_ble_t* e) noexcept { delete e; }

KD_EXPORT size_t KD_enumerate_ble_len(const KD_enumerate_ble_t* e) noexcept {
  return e != nullptr ? e->entries.size() : 0;
}

KD_EXPORT KD_dev_type_t KD_enumerate_ble_type(const KD_enumerate_ble_t* e, size_t i) noexcept {
  const BleEntry* d = at(e, i);
  return d != nullptr ? d->type : KD_dev_type_t{0};
}

KD_EXPORT const char* KD_enumerate_ble_name(const KD_enumerate_ble_t* e, size_t i) noexcept {
  const BleEntry* d = at(e, i);
  // The text belongs to the list and is valid until KD_enumerate_ble_destroy; a caller that needs
  // it longer must copy it.
  return d != nullptr ? d->name.c_str() : nullptr;
}

KD_EXPORT const char* KD_enumerate_ble_identifier(const KD_enumerate_ble_t* e, size_t i) noexcept {
  const BleEntry* d = at(e, i);
  return d != nullptr ? d->identifier.c_str() : nullptr;
}

KD_EXPORT KD_enumerate_blesrv_t* KD_enumerate_blesrv_create(void) noexcept {
  auto* e = new (std::nothrow) KD_enumerate_blesrv_s;
  if (e == nullptr) return nullptr;
  try {
    for (const ServiceType& s : kServiceTypes) {
      const char* const* uuids = kd::descriptor(s.type)->ble_uuids;
      // Just the first UUID of a driver is offered, even if its descriptor lists more. A type
      // without a UUID list keeps its entry with a null UUID.
      e->entries.push_back({s.type, s.name, uuids != nullptr ? uuids[0] : nullptr});
    }
  } catch (...) {
    delete e;
    return nullptr;
  }
  return e;
}

KD_EXPORT void KD_enumerate_blesrv_destroy(KD_enumerate_blesrv_t* e) noexcept { delete e; }

KD_EXPORT size_t KD_enumerate_blesrv_len(const KD_enumerate_blesrv_t* e) noexcept {
  return e != nullptr ? e->entries.size() : 0;
}

KD_EXPORT KD_dev_type_t KD_enumerate_blesrv_type(const KD_enumerate_blesrv_t* e,
                                                 size_t i) noexcept {
  auto* d = at(e, i);
  return d != nullptr ? d->type : KD_dev_type_t{0};
}

KD_EXPORT const char* KD_enumerate_blesrv_name(const KD_enumerate_blesrv_t* e, size_t i) noexcept {
  auto* d = at(e, i);
  return d != nullptr ? d->name : nullptr;
}

KD_EXPORT const char* KD_enumerate_blesrv_service_uuid(const KD_enumerate_blesrv_t* e,
                                                       size_t i) noexcept {
  auto* d = at(e, i);
  // Null can mean a bad index or a type without a UUID; KD_enumerate_blesrv_name tells which, as
  // it is null only for the bad index.
  return d != nullptr ? d->uuid : nullptr;
}

}  // extern "C"
