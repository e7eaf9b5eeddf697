#pragma once
// The constant facts of each device type (its driver's descriptor) and the type's create
// function, which sets the driver-facing settings of a new record and then lets the family's
// driver fill its slots.
//
// A driver family joins through the family list in devices/CMakeLists.txt and defines the slot
// function of each type it serves, e.g.
//   extern "C" int KD_dev_slots_rba(KD_dev_t* dev) noexcept;  // allocates drv, fills slots; 1 ok
// The table generated from the list refers to it, so a listed family that lacks it fails the
// link. A type that no listed family serves keeps empty slots.

#include <cstddef>
#include <cstdint>

#include "core/conn/connection.h"
#include "core/dev/device.h"

namespace kd {

struct Descriptor {
  KD_dev_type_t type;
  const char* model;
  const char* manuf;
  KD_messaging_type_t messaging;
  KD_conn_type_t conns;
  KD_dev_caps_t caps;
  const KD_hid_ids_t* hid_ids;          // ends with a row of vendor 0; null: no HID ids
  const char* const* bluetooth_uuids;  // NULL-ended; null: none
  const char* const* ble_uuids;
  const char* const* mfi_protocols;
  int (*create)(KD_dev_t* dev) noexcept;  // the type's KD_dev_create_* function
};

// The descriptor of `type`, or null for an unknown type.
KD_INTERNAL const Descriptor* descriptor(KD_dev_type_t type) noexcept;

using CreateFn = int (*)(KD_dev_t* dev) noexcept;  // a type's KD_dev_create_* function
using SlotsFn = int (*)(KD_dev_t* dev) noexcept;   // a family's KD_dev_slots_* function

// One row of the generated family table: the slot function a listed family defines for the
// type whose create function is `create`.
struct FamilySlots {
  const char* family;  // its directory under devices/drivers/
  CreateFn create;
  SlotsFn slots;
};
// The rows, in list order, ended by a row of nulls.
KD_INTERNAL extern const FamilySlots kFamilySlots[];
// The slot function that the family list gives the type of `create`; null when none.
KD_INTERNAL SlotsFn family_slots(CreateFn create) noexcept;
// True while KD_create runs a test's driver in place of the family's slot hook.
bool skip_slot_hook();

}  // namespace kd

// The per-type functions under their own names, for drivers and the connection code.
extern "C" {
#define KD_X_DESCRIPTOR_DECL(sfx)                                      \
  int KD_dev_create_##sfx(KD_dev_t* dev) noexcept;                     \
  const char* KD_dev_model_##sfx(void) noexcept;                       \
  const char* KD_dev_manuf_##sfx(void) noexcept;                       \
  KD_messaging_type_t KD_dev_messaging_type_##sfx(void) noexcept;      \
  KD_conn_type_t KD_dev_conns_##sfx(void) noexcept;                    \
  KD_dev_caps_t KD_dev_generic_capabilities_##sfx(void) noexcept;      \
  const KD_hid_ids_t* KD_dev_hid_ids_##sfx(void) noexcept;             \
  const char* const* KD_dev_bluetooth_uuids_##sfx(void) noexcept;      \
  const char* const* KD_dev_ble_uuids_##sfx(void) noexcept;            \
  const char* const* KD_dev_mfi_protocols_##sfx(void) noexcept;
#define KD_DESCRIPTOR_SUFFIXES(X)                                                         \
  X(rba) X(upp) X(tcpx) X(spectrum_pro) X(augusta) X(cros) X(epe) X(neo) X(epson_esc) \
  X(star_line) X(seiko) X(generic_barcode) X(inateck) X(pax) X(xpi)
KD_DESCRIPTOR_SUFFIXES(KD_X_DESCRIPTOR_DECL)
#undef KD_X_DESCRIPTOR_DECL

// The SDK transport of pax devices: no connection, K_IO_RESULT 15 (not available here).
int KD_dev_pax_sdk_create(K_io_t** out) noexcept;
}
