// The payment server step pattern.

#include "core/runner/kel_step.h"

#include "flows/server/kelvara.h"

// Builds a payment server request machine, inserts it as a sub-machine and then gives up its own
// handle whether or not the insert worked; a failed build also returns false.
bool h_flow_insert_kelvara_step(K_state_machine_t* m, uint64_t id, uint32_t status,
                                const char* descr, K_state_machine_pre_cb pre,
                                K_state_machine_post_cb post) {
  K_state_machine_t* sub = h_create_state_machine_kelvara();
  if (!sub) return false;
  bool ok = K_state_machine_insert_sub_state_machine(m, id, status, descr, sub, pre, post,
                                                     nullptr, 0);
  K_state_machine_destroy(sub);
  return ok;
}
