#pragma once
// Device discovery: which supported devices the platform sees, one enumeration object per
// transport (USB HID, Bluetooth, Bluetooth LE, MFi accessories) and a fixed list of the device
// types that open by BLE service.
//
// Each create call asks the platform once (HID: once per row of each driver's id table) and keeps
// only the devices a driver of this library recognises by its published identifiers (identifier
// comparisons ignore letter case); nothing is cached between calls. The caller owns the object
// and frees it with its destroy call (NULL does nothing). Accessors take (object, index): a NULL
// object or an index not below len gives 0 (types) or NULL (texts); texts belong to the object.
// Any thread.

#include <stddef.h>

#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- USB HID ----
// NULL when no supported HID device is attached. A device whose ids two drivers list appears
// once per driver. model and manuf are the driver's texts ("Unknown" for a NULL object or an
// index out of range); serialnum is the HID location of the device.
typedef struct KD_enumerate_hid_s KD_enumerate_hid_t;
KD_EXPORT KD_enumerate_hid_t* KD_enumerate_hid_create(void) KD_NOEXCEPT;
KD_EXPORT void KD_enumerate_hid_destroy(KD_enumerate_hid_t* e) KD_NOEXCEPT;
KD_EXPORT size_t KD_enumerate_hid_len(const KD_enumerate_hid_t* e) KD_NOEXCEPT;
KD_EXPORT KD_dev_type_t KD_enumerate_hid_type(const KD_enumerate_hid_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_hid_model(const KD_enumerate_hid_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_hid_manuf(const KD_enumerate_hid_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_hid_product(const KD_enumerate_hid_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_hid_serialnum(const KD_enumerate_hid_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_hid_path(const KD_enumerate_hid_t* e, size_t i) KD_NOEXCEPT;

// ---- Classic Bluetooth ----
// Devices offering a service UUID of a driver; each listed once. NULL only when out of memory.
typedef struct KD_enumerate_bluetooth_s KD_enumerate_bluetooth_t;
KD_EXPORT KD_enumerate_bluetooth_t* KD_enumerate_bluetooth_create(void) KD_NOEXCEPT;
KD_EXPORT void KD_enumerate_bluetooth_destroy(KD_enumerate_bluetooth_t* e) KD_NOEXCEPT;
KD_EXPORT size_t KD_enumerate_bluetooth_len(const KD_enumerate_bluetooth_t* e) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_bluetooth_name(const KD_enumerate_bluetooth_t* e,
                                                  size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_bluetooth_mac(const KD_enumerate_bluetooth_t* e,
                                                 size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_bluetooth_service_name(const KD_enumerate_bluetooth_t* e,
                                                          size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_bluetooth_service_uuid(const KD_enumerate_bluetooth_t* e,
                                                          size_t i) KD_NOEXCEPT;

// ---- Bluetooth LE ----
// The devices the platform's scans have seen (the scan is started separately), each typed by
// the first of its advertised services that a driver names. identifier is the BLE location.
typedef struct KD_enumerate_ble_s KD_enumerate_ble_t;
KD_EXPORT KD_enumerate_ble_t* KD_enumerate_ble_create(void) KD_NOEXCEPT;
KD_EXPORT void KD_enumerate_ble_destroy(KD_enumerate_ble_t* e) KD_NOEXCEPT;
KD_EXPORT size_t KD_enumerate_ble_len(const KD_enumerate_ble_t* e) KD_NOEXCEPT;
KD_EXPORT KD_dev_type_t KD_enumerate_ble_type(const KD_enumerate_ble_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_ble_name(const KD_enumerate_ble_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_ble_identifier(const KD_enumerate_ble_t* e,
                                                  size_t i) KD_NOEXCEPT;

// ---- BLE service types (no platform call) ----
// The four types that open by service, with a display name and the service UUID to use as the
// BLESRV location.
typedef struct KD_enumerate_blesrv_s KD_enumerate_blesrv_t;
KD_EXPORT KD_enumerate_blesrv_t* KD_enumerate_blesrv_create(void) KD_NOEXCEPT;
KD_EXPORT void KD_enumerate_blesrv_destroy(KD_enumerate_blesrv_t* e) KD_NOEXCEPT;
KD_EXPORT size_t KD_enumerate_blesrv_len(const KD_enumerate_blesrv_t* e) KD_NOEXCEPT;
KD_EXPORT KD_dev_type_t KD_enumerate_blesrv_type(const KD_enumerate_blesrv_t* e,
                                                 size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_blesrv_name(const KD_enumerate_blesrv_t* e,
                                               size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_blesrv_service_uuid(const KD_enumerate_blesrv_t* e,
                                                       size_t i) KD_NOEXCEPT;

// ---- MFi accessories ----
// One entry per accessory and per driver whose protocol list names the accessory's protocol.
typedef struct KD_enumerate_mfi_s KD_enumerate_mfi_t;
KD_EXPORT KD_enumerate_mfi_t* KD_enumerate_mfi_create(void) KD_NOEXCEPT;
KD_EXPORT void KD_enumerate_mfi_destroy(KD_enumerate_mfi_t* e) KD_NOEXCEPT;
KD_EXPORT size_t KD_enumerate_mfi_len(const KD_enumerate_mfi_t* e) KD_NOEXCEPT;
KD_EXPORT KD_dev_type_t KD_enumerate_mfi_type(const KD_enumerate_mfi_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_mfi_name(const KD_enumerate_mfi_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_mfi_protocol(const KD_enumerate_mfi_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_mfi_serialnum(const KD_enumerate_mfi_t* e, size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_mfi_manufacturer(const KD_enumerate_mfi_t* e,
                                                    size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_mfi_model_number(const KD_enumerate_mfi_t* e,
                                                    size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_mfi_firmware_revision(const KD_enumerate_mfi_t* e,
                                                         size_t i) KD_NOEXCEPT;
KD_EXPORT const char* KD_enumerate_mfi_hardware_revision(const KD_enumerate_mfi_t* e,
                                                         size_t i) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
