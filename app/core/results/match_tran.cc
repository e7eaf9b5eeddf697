// The running transaction a follow-up request names, checked against the asker's user.
#include "core/results/match_tran.h"

#include <string>

#include "core/client/comm.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/vocab/vocab.h"
#include "core/vocab/vocab_keys.h"

namespace {

// The user a transaction runs as: its API key id or its user name.
std::string user_of(const h_txn_t* txn) {
  return h_txn_credential(txn, txn->apikey_auth ? h::key::kApiKeyId : h::key::kUsername);
}

}  // namespace

h_txn_t* h_txn_get_match_tran(h_txn_t* txn) {
  const char* id = K_hash_dict_get(txn->request.get(), h::key::kId);
  const char* failure = nullptr;
  if (!id || !*id) {
    failure = "h_id missing or invalid command";
    h_txn_set_result(txn, H_ERRCODE_INVALID_USE, "%s", failure);
  } else {
    h_txn_t* found = h_txn_find_registered(id);
    if (found) {
      found->lock.lock();
      // Still alive under its lock: its owner's reference outlives this lock, so ours can go.
      if (found->destroyed) {
        found->lock.unlock();
        h_txn_unref(found);
        found = nullptr;
      } else {
        h_txn_unref(found);
      }
    }
    if (!found) {
      failure = "No outstanding transaction found";
      h_txn_set_result(txn, H_ERRCODE_UID_NOT_FOUND, "%s", failure);
    } else {
      const bool same_user =
          txn->apikey_auth == found->apikey_auth &&
          h::iequals(user_of(txn), user_of(found)) &&
          h::iequals(h_txn_credential(txn, h::key::kProfileId),
                     h_txn_credential(found, h::key::kProfileId));
      if (same_user) return found;
      found->lock.unlock();
      failure = "AUTHENTICATION MISMATCH";
      h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "%s", failure);
    }
  }
  const char* shown = id ? id : "";
  if (txn->action == H_ACTION_STATUS) {
    uint64_t conn = txn->comm ? comm_conn_id(txn->comm) : 0;
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN,
                  "[CONNID 0x%llX] TRANSACTION parsed - FAILED STATUS of \"%s\"",
                  static_cast<unsigned long long>(conn), shown);
  } else {
    const char* name = h_action_to_str(txn->action);
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "%s: %s referencing \"%s\"", failure,
                  name ? name : "", shown);
  }
  return nullptr;
}
