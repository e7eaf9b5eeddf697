// Card typing (offline with the card data library and the merchant's BIN ranges, or online with
// a "cardtype" request) and the card class: from the card type, or asked on the device.

#include <stdlib.h>
#include <string.h>

#include <array>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/config/settings.h"
#include "core/crypto/crypto.h"
#include "core/crypto/enc_dict.h"
#include "core/results/amounts.h"
#include "core/results/receipt_data.h"
#include "core/results/results.h"
#include "core/results/standin_tab.h"
#include "core/runner/device_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/store/stored_trans.h"
#include "core/vocab/vocab_keys.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/kelvara.h"
#include "kcard/card.h"
#include "kdevices/kd_dev.h"

namespace {

using h::flows::T;

// Finds out what card a transaction holds and which class it runs as. "Card type" picks the server
// or offline typing; unless the request is already an EBT one, both paths set card_type, pass it
// through h_cardtype_process_cardclass and leave receipt pairs in resp_extra. A class still open
// after that is 0 or kClassUnknownCard, and "Card class" settles it by rule or by asking on the
// device. The steps share their state through the h_txn_t and depend on their order, such as MAC
// needs being marked before the device's abilities are checked.
constexpr uint32_t kStatusCardClass = 12;  // CARDCLASS
constexpr uint32_t kStatusTyping = 22;

// Card classes besides the named h_cardclass_t values.
constexpr uint32_t kClassUnknownCard = 0x1;
constexpr uint32_t kClassOtherDebit = 0x8;
// Bit 0x4 together with kClassOtherDebit. It serves as a class of its own, when either kind of
// debit would do, and as a mask that finds any debit class.
constexpr uint32_t kClassAnyDebit = 0xC;

// standin_prohibit of EBT classes: NOTCREDIT | ONLINEPIN.
constexpr uint32_t kStandinEbt = 0x804;
// Set when the card type is not among the merchant's standin_types.
constexpr uint32_t kStandinNotAllowed = 0x1;

constexpr char kCardNotSupported[] = "Card not supported";
constexpr char kNeedsMac[] = "Error card class requires MACing: Device does not support MACing";

// The card class prompt's choices and the classes they stand for, in the order offered.
struct PromptClass {
  KD_cardclass_t device;
  h_cardclass_t cls;
};
// Read in both directions: class_of_choice turns a device choice into a class, and
// state_class_request uses it to drop choices whose class is not wanted.
constexpr PromptClass kPromptClasses[] = {
    {KD_CARDCLASS_CREDIT, H_CARDCLASS_CREDIT}, {KD_CARDCLASS_DEBIT, H_CARDCLASS_DEBIT},
    {KD_CARDCLASS_EBTFS, H_CARDCLASS_EBTFS},   {KD_CARDCLASS_EBTCB, H_CARDCLASS_EBTCB},
    {KD_CARDCLASS_GIFT, H_CARDCLASS_GIFT},
};

// Expects a single choice. A value that matches no entry gives 0, which the callers treat as no
// class.
h_cardclass_t class_of_choice(KD_cardclass_t device) {
  for (const PromptClass& p : kPromptClasses)
    if (p.device == device) return p.cls;
  return 0;
}

// The debit type of a card type: MC and VISA have their own, every other is OTHERDEBIT.
KC_cardtype_t debit_type_of(KC_cardtype_t type) {
  if (type == KC_CARDTYPE_MC) return KC_CARDTYPE_MCDEBIT;
  if (type == KC_CARDTYPE_VISA) return KC_CARDTYPE_VISADEBIT;
  return KC_CARDTYPE_OTHERDEBIT;
}

// Lets a unique_ptr own the range set, so that state_offline_determine frees it on every way out.
struct BinrangesFree {
  void operator()(KC_binranges_t* s) const { KC_binranges_destroy(s); }
};

const h_merchinfo_t& merch(const h_txn_t* txn) {
  // Static because the function returns a reference, which has to outlive the call. Callers can
  // read the fields without testing merchinfo first.
  static const h_merchinfo_t empty;
  return txn->merchinfo ? *txn->merchinfo : empty;
}

using h::flows::request_value;
const char* response_value(const h_txn_t* txn, const char* key) {
  const char* v = h::dict_value(txn->kel_resp, key);
  // Turning NULL into "" lets callers compare the value or look at its first character without a
  // check.
  return v ? v : "";
}
bool has_food_amount(const h_txn_t* txn) {
  // The pair's presence is what counts; the amount itself is not looked at.
  return h::dict_value(txn->request, h::key::kFoodAmount) != nullptr;
}
bool chip_read(const h_txn_t* txn) { return (txn->entry_flags & H_ENTRY_CHIP) != 0; }
bool card_entry_has(const h_txn_t* txn, const char* key) {
  return txn->card_entry && h_enc_dict_get(txn->card_entry.get(), key, nullptr);
}
// Bit 0x1 of the setting lets state_class_request answer an unsupported card with its data instead
// of an error.
bool unsupported_answers_txnreq() { return (h_settings_unsupportedcard_req_type() & 0x1) != 0; }

K_state_machine_status_t go(uint64_t* next_id, uint64_t id) {
  *next_id = id;
  return K_STATE_MACHINE_NEXT;
}

K_hash_dict_t* response_of(h_txn_t* txn) {
  // Created only when missing, so pairs put there earlier, such as the token, are not thrown away
  // by this call.
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  return txn->response.get();
}

// The MAC needs of the card type from the merchant's MAC and DUKPT MAC types.
void mark_mac_needs(h_txn_t* txn) {
  const h_merchinfo_t& m = merch(txn);
  // The first list wins: a type in both mac_types and dukpt_mac_types is marked for MS alone.
  // Marks are added here and not taken back.
  if (txn->card_type & m.mac_types) {
    txn->mac_ms_required = 1;
    txn->entry_flags |= H_ENTRY_MAC_MS;
  } else if (txn->card_type & m.dukpt_mac_types) {
    txn->mac_dukpt_required = 1;
    txn->entry_flags |= H_ENTRY_MAC_DUKPT;
  }
}

bool mac_unsupported(const h_txn_t* txn) {
  // Each need must be met by its own capability. With both needs set, a device that has just one
  // of the two still counts as unsupported.
  return (txn->mac_ms_required && !(txn->dev_caps & KD_CAP_MAC)) ||
         (txn->mac_dukpt_required && !(txn->dev_caps & KD_CAP_MACDUKPT));
}

// The card's receipt pairs in place of resp_extra.
void replace_resp_extra(h_txn_t* txn) {
  // A card without receipt pairs gives an empty dictionary instead of NULL, so callers can insert
  // into resp_extra at once.
  const K_hash_dict_t* rcpt = KC_card_rcpt(txn->card);
  txn->resp_extra.reset(rcpt ? K_hash_dict_duplicate(rcpt) : K_hash_dict_create_request());
}

// The card of the decrypted card entry, typed against `set` (NULL for none); *err gets the
// library's message. The previous card goes first.
KC_result_t rebuild_card(h_txn_t* txn, const KC_binranges_t* set, char* err, size_t errlen) {
  KC_card_destroy(txn->card);
  // If the create below fails without writing the pointer, txn->card would otherwise still name
  // the destroyed card.
  txn->card = nullptr;
  // The decrypted copy belongs to this call. A transaction without a card entry is typed from an
  // empty dictionary, which leaves the verdict to the library.
  h::Dict data(txn->card_entry ? h_enc_dict_to_unenc(txn->card_entry.get())
                               : K_hash_dict_create_request());
  return KC_card_create(&txn->card, set, data.get(), nullptr, err, errlen);
}

// ---- The merchant's BIN data job ----

// What the job gave ("gift_binrange", "cardparams"; "" for none), by user and terminal.
using Bins = std::array<std::string, 2>;
// A key's index here is the index of its value in Bins, so the two have to change together.
constexpr const char* kBinKeys[] = {"gift_binrange", "cardparams"};

h::flows::Memo<Bins>& bins_memo() {
  static auto* memo = new h::flows::Memo<Bins>;  // lives as long as the process
  return *memo;
}

bool load_bins_kept(h_txn_t* txn) {
  // A failed load is not remembered, so the next transaction runs the job again.
  if (!load_bins(txn)) return false;
  Bins bins;
  // A value the job did not give stays "", and pre_load_bins leaves such a pair out.
  for (size_t i = 0; i < bins.size(); ++i)
    if (const char* v = h::dict_value(txn->db_result, kBinKeys[i])) bins[i] = v;
  bins_memo().put(h::flows::user_terminal_key(txn), std::move(bins));
  return true;
}

// Data loaded less than a minute ago is taken without the job.
bool pre_load_bins(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  Bins bins;
  // On a hit the values go into db_result under the same keys that load_bins_kept reads after a
  // real load, and returning false skips the job.
  if (bins_memo().get(h::flows::user_terminal_key(txn), &bins)) {
    K_hash_dict_t* out = h::flows::ensure(txn->db_result);
    for (size_t i = 0; i < bins.size(); ++i)
      if (!bins[i].empty()) K_hash_dict_insert(out, kBinKeys[i], bins[i].c_str());
    return false;
  }
  // On a miss the job runs load_bins_kept, which fills db_result and then the memo for the next
  // transaction.
  txn->db_fn = load_bins_kept;
  return true;
}

void insert_load_bins(K_state_machine_t* m, uint64_t id) {
  h::flows::insert_db_step(m, id, "Loading merchant binranges", pre_load_bins, nullptr);
}

// ---- "Card type" ----

enum : uint64_t { kTypeStart = 1, kTypeOnline = 2, kTypeOffline = 3 };

// Encrypted track data without a masked track in front (a keyboard-wedge reader's): only the
// payment server can read it.
bool encrypted_without_masked_track(const h_txn_t* txn) {
  // With chip data or a plain track present the card can be typed here, so the check ends before
  // anything is decrypted.
  if (!txn->card_entry || !card_entry_has(txn, "e_id") || card_entry_has(txn, "icc") ||
      card_entry_has(txn, "trackdata"))
    return false;
  char* etrack = h_enc_dict_get_direct(txn->card_entry.get(), "e_trackdata");
  if (!etrack) return false;
  // Track 1 begins with '%' and track 2 with ';', so either one in front means that a readable
  // track precedes the encrypted data.
  const bool masked = etrack[0] == '%' || etrack[0] == ';';
  // The string is decrypted card data owned by this function. It is wiped before the free, with a
  // call the compiler may not drop as a dead store.
  explicit_bzero(etrack, strlen(etrack));
  free(etrack);
  return !masked;
}

K_state_machine_status_t state_type_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  bool online = false;
  // Comes before the action and flags are looked at, because offline typing could do nothing with
  // such data.
  if (encrypted_without_masked_track(txn)) {
    online = true;
  } else if (txn->flags & H_FLAG_CARDMETA) {
    // With H_FLAG_CARDMETA a txnstart goes online however the card was entered. A txnrequest or
    // txnquick does so only if the card was read neither by chip nor contactless.
    online = txn->action == H_ACTION_TXNSTART ||
             ((txn->action == H_ACTION_TXNREQUEST || txn->action == H_ACTION_TXNQUICK) &&
              !(txn->entry_flags & (H_ENTRY_CHIP | H_ENTRY_CONTACTLESS)));
  } else {
    // Without the flag, the server is asked just for a txnstart that wants a token.
    online = txn->action == H_ACTION_TXNSTART && h_settings_truth(request_value(txn, "tokenize"));
  }
  return go(next_id, online ? kTypeOnline : kTypeOffline);
}

