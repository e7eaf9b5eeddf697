// Installs the flows into the core's seams: one function per family.

#include "flows/install.h"

#include "core/dispatch/dispatch.h"
#include "core/runner/runner.h"
#include "core/service/service.h"
#include "flows/chkpwd.h"
#include "flows/kelvara.h"
#include "flows/passthrough.h"

namespace {

K_state_machine_t* passthrough_machine(h_txn_t*) { return h_create_state_machine_passthrough(); }

// The request machine every payment server step inserts.
void install_payment(bool on) {
  h_flow_payment_t p{};
  if (on) p.kelvara_machine = h_create_state_machine_kelvara;
  h_flow_set_payment(&p);
}

void install_password(bool on) {
  h_dispatch_set_step(H_VERIFY_STEP_CHKPWD, on ? h_create_state_machine_chkpwd : nullptr);
}

void install_passthrough(bool on) {
  h_dispatch_set_machine(H_DISPATCH_SM_PASSTHROUGH, on ? passthrough_machine : nullptr);
}

// A modifyconfig drops the link before it opens the database again, perhaps another one.
void link_disconnect() {
  comm_kelvara_disconnect();
  h::chkpwd::forget_users();
}

// What a modifyconfig restarts of the flows.
void install_modify_config(bool on) {
  h_modify_config_hooks_t mh{};
  if (on) {
    mh.kelvara_disconnect = link_disconnect;
    mh.kelvara_update_id = comm_kelvara_update_id;
  }
  h_modify_config_set_hooks(&mh);
}

// The merchant data, standin key, BIN range and ttid steps of the verification machine. Until
// their flows are installed here, each step goes on without loading anything.
K_state_machine_status_t step_go_on(void*, uint64_t*) { return K_STATE_MACHINE_NEXT; }
K_state_machine_t* empty_step() {
  K_state_machine_t* m = K_state_machine_create(0, "", 0x80);
  K_state_machine_insert_state(m, 1, 0, "", step_go_on, nullptr, 0);
  return m;
}
void install_merchant(bool on) {
  for (h_verify_step_t s : {H_VERIFY_STEP_MERCHINFO, H_VERIFY_STEP_STANDIN_KEY,
                            H_VERIFY_STEP_BINRANGES, H_VERIFY_STEP_TTID})
    h_dispatch_set_step(s, on ? empty_step : nullptr);
}

void install_all(bool on) {
  install_payment(on);
  install_password(on);
  install_passthrough(on);
  install_modify_config(on);
  install_merchant(on);
}

}  // namespace

namespace h::flows {

void install() { install_all(true); }
void uninstall() { install_all(false); }

}  // namespace h::flows
