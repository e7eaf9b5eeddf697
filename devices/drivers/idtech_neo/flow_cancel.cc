// "EMV cancel": resets the reader's transaction (05-01), and the cleanup that runs it when a
// payment flow ends by an error or a cancel.

#include "drivers/idtech_neo/driver.h"
#include "kbase/hash_dict.h"

namespace kd::neo {
namespace {

constexpr uint16_t kCancelTransaction = 0x0501;

Status request_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Drops the card tags kept from a start, so that a later continue cannot put those of a
  // cancelled transaction into its result. data may return null, hence the test.
  if (KD_neo_data_t* d = data(dev)) d->start_icc.clear();
  return request(dev, kCancelTransaction, {}, "cancel");
}

Status receive_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = reply(dev, kCancelTransaction >> 8, nullptr, "cancel");
  // kEmvOpen goes away only when the reader has confirmed the reset; while waiting or after a
  // failure it stays as it was.
  if (s == K_STATE_MACHINE_NEXT) remove(dev, kEmvOpen);
  return s;
}

}  // namespace

K_state_machine_t* flow_emv_cancel() {
  return build("EMV cancel", kFlowFlags,
               {{1, "Reset transaction status", request_cancel},
                {2, "Receive reset response", receive_cancel}});
}

// Returns null if either object cannot be created or the insertion fails. The local `sub` is
// released on both paths, after the insertion has been tried.
K_state_machine_cleanup_t* cleanup_emv_cancel() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "Clean up", kFlowFlags);
  K_state_machine_t* sub = flow_emv_cancel();
  if (c == nullptr || sub == nullptr ||
      !K_state_machine_cleanup_insert_sub_state_machine(c, 3, 0, "Clean up EMV transaction", sub,
                                                        nullptr, nullptr, nullptr, 0)) {
    K_state_machine_cleanup_destroy(c);
    c = nullptr;
  }
  K_state_machine_destroy(sub);
  return c;
}

}  // namespace kd::neo