// A server that cannot be reached hands over to offline typing where that may fall back.
K_state_machine_status_t post_type_online(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (sub != K_STATE_MACHINE_DONE && h_kelvara_allow_connfail(txn))
    return go(next_id, kTypeOffline);
  // Success has to end the machine here, since the state after this one is offline typing. A
  // failure that may not fall back becomes an error.
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

// ---- "Card type - offline" ----

K_state_machine_status_t state_ebt_check(void* arg, uint64_t*) {
  // An EBT request already has its type and class, so the machine ends without loading BIN data or
  // building a card.
  return h_cardtype_check_ebt_action(T(arg)) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// The card's receipt pairs, name and level into resp_extra and its language into the card entry;
// then the card keeps no sensitive data.
void keep_card_details(h_txn_t* txn) {
  // Goes first because it replaces the whole dictionary; pairs inserted earlier would be lost.
  replace_resp_extra(txn);
  K_hash_dict_t* extra = txn->resp_extra.get();
  if (const char* name = KC_card_cardholdername(txn->card))
    K_hash_dict_insert(extra, "cardholdername", name);
  K_hash_dict_insert(extra, "pclevel", KC_pclevel_to_str(KC_card_pclevel(txn->card)));
  const char* lang = KC_card_language(txn->card);
  // A language already in the card entry wins over the one on the card.
  if (lang && txn->card_entry && !card_entry_has(txn, "language"))
    h_enc_dict_insert(txn->card_entry.get(), "language", lang);
  // Has to come last, after the receipt pairs, name and language have been copied out of the card.
  KC_card_clear_sensitive(txn->card);
}

K_state_machine_status_t state_offline_determine(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  KC_binranges_t* raw_set = nullptr;
  char err[256] = "";
  if (!h_txn_get_merchant_bins(txn, &raw_set, err, sizeof err)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "%s", err);
    return K_STATE_MACHINE_ERROR;
  }
  // Takes over the set at once, so the returns below need no cleanup of their own.
  std::unique_ptr<KC_binranges_t, BinrangesFree> set(raw_set);
  KC_result_t rc;
  {
    // The lock covers both the attaching and the typing, as the card is looked up in the global
    // ranges through the attached parent.
    std::shared_lock lock(global_binrange_lock);
    KC_binranges_attach_parent(set.get(), global_binrange);
    rc = rebuild_card(txn, set.get(), err, sizeof err);
    // The set still refers to global_binrange, so it is released while the lock is held and not at
    // the end of the function.
    set.reset();
  }
  K_state_machine_status_t status = K_STATE_MACHINE_NEXT;
  if (rc != KC_RESULT_SUCCESS) {
    if (txn->action == H_ACTION_CARDREQUEST && card_entry_has(txn, "trackdata")) {
      // The card request answers with the data as it is.
      txn->card_type = 0;
      status = K_STATE_MACHINE_DONE;
    } else {
      h_txn_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, "%s", err);
      status = K_STATE_MACHINE_ERROR;
    }
  } else {
    txn->card_type = KC_card_cardtype(txn->card);
    status = h_cardtype_process_cardclass(txn, nullptr);
    if (status == K_STATE_MACHINE_NEXT) {
      // The needs must be marked before the checks that follow, which refuse a device unable to
      // meet them. An unknown card returned DONE above and skips both steps.
      mark_mac_needs(txn);
      if (!h_cardclass_caps_features_checks(txn)) status = K_STATE_MACHINE_ERROR;
    }
  }
  // Runs after a refusal or an unknown card as well, so those also keep their receipt pairs and do
  // not leave sensitive data in the card.
  keep_card_details(txn);
  return status;
}

