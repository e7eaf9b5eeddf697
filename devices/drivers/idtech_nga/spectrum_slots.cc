// The Spectrum Pro's slots: its record with the messenger, and the slots shared with the
// Augusta (the serial layer on serial connections too). Its operations come with its own flows.

#include "drivers/idtech_nga/driver.h"

namespace kd::idtech {

struct SpectrumData : KD_idtech_data_t {};

}  // namespace kd::idtech

extern "C" int KD_dev_slots_spectrum_pro(KD_dev_t* dev) noexcept {
  return kd::idtech::install_reader<kd::idtech::SpectrumData>(dev, true);
}
