#pragma once
// Test hooks of the device framework: tests give a device type a driver of their own, or hand
// the open sequence a connection of their own (an in-memory endpoint), so that framework
// behaviour is tested before the real drivers exist. Never used by the library itself.

#include "core/dev/device.h"

extern "C" {

typedef int (*KD_TEST_driver_create_t)(KD_dev_t* dev);
// Makes KD_create call `create` for `type` in place of the family's slot hook (the type's fixed
// settings are applied first). NULL restores the family's own. Set before creating devices.
KD_EXPORT void KD_TEST_set_driver_create(KD_dev_type_t type, KD_TEST_driver_create_t create) noexcept;

// Makes the open sequence take its connection from `make` (NULL restores the real transports):
// it answers a connection not yet on a loop (the device owns it), or NULL with a text.
typedef K_io_t* (*KD_TEST_connection_t)(KD_dev_t* dev, void* arg, char* errbuf, size_t errlen);
KD_EXPORT void KD_TEST_set_connection_factory(KD_TEST_connection_t make, void* arg) noexcept;

}  // extern "C"

namespace kd {
// The test's create function for `type`, or null.
KD_TEST_driver_create_t test_driver_create(KD_dev_type_t type);
// The test's connection factory; null when none is set.
KD_TEST_connection_t test_connection_factory(void** arg);
}  // namespace kd