// ---- "Card type - online" ----

K_state_machine_status_t state_online_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (h_cardtype_check_ebt_action(txn)) return K_STATE_MACHINE_DONE;
  // A new dictionary keeps the pairs of an earlier server request out of this one, and it has to
  // exist before the card data is loaded into it.
  txn->kel_req.reset(K_hash_dict_create_request());
  h_txn_load_card_data_into_kelvara_req(txn);
  K_hash_dict_t* req = txn->kel_req.get();
  K_hash_dict_insert(req, "action", "cardtype");
  if (h_settings_truth(request_value(txn, "tokenize"))) K_hash_dict_insert(req, "tokenize", "yes");
  if (h_settings_truth(request_value(txn, "matching_token")))
    K_hash_dict_insert(req, "matching_token", "yes");
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t online_classify(h_txn_t* txn) {
  const char* vorex = response_value(txn, "vorex_code");
  // These two codes end the typing at once with the server's own text. Other codes are passed on
  // and judged together with the card type.
  if (h::iequals(vorex, "DATA_BADTRANS") || h::iequals(vorex, "DATA_TRACKDATA")) {
    h_cardtype_set_result(txn, H_ERRCODE_KELVARA_ERROR, vorex, response_value(txn, "verbiage"));
    return K_STATE_MACHINE_ERROR;
  }
  const K_state_machine_status_t status = h_cardtype_process_cardclass(txn, vorex);
  if (status != K_STATE_MACHINE_NEXT) return status;
  // Online the needs come from the reply and not from the merchant's lists. The two answers are
  // read separately, so both needs can be set, unlike in mark_mac_needs.
  if (h_settings_truth(response_value(txn, "mac_required"))) {
    txn->mac_ms_required = 1;
    txn->entry_flags |= H_ENTRY_MAC_MS;
  }
  if (h_settings_truth(response_value(txn, "dukpt"))) {
    txn->mac_dukpt_required = 1;
    txn->entry_flags |= H_ENTRY_MAC_DUKPT;
  }
  return h_cardclass_caps_features_checks(txn) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_ERROR;
}

