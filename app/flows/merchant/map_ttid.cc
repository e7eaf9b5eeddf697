// "Map TTID": turns a request on an earlier transaction into what must really be done: a
// passthrough on the server's ttid (with MAC when the server asks for it), or a change or void of
// the stored transaction.

#include "flows/merchant/map_ttid.h"

#include <string>

#include "core/config/settings.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/txn/merch_access.h"
#include "core/util/user_id.h"
#include "core/vocab/vocab.h"
#include "core/vocab/vocab_keys.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/server/kelvara.h"

namespace {

using h::flows::T;

// A request naming a server ttid runs from kCheck through kUpdate, kReversal and kMacCheck, and on
// to kSend and kResponse if a MAC may be needed. One naming a transaction stored here first passes
// kValidate and kFlip: if its reply has a server ttid it joins that path at kUpdate, otherwise it
// goes to kFieldEdit and kStoredReversal. States that return NEXT without setting next_id rely on
// the order of these ids. The rewrites change txn and its request dictionary together, and a state
// that has rewritten the request ends the machine.
enum : uint64_t {
  kCheck = 1,
  kValidate = 2,
  kFlip = 3,
  kUpdate = 4,
  kReversal = 5,
  kMacCheck = 6,
  kSend = 7,
  kResponse = 8,
  kFieldEdit = 9,
  kStoredReversal = 10,
};

// An absent key and an empty value look the same to callers.
std::string get(const K_hash_dict_t* req, const char* key) {
  const char* v = K_hash_dict_get(req, key);
  return v ? v : "";
}

// Looks at the first character alone: "H123" and "h123" count, "123" and an empty id do not.
bool is_h(const std::string& id) { return !id.empty() && (id[0] == 'H' || id[0] == 'h'); }

bool is_any(const std::string& v, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (h::iequals(v, n)) return true;
  return false;
}

// The action is held both in txn and in the request, and the two must agree, so change it through
// here.
void become(h_txn_t* txn, h_action_t action) {
  txn->action = action;
  K_hash_dict_insert(txn->request.get(), h::key::kAction, h_action_to_str(action));
}

// Like become(), keeps the stored action in txn and its text in the request in step.
void become_stored(h_txn_t* txn, h_stored_action_t sub) {
  become(txn, H_ACTION_STANDIN);
  txn->stored_action = sub;
  K_hash_dict_insert(txn->request.get(), h::key::kStandin, h_stored_action_to_str(sub));
}

}  // namespace

