#pragma once
// What the UPP flows ask of the device's model and version: whether it plays a brand's approval
// video. The other UPP facts are the profile's (drivers/ingenico_upp/profile.h), read through
// the core.

#include <cstdint>

#include "core/dev/device.h"
#include "drivers/ingenico_rba/driver.h"

// The record of a UPP device is the core's, its model bits UPP's.
using KD_upp_data_t = KD_rba_data_t;

extern "C" {
// Whether the version plays a brand's approval video: 7.x from 7.80.10 on, 8.0 and later always.
KD_INTERNAL bool KD_dev_upp_version_plays_video(uint32_t version) noexcept;
// Whether the device's model shows the approval screens that play videos (false without a
// record or for an unknown model).
KD_INTERNAL bool KD_dev_upp_can_video(KD_dev_t* dev) noexcept;
}