// The server's chip facts, language and receipt pairs, and the card rebuilt without BIN ranges.
void keep_online_details(h_txn_t* txn) {
  // Both bits are dropped first so that the server's word replaces what
  // h_cardclass_caps_features_checks may have set from the card's own features.
  txn->entry_flags &= ~(H_ENTRY_EMV_CAPABLE | H_ENTRY_FALLBACK_ALLOWED);
  if (h_settings_truth(response_value(txn, "emv_capable"))) txn->entry_flags |= H_ENTRY_EMV_CAPABLE;
  if (h_settings_truth(response_value(txn, "emv_fallback_allowed")))
    txn->entry_flags |= H_ENTRY_FALLBACK_ALLOWED;
  const char* lang = response_value(txn, "language");
  if (*lang && txn->card_entry && !card_entry_has(txn, "language"))
    h_enc_dict_insert(txn->card_entry.get(), "language", lang);
  // The outcome of the rebuild is not looked at: the type came from the server, and the card is
  // wanted here for its receipt pairs.
  char err[256] = "";
  (void)rebuild_card(txn, nullptr, err, sizeof err);
  KC_card_clear_sensitive(txn->card);
  // Follows the rebuild because it takes the new card's pairs, and precedes the inserts below
  // because it starts resp_extra over.
  replace_resp_extra(txn);
  K_hash_dict_t* extra = txn->resp_extra.get();
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (txn->kel_resp && K_hash_dict_next(txn->kel_resp.get(), &pos, &key, &value))
    if (h::istarts_with(key, "rcpt_") || h::istarts_with(key, "card_"))
      K_hash_dict_insert(extra, key, value);
  const char* name = response_value(txn, "cardholdername");
  if (*name) K_hash_dict_insert(extra, "cardholdername", name);
  const char* level = response_value(txn, "pclevel");
  // An absent or empty level is stored as "0", so the pair is there either way.
  K_hash_dict_insert(extra, "pclevel", *level ? level : "0");
}

K_state_machine_status_t state_online_determine(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // With no connection there is no card type to read, so card_type is left alone. post_type_online
  // then decides whether offline typing may take over.
  if (txn->kel_class == H_KEL_CLASS_CONNFAIL) {
    h_cardtype_set_result(txn, H_ERRCODE_KELVARA_CONNFAIL, nullptr,
                          response_value(txn, "verbiage"));
    return K_STATE_MACHINE_ERROR;
  }
  txn->card_type = KC_cardtype_from_str(response_value(txn, "cardtype"));
  const char* token = response_value(txn, "token");
  // Stored before the class is judged, so it does not depend on whether the card is accepted.
  if (*token) K_hash_dict_insert(response_of(txn), "token", token);
  const K_state_machine_status_t status = online_classify(txn);
  // Called whatever the status is, so a refused or unknown card gets its receipt pairs too.
  keep_online_details(txn);
  return status;
}

// ---- "Card class" ----

enum : uint64_t { kClassRequest = 1, kClassWait = 2, kClassProcess = 3 };

// The EBT choices the action class and the user's permissions allow.
KD_cardclass_t ebt_choices(const h_txn_t* txn, uint32_t available) {
  // Permissions are looked up by names that depend on the kind of action. A return can be EBTFS
  // but not EBTCB, and kinds not listed below offer no EBT choice.
  const h_kelvara_action_type_t type = h_kelvara_action_get_type(txn);
  auto permitted = [txn](const char* name) { return h_merchinfo_user_permitted(txn, name); };
  bool fs = false;
  bool cb = false;
  switch (type) {
    case H_KELVARA_ACTION_BALANCE:
      fs = permitted("ebtfsbalance");
      cb = permitted("ebtcbbalance");
      break;
    case H_KELVARA_ACTION_RETURN:
      fs = permitted("ebtfsreturn");
      break;
    case H_KELVARA_ACTION_SALE:
      fs = permitted("ebtfssale");
      cb = permitted("ebtcbsale");
      break;
    default:
      return 0;
  }
  // The user's permission is not enough: the class must also be left among the merchant's
  // available ones.
  fs = fs && (available & H_CARDCLASS_EBTFS);
  cb = cb && (available & H_CARDCLASS_EBTCB);
  KD_cardclass_t choices = 0;
  // EBTFS needs a food amount except for a balance. A sale with both permissions and both classes
  // but no food amount therefore offers EBTCB alone.
  if (fs && (type == H_KELVARA_ACTION_BALANCE || has_food_amount(txn)))
    choices |= KD_CARDCLASS_EBTFS;
  if (cb && (type == H_KELVARA_ACTION_SALE || type == H_KELVARA_ACTION_BALANCE))
    choices |= KD_CARDCLASS_EBTCB;
  return choices;
}

