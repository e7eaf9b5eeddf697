// The Spectrum Pro's slots: its record with the messenger, and the slots shared with the
// Augusta. Its operations come with its own flows.

#include <new>

#include "drivers/idtech_nga/driver.h"

namespace kd::idtech {
namespace {

struct SpectrumData : KD_idtech_data_t {};

void spectrum_destroy(KD_dev_t* dev) {
  auto* d = static_cast<SpectrumData*>(data(dev));
  if (d == nullptr) return;
  KD_messaging_idtech_destroy(d->messenger);
  delete d;
  dev->drv = nullptr;
}

}  // namespace
}  // namespace kd::idtech

extern "C" int KD_dev_slots_spectrum_pro(KD_dev_t* dev) noexcept {
  auto* d = new (std::nothrow) kd::idtech::SpectrumData;
  if (d == nullptr) return 0;
  if (!kd::idtech::install_common(dev, d, true)) {
    delete d;
    return 0;
  }
  dev->slots.destroy = kd::idtech::spectrum_destroy;
  return 1;
}
