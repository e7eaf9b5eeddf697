// The Augusta's slots: its record with the messenger, and the slots shared with the Spectrum
// Pro. Its operations come with its own flows.

#include <new>

#include "drivers/idtech_nga/driver.h"

namespace kd::idtech {
namespace {

struct AugustaData : KD_idtech_data_t {};

void augusta_destroy(KD_dev_t* dev) {
  auto* d = static_cast<AugustaData*>(data(dev));
  if (d == nullptr) return;
  KD_messaging_idtech_destroy(d->messenger);
  delete d;
  dev->drv = nullptr;
}

}  // namespace
}  // namespace kd::idtech

extern "C" int KD_dev_slots_augusta(KD_dev_t* dev) noexcept {
  auto* d = new (std::nothrow) kd::idtech::AugustaData;
  if (d == nullptr) return 0;
  if (!kd::idtech::install_common(dev, d, false)) {
    delete d;
    return 0;
  }
  dev->slots.destroy = kd::idtech::augusta_destroy;
  return 1;
}