// A class taken without asking (the only choice).
void take_single_choice(h_txn_t* txn, KD_cardclass_t choice) {
  txn->card_class = class_of_choice(choice);
  // This path ends the machine without passing through keep_selected_class, so the card type that
  // goes with the class is set here.
  if (txn->card_class & kClassAnyDebit) txn->card_type = KC_CARDTYPE_OTHERDEBIT;
  if (txn->card_class & (H_CARDCLASS_EBTFS | H_CARDCLASS_EBTCB)) txn->card_type = KC_CARDTYPE_EBT;
}

K_state_machine_status_t state_class_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // 0 and 1 are the two open values: class undecided and card unknown. From 2 up the class was
  // settled by the typing or by an EBT request, and there is nothing to ask.
  if (txn->card_class >= 2) return K_STATE_MACHINE_DONE;
  const h_merchinfo_t& m = merch(txn);
  uint32_t available = m.card_classes;
  // Without PIN support the bits 0x04, 0x08, 0x10 and 0x20 are taken out, the two of
  // kClassAnyDebit among them. For example, 0x4E becomes 0x42.
  if (!(txn->dev_caps & KD_CAP_PIN)) available &= ~uint32_t{0x3C};
  const bool gift_offerable = (available & H_CARDCLASS_GIFT) && unsupported_answers_txnreq() &&
                              card_entry_has(txn, "trackdata");
  KD_cardclass_t choices = 0;
  if (txn->card_class == kClassUnknownCard) {
    // An unknown card is refused when no class in 0x78 is left, or when gift is on offer with
    // nothing from 0x38 beside it. With available at 0x06, for instance, 0x06 & 0x78 is 0 and the
    // card is refused.
    if (((available & H_CARDCLASS_GIFT) && !(available & 0x38)) || !(available & 0x78)) {
      // The card is refused either way; this just chooses between returning its data and an error
      // text.
      if (unsupported_answers_txnreq() && card_entry_has(txn, "trackdata"))
        h_state_cardclass_unsupportedcard_response(txn);
      else
        h_txn_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, kCardNotSupported);
      return K_STATE_MACHINE_ERROR;
    }
    // With other debit as the one class left in the mask there is nothing to ask. For example,
    // 0x0A & 0x78 is 0x08, so the class is set without a prompt.
    if ((available & 0x78) == kClassOtherDebit) {
      txn->card_class = kClassOtherDebit;
      txn->card_type = KC_CARDTYPE_OTHERDEBIT;
      return K_STATE_MACHINE_DONE;
    }
    if (available & kClassOtherDebit) choices |= KD_CARDCLASS_DEBIT;
    if (gift_offerable) choices |= KD_CARDCLASS_GIFT;
  }
  // EBT is offered for both open values, beside the debit or gift choices of an unknown card and
  // the credit or debit ones of an undecided class.
  if (available & (H_CARDCLASS_EBTFS | H_CARDCLASS_EBTCB)) choices |= ebt_choices(txn, available);
  if (txn->card_class == 0) {
    // An MC or VISA card at a merchant without the matching debit type can only run as credit. The
    // return also drops any EBT choice gathered above.
    if ((txn->card_type == KC_CARDTYPE_MC && !(m.card_types & KC_CARDTYPE_MCDEBIT)) ||
        (txn->card_type == KC_CARDTYPE_VISA && !(m.card_types & KC_CARDTYPE_VISADEBIT))) {
      txn->card_class = H_CARDCLASS_CREDIT;
      return K_STATE_MACHINE_DONE;
    }
    if (available & H_CARDCLASS_CREDIT) choices |= KD_CARDCLASS_CREDIT;
    if (available & kClassAnyDebit) choices |= KD_CARDCLASS_DEBIT;
  }
  // An admin request runs as credit without a prompt whatever choices were gathered, but an
  // unknown card may already have been refused above.
  if (h_kelvara_action_get_type(txn) == H_KELVARA_ACTION_ADMIN) {
    txn->card_class = H_CARDCLASS_CREDIT;
    return K_STATE_MACHINE_DONE;
  }
  // Without this device bit there is no prompt, and the class falls to credit below.
  if (txn->dev_caps & 0x1000) {
    // 0 means that the typing set no limit. An EBT card without a food amount carries
    // H_CARDCLASS_EBTCB alone, so at most that one choice is left and it is taken without asking.
    if (txn->card_class_choices) {
      for (const PromptClass& p : kPromptClasses)
        if (!(p.cls & txn->card_class_choices)) choices &= ~p.device;
    }
    if (choices) {
      // Taking away the lowest set bit leaves 0 if there was just one choice: 4 & 3 is 0, while 6
      // & 5 is 4 and needs the prompt.
      if ((choices & (choices - 1)) == 0) {
        take_single_choice(txn, choices);
        return K_STATE_MACHINE_DONE;
      }
      // This only starts the prompt. NEXT leads to the wait state, and state_class_process reads
      // the answer after it.
      const KD_result_t rc = KD_dev_cardclass(txn->dev, choices, h_devices_event_done, txn);
      if (rc != KD_RESULT_SUCCESS) {
        h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Card Class: %s",
                         KD_result_to_str(rc));
        return K_STATE_MACHINE_ERROR;
      }
      return K_STATE_MACHINE_NEXT;
    }
  }
  // Reached when the device has no prompt or no choice is left; the card then runs as credit.
  txn->card_class = H_CARDCLASS_CREDIT;
  // For a type the merchant does not take in standin, the earlier prohibit reasons stay as they
  // are.
  if (txn->card_type & m.standin_types) txn->standin_prohibit = 0;
  txn->tab_prohibit = 0;
  return K_STATE_MACHINE_DONE;
}

