#pragma once
// The merchant record (h_merchinfo_t) of a transaction and the machines that pull the merchant's
// permissions, card parameters and terminal parameters from the payment server, keep them per
// user in the `command` table and load them into the record.
//
// The record is created empty with the transaction and replaced on every load; its texts and
// dictionaries belong to it. Everything here runs under the transaction's lock, except the
// database jobs, which run on the SQL thread pool while the machine waits.

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <set>
#include <string>

#include "core/txn/txn.h"
#include "kcard/cardtype.h"

// Feature bits of the record.
enum : uint32_t {
  H_MERCH_FEATURE_EMV = 0x01,
  H_MERCH_FEATURE_INTERAC_MAC = 0x10,
  H_MERCH_FEATURE_INTERAC_DUKPT_MAC = 0x20,
  H_MERCH_FEATURE_CONTACTLESS = 0x40,
};

struct h_merchinfo_s {
  bool loaded = false;  // filled by a successful load
  uint32_t industry = 0;
  uint32_t card_classes = 0;
  uint32_t features = 0;
  KC_cardtype_t card_types = 0;
  KC_cardtype_t emv_contact_types = 0;
  KC_cardtype_t emv_contactless_types = 0;
  KC_cardtype_t mac_types = 0;
  KC_cardtype_t dukpt_mac_types = 0;
  KC_cardtype_t standin_types = 0;
  h::Dict perms;        // name -> "1"
  h::Dict admin_perms;  // name -> "1"
  h::Dict merch_ids;    // card type name -> last four characters of the merchant id
  std::string merch_id;
  h::Dict processors;  // card type name -> processor
  std::string processor;
  bool e2ekeys = false;
  h::Dict rcpt_fields;  // merch_name, merch_addr1 ...
  h::Dict amounts;      // cashback, cashbackmax, cashback_purchmin, tippercent
  std::set<std::string> flags;
  std::map<KC_cardtype_t, int64_t> nosig_limits;  // cents
  int64_t nosig_limit = 0;                        // cents
  uint32_t currency_code = 840;
  uint32_t country_code = 840;
  std::string language = "en";

  h_merchinfo_s();
};

h_merchinfo_t* h_merchinfo_create();
void h_merchinfo_destroy(h_merchinfo_t* m);  // NULL does nothing
// A record of its own with the same contents (every member of h_merchinfo_s).
h_merchinfo_t* h_merchinfo_copy(const h_merchinfo_t* m);

// False with "Missing %s permission" in `errbuf` for the first permission the transaction's
// action needs and the user lacks.
bool h_merchinfo_verifyperms(const h_txn_t* txn, char* errbuf, size_t errlen);
// The industry letters of the record ("r", "m", ...), or NULL for none.
const char* h_merchinfo_to_code(const h_txn_t* txn);

// The loaders of the three stored texts into txn's record. False with the result set (FAILURE).
bool h_merchinfo_user_load(h_txn_t* txn, const char* text);
bool h_merchinfo_cardparam_load(h_txn_t* txn, const char* text);
bool h_merchinfo_termparams_load(h_txn_t* txn, const char* text);
// '|'-separated names to a new dictionary name -> "1" (names match without regard to case).
K_hash_dict_t* h_merchinfo_explode_perms(const char* names);

// The payment server action name the request's "action" is sent as: EBT card classes map the
// sale, return and balance classes to their EBT names.
const char* h_kelvara_ebt_mapped_type(const h_txn_t* txn);

// What the dispatcher and the core (core/txn/merch_access.h) read of the record beside its
// fields: its feature bits, a user permission, a merch_flags word (any case).
uint32_t h_merchinfo_features(const h_txn_t* txn);
bool h_merchinfo_user_permitted(const h_txn_t* txn, const char* name);
bool h_merchinfo_has_flag(const h_merchinfo_t* m, const char* name);

// Machines: "Merchant info", "Merchant info - Pull", "Merchant info - Load" and "Expire merchant
// information" (the expirecached action).
K_state_machine_t* h_create_state_machine_merchinfo();
K_state_machine_t* h_create_state_machine_merchinfo_pull();
K_state_machine_t* h_create_state_machine_merchinfo_load();
K_state_machine_t* h_create_state_machine_expire_merch_info();

namespace h::merchinfo {
// The loaders on a bare record; false with the refusal's text in *err.
bool load_getperms(h_merchinfo_t* m, const char* text, std::string* err);
bool load_cardparams(h_merchinfo_t* m, const char* text, std::string* err);
bool load_termparams(h_merchinfo_t* m, const char* text, std::string* err);
}  // namespace h::merchinfo
