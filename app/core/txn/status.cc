// Progress status and cancelability of a running transaction.
#include "core/txn/status.h"

#include <mutex>

namespace {

constexpr h_action_t kCancelableActions =
    H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_TXNFINISH |
    H_ACTION_CARDREQUEST | H_ACTION_TAB | H_ACTION_PASSTHROUGH | H_ACTION_PASSTHROUGHMAC |
    H_ACTION_DEVICELOAD | H_ACTION_DEVICEINFO | H_ACTION_DEVICECONDITION | H_ACTION_DEVICEUPLOAD |
    H_ACTION_DEVICEPRINT | H_ACTION_DEVICEREBOOT | H_ACTION_DEVICEUNPERSIST |
    H_ACTION_REQSIGNATURE | H_ACTION_REQCONFIRM | H_ACTION_REQINPUT | H_ACTION_READBARCODE |
    H_ACTION_OPENCASHDRAWER;

}  // namespace

void h_status_update(h_txn_t* txn, int status, const char* text) {
  if (!txn) return;
  std::scoped_lock lock(txn->dev_res_lock);
  // Code and text change under one hold of the lock, so a reader that takes it too cannot see the
  // new code with the old text.
  txn->dev_status = status;
  txn->dev_status_text = text && *text ? text : "Working...";
}

void h_status_update_external_select(h_txn_t* txn, const char* json) {
  if (!txn) return;
  std::scoped_lock lock(txn->dev_res_lock);
  if (json && *json) {
    // Counts every non-empty text, even a repeated one; clearing the selection leaves the count
    // alone.
    txn->ext_select_rec += 1;
    txn->ext_select_json = json;
  } else {
    txn->ext_select_json.clear();
  }
}

bool h_delayed_response(const h_txn_t* txn) {
  return txn && (txn->flags & H_FLAG_DELAYRESPONSE) != 0;
}

bool h_is_cancelable(const h_txn_t* txn) {
  if (!txn || txn->cancel_state != H_TXN_RUNNING || txn->finished) return false;
  // Exactly one action bit may be set, and it must be in the mask. Clearing the lowest bit tests
  // this: 0x4 & 0x3 is 0, but 0x6 & 0x5 is 0x4 and is refused. Zero would pass both bit tests,
  // hence the separate check.
  return txn->action != 0 && (txn->action & ~kCancelableActions) == 0 &&
         (txn->action & (txn->action - 1)) == 0;
}