namespace h::ttid {

// Sorts the two ids by their form, not by the key they came under. A ttid of H5 with no second id
// moves to kTtidH; H5 and 77 under the wrong keys change places. If both start with H, the one
// from kPsTtid wins; if neither does, the one from kTtidH wins.
void normalise_ids(K_hash_dict_t* req) {
  const std::string ttid = get(req, h::key::kPsTtid);
  const std::string httid = get(req, h::key::kTtidH);
  std::string new_ttid = ttid, new_httid = httid;
  if (is_h(ttid)) {
    new_httid = ttid;
    new_ttid.clear();
  }
  if (!httid.empty() && !is_h(httid)) {
    new_ttid = httid;
    // When ttid was an H id, new_httid already holds it and must not be cleared.
    if (!is_h(ttid)) new_httid.clear();
  }
  // Empty ids are removed rather than stored empty, because state_check() tests for the presence
  // of the keys.
  if (new_ttid.empty()) {
    K_hash_dict_remove(req, h::key::kPsTtid);
  } else {
    K_hash_dict_insert(req, h::key::kPsTtid, new_ttid.c_str());
  }
  if (new_httid.empty()) {
    K_hash_dict_remove(req, h::key::kTtidH);
  } else {
    K_hash_dict_insert(req, h::key::kTtidH, new_httid.c_str());
  }
}

// For another stored action it returns false with the request untouched, and state_update() moves
// on to the reversal check.
bool rewrite_update(h_txn_t* txn) {
  if (txn->stored_action != H_STORED_UPDATE) return false;
  K_hash_dict_t* req = txn->request.get();
  become(txn, H_ACTION_PASSTHROUGH);
  if (!is_any(get(req, "action"), {"force", "preauthcomplete"})) {
    K_hash_dict_insert(req, "action", "admin");
    K_hash_dict_insert(req, "admin", "fieldedit");
  }
  if (!is_any(get(req, "action_trans"), {"force", "preauthcomplete"})) {
    K_hash_dict_insert(req, "action", "admin");
    K_hash_dict_insert(req, "admin", "fieldedit");
    K_hash_dict_remove(req, "action_trans");
  }
  return true;
}

// A void of a stored transaction becomes a reversal passed through to the server, since the
// request now carries the server's own ttid. Returns false without changes for other stored
// actions.
bool rewrite_reversal(h_txn_t* txn) {
  if (txn->stored_action != H_STORED_VOID) return false;
  become(txn, H_ACTION_PASSTHROUGH);
  K_hash_dict_insert(txn->request.get(), "action", "reversal");
  return true;
}

// The opposite direction to rewrite_update(): an edit meant for the server becomes an update of
// the transaction stored here. The edit may be named by action and admin or by action_trans and
// action_admin, and the first pair is tried first. With neither it returns false and changes
// nothing.
bool rewrite_stored_field_edit(h_txn_t* txn) {
  K_hash_dict_t* req = txn->request.get();
  const std::string action = get(req, "action");
  const std::string admin = get(req, "admin");
  const std::string trans = get(req, "action_trans");
  const std::string trans_admin = get(req, "action_admin");
  const std::initializer_list<const char*> kEdits = {"adjust", "force", "preauthcomplete"};
  const bool admin_edit = h::iequals(admin, "fieldedit");
  if ((h::iequals(action, "admin") && admin_edit) || is_any(action, kEdits)) {
    // An action of "force" is removed, as the stored update takes its place; the pair admin and
    // fieldedit is left in the request.
    if (!admin_edit) K_hash_dict_remove(req, "action");
  } else if (is_any(trans, kEdits) || h::iequals(trans_admin, "fieldedit")) {
    if (!h::iequals(trans_admin, "fieldedit")) {
      K_hash_dict_remove(req, "action_trans");
      K_hash_dict_remove(req, "action_admin");
    }
  } else {
    return false;
  }
  become_stored(txn, H_STORED_UPDATE);
  return true;
}

// Checks action before action_trans and removes just the key that matched, so action "void" with
// action_trans "void" keeps the latter.
bool rewrite_stored_reversal(h_txn_t* txn) {
  K_hash_dict_t* req = txn->request.get();
  const std::initializer_list<const char*> kVoids = {"reversal", "void"};
  if (is_any(get(req, "action"), kVoids)) {
    K_hash_dict_remove(req, "action");
  } else if (is_any(get(req, "action_trans"), kVoids)) {
    K_hash_dict_remove(req, "action_trans");
  } else {
    return false;
  }
  become_stored(txn, H_STORED_VOID);
  return true;
}

}  // namespace h::ttid

