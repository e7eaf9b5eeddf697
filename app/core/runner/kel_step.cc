// The payment server step pattern.

#include "core/runner/kel_step.h"

#include "core/runner/runner.h"

bool h_flow_insert_kelvara_step(K_state_machine_t* m, uint64_t id, uint32_t status,
                                const char* descr, K_state_machine_pre_cb pre,
                                K_state_machine_post_cb post) {
  const h_flow_payment_t& payment = h::flows::payment();
  K_state_machine_t* sub = payment.kelvara_machine ? payment.kelvara_machine() : nullptr;
  if (!sub) return false;
  bool ok = K_state_machine_insert_sub_state_machine(m, id, status, descr, sub, pre, post,
                                                     nullptr, 0);
  K_state_machine_destroy(sub);
  return ok;
}
