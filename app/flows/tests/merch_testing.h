#pragma once
// Running one merchant-side machine (merchant information, BIN ranges, standin key, ttid
// mapping) against the simulator: the machine runs between a first state that takes the user id
// from the request's "t_user" and a last one that reports what the machine left in the
// transaction as "t_*" reply pairs, whatever the machine answered.

#include <string>

#include "core/runner/machines.h"
#include "core/util/user_id.h"
#include "flows/merchant/merchinfo.h"
#include "flows_testing.h"

namespace h::flowtest {

inline K_state_machine_status_t take_user(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  const char* user = h::dict_value(txn->request, "t_user");
  if (user) h_user_id_from_str(user, &txn->user_id);
  // A merchant record loaded with these feature bits.
  if (const char* features = h::dict_value(txn->request, "t_features")) {
    if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
    txn->merchinfo->loaded = true;
    txn->merchinfo->features = static_cast<uint32_t>(std::stoul(features, nullptr, 0));
  }
  return K_STATE_MACHINE_NEXT;
}

inline K_state_machine_status_t report(void* arg, uint64_t*) {
  h_txn_t* txn = static_cast<h_txn_t*>(arg);
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  K_hash_dict_t* r = txn->response.get();
  auto put = [r](const char* k, const std::string& v) { K_hash_dict_insert(r, k, v.c_str()); };
  const char* action = h_action_to_str(txn->action);
  put("t_action", action ? action : "");
  const char* stored = h_stored_action_to_str(txn->stored_action);
  put("t_standin", stored ? stored : "");
  put("t_flags", std::to_string(txn->flags));
  for (const char* k : {"action", "admin", "action_trans", "ttid", "h_ttid"}) {
    const char* v = h::dict_value(txn->request, k);
    put((std::string("t_req_") + k).c_str(), v ? v : "<none>");
  }
  const h_merchinfo_t* m = txn->merchinfo;
  put("t_loaded", m && m->loaded ? "yes" : "no");
  put("t_classes", std::to_string(m ? m->card_classes : 0));
  put("t_user_id", std::to_string(txn->user_id));
  return K_STATE_MACHINE_DONE;
}

// The machine of a test: `sub` (taken) between take_user and report. The first state also
// loads a merchant record with the request's "t_features" bits.
inline K_state_machine_t* wrapped(K_state_machine_t* sub) {
  K_state_machine_t* m = K_state_machine_create(0, "Test", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Taking the user", take_user, nullptr, 0);
  K_state_machine_insert_sub_state_machine(m, 2, 0, "Machine under test", sub, nullptr,
                                           state_next_post, nullptr, 0);
  K_state_machine_destroy(sub);
  K_state_machine_insert_state(m, 3, 0, "Reporting", report, nullptr, 0);
  return m;
}

inline std::string pair_of(const Reply& r, const char* key) {
  auto it = r.pairs.find(key);
  return it == r.pairs.end() ? "<none>" : it->second;
}

// The simulator requests' "action" and sub-action ("admin", "termload", "merchinfo") words.
inline std::vector<std::string> request_words(
    const std::vector<std::map<std::string, std::string>>& reqs, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < reqs.size(); ++i) {
    const auto& r = reqs[i];
    std::string w = r.count("action") ? r.at("action") : "";
    for (const char* k : {"admin", "termload", "merchinfo", "veilstrandprovision"})
      if (r.count(k)) w += " " + r.at(k);
    out.push_back(w);
  }
  return out;
}

}  // namespace h::flowtest
