#pragma once
// Shorthands of the drivers over the device's state store (`KD_dev_t.state`): reads give the
// default when the key is absent or of another kind; a string set from null stores "". Event
// loop only, as the store's other users.

#include <cstdint>

#include "core/dev/device.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::state {

KD_INTERNAL bool get_bool(KD_dev_t* dev, uint64_t key);
KD_INTERNAL uint64_t get_uint(KD_dev_t* dev, uint64_t key, uint64_t dflt = 0);
KD_INTERNAL const char* get_str(KD_dev_t* dev, uint64_t key);  // null when absent
KD_INTERNAL void set_bool(KD_dev_t* dev, uint64_t key, bool value);
KD_INTERNAL void set_uint(KD_dev_t* dev, uint64_t key, uint64_t value);
KD_INTERNAL void set_str(KD_dev_t* dev, uint64_t key, const char* value);
KD_INTERNAL void remove(KD_dev_t* dev, uint64_t key);

}  // namespace kd::state
