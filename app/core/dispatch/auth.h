#pragma once
// Authentication of system actions (version, modifyconfig, shutdown, the device lists, docs,
// standalone from a client, sysinfo other than its version): the peer must be on the action's
// access list, and with a shared secret set the request must carry the HMAC-SHA256 proof.
// Master-command actions (modifyconfig, ipclientlist, sysinfo) use the master-command list and
// halvani.sharedsecret_mc, the others the unauthenticated list and halvani.sharedsecret.

#include <stdint.h>

#include "core/txn/txn.h"

namespace h::dispatch {

// The transaction's action needs the system authentication.
bool is_system_action(const h_txn_t* txn);

// True when authenticated. False with the refusal set as the result and RESTRICTED events
// recorded for the peer. `now`: Unix seconds, for the timestamp's 60 s window.
bool authenticate_system_action(h_txn_t* txn, int64_t now);

}  // namespace h::dispatch
