// The UPP model and version facts the approval flow asks for.

#include "drivers/ingenico_upp/profile.h"
#include "drivers/ingenico_upp/upp.h"

extern "C" {

KD_INTERNAL bool KD_dev_upp_version_plays_video(uint32_t v) noexcept {
  if (v < 70000) return false;
  if (v > 79999) return true;
  const uint32_t minor = (v / 1000) % 10;
  return minor > 8 || (minor == 8 && v % 100 >= 10);
}

KD_INTERNAL bool KD_dev_upp_can_video(KD_dev_t* dev) noexcept {
  const KD_upp_data_t* d = kd::rba::data(dev);
  const kd::rba::ModelRow* row = d != nullptr ? kd::rba::model_row(kd::rba::kUppProfile, d->model)
                                              : nullptr;
  return row != nullptr && row->plays_video;
}

}  // extern "C"
