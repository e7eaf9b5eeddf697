// The card entry interfaces of a transaction.

#include "flows/payment/entrymodes.h"

#include "flows/merchant/merchinfo.h"

namespace {

// Failed reads of one interface after which it is no longer offered.
constexpr uint64_t kMaxAttempts = 3;

}  // namespace

// Without merchant info both chip and tap drop out, while swipe depends on the device alone.
KD_interface_t h_get_entrymodes(const h_txn_t* txn) {
  const h_merchinfo_t* m = txn->merchinfo;
  const bool msr = (txn->dev_caps & KD_CAP_MSR) && !(m && m->flags.count("disable_msr_entry"));
  KD_interface_t modes = KD_INTERFACE_CONTACT | KD_INTERFACE_CONTACTLESS;
  if (msr) modes |= KD_INTERFACE_MSR;
  if (!(txn->dev_caps & KD_CAP_EMV) || !(m && m->emv_contact_types)) modes &= ~KD_INTERFACE_CONTACT;
  if (!(txn->dev_caps & KD_CAP_TAP) || !(m && m->emv_contactless_types))
    modes &= ~KD_INTERFACE_CONTACTLESS;
  // Runs after the capability checks, so a chip is forced only where it can be read. At 2 failed
  // chip reads contact alone is offered; at 3 this is skipped, so tap and swipe stay while contact
  // is removed below.
  if ((modes & KD_INTERFACE_CONTACT) && txn->force_insert && txn->chip_attempts < kMaxAttempts)
    modes = KD_INTERFACE_CONTACT;
  if (txn->chip_attempts >= kMaxAttempts) modes &= ~KD_INTERFACE_CONTACT;
  if (txn->tap_attempts >= kMaxAttempts) modes &= ~KD_INTERFACE_CONTACTLESS;
  if (txn->swipe_attempts >= kMaxAttempts) modes &= ~KD_INTERFACE_MSR;
  return modes & ~txn->disabled_interfaces;
}
