#pragma once
// The card entry interfaces a transaction offers on its device.

#include "core/txn/txn.h"
#include "kdevices/kd_enums.h"

// KD_INTERFACE_* bits: what the device (dev_caps) can read of the merchant's card types (swipe
// unless the merchant's "disable_msr_entry" flag is set), the chip reader alone while a chip
// must be used, without an interface that failed 3 times and without the disabled interfaces.
KD_interface_t h_get_entrymodes(const h_txn_t* txn);
