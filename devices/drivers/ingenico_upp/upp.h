#pragma once
// The UPP family under its own names: the core's record and the helpers whose facts are UPP's.

#include <cstdint>

#include "core/dev/device.h"
#include "drivers/ingenico_rba/driver.h"

// The record of a UPP device is the core's, its model bits UPP's.
using KD_upp_data_t = KD_rba_data_t;

extern "C" {
// The UPP model bit of a model text (0 for none).
KD_INTERNAL uint32_t KD_upp_model_from_str(const char* text) noexcept;
// The capability bits of the device's model; no version removes one.
KD_INTERNAL uint32_t KD_dev_upp_caps(KD_dev_t* dev) noexcept;
// The UPP levels of assurance of the device's kernel.
KD_INTERNAL KD_result_t KD_dev_upp_loas(KD_dev_t* dev) noexcept;
// The core's failure reporter, its log line naming UPP.
KD_INTERNAL void KD_dev_upp_set_result(KD_dev_t* dev, KD_result_t code, const char* format,
                                       ...) noexcept __attribute__((format(printf, 3, 4)));
KD_INTERNAL bool KD_dev_upp_version_is_supported(uint32_t version) noexcept;
KD_INTERNAL bool KD_dev_upp_version_can_run_trans(uint32_t version) noexcept;
// Whether the version plays a brand's approval video.
KD_INTERNAL bool KD_dev_upp_version_plays_video(uint32_t version) noexcept;
// The device's model facts: approval videos, pole display, touch screen, buttons.
KD_INTERNAL bool KD_dev_upp_can_video(KD_dev_t* dev) noexcept;
KD_INTERNAL bool KD_dev_upp_can_pole(KD_dev_t* dev) noexcept;
KD_INTERNAL bool KD_dev_upp_has_touch_screen(KD_dev_t* dev) noexcept;
KD_INTERNAL uint32_t KD_dev_upp_num_buttons(KD_dev_t* dev) noexcept;
// No USB transport to set up.
KD_INTERNAL void KD_dev_upp_setup_io(KD_dev_t* dev, K_io_t* io) noexcept;
KD_INTERNAL KD_result_t KD_dev_upp_display_approval(KD_dev_t* dev, KD_cardtype_t cardtype) noexcept;
KD_INTERNAL void KD_dev_upp_set_lang_from_str(KD_dev_t* dev, const char* text) noexcept;
}