// The card type, MAC needs and prohibit reasons of a selected class that is kept.
K_state_machine_status_t keep_selected_class(h_txn_t* txn) {
  const h_merchinfo_t& m = merch(txn);
  const uint32_t cls = txn->card_class;
  switch (cls) {
    case H_CARDCLASS_CREDIT:
      break;
    case H_CARDCLASS_DEBIT:
      // Must happen before the MAC and standin lists are consulted, since they are matched against
      // the new type. A VISA card chosen as debit is looked up as VISADEBIT.
      txn->card_type = debit_type_of(txn->card_type);
      break;
    case kClassOtherDebit:
      txn->card_type = KC_CARDTYPE_OTHERDEBIT;
      break;
    case H_CARDCLASS_EBTFS:
    case H_CARDCLASS_EBTCB:
      txn->card_type = KC_CARDTYPE_EBT;
      break;
    // A class not named above, gift among them, is answered with the card's data and stops the
    // machine.
    default:
      h_state_cardclass_unsupportedcard_response(txn);
      return K_STATE_MACHINE_ERROR;
  }
  // The type may just have changed, so both needs are worked out anew and replace those found by
  // the typing.
  txn->mac_ms_required = (txn->card_type & m.mac_types) ? 1 : 0;
  txn->mac_dukpt_required = (txn->card_type & m.dukpt_mac_types) ? 1 : 0;
  if (mac_unsupported(txn)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, kNeedsMac);
    return K_STATE_MACHINE_ERROR;
  }
  // EBT classes have fixed prohibit reasons, while for the others the merchant's standin_types
  // decide by the new card type.
  const bool ebt = cls == H_CARDCLASS_EBTFS || cls == H_CARDCLASS_EBTCB;
  if (ebt)
    txn->standin_prohibit = kStandinEbt;
  else
    txn->standin_prohibit = (txn->card_type & m.standin_types) ? 0 : kStandinNotAllowed;
  if (cls != H_CARDCLASS_EBTFS && cls != H_CARDCLASS_GIFT) txn->tab_prohibit = 0;
  return K_STATE_MACHINE_DONE;
}

K_state_machine_status_t state_class_process(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const h::ops::Completion c = h::ops::take(txn);
  switch (c.code) {
    case KD_RESULT_SUCCESS: {
      const char* chosen = h::dict_value(c.kv, "cardclass");
      if (chosen && *chosen) {
        const h_cardclass_t cls =
            class_of_choice(static_cast<KD_cardclass_t>(strtoul(chosen, nullptr, 10)));
        // An absent, empty or unlisted answer leaves the class as it was. An undecided 0 is then
        // refused below, and an unknown card's 1 ends in the default branch of
        // keep_selected_class.
        if (cls) txn->card_class = cls;
      }
      if (txn->card_class == H_CARDCLASS_DEBIT &&
          h::iequals(response_value(txn, "cardtype"), "unknown"))
        txn->card_class = kClassAnyDebit;
      if (txn->card_class == 0) {
        h_txn_set_result(txn, H_ERRCODE_INTERNAL_ERROR, "Unknown card selected");
        return K_STATE_MACHINE_ERROR;
      }
      return keep_selected_class(txn);
    }
    case KD_RESULT_CANNOTRUN:
    case KD_RESULT_CANCEL:
      h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
      return K_STATE_MACHINE_ERROR;
    case KD_RESULT_CORRECTION:
      // A correction is not a failure: no result is set, the machine ends as done, and this flag
      // carries the news onward.
      txn->correction = 1;
      return K_STATE_MACHINE_DONE;
    case KD_RESULT_TIMEOUT:
      h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Timeout waiting for card class selection");
      return K_STATE_MACHINE_ERROR;
    default:
      h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failure - Card Class: (%s) %s",
                       KD_result_to_str(c.code), h::ops::error_text(c.code, c.kv.get()));
      return K_STATE_MACHINE_ERROR;
  }
}

}  // namespace

// The start state jumps to one of the two sub machines. Offline typing is the last state, entered
// straight from the start or through post_type_online when the server could not be reached.
K_state_machine_t* h_create_state_machine_cardtype() {
  K_state_machine_t* m = K_state_machine_create(0, "Card type", H_SM_FLAGS);
  K_state_machine_insert_state(m, kTypeStart, 0, "Requesting card type", state_type_start, nullptr,
                               kTypeOffline);
  K_state_machine_t* online = h_create_state_machine_cardtype_online();
  K_state_machine_insert_sub_state_machine(m, kTypeOnline, 0, "Checking card type", online, nullptr,
                                           post_type_online, nullptr, 0);
  K_state_machine_destroy(online);
  K_state_machine_t* offline = h_create_state_machine_cardtype_offline();
  K_state_machine_insert_sub_state_machine(m, kTypeOffline, 0, "Checking card type", offline,
                                           nullptr, nullptr, nullptr, 0);
  K_state_machine_destroy(offline);
  return m;
}

