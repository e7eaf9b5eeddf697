// The UPP-named helpers: the core's functions over the UPP profile.

#include <cstdarg>

#include "drivers/ingenico_rba/profile.h"
#include "drivers/ingenico_rba/slots.h"
#include "drivers/ingenico_upp/upp.h"

using kd::rba::kUppProfile;

namespace {

// The UPP model row of the device; null without a record or for an unknown model.
const kd::rba::ModelRow* row_of(KD_dev_t* dev) {
  const KD_upp_data_t* d = kd::rba::data(dev);
  return d != nullptr ? kd::rba::model_row(kUppProfile, d->model) : nullptr;
}

}  // namespace

extern "C" {

KD_INTERNAL uint32_t KD_upp_model_from_str(const char* text) noexcept {
  return kd::rba::model_from_str(kUppProfile, text);
}

KD_INTERNAL uint32_t KD_dev_upp_caps(KD_dev_t* dev) noexcept {
  return kd::rba::device_caps(dev, kUppProfile);
}

KD_INTERNAL KD_result_t KD_dev_upp_loas(KD_dev_t* dev) noexcept {
  return kd::rba::device_loas(dev, kUppProfile);
}

KD_INTERNAL void KD_dev_upp_set_result(KD_dev_t* dev, KD_result_t code, const char* format,
                                       ...) noexcept {
  va_list ap;
  va_start(ap, format);
  kd::rba::set_result_v(dev, kUppProfile.app, code, format, ap);
  va_end(ap);
}

KD_INTERNAL bool KD_dev_upp_version_is_supported(uint32_t version) noexcept {
  return kd::rba::version_is_supported(kUppProfile, version);
}

KD_INTERNAL bool KD_dev_upp_version_can_run_trans(uint32_t version) noexcept {
  return kd::rba::version_can_run_trans(kUppProfile, version);
}

// 7.x versions play the approval video from 7.80.10 on; 8.0 and later always.
KD_INTERNAL bool KD_dev_upp_version_plays_video(uint32_t v) noexcept {
  if (v < 70000) return false;
  if (v > 79999) return true;
  const uint32_t minor = (v / 1000) % 10;
  return minor > 8 || (minor == 8 && v % 100 >= 10);
}

KD_INTERNAL bool KD_dev_upp_can_video(KD_dev_t* dev) noexcept {
  const kd::rba::ModelRow* row = row_of(dev);
  return row != nullptr && row->plays_video;
}

KD_INTERNAL bool KD_dev_upp_can_pole(KD_dev_t* dev) noexcept {
  const kd::rba::ModelRow* row = row_of(dev);
  return row != nullptr && row->pole;
}

KD_INTERNAL bool KD_dev_upp_has_touch_screen(KD_dev_t* dev) noexcept {
  const kd::rba::ModelRow* row = row_of(dev);
  return row != nullptr && row->touch;
}

KD_INTERNAL uint32_t KD_dev_upp_num_buttons(KD_dev_t* dev) noexcept {
  const kd::rba::ModelRow* row = row_of(dev);
  return row != nullptr ? row->buttons : 0;
}

KD_INTERNAL void KD_dev_upp_setup_io(KD_dev_t*, K_io_t*) noexcept {}

}  // extern "C"