namespace {

K_state_machine_status_t state_check(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* req = txn->request.get();
  // Must come first: the tests below take it that each id now sits under the key for its form.
  h::ttid::normalise_ids(req);
  const bool ttid = K_hash_dict_exists(req, h::key::kPsTtid);
  const bool httid = K_hash_dict_exists(req, h::key::kTtidH);
  if (!ttid && !httid) return K_STATE_MACHINE_DONE;
  // A passthrough that already names the server's transaction needs no mapping, so the local id is
  // dropped and the request goes on unchanged otherwise.
  if (txn->action == H_ACTION_PASSTHROUGH && ttid) {
    K_hash_dict_remove(req, h::key::kTtidH);
    return K_STATE_MACHINE_DONE;
  }
  *next_id = httid ? kValidate : kUpdate;
  return K_STATE_MACHINE_NEXT;
}

// The stored transaction's number for the user: a reply to it, else the transaction itself of a
// type the action may refer to.
int validate_ttid(K_sql_trans_t* trans, h_txn_t* txn, char* errbuf, size_t errlen) {
  // Becomes 1 when an id could be read from the request; with another value both queries are
  // skipped and the answer is "false".
  int code = 0;
  const int64_t id = h_txn_get_uttid(txn, &code, nullptr, 0);
  // Both queries filter by user, so the number of another user's transaction is reported as not
  // found.
  const K_sql_value_t user = K_sql_int64(h_user_id_to_db(txn->user_id));
  bool found = false;
  std::string v;
  int rc = K_SQL_SUCCESS;
  if (code == 1) {
    rc = h::flows::query_value(trans,
                               "SELECT h_ttid FROM stored_response_meta WHERE h_ttid = ? AND "
                               "userid = ?",
                               {K_sql_int64(id), user}, &found, &v, errbuf, errlen);
    // The transaction itself is looked up only if no reply was found. A tab action accepts type 2,
    // other actions types 1 and 3.
    if (K_sql_result_is_success(rc) && !found) {
      const char* sql = txn->action == H_ACTION_TAB
                            ? "SELECT h_ttid FROM stored_trans_meta WHERE h_ttid = ? AND "
                              "userid = ? AND type = 2"
                            : "SELECT h_ttid FROM stored_trans_meta WHERE h_ttid = ? AND "
                              "userid = ? AND type IN (1, 3)";
      rc = h::flows::query_value(trans, sql, {K_sql_int64(id), user}, &found, &v, errbuf, errlen);
    }
  }
  // A failed query returns before "found" is written, and post_validate() treats a missing entry
  // as not found.
  if (!K_sql_result_is_success(rc)) return rc;
  K_hash_dict_insert(txn->db_result.get(), "found", found ? "true" : "false");
  return K_SQL_SUCCESS;
}

// Records the error on txn but does not stop the machine: the next state is kFlip in either case.
K_state_machine_status_t post_validate(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const char* found = h::dict_value(txn->db_result, "found");
  if (!found || std::string(found) != "true")
    h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "ttid not found for user");
  *next_id = kFlip;
  return K_STATE_MACHINE_NEXT;
}

// The server's ttid of the stored transaction's uploaded reply, when there is one.
bool flip_resp_ttid(h_txn_t* txn) {
  // Set first, so the early return for an unreadable id still leaves a definite answer for
  // post_flip().
  K_hash_dict_insert(txn->db_result.get(), "flipped", "false");
  int code = 0;
  const int64_t id = h_txn_get_uttid(txn, &code, nullptr, 0);
  if (code != 1) return true;
  bool found = false;
  std::string ttid;
  const int rc = h::flows::pool_query_value(
      "SELECT ttid FROM stored_response_meta WHERE h_ttid = ? AND userid = ?",
      {K_sql_int64(id), K_sql_int64(h_user_id_to_db(txn->user_id))}, &found, &ttid);
  if (!K_sql_result_is_success(rc)) return false;
  // A reply row whose ttid is empty or "0" counts as having no server ttid, and the transaction
  // keeps being handled as a stored one.
  if (found && !ttid.empty() && ttid != "0") {
    K_hash_dict_insert(txn->db_result.get(), "flipped", "true");
    K_hash_dict_insert(txn->db_result.get(), "ttid", ttid.c_str());
  }
  return true;
}

// Unlike post_validate(), passes a failed step's status on, since without an answer it cannot tell
// which of the two paths applies.
K_state_machine_status_t post_flip(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != K_STATE_MACHINE_DONE) return sub;
  const char* flipped = h::dict_value(txn->db_result, "flipped");
  if (!flipped || std::string(flipped) != "true") {
    *next_id = kFieldEdit;
    return K_STATE_MACHINE_NEXT;
  }
  K_hash_dict_t* req = txn->request.get();
  // The job writes "ttid" together with "flipped" = "true", so the value is present here; building
  // the string from a null pointer would be undefined.
  const std::string ttid = h::dict_value(txn->db_result, "ttid");
  // Logged before the local id is removed below, as the message reads it from the request.
  h_logging_log(H_LOG_INFO, txn->log_id, H_LOGID_TRAN, "%s ttid %s mapped to ttid %s", "Halvani",
                get(req, h::key::kTtidH).c_str(), ttid.c_str());
  K_hash_dict_insert(req, h::key::kPsTtid, ttid.c_str());
  K_hash_dict_remove(req, h::key::kTtidH);
  *next_id = kUpdate;
  return K_STATE_MACHINE_NEXT;
}