// The EBT check stands before the BIN job so that an EBT request ends without it. The last state
// needs the loaded data to build its range set.
K_state_machine_t* h_create_state_machine_cardtype_offline() {
  K_state_machine_t* m = K_state_machine_create(kStatusTyping, "Card type - offline", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Requesting card type", state_ebt_check, nullptr, 0);
  insert_load_bins(m, 2);
  K_state_machine_insert_state(m, 3, 0, "Determining card type", state_offline_determine, nullptr,
                               0);
  return m;
}

// The first state builds kel_req, or ends the machine for an EBT request before anything is loaded
// or sent. The state after the sending step judges the reply.
K_state_machine_t* h_create_state_machine_cardtype_online() {
  K_state_machine_t* m = K_state_machine_create(kStatusTyping, "Card type - online", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Requesting card type", state_online_request, nullptr, 0);
  insert_load_bins(m, 2);
  // A request that never left or got no reply is judged by the next state from kel_class.
  h_flow_insert_kelvara_step(m, 3, kStatusTyping, "Sending data", nullptr, state_next_post);
  K_state_machine_insert_state(m, 4, 0, "Determining card type", state_online_determine, nullptr,
                               0);
  return m;
}

// The first state ends the machine itself when no prompt is needed, so the other two run only
// after the device has accepted one.
K_state_machine_t* h_create_state_machine_cardclass() {
  K_state_machine_t* m = K_state_machine_create(kStatusCardClass, "Card class", H_SM_FLAGS);
  K_state_machine_insert_state(m, kClassRequest, kStatusCardClass, "Requesting card class",
                               state_class_request, nullptr, 0);
  K_state_machine_insert_state(m, kClassWait, kStatusCardClass, "Waiting for card class selection",
                               h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, kClassProcess, 0, "Processing card class selection",
                               state_class_process, nullptr, 0);
  return m;
}

// True means that card_type and card_class are both set and the typing can stop. Neither is
// checked against the merchant's types and classes here.
bool h_cardtype_check_ebt_action(h_txn_t* txn) {
  const char* action = request_value(txn, "action");
  if (h::istarts_with(action, "ebt")) {
    txn->card_type = KC_CARDTYPE_EBT;
    // Any EBT action that does not begin with "ebtfs" counts as EBTCB: "ebtfssale" gives EBTFS and
    // "ebtcbsale" gives EBTCB.
    if (h::istarts_with(action, "ebtfs")) {
      txn->card_class = H_CARDCLASS_EBTFS;
    } else {
      txn->card_class = H_CARDCLASS_EBTCB;
      txn->tab_prohibit = 0;
    }
    return true;
  }
  // Without an EBT action, H_FLAG_KEY together with a food amount also settles the card as EBTFS.
  if ((txn->flags & H_FLAG_KEY) && has_food_amount(txn)) {
    txn->card_class = H_CARDCLASS_EBTFS;
    txn->card_type = KC_CARDTYPE_EBT;
    return true;
  }
  return false;
}

// A NULL vorex_code means offline typing, and the server's funding facts are then not read. NEXT
// means that the class is set, or left at 0 for the prompt. DONE means an unknown card, and ERROR
// comes with a refusal.
K_state_machine_status_t h_cardtype_process_cardclass(h_txn_t* txn, const char* vorex_code) {
  const bool setup = vorex_code && h::iequals(vorex_code, "SETUP_CARDTYPE");
  // A chip read with no usable type is refused here, so it does not reach the unknown card class
  // below.
  if ((txn->card_type == 0 || setup) && chip_read(txn)) {
    if (!vorex_code)
      h_cardtype_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, nullptr, kCardNotSupported);
    else
      h_cardtype_set_result(txn, setup ? H_ERRCODE_CARD_NOT_SUPPORTED : H_ERRCODE_KELVARA_ERROR,
                            vorex_code, response_value(txn, "verbiage"));
    return K_STATE_MACHINE_ERROR;
  }
  const bool cnp = h_txn_iscnp(txn);
  // An unknown card that is present goes on to the class prompt. A cnp one falls through and is
  // refused further down, because type 0 matches no bit of card_types.
  if (!cnp && txn->card_type == 0) {
    txn->card_class = kClassUnknownCard;
    return K_STATE_MACHINE_DONE;
  }
  const uint32_t type = txn->card_type;
  // 0 stands for undecided. It stays so for types such as a present MC or VISA, where the type
  // alone does not tell credit from debit.
  uint32_t cls = 0;
  if (type == KC_CARDTYPE_INTERAC) {
    cls = H_CARDCLASS_INTERAC;
  } else if (type == KC_CARDTYPE_GIFT) {
    cls = H_CARDCLASS_GIFT;
  } else if (cnp) {
    cls = H_CARDCLASS_CREDIT;
    if (type == KC_CARDTYPE_OTHERDEBIT && txn->card_entry)
      h_enc_dict_insert(txn->card_entry.get(), "pin", "pinless");
  } else if (type == KC_CARDTYPE_AMEX) {
    cls = H_CARDCLASS_CREDIT;
  } else if (type == KC_CARDTYPE_VISADEBIT || type == KC_CARDTYPE_MCDEBIT) {
    cls = H_CARDCLASS_DEBIT;
  } else if (type == KC_CARDTYPE_OTHERDEBIT) {
    cls = kClassAnyDebit;
  } else if (type == KC_CARDTYPE_EBT) {
    // An EBT card does not get its class here; the prompt is narrowed instead, with EBTFS offered
    // if there is a food amount.
    txn->card_class_choices =
        H_CARDCLASS_EBTCB | (has_food_amount(txn) ? uint32_t{H_CARDCLASS_EBTFS} : 0u);
  }
  if (vorex_code) {
    // Online, the server's facts come after the type and override it. card_fsa is tested first and
    // so wins over a funding source of "debit", which leaves the class alone and just narrows the
    // prompt.
    const char* funding = response_value(txn, "card_funding_source");
    if (h_settings_truth(response_value(txn, "card_fsa")))
      cls = H_CARDCLASS_CREDIT;
    else if (h::iequals(funding, "credit"))
      cls = H_CARDCLASS_CREDIT;
    else if (h::iequals(funding, "debit"))
      txn->card_class_choices = (type & KC_CARDTYPE_ALLCREDIT)
                                    ? (H_CARDCLASS_CREDIT | H_CARDCLASS_DEBIT)
                                    : H_CARDCLASS_DEBIT;
  }
  const h_merchinfo_t& m = merch(txn);
  if (type & m.card_types) {
    if (cls == 0) {
      // If what is left under the mask is exactly credit or exactly debit, that is the class and
      // no prompt is needed.
      const uint32_t classes = m.card_classes & 0x3E;
      // A chip read with an undecided class runs as credit and is not asked about.
      if (chip_read(txn)) {
        cls = H_CARDCLASS_CREDIT;
      } else if (classes == H_CARDCLASS_CREDIT || classes == H_CARDCLASS_DEBIT) {
        cls = classes;
      } else {
        // Clears any class left from before, as state_class_request would take a value of 2 or
        // more as settled.
        txn->card_class = 0;
        return K_STATE_MACHINE_NEXT;
      }
    }
  } else if ((type == KC_CARDTYPE_VISA || type == KC_CARDTYPE_MC) &&
             (m.card_classes & H_CARDCLASS_DEBIT)) {
    // The merchant does not take the VISA or MC type itself but has the debit class, so the card
    // is run as debit.
    cls = H_CARDCLASS_DEBIT;
  } else {
    h_cardtype_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, vorex_code,
                          "Merchant does not accept this card type");
    return K_STATE_MACHINE_ERROR;
  }
  // The type was accepted above; this checks the class. kClassAnyDebit passes if either of its
  // bits is configured: 0xC & 0x0A is 0x08.
  if (!(cls & m.card_classes)) {
    h_cardtype_set_result(txn, H_ERRCODE_CARD_NOT_SUPPORTED, vorex_code,
                          "Merchant account not configured for this card");
    return K_STATE_MACHINE_ERROR;
  }
  txn->card_class = cls;
  // A type already among the US debit types is kept, and any other gets its debit counterpart, so
  // MC becomes MCDEBIT.
  if ((cls & kClassAnyDebit) && !(txn->card_type & KC_CARDTYPE_USDEBIT))
    txn->card_type = debit_type_of(txn->card_type);
  return K_STATE_MACHINE_NEXT;
}

