// The RBA family's entry: the private record and the slots.

#include <new>

#include "drivers/ingenico_rba/driver.h"

namespace kd::rba {
namespace {

void destroy(KD_dev_t* dev) {
  KD_rba_data_t* d = data(dev);
  if (d == nullptr) return;
  delete d;
  dev->drv = nullptr;
}

}  // namespace
}  // namespace kd::rba

extern "C" int KD_dev_slots_rba(KD_dev_t* dev) noexcept {
  auto* d = new (std::nothrow) KD_rba_data_t{};
  if (d == nullptr) return 0;
  d->profile = &kd::rba::kRbaProfile;
  dev->drv = d;
  dev->slots.destroy = kd::rba::destroy;
  return 1;
}