// DONE after a rewrite skips the reversal and MAC checks; NEXT goes on to them.
K_state_machine_status_t state_update(void* arg, uint64_t*) {
  return h::ttid::rewrite_update(T(arg)) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// Reached when the request was no update. A rewritten reversal ends the machine here, without the
// MAC check.
K_state_machine_status_t state_reversal(void* arg, uint64_t*) {
  return h::ttid::rewrite_reversal(T(arg)) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_mac_check(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // One of the two features is enough. The merchant is tested as loaded before its features are
  // read, and the order of the conditions keeps it so.
  const uint32_t mac = H_MERCH_FEATURE_INTERAC_MAC | H_MERCH_FEATURE_INTERAC_DUKPT_MAC;
  if (txn->action != H_ACTION_PASSTHROUGH || !h::merch::loaded(txn) ||
      !(h_merchinfo_features(txn) & mac) || !h_kelvara_could_mac_trantype(txn))
    return K_STATE_MACHINE_DONE;
  // Asks the server about the card type of the earlier transaction; state_response() reads
  // mac_required from the reply.
  txn->kel_req.reset(K_hash_dict_create(8, K_HASH_DICT_REQUEST));
  K_hash_dict_insert(txn->kel_req.get(), "action", "cardtype");
  K_hash_dict_insert(txn->kel_req.get(), "ttid", get(txn->request.get(), "ttid").c_str());
  return K_STATE_MACHINE_NEXT;
}

// A failed query or a reply without a true mac_required leaves the request a plain passthrough; no
// error is set on txn.
K_state_machine_status_t state_response(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (txn->kel_class == H_KEL_CLASS_OK &&
      h_settings_truth(h::dict_value(txn->kel_resp, "mac_required"))) {
    become(txn, H_ACTION_PASSTHROUGHMAC);
    // Assigns the flags rather than adding a bit, so those set before are replaced.
    txn->flags = H_FLAG_DEVICEONLY;
  }
  return K_STATE_MACHINE_DONE;
}

// Reached from post_flip() when the transaction has no server ttid; a request that is no edit goes
// on to the reversal check.
K_state_machine_status_t state_field_edit(void* arg, uint64_t*) {
  return h::ttid::rewrite_stored_field_edit(T(arg)) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_stored_reversal(void* arg, uint64_t*) {
  // The result is not needed: this is the last state, and a request that is neither edit nor void
  // leaves with its action unchanged.
  h::ttid::rewrite_stored_reversal(T(arg));
  return K_STATE_MACHINE_DONE;
}

}  // namespace

// kResponse returns DONE, so the server path does not run on into kFieldEdit, which post_flip()
// enters by its id.
K_state_machine_t* h_create_state_machine_map_ttid() {
  K_state_machine_t* m = K_state_machine_create(0, "Map TTID", H_SM_FLAGS);
  K_state_machine_insert_state(m, kCheck, 0, "Checking for TTID", state_check, nullptr, 0);
  h::flows::insert_db_step(m, kValidate, "Determining UTTID validity",
                           h::flows::trans_job<validate_ttid>, post_validate);
  h::flows::insert_db_step(m, kFlip, "Determining TTID mapping", h::flows::pool_job<flip_resp_ttid>,
                           post_flip);
  K_state_machine_insert_state(m, kUpdate, 0, "Checking if TTID is update", state_update, nullptr,
                               0);
  K_state_machine_insert_state(m, kReversal, 0, "Checking if TTID is reversal", state_reversal,
                               nullptr, 0);
  K_state_machine_insert_state(m, kMacCheck, 0, "Checking if TTID needs MACing", state_mac_check,
                               nullptr, 0);
  // Sends the kel_req built by state_mac_check(), which ends the machine itself when there is
  // nothing to ask.
  h_flow_insert_kelvara_step(m, kSend, 0, "Sending data", nullptr, state_next_post);
  K_state_machine_insert_state(m, kResponse, 0, "Processing response", state_response, nullptr, 0);
  K_state_machine_insert_state(m, kFieldEdit, 0, "Checking if UTTID is field edit",
                               state_field_edit, nullptr, 0);
  K_state_machine_insert_state(m, kStoredReversal, 0, "Checking if UTTID is reversal",
                               state_stored_reversal, nullptr, 0);
  return m;
}
