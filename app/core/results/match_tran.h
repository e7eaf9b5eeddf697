#pragma once
// The running transaction a status, cancel, txnfinish or other follow-up request names.

#include "core/txn/txn.h"

// The running transaction named by `txn`'s request "h_id", returned with its `lock` held (the
// caller unlocks it); NULL with the failure set as `txn`'s result.
h_txn_t* h_txn_get_match_tran(h_txn_t* txn);
