// The Augusta's slots: its record with the messenger, and the slots shared with the Spectrum
// Pro. Its operations come with its own flows.

#include "drivers/idtech_nga/driver.h"

namespace kd::idtech {

struct AugustaData : KD_idtech_data_t {};

}  // namespace kd::idtech

extern "C" int KD_dev_slots_augusta(KD_dev_t* dev) noexcept {
  return kd::idtech::install_reader<kd::idtech::AugustaData>(dev, false);
}
