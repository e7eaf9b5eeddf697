// The UPP family's entry: the Ingenico core's slots with the UPP profile and UPP's own flows
// (open, load, payment start and begin, credentials), and the approval screen.

#include "core/dev/device.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/slots.h"
#include "drivers/ingenico_upp/flows.h"
#include "drivers/ingenico_upp/profile.h"

namespace {

constexpr uint64_t kApprovalShownMs = 2000;

// Runs during an EMV transaction too: the approval follows the card's last step.
KD_result_t display_approval_slot(KD_dev_t* dev, KD_cardtype_t cardtype) noexcept {
  if (kd::rba::data(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  kd::rba::set_uint(dev, kd::rba::kApprovalCardtype, cardtype);
  kd::rba::set_uint(dev, kd::rba::kApprovalDelayMs, kApprovalShownMs);
  K_state_machine_t* sm = KD_dev_upp_flow_display_approval();
  if (sm == nullptr) return KD_RESULT_GENERICFAIL;
  dev->sm = sm;
  return KD_RESULT_SUCCESS;
}

// No USB transport to set up: the core's HID layer is not added.
void setup_io_slot(KD_dev_t*, K_io_t*) noexcept {}

using kd::rba::made;
using kd::rba::Op;
constexpr kd::rba::OwnFlow kUppFlows[] = {
    {Op::kOpen, made<KD_dev_upp_flow_open>},
    {Op::kLoad, made<KD_dev_upp_flow_load>},
    {Op::kPaymentBegin, made<KD_dev_upp_flow_payment_begin>},
    {Op::kPaymentStart, made<KD_dev_upp_flow_payment_start>},
    {Op::kGetCredentials, made<KD_dev_upp_flow_get_credentials>},
};

}  // namespace

extern "C" int KD_dev_slots_upp(KD_dev_t* dev) noexcept {
  if (!kd::rba::install(dev, &kd::rba::kUppProfile, kUppFlows)) return 0;
  dev->slots.display_approval = display_approval_slot;
  dev->slots.setup_io = setup_io_slot;
  return 1;
}
