// "EMV cancel": resets the reader's transaction (05-01), and the cleanup that runs it when a
// payment flow ends by an error or a cancel.

#include "drivers/idtech_neo/driver.h"
#include "kbase/hash_dict.h"

namespace kd::neo {
namespace {

constexpr uint16_t kCancelTransaction = 0x0501;

Status request_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_hash_dict_remove(dev->info, "icc");
  return request(dev, kCancelTransaction, {}, "cancel");
}

Status receive_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = reply(dev, kCancelTransaction >> 8, nullptr, "cancel");
  if (s == K_STATE_MACHINE_NEXT) remove_key(dev, kEmvOpen);
  return s;
}

}  // namespace

K_state_machine_t* build(KD_dev_t* dev, const char* descr, uint32_t flags,
                         std::initializer_list<StateRow> rows) {
  K_state_machine_t* sm = K_state_machine_create(0, descr, flags);
  if (sm == nullptr) return nullptr;
  for (const StateRow& r : rows) {
    K_state_machine_cleanup_t* cleanup = r.cleanup != nullptr ? r.cleanup(dev) : nullptr;
    bool ok;
    if (r.sub != nullptr) {
      K_state_machine_t* sub = r.sub(dev);
      ok = sub != nullptr && K_state_machine_insert_sub_state_machine(sm, r.id, 0, r.descr, sub,
                                                                      r.pre, r.post, cleanup, 0);
      K_state_machine_destroy(sub);
    } else {
      ok = K_state_machine_insert_state(sm, r.id, 0, r.descr, r.fn, cleanup, 0);
    }
    K_state_machine_cleanup_destroy(cleanup);
    if (!ok) {
      K_state_machine_destroy(sm);
      return nullptr;
    }
  }
  return sm;
}

K_state_machine_t* flow_emv_cancel(KD_dev_t* dev) {
  return build(dev, "EMV cancel", kFlowFlags,
               {{1, "Reset transaction status", request_cancel},
                {2, "Receive reset response", receive_cancel}});
}

K_state_machine_cleanup_t* cleanup_emv_cancel(KD_dev_t* dev) {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "Clean up", kFlowFlags);
  K_state_machine_t* sub = flow_emv_cancel(dev);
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
