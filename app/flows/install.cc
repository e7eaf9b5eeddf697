// Turns the flows on for the core (h::flows::machine and the dispatcher then call them, through
// flows/machines.cc) and fills the core's seams that the flows' data stand behind.

#include "flows/install.h"

#include "core/dispatch/dispatch.h"
#include "core/runner/db_step.h"
#include "core/runner/runner.h"
#include "core/store/stored_trans.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/server/kelvara.h"

namespace {

// The stored public key of verification; a user without one is not a database failure, the
// verification answers that the key is not available.
int load_pubkey(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  const int rc = stored_key_load(trans, txn, errbuf, errlen);
  return rc == K_SQL_FAILURE ? K_SQL_SUCCESS : rc;
}

// The dispatcher's merchant checks and stored key load, keeping what the core installed in its
// table.
void install_merchant(bool on) {
  h_dispatch_hooks_t dh = h::dispatch::hooks();
  dh.ebt_mapped_type = on ? h_kelvara_ebt_mapped_type : nullptr;
  dh.user_permitted = on ? h_merchinfo_user_permitted : nullptr;
  dh.load_pubkey = on ? load_pubkey : nullptr;
  h_dispatch_set_hooks(&dh);
}

void install_all(bool on) {
  install_merchant(on);
  h::flows::set_on(on);
}

}  // namespace

namespace h::flows {

void install() { install_all(true); }
void uninstall() { install_all(false); }

}  // namespace h::flows
