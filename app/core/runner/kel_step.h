#pragma once
// The payment server step: a state fills `kel_req` ("action" and the action's keys), then the
// payment server request machine runs as a sub-machine, and the next state reads `kel_class`,
// `outcome` and `kel_resp`. The machine's sending state carries the "Clean up Payment Server
// request" cleanup (h_create_cleanup_kelvara), so a reset never leaves a request outstanding
// without collecting its reply.

#include <stdint.h>

#include "kbase/state_machine.h"

// Inserts the payment server request machine (h_create_state_machine_kelvara,
// flows/server/kelvara_request.cc) as state `id` with `pre` and `post` (NULL allowed). False when
// the insert fails.
bool h_flow_insert_kelvara_step(K_state_machine_t* m, uint64_t id, uint32_t status,
                                const char* descr, K_state_machine_pre_cb pre,
                                K_state_machine_post_cb post);
