// The MFi enumeration: connected accessories whose protocol a driver names, once per driver.

#include <new>
#include <string>
#include <vector>

#include "core/dev/descriptor.h"
#include "core/discovery/match.h"
#include "core/discovery/platform.h"
#include "kdevices/kd_discovery.h"

namespace {

// Pairs connected accessories with the drivers that can talk to them and serves the pairs by
// index. Create takes the platform's accessories one by one, compares each protocol with the lists
// in the descriptors of kMfiTypes, and stores a copy of the accessory beside the driver type. The
// accessors all reach an entry through at, which does the NULL and range check, and the string
// ones share text. Their pointers lead into the stored copies and hold until the enumeration is
// destroyed.
struct MfiEntry {
  KD_dev_type_t type;
  kd::discovery::MfiAccessory accessory;
};

// Tried in this order; every driver naming the protocol adds an entry.
constexpr KD_dev_type_t kMfiTypes[] = {KD_DEV_TYPE_INGENICO_RBA, KD_DEV_TYPE_INGENICO_UPP,
                                       KD_DEV_TYPE_EPSON_ESC,    KD_DEV_TYPE_STAR_LINE,
                                       KD_DEV_TYPE_SEIKO,        KD_DEV_TYPE_BBPOS_CROS};

}  // namespace

struct KD_enumerate_mfi_s {
  // Ordered by accessory first and by kMfiTypes within one accessory, so one whose protocol is
  // named by both Ingenico drivers gives two entries in a row, RBA before UPP.
  std::vector<MfiEntry> entries;
};

namespace {

const MfiEntry* at(const KD_enumerate_mfi_t* e, size_t i) {
  return e != nullptr && i < e->entries.size() ? &e->entries[i] : nullptr;
}

// `field` is a pointer to a string member of the accessory, which lets one checked lookup serve
// every string accessor. A bad index gives NULL, while a field the platform left blank gives an
// empty string.
template <class Field>
const char* text(const KD_enumerate_mfi_t* e, size_t i, Field field) {
  const MfiEntry* d = at(e, i);
  return d != nullptr ? (d->accessory.*field).c_str() : nullptr;
}

using Accessory = kd::discovery::MfiAccessory;

}  // namespace

extern "C" {

// NULL means failure only: with no matching accessory the caller still gets an enumeration, of
// length 0, that it has to destroy.
KD_EXPORT KD_enumerate_mfi_t* KD_enumerate_mfi_create(void) noexcept {
  auto* e = new (std::nothrow) KD_enumerate_mfi_s;
  if (e == nullptr) return nullptr;
  try {
    for (const Accessory& a : kd::discovery::platform().mfi()) {
      for (KD_dev_type_t type : kMfiTypes) {
        // A driver without a protocol list has a null one, which listed treats as naming nothing.
        if (kd::discovery::listed(kd::descriptor(type)->mfi_protocols, a.protocol)) {
          e->entries.push_back({type, a});
        }
      }
    }
  } catch (...) {
    // An exception must not leave through the C interface, so the partial list is dropped and NULL
    // returned.
    delete e;
    return nullptr;
  }
  return e;
}

KD_EXPORT void KD_enumerate_mfi_destroy(KD_enumerate_mfi_t* e) noexcept { delete e; }

KD_EXPORT size_t KD_enumerate_mfi_len(const KD_enumerate_mfi_t* e) noexcept {
  return e != nullptr ? e->entries.size() : 0;
}

KD_EXPORT KD_dev_type_t KD_enumerate_mfi_type(const KD_enumerate_mfi_t* e, size_t i) noexcept {
  const MfiEntry* d = at(e, i);
  return d != nullptr ? d->type : KD_dev_type_t{0};
}

KD_EXPORT const char* KD_enumerate_mfi_name(const KD_enumerate_mfi_t* e, size_t i) noexcept {
  return text(e, i, &Accessory::name);
}

KD_EXPORT const char* KD_enumerate_mfi_protocol(const KD_enumerate_mfi_t* e, size_t i) noexcept {
  return text(e, i, &Accessory::protocol);
}

KD_EXPORT const char* KD_enumerate_mfi_serialnum(const KD_enumerate_mfi_t* e, size_t i) noexcept {
  return text(e, i, &Accessory::serial);
}

KD_EXPORT const char* KD_enumerate_mfi_manufacturer(const KD_enumerate_mfi_t* e,
                                                    size_t i) noexcept {
  return text(e, i, &Accessory::manufacturer);
}

KD_EXPORT const char* KD_enumerate_mfi_model_number(const KD_enumerate_mfi_t* e,
                                                    size_t i) noexcept {
  return text(e, i, &Accessory::model_number);
}

KD_EXPORT const char* KD_enumerate_mfi_firmware_revision(const KD_enumerate_mfi_t* e,
                                                         size_t i) noexcept {
  return text(e, i, &Accessory::firmware_revision);
}

KD_EXPORT const char* KD_enumerate_mfi_hardware_revision(const KD_enumerate_mfi_t* e,
                                                         size_t i) noexcept {
  return text(e, i, &Accessory::hardware_revision);
}

}  // extern "C"
