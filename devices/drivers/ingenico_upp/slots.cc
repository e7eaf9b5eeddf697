// The UPP family's entry: the Ingenico core's slots with the UPP profile, and the approval
// screen.

#include "core/dev/device.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/profile.h"
#include "drivers/ingenico_rba/slots.h"
#include "drivers/ingenico_upp/flows.h"
#include "drivers/ingenico_upp/upp.h"

namespace {

constexpr uint64_t kApprovalShownMs = 2000;

}  // namespace

// Runs during an EMV transaction too: the approval follows the card's last step.
extern "C" KD_INTERNAL KD_result_t KD_dev_upp_display_approval(KD_dev_t* dev,
                                                               KD_cardtype_t cardtype) noexcept {
  if (kd::rba::data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  kd::rba::set_uint(dev, kd::rba::kApprovalCardtype, cardtype);
  kd::rba::set_uint(dev, kd::rba::kApprovalDelayMs, kApprovalShownMs);
  K_state_machine_t* sm = KD_dev_upp_flow_display_approval();
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}

extern "C" int KD_dev_slots_upp(KD_dev_t* dev) noexcept {
  if (!kd::rba::install(dev, &kd::rba::kUppProfile)) return 0;
  dev->slots.caps = KD_dev_upp_caps;
  dev->slots.loas = KD_dev_upp_loas;
  dev->slots.display_approval = KD_dev_upp_display_approval;
  dev->slots.setup_io = KD_dev_upp_setup_io;
  return 1;
}