bool h_cardclass_caps_features_checks(h_txn_t* txn) {
  // Relies on the caller having marked the MAC needs; unmarked ones pass unnoticed.
  if (mac_unsupported(txn)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, kNeedsMac);
    return false;
  }
  // Leaves credit and gift as the classes a cnp transaction can have.
  if (h_txn_iscnp(txn) && txn->card_class != H_CARDCLASS_CREDIT &&
      txn->card_class != H_CARDCLASS_GIFT) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Card not valid for keyed entry");
    return false;
  }
  // Online the classes are judged before the card is rebuilt, so there may be no card yet; it then
  // counts as having no features.
  const KC_card_feature_t f = txn->card ? KC_card_features(txn->card) : 0;
  if (f & KC_CARD_FEATURE_CHIP) {
    txn->entry_flags |= H_ENTRY_EMV_CAPABLE;
    // Fallback concerns a chip card whose data came from a track and not from the chip, and the
    // card itself must allow it.
    if (!(f & KC_CARD_FEATURE_ICC) && (f & (KC_CARD_FEATURE_TRACK1 | KC_CARD_FEATURE_TRACK2)) &&
        (f & KC_CARD_FEATURE_FALLBACK_ALLOWED))
      txn->entry_flags |= H_ENTRY_FALLBACK_ALLOWED;
  }
  // Runs after the refusals above, when the type and class it works with are settled.
  h_validate_standin_tab(txn);
  return true;
}

void h_cardtype_set_result(h_txn_t* txn, int code, const char* vorex_code, const char* text) {
  // The first result stays: if one is already set, neither the code nor the response pairs are
  // touched.
  if (txn->result != H_ERRCODE_FAILURE_INITIAL) return;
  // The text may come from the server, and "%s" keeps a percent sign in it from being read as a
  // format.
  h_txn_set_result(txn, code, "%s", text ? text : "");
  K_hash_dict_t* response = response_of(txn);
  K_hash_dict_insert(response, "code", "DENY");
  // A code that reports success would contradict the DENY, so it is left out, as is an empty one.
  if (vorex_code && *vorex_code && !h::iequals(vorex_code, "INT_SUCCESS"))
    K_hash_dict_insert(response, "vorex_code", vorex_code);
  h_txn_update_rcpt_data(txn);
}

// Leaves a complete result behind, yet the callers still return K_STATE_MACHINE_ERROR to stop the
// machine. Without a card entry the answer holds just the text.
void h_state_cardclass_unsupportedcard_response(h_txn_t* txn) {
  h::Dict d(K_hash_dict_create_request());
  K_hash_dict_insert(d.get(), "verbiage", "non-financial data returned");
  if (txn->card_entry) {
    h::Dict plain(h_enc_dict_to_unenc(txn->card_entry.get()));
    if (plain) K_hash_dict_merge(d.get(), plain.get());
  }
  h_txn_set_result_dict(txn, H_ERRCODE_NONFINANCIAL, d.get());
  // Set after the result, so this outcome stands whatever the call above does to it.
  txn->outcome = H_OUTCOME_DATA;
}
