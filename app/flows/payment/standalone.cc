// The standalone loop and its machines: open, credentials, readying, the action menu, the
// partial approval, the decline choices, the last result, receipts and the message displays.

#include "flows/payment/standalone.h"

#include <stdlib.h>
#include <time.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/log/logging.h"
#include "core/results/receipt_data.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/txn/language.h"
#include "core/util/rand.h"
#include "flows/device/device_display.h"
#include "flows/device/device_ops.h"
#include "flows/device/verify_device.h"
#include "flows/flow_steps.h"
#include "flows/merchant/binranges.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/chkpwd.h"
#include "flows/standin/stored_keys.h"
#include "kbase/list.h"
#include "kbase/money.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_msg.h"

namespace {

using h::flows::ensure;
using h::flows::put_response;
using h::flows::request_value;
using h::flows::T;
using h::ops::Completion;
using h::ops::insert_op;
using h::ops::insert_sub;
using h::ops::state_ignore;
using h::ops::take;

// Runs a payment device on its own, with no client steering each sale. One outer machine opens the
// device and then goes round: ready it, offer the menu, ask the amount, run the transaction,
// settle a partial approval, show the outcome and print. The smaller machines do one step each and
// report through the transaction's result, outcome and response; the post callbacks of the loop
// read those to choose the next state. A retried sale, the last result and the receipts survive
// from one round to the next in the `standalone_` fields. A device error usually ends the loop,
// while other failures are shown and paced.
constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;
constexpr auto kWait = K_STATE_MACHINE_WAIT;
constexpr uint32_t kOpenStatus = H_STATUS_DEVICEOPEN;

// Kept receipts are dropped this long after their sale.
constexpr int64_t kReceiptLifeS = 1800;
constexpr uint64_t kMaxOpenRetries = 10;
// The wait grows with each attempt: 200 ms when `open_retries` is 1, 400 ms when it is 2, and 2000
// ms when it is 10.
constexpr int64_t kOpenRetryStepMs = 200;
constexpr int64_t kMessageShowMs = 120000;

// Sets the jump target and returns kNext in one expression. A plain kNext continues with the
// following id; a jump needs both parts, and using this keeps them together.
K_state_machine_status_t go(uint64_t* next_id, uint64_t id) {
  *next_id = id;
  return kNext;
}

// True if at least one bit of `cap` is set, so it suits a single capability. A mask of several
// bits would pass with just one of them present.
bool has(const h_txn_t* txn, uint32_t cap) { return (txn->dev_caps & cap) != 0; }

// Never null, so the text can be joined to a std::string or put in a list without a check.
const char* message(const h_txn_t* txn, KD_msg_t id) {
  const char* text = h_get_display_message_merch(txn, id);
  return text ? text : "";
}

std::string money_text(int64_t cents) {
  char buf[K_MONEY_TEXT_MAX];
  K_money_from_cents(cents, buf, sizeof buf);
  return buf;
}

// A money text in cents; 0 when empty or not money.
int64_t cents_of(const char* text) {
  // Missing, empty and unreadable text all become 0. The callers test for less than 1 and so treat
  // these just like an amount of zero.
  int64_t cents = 0;
  if (!text || !*text || !K_money_to_cents(text, &cents)) return 0;
  return cents;
}

// An empty string means the serial number is not known, and post_loop_open tests for that when it
// words its log line.
const char* serial_number(const h_txn_t* txn) {
  const char* sn = h::dict_value(txn->term_info, "serialnum");
  return sn ? sn : "";
}

const char* loop_kind(const h_txn_t* txn) { return txn->internal ? "internal" : ""; }

// The loop ends: the step's text and the reply's verbiage go into the log.
K_state_machine_status_t exit_loop(h_txn_t* txn, const char* step) {
  // The loop callbacks come here after a device error, when a message on the device can no longer
  // be counted on. The reason therefore goes to the log, and the kError returned ends the loop.
  const char* verbiage = h::dict_value(txn->response, "verbiage");
  h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                "Stand alone processing failed (serial number '%s'): %s - %s", serial_number(txn),
                step, verbiage && *verbiage ? verbiage : "Failure");
  return kError;
}

// `format` must hold exactly one %s, which receives the text of the device's result.
K_state_machine_status_t not_started(h_txn_t* txn, const char* format, KD_result_t r) {
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, format, KD_result_to_str(r));
  return kError;
}

// Runs a list selection on the device with the merchant's languages.
KD_result_t select_from_list(h_txn_t* txn, const char* title, const std::vector<KD_msg_t>& ids) {
  // The languages are set before the texts are looked up and sent. The device answers with an
  // index into `ids`, so the order given here is the one that the matching result state must use.
  h::display::set_merch_languages(txn);
  K_str_list_t* items = K_str_list_create(0);
  for (KD_msg_t id : ids) K_str_list_append(items, message(txn, id));
  const KD_result_t r = KD_dev_select_from_list(txn->dev, title, items, h_devices_event_done, txn);
  K_str_list_destroy(items);
  return r;
}

// The chosen index of a SUCCESS selection, -1 when there is none.
long selected_index(const Completion& c) {
  // Two kinds of failure are kept apart: "" or no index gives -1, while text that is not a plain
  // number from 0 up gives -2. So "2" gives 2, and both "2x" and "-1" give -2. The decline step
  // treats -1 as a cancel and -2 as an error.
  const char* idx = h::dict_value(c.kv, "idx");
  if (!idx || !*idx) return -1;
  char* end = nullptr;
  const long v = strtol(idx, &end, 10);
  return *end == '\0' && v >= 0 ? v : -2;
}

void select_failure(h_txn_t* txn, const Completion& c) {
  h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Select From List", c.code, c.kv.get());
}

// ---- Message displays: BAD USER/PASS, PERMISSION ERROR, ERROR ----

// Shows message `id` with the merchant's languages; a device without the text display goes to
// `skip` instead.
K_state_machine_status_t show_text(h_txn_t* txn, KD_msg_t id, uint64_t* next_id, uint64_t skip) {
  // No operation has been started in this case, so `skip` must lie beyond the wait and result
  // states. Waiting there would be for an event that nobody sends.
  if (!has(txn, H_DEV_CAP_TEXT_DISPLAY)) return go(next_id, skip);
  h::display::set_merch_languages(txn);
  // Success means that the display has started; its completion arrives later through
  // h_devices_event_done.
  if (KD_dev_display_string(txn->dev, message(txn, id), h_devices_event_done, txn) ==
      KD_RESULT_SUCCESS)
    return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Display Message");
  return kError;
}

// The message is a template argument because a state callback is a plain function that receives
// nothing but the transaction. The 4 is the id of the delay operation in message_display, and the
// two must stay in step.
template <KD_msg_t Id>
K_state_machine_status_t state_message_show(void* arg, uint64_t* next_id) {
  return show_text(T(arg), Id, next_id, 4);
}

K_state_machine_status_t state_message_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = take(txn);
  // A cancel or a timeout still means that the message was on the screen, so the machine goes on
  // to the delay. Any other code is a display failure.
  switch (c.code) {
    case KD_RESULT_SUCCESS:
    case KD_RESULT_CANCEL:
    case KD_RESULT_TIMEOUT:
      return kNext;
    default:
      h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Display Message", c.code, c.kv.get());
      return kError;
  }
}

// The message stays for two minutes. A device that cannot even start the wait is gone: without
// this the loop would show the message again and again at once.
K_state_machine_status_t state_message_wait_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The delay is itself a device operation, so the runner stays free and a lost device is noticed.
  if (KD_dev_delay(txn->dev, kMessageShowMs, h_devices_event_done, txn) == KD_RESULT_SUCCESS)
    return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Display Message");
  return kError;
}

// Shows the text and then holds it. The display operation takes ids 1 to 3, so the delay begins at
// 4, and how the delay ended is ignored.
template <KD_msg_t Id>
K_state_machine_t* message_display(const char* name) {
  K_state_machine_t* m = K_state_machine_create(0, name, H_SM_FLAGS);
  insert_op(m, 1, 0, "Displaying message", state_message_show<Id>, state_message_result);
  insert_op(m, 4, 0, "Showing message", state_message_wait_start, state_ignore);
  return m;
}

// ---- Reading the device's credentials ----

K_state_machine_status_t state_creds_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The lack of stored credentials is reported as a plain failure and not as a device error, so
  // the loop can still show its failure message.
  if (!has(txn, H_DEV_CAP_STORED_CREDENTIALS)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Device does not support reading stored credentials");
    return kError;
  }
  const KD_result_t r = KD_dev_get_credentials(txn->dev, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, "Request Failure - Read credentials: %s", r);
}

// What is missing of a credential set, or NULL when it is complete.
const char* incomplete(const std::string& user, const std::string& password,
                       const std::string& key_id, const std::string& secret) {
  // Half-filled pairs are found first. After these four tests each pair is either complete or
  // empty, so looking at the user and the key id is enough to find that nothing is set. One
  // complete pair suffices, and two are accepted.
  if (!user.empty() && password.empty()) return "username set but password empty";
  if (!password.empty() && user.empty()) return "password set but username empty";
  if (!key_id.empty() && secret.empty()) return "auth_apikey_id set but auth_apikey_secret empty";
  if (!secret.empty() && key_id.empty()) return "auth_apikey_secret set but auth_apikey_id empty";
  if (user.empty() && key_id.empty()) return "no authorization credentials set";
  return nullptr;
}

K_state_machine_status_t state_creds_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = take(txn);
  if (c.code != KD_RESULT_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Failure - Read credentials: %s",
                     h_devices_error(c.kv.get(), c.code));
    return kError;
  }
  // The order matters: incomplete() and the index tests below take 0 and 1 as the user pair and 2
  // and 3 as the API key pair.
  static constexpr const char* kKeys[] = {"username", "password", "auth_apikey_id",
                                          "auth_apikey_secret"};
  std::string v[4];
  for (int i = 0; i < 4; ++i) {
    const char* s = h::dict_value(c.kv, kKeys[i]);
    v[i] = s ? s : "";
  }
  if (const char* why = incomplete(v[0], v[1], v[2], v[3])) {
    h_logging_log(H_LOG_WARN, txn->log_id, H_LOGID_TRAN, "Failed to read credentials: %s", why);
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Failed to read credentials: %s", why);
    // No server has refused anything yet, but this class is what sends post_loop_open and
    // post_loop_ready to the credentials message instead of the general failure display.
    txn->kel_class = H_KEL_CLASS_AUTH_ERROR;
    return kError;
  }
  if (!txn->credentials) txn->credentials.reset(h_enc_dict_create());
  // Empty values are left out, so the credentials hold just the pairs that the device really
  // supplied.
  for (int i = 0; i < 4; ++i)
    if (!v[i].empty()) h_enc_dict_insert(txn->credentials.get(), kKeys[i], v[i].c_str());
  if (!v[0].empty()) txn->apikey_auth = 0;
  // Comes second on purpose: when the device holds both pairs, the API key decides the kind of
  // login.
  if (!v[2].empty()) txn->apikey_auth = 1;
  // Overwrites the local plain text copies, which are no longer needed once the values are in the
  // transaction's credentials.
  for (std::string& s : v) s.assign(s.size(), '\0');
  return kDone;
}

// An internal loop goes on to state 2 and reads the device. A loop that a client started jumps to
// state 3, so both kinds have their credentials checked there.
K_state_machine_status_t state_creds_which(void* arg, uint64_t* next_id) {
  // A client-started loop uses the client's credentials.
  return T(arg)->internal ? kNext : go(next_id, 3);
}

// ---- The action menu ----

struct MenuEntry {
  KD_msg_t msg;
  // This text becomes the request's "action". The h_ names are meant for post_loop_action, which
  // turns them into jumps or, for a keyed sale, into a real action before the transaction runs.
  const char* action;
};

// Builds the entries in display order, and a selection is nothing but an index into that order.
// With sale, return and balance permitted, a printer and a last response, index 0 is the sale, 1
// the keyed sale, 2 the return, 3 the balance and 4 the last result. `permitted` covers just the
// three real actions, not the entries for the last result or the reprint.
std::vector<MenuEntry> build_menu(const h_txn_t* txn, bool* permitted) {
  auto allowed = [txn](const char* name) { return h_merchinfo_user_permitted(txn, name); };
  const bool sale = allowed("sale");
  const bool ret = allowed("return");
  const bool balance = allowed("balanceinq");
  *permitted = sale || ret || balance;
  std::vector<MenuEntry> menu;
  if (sale) {
    menu.push_back({KD_MSG_PURCHASE, "sale"});
    menu.push_back({KD_MSG_PURCHASE_KEYED, "h_sale_keyed"});
  }
  if (ret) menu.push_back({KD_MSG_REFUND, "return"});
  if (has(txn, KD_CAP_PRINT) && balance) menu.push_back({KD_MSG_BALANCE_INQUIRY, "balanceinq"});
  // Offered regardless of permissions, as long as an earlier round has left a response behind.
  if (txn->standalone_last_response) menu.push_back({KD_MSG_LAST_RESULT, "h_last_result"});
  if (has(txn, KD_CAP_PRINT) && !txn->standalone_merch_rcpt.empty())
    menu.push_back({KD_MSG_REPRINT_RECEIPT, "h_reprint_rcpt"});
  return menu;
}

K_state_machine_status_t state_menu_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!has(txn, KD_CAP_LIST)) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Device cannot select from list");
    return kError;
  }
  bool permitted = false;
  const std::vector<MenuEntry> menu = build_menu(txn, &permitted);
  // Both tests are needed. A user without permissions can still have a last result in the menu,
  // and a user permitted only balance inquiries has an empty menu on a device that cannot print.
  if (!permitted || menu.empty()) {
    h_txn_set_result(txn, H_ERRCODE_PERMISSION_ERROR, "Permission error");
    return kError;
  }
  std::vector<KD_msg_t> ids;
  for (const MenuEntry& e : menu) ids.push_back(e.msg);
  const KD_result_t r = select_from_list(txn, message(txn, KD_MSG_SELECT_ACTION), ids);
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, "Request Failure - Select From List: %s", r);
}

K_state_machine_status_t state_menu_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    bool permitted = false;
    // The menu is built again instead of being stored. The index is right only if permissions,
    // capabilities, last response and receipt are what they were in state_menu_start, so nothing
    // may change them during the wait.
    const std::vector<MenuEntry> menu = build_menu(txn, &permitted);
    const long idx = selected_index(c);
    // The sign is tested before the cast, because a negative index would become a huge unsigned
    // number.
    if (idx >= 0 && static_cast<size_t>(idx) < menu.size()) {
      K_hash_dict_insert(ensure(txn->request), "action", menu[idx].action);
      return kDone;
    }
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Unsupported selection");
    return kError;
  }
  if (!h::ops::set_cancel_or_timeout(txn, c.code, "Timeout selecting action"))
    select_failure(txn, c);
  return kError;
}

// ---- Partial approval ----

K_state_machine_status_t state_nsf_check(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const int64_t approved = cents_of(h::dict_value(txn->response, "authamount"));
  // An authorised amount is present only for a partial approval, since state_card_process removes
  // one equal to the total. Without it there is nothing to confirm and the machine ends.
  if (approved < 1) return kDone;
  // Nobody can be asked whether the smaller amount will do, so the machine jumps to state 4 and
  // reverses the authorization.
  if (!has(txn, KD_CAP_CONFIRM)) return go(next_id, 4);
  const std::string text =
      std::string(message(txn, KD_MSG_ACCEPT_PARTIAL_AMOUNT)) + " " + money_text(approved);
  const char* amount = request_value(txn, "amount");
  const int64_t asked = cents_of(*amount ? amount : "0");
  // The prompt shows the approved amount in its text, while the requested amount goes along as a
  // number. A negative value is set to 0 first, as the cast to unsigned would turn it into an
  // enormous one.
  if (KD_dev_confirm(txn->dev, text.c_str(), nullptr, h_get_trantype(txn),
                     static_cast<uint64_t>(asked < 0 ? 0 : asked), h_devices_event_done,
                     txn) == KD_RESULT_SUCCESS)
    return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - Partial Auth Prompt");
  return kError;
}

K_state_machine_status_t state_nsf_result(void* arg, uint64_t*) {
  const Completion c = take(T(arg));
  // Only an explicit yes keeps the partial approval. A no, a cancel, a timeout or a device failure
  // continues to the reversal, so an unanswered prompt never leaves the smaller amount charged by
  // default.
  if (c.code == KD_RESULT_SUCCESS && h_settings_truth(h::dict_value(c.kv, "confirmed")))
    return kDone;
  return kNext;
}

// ---- Decline choices ----

enum : uint64_t { kDeclineSelect = 1, kDeclinePrint = 4 };

K_state_machine_status_t state_decline_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The message is allocated for the caller, so it is copied and freed before the selection
  // starts.
  char* title = h_txn_gen_done_message(txn);
  const std::string t = title ? title : "";
  free(title);
  // Retry, cancel and print are indexes 0, 1 and 2 in state_decline_result. Print comes last, so
  // leaving it out on a device without a printer does not move the others.
  const KD_result_t r =
      has(txn, KD_CAP_PRINT)
          ? select_from_list(txn, t.c_str(), {KD_MSG_RETRY, KD_MSG_CANCEL, KD_MSG_PRINT_RECEIPT})
          : select_from_list(txn, t.c_str(), {KD_MSG_RETRY, KD_MSG_CANCEL});
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, "Request Failure - Select From List: %s", r);
}

K_state_machine_status_t state_decline_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    switch (selected_index(c)) {
      // A completed selection without an index counts as a cancel. An unreadable one gives -2 and
      // ends in the default branch as an error.
      case -1:
      case 1:  // CANCEL
        return kDone;
      case 0:  // RETRY: the same sale again
        // Makes the next round use the same request again: post_loop_decline returns to the start
        // of a transaction, and pre_loop_action then skips the menu and the amount.
        txn->standalone_keep_request = 1;
        return kDone;
      case 2:  // PRINT RECEIPT
        return kNext;
      default:
        return kError;
    }
  }
  if (!h::ops::set_cancel_or_timeout(txn, c.code, "Timeout")) select_failure(txn, c);
  return kError;
}

// Goes back to the choices whatever became of the printing, so the user can still retry the sale
// or print once more.
K_state_machine_status_t post_decline_print(void*, K_state_machine_status_t, uint64_t* next_id) {
  return go(next_id, kDeclineSelect);
}

// ---- Last result ----

K_state_machine_status_t state_last_restore(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A duplicate is shown, so the kept response remains available for another look. Should none be
  // kept, an empty dictionary stands in and the following state still has a response to work on.
  txn->response.reset(txn->standalone_last_response
                          ? K_hash_dict_duplicate(txn->standalone_last_response.get())
                          : K_hash_dict_create_request());
  txn->outcome = txn->standalone_last_outcome;
  return kNext;
}

K_state_machine_status_t state_last_clear(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Removes the restored response and outcome again. If an old approval were left here, it would
  // look like the outcome of the current round.
  txn->response.reset(K_hash_dict_create_request());
  txn->outcome = H_OUTCOME_NONE;
  return kDone;
}

// ---- Receipts ----

enum : uint64_t {
  kRcptSelect = 1,
  kRcptBoth = 4,
  kRcptMerch = 5,
  kRcptCust = 6,
  kRcptNone = 7,
};

K_state_machine_status_t state_rcpt_start(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Without a printer no choice makes sense and the machine ends quietly. With a printer but no
  // list support, both receipts are printed without asking.
  if (!has(txn, KD_CAP_PRINT)) return go(next_id, kRcptNone);
  if (!has(txn, KD_CAP_LIST)) return go(next_id, kRcptBoth);
  const KD_result_t r =
      select_from_list(txn, message(txn, KD_MSG_PRINT_RECEIPT),
                       {KD_MSG_MERCHANT_CUSTOMER, KD_MSG_MERCHANT, KD_MSG_CUSTOMER, KD_MSG_NONE});
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, "Request Failure - Select From List: %s", r);
}

K_state_machine_status_t state_rcpt_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const Completion c = take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    switch (selected_index(c)) {
      case 0:
        return go(next_id, kRcptBoth);
      case 1:
        return go(next_id, kRcptMerch);
      case 2:
        return go(next_id, kRcptCust);
      // Covers the "none" entry as well as a missing or unreadable index, so an unclear answer
      // prints nothing.
      default:
        return go(next_id, kRcptNone);
    }
  }
  if (!h::ops::set_cancel_or_timeout(txn, c.code, "Timeout printing receipt"))
    select_failure(txn, c);
  return kError;
}

// A receipt that did not print offers the choices again; a device without lists has none to
// offer, and would try the same print again at once.
K_state_machine_status_t post_rcpt_print(void* arg, K_state_machine_status_t sub,
                                         uint64_t* next_id) {
  // A finished print ends the machine at once. This also keeps the three print states, which have
  // neighbouring ids, from running one after another.
  if (sub == kDone) return kDone;
  if (!has(T(arg), KD_CAP_LIST)) return kError;
  return go(next_id, kRcptSelect);
}

K_state_machine_status_t state_rcpt_none(void*, uint64_t*) { return kDone; }

enum : uint64_t {
  // The ids leave room for the three states that each device operation takes: showing uses 1 to 3
  // and printing 4 to 6, so the no-paper message can start at 7.
  kOneShow = 1,
  kOnePrint = 4,
  kOneNoPaper = 7,
  kOneClear = 8,
};

// The "printing" message is a courtesy. A device without a text display goes straight to the print
// operation.
K_state_machine_status_t state_printing_show(void* arg, uint64_t* next_id) {
  return show_text(T(arg), KD_MSG_PRINTING, next_id, kOnePrint);
}

template <bool Merchant>
K_state_machine_status_t state_print_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The text belongs to the transaction and not to this function. It was generated in
  // post_loop_finish and stays until the next sale starts or the receipt grows too old.
  const std::string& text = Merchant ? txn->standalone_merch_rcpt : txn->standalone_cust_rcpt;
  const KD_result_t r = KD_dev_print(txn->dev, text.data(), text.size(), h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  return not_started(txn, "Request Failure - Print: %s", r);
}

K_state_machine_status_t state_print_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const Completion c = take(txn);
  // Running out of paper gets its own message before the step fails. Success jumps over that
  // message to the clearing of the screen, and any other code fails at once.
  if (c.code == KD_RESULT_NOPAPER) return go(next_id, kOneNoPaper);
  if (c.code == KD_RESULT_SUCCESS) return go(next_id, kOneClear);
  h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, "Print", c.code, c.kv.get());
  return kError;
}

// The no-paper message may have been shown without trouble, but the receipt still was not printed.
// The error makes post_rcpt_print offer the choices again where it can.
K_state_machine_status_t post_always_error(void*, K_state_machine_status_t, uint64_t*) {
  return kError;
}
// The receipt is already on paper at this point. A failure to clear the screen must not be taken
// for a failed print, which would offer the same receipt again.
K_state_machine_status_t post_always_done(void*, K_state_machine_status_t, uint64_t*) {
  return kDone;
}

// Both receipts share this machine; the flag selects the texts and the stored receipt. The
// no-paper state always ends in an error, so it cannot run on into the clearing state after it.
template <bool Merchant>
K_state_machine_t* one_receipt() {
  const char* what = Merchant ? "Printing merchant receipt" : "Printing customer receipt";
  K_state_machine_t* m = K_state_machine_create(
      0, Merchant ? "Print Receipt - Merchant" : "Print Receipt - Customer", H_SM_FLAGS);
  insert_op(m, kOneShow, 0, "Showing printing message", state_printing_show, state_ignore);
  insert_op(m, kOnePrint, 0, what, state_print_start<Merchant>, state_print_result);
  insert_sub(m, kOneNoPaper, 0, "Showing no paper message", h_create_state_machine_nopaper_msg(),
             nullptr, post_always_error);
  insert_sub(m, kOneClear, 0, "Clearing screen", h_create_state_machine_clearscreen(), nullptr,
             post_always_done);
  return m;
}

// The tear message is an operation with three states, 2 to 4, which is why the delay has id 5.
enum : uint64_t { kBothMerch = 1, kBothTear = 2, kBothDelay = 5, kBothCust = 6 };

// Without a text display the message is skipped but the delay is not, so there is still time to
// tear off the first receipt.
K_state_machine_status_t state_tear_show(void* arg, uint64_t* next_id) {
  return show_text(T(arg), KD_MSG_TEAR, next_id, kBothDelay);
}

// ---- Open and ready ----

K_state_machine_t* sequence(
    const char* name, uint32_t status,
    std::initializer_list<std::pair<const char*, K_state_machine_t*>> subs) {
  // The list order is the running order, with ids counted from 1. No callbacks are attached, so a
  // step that needs to handle its own failure cannot be built this way.
  K_state_machine_t* m = K_state_machine_create(status, name, H_SM_FLAGS);
  uint64_t id = 1;
  for (const auto& [descr, sub] : subs) insert_sub(m, id++, status, descr, sub, nullptr, nullptr);
  return m;
}

// ---- The loop ----

enum : uint64_t {
  // States 3 to 12 are the normal round in running order, and a plain kNext relies on it. States
  // 13 to 17 are entered by jumps, and state 12 always jumps back, so the round does not run on
  // into them.
  kLoopStart = 1,
  kLoopOpen = 2,
  kLoopTxnStart = 3,
  kLoopReady = 4,
  kLoopAction = 5,
  kLoopAmount = 6,
  kLoopRun = 7,
  kLoopPartial = 8,
  kLoopFinish = 9,
  kLoopDecline = 10,
  kLoopPrint = 11,
  kLoopRestart = 12,
  kLoopLast = 13,
  kLoopPerms = 14,
  kLoopRetryOpen = 15,
  kLoopBadCreds = 16,
  kLoopFailure = 17,
};

K_state_machine_status_t state_loop_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The client's request is reduced to the two device fields. They are copied before the old
  // request is released, because the values still point into it.
  K_hash_dict_t* request = K_hash_dict_create_request();
  for (const char* key : {"h_device", "h_devicetype"})
    if (const char* v = h::dict_value(txn->request, key)) K_hash_dict_insert(request, key, v);
  txn->request.reset(request);
  const char* prefix = txn->internal ? "h_int_standalone_internal_id" : "h_int_standalone_id";
  std::string id;
  // A random number could repeat an id already in use, so new ones are drawn until one is
  // accepted. The prefix keeps internal and client-started loops apart.
  do {
    id = std::string(prefix) + ":" + std::to_string(h_gen_rand_uint());
  } while (!h_txn_uid_add(id.c_str(), txn));
  h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                "[H_ID %s] Attempting to start stand alone processing for device", id.c_str());
  return kNext;
}

// Decides how the loop goes on after the opening, and the order of the tests matters. Rejected
// credentials come first, whatever the sub-machine's status. A busy device is retried for internal
// loops only. A device error, or having no device at all, ends the loop, because no message could
// be shown; what remains goes to the failure display.
K_state_machine_status_t post_loop_open(void* arg, K_state_machine_status_t sub,
                                        uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  uint64_t next = kLoopFailure;
  if (txn->kel_class == H_KEL_CLASS_AUTH_ERROR) {
    h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                  "Failed to start %s stand alone processing for device: Authentication failed",
                  loop_kind(txn));
    next = kLoopBadCreds;
  } else if (sub == kDone) {
    h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                  "Using device serial number '%s' for %s stand alone processing",
                  serial_number(txn), loop_kind(txn));
    next = kLoopTxnStart;
  } else if (txn->result == H_ERRCODE_DEVICE_INUSE && txn->internal) {
    // Returns early, so the detach at the end is left for an attempt that has really been settled.
    return go(next_id, kLoopRetryOpen);
  } else if (txn->result == H_ERRCODE_DEVICE_ERROR || !txn->dev) {
    h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                  "Failed to start %s stand alone processing for device: Device error",
                  loop_kind(txn));
    return kError;
  } else if (*serial_number(txn)) {
    h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                  "Failed to start %s stand alone processing for device '%s': Processing error",
                  loop_kind(txn), serial_number(txn));
  } else {
    h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                  "Failed to start %s stand alone processing for device: Processing error",
                  loop_kind(txn));
  }
  // Reached by a successful start and by both failures that go on to display a message. The retry
  // and the lost device return before it.
  h_txn_detach_standalone(txn);
  return go(next_id, next);
}

// Each new round enters here, whether after a finished sale, a cancelled menu or a retry. The id
// is put into the request after the restart, so that it is there for the round that follows.
K_state_machine_status_t state_loop_txn_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  h_txn_restart_standalone(txn);
  K_hash_dict_insert(ensure(txn->request), "h_id", txn->h_id.c_str());
  txn->close_device = 1;
  return kNext;
}

K_state_machine_status_t post_loop_ready(void* arg, K_state_machine_status_t sub,
                                         uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Tested before the status, because rejected credentials call for their own message. Among the
  // other failures, only a device error ends the loop here.
  if (txn->kel_class == H_KEL_CLASS_AUTH_ERROR) return go(next_id, kLoopBadCreds);
  if (sub == kDone) return kNext;
  if (txn->result == H_ERRCODE_DEVICE_ERROR) return exit_loop(txn, "Could not ready device");
  return go(next_id, kLoopFailure);
}

bool pre_loop_action(void* arg, K_state_machine_status_t* status, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Done before the menu is built, so an expired receipt is no longer offered for reprinting. A
  // sale exactly 1800 seconds old still keeps its receipts; at 1801 both are dropped.
  if (!txn->standalone_merch_rcpt.empty() &&
      k::wall_clock().now() - txn->standalone_last_sale > kReceiptLifeS) {
    txn->standalone_merch_rcpt.clear();
    txn->standalone_cust_rcpt.clear();
  }
  // On a retry the request already holds the action and the amount, so the menu is skipped and the
  // loop jumps to the run.
  if (!txn->standalone_keep_request) return true;
  *status = go(next_id, kLoopRun);
  return false;
}

K_state_machine_status_t post_loop_action(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Permission and device errors are told apart by the result, and are tested before the status
  // because each has its own way out.
  if (txn->result == H_ERRCODE_PERMISSION_ERROR) return go(next_id, kLoopPerms);
  if (txn->result == H_ERRCODE_DEVICE_ERROR) return exit_loop(txn, "Could not select action");
  // A device without lists can never choose: the failure display paces the loop, which would
  // otherwise ask again at once, for ever.
  if (sub != kDone && !has(txn, KD_CAP_LIST)) return go(next_id, kLoopFailure);
  // A cancel or a timeout in the menu is no failure of the loop: it starts a new round and asks
  // again.
  if (sub != kDone) return go(next_id, kLoopTxnStart);
  const std::string action = request_value(txn, "action");
  // A balance inquiry involves no amount, so the amount step is passed over.
  if (action == "balanceinq") return go(next_id, kLoopRun);
  if (action == "h_sale_keyed") {
    // The server does not get the menu's own name: the action becomes an ordinary sale, and the
    // flags carry the fact that the card is to be keyed in.
    K_hash_dict_insert(ensure(txn->request), "action", "sale");
    txn->flags |= H_FLAG_KEY | H_FLAG_AVS | H_FLAG_CVV;
    return go(next_id, kLoopAmount);
  }
  if (action == "h_last_result") return go(next_id, kLoopLast);
  if (action == "h_reprint_rcpt") {
    // No transaction has run in this round, so the outcome is not an approval. This flag is what
    // lets pre_loop_print through anyway.
    txn->standalone_print_always = 1;
    return go(next_id, kLoopPrint);
  }
  return go(next_id, kLoopAmount);
}

bool pre_loop_amount(void* arg, K_state_machine_status_t* status, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->standalone_keep_request) {
    *status = go(next_id, kLoopRun);
    return false;
  }
  // Tells the input machine that money is wanted. post_loop_amount removes the key again, so it
  // does not travel along with the sale.
  K_hash_dict_insert(ensure(txn->request), "h_inputtype", "amount");
  return true;
}

K_state_machine_status_t post_loop_amount(void* arg, K_state_machine_status_t sub,
                                          uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Does not end the loop here: the new round readies the device again, and post_loop_ready gives
  // up if it is really gone.
  if (txn->result == H_ERRCODE_DEVICE_ERROR) return go(next_id, kLoopTxnStart);
  // Read into a number before "h_input" is removed from the response just below, which ends the
  // life of the text.
  const int64_t cents = cents_of(h::dict_value(txn->response, "h_input"));
  K_hash_dict_remove(ensure(txn->request), "h_inputtype");
  K_hash_dict_remove(ensure(txn->response), "h_input");
  // An amount of zero, an unreadable one and a cancelled input all start the round again, so no
  // sale runs without at least one cent.
  if (sub != kDone || cents < 1) return go(next_id, kLoopTxnStart);
  K_hash_dict_insert(txn->request.get(), "amount", money_text(cents).c_str());
  return go(next_id, kLoopRun);
}

// Prepares the sale and drops what was kept from the one before, so that a failure on the way
// cannot leave an old result or receipt on offer.
bool pre_loop_run(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  txn->standalone_last_response.reset();
  txn->standalone_last_outcome = H_OUTCOME_NONE;
  txn->standalone_merch_rcpt.clear();
  txn->standalone_cust_rcpt.clear();
  K_hash_dict_t* request = ensure(txn->request);
  K_hash_dict_insert(request, "nsf", "yes");
  const std::string serial = serial_number(txn);
  // The lane is the last four characters of the serial number: "12345678" gives "5678" and "12345"
  // gives "2345". Up to four characters are used whole, and an unknown serial adds no lane id.
  const std::string lane = serial.size() < 5 ? serial : serial.substr(serial.size() - 4);
  if (!lane.empty()) K_hash_dict_insert(request, "laneid", lane.c_str());
  const time_t now = static_cast<time_t>(k::wall_clock().now());
  struct tm local {};
  // The order number carries local time, and tm_mon counts from 0, hence the added 1 below. Lane
  // 5678 on 7 March at 14:05 gives "5678-03/07-14:05".
  localtime_r(&now, &local);
  char order[64];
  snprintf(order, sizeof order, "%s-%02d/%02d-%02d:%02d", lane.c_str(), local.tm_mon + 1,
           local.tm_mday, local.tm_hour, local.tm_min);
  K_hash_dict_insert(request, "ordernum", order);
  // Starts the clock for the receipts; pre_loop_action measures their age from here.
  txn->standalone_last_sale = now;
  // Both counts raised here must come down exactly once. The first is lowered in post_loop_partial
  // and the second in post_loop_finish, or both in post_loop_run when a device error ends the loop
  // before those steps.
  h_txn_update_financial_running_users(txn, true);
  h_txn_running_add();
  return true;
}

K_state_machine_status_t post_loop_run(void* arg, K_state_machine_status_t, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A retry is good for one run. The flag is cleared here so that the round after it shows the
  // menu again.
  txn->standalone_keep_request = 0;
  if (txn->result == H_ERRCODE_DEVICE_ERROR) {
    h_txn_update_financial_running_users(txn, false);
    h_txn_running_dec();
    return exit_loop(txn, "Transaction failure");
  }
  // The status is not looked at: declined and failed transactions also go on, as the following
  // steps display them and lower the counts.
  return kNext;
}

K_state_machine_status_t post_loop_partial(void* arg, K_state_machine_status_t, uint64_t*) {
  // Done whatever the partial approval led to, because the sale started in pre_loop_run is over at
  // this point.
  h_txn_update_financial_running_users(T(arg), false);
  return kNext;
}

K_state_machine_status_t post_loop_finish(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // The copy is taken before receipt data is added, so "last result" shows the response as the
  // transaction left it.
  txn->standalone_last_response.reset(txn->response ? K_hash_dict_duplicate(txn->response.get())
                                                    : K_hash_dict_create_request());
  txn->standalone_last_outcome = txn->outcome;
  // Stands ahead of the early returns, so that rejected credentials or a device error cannot leave
  // the running count raised.
  h_txn_running_dec();
  if (txn->kel_class == H_KEL_CLASS_AUTH_ERROR) return go(next_id, kLoopBadCreds);
  if (txn->result == H_ERRCODE_DEVICE_ERROR)
    return exit_loop(txn, "Could not complete transaction");
  // Receipts are generated while response and outcome are still those of this sale. Without a
  // printer they stay empty, and the menu then offers no reprint.
  if (has(txn, KD_CAP_PRINT)) {
    h_txn_add_receipt_data(txn);
    h_txn_standalone_gen_receipt_data(txn);
  }
  return kNext;
}

bool pre_loop_decline(void* arg, K_state_machine_status_t*, uint64_t*) {
  h_txn_t* txn = T(arg);
  const bool declined = txn->outcome == H_OUTCOME_NONE || txn->outcome == H_OUTCOME_DECLINED;
  // The choices are shown only for a sale that was declined or had no outcome. A cancelled one is
  // skipped, since the user has already decided against it.
  if (!declined || txn->result == H_ERRCODE_CANCELED) return false;
  // Cleared before the choices appear, so that afterwards the flag means one thing: retry was
  // picked in this display.
  txn->standalone_keep_request = 0;
  return true;
}

K_state_machine_status_t post_loop_decline(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  // A retry returns to the start of a transaction and not directly to the run, so the device is
  // readied again first.
  return T(arg)->standalone_keep_request ? go(next_id, kLoopTxnStart) : kNext;
}

bool pre_loop_print(void* arg, K_state_machine_status_t* status, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Printing needs a printer and either an approval or an explicit reprint. Everything else jumps
  // to the restart state.
  if (has(txn, KD_CAP_PRINT) &&
      (txn->outcome == H_OUTCOME_APPROVED || txn->standalone_print_always))
    return true;
  *status = go(next_id, kLoopRestart);
  return false;
}

// After the receipts, the last result and the permission error display.
K_state_machine_status_t post_loop_maintain(void* arg, K_state_machine_status_t,
                                            uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->result == H_ERRCODE_DEVICE_ERROR) return exit_loop(txn, "Could not maintain operation");
  return go(next_id, kLoopRestart);
}

K_state_machine_status_t state_loop_restart(void*, uint64_t* next_id) {
  // Closes the round. Without this jump the machine would run on into the last result display.
  return go(next_id, kLoopTxnStart);
}

// The device is held by another request. The first run after the failure arms the retry timer
// and waits; its firing runs the state again with the result cleared, which opens again.
K_state_machine_status_t state_loop_retry_open(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // Any other result means that the wait is over, as the restart below has cleared the busy
  // result. The state then jumps back to the opening.
  if (txn->result != H_ERRCODE_DEVICE_INUSE) return go(next_id, kLoopOpen);
  if (txn->open_retries >= kMaxOpenRetries) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR,
                     "Opening device failed for stand alone processing");
    h_logging_log(H_LOG_TRAN_DETAIL, txn->log_id, H_LOGID_TRAN,
                  "Failed to start stand alone processing for device: Exceeded attempts");
    return kError;
  }
  // The request is taken out before the restart and put back after it, because it names the device
  // to open. The action is set again for the same reason: the restart must not lose what this loop
  // is.
  h::Dict request = std::move(txn->request);
  txn->standalone_keep_request = 0;
  h_txn_restart_standalone(txn);
  txn->request = std::move(request);
  txn->action = H_ACTION_STANDALONE;
  ++txn->open_retries;
  if (!txn->timer) {
    // The timer is created once and reused by later attempts. It fires a single time and calls the
    // runner, which enters this state again.
    txn->timer = K_event_timer_add(txn->el, txn->runner, txn);
    if (txn->timer) K_event_timer_set_firecount(txn->timer, 1);
  }
  if (txn->timer)
    K_event_timer_start(txn->timer, static_cast<int64_t>(txn->open_retries) * kOpenRetryStepMs);
  return kWait;
}

// After each showing the state jumps to itself, so the message stays until a device error ends the
// loop. The two-minute delay inside the display machine sets the pace.
template <uint64_t Self, const char* Step>
K_state_machine_status_t post_loop_display(void* arg, K_state_machine_status_t, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  if (txn->result == H_ERRCODE_DEVICE_ERROR) return exit_loop(txn, Step);
  return go(next_id, Self);
}

// These texts are named arrays because a string literal cannot be a template argument; an object
// with static storage can.
constexpr char kBadCredsStep[] = "Could not display bad credential message";
constexpr char kFailureStep[] = "Could not display failure message";

}  // namespace

K_state_machine_t* h_create_state_machine_bad_credentials() {
  return message_display<KD_MSG_BAD_USER_PASS>("Display Bad Credentials");
}

K_state_machine_t* h_create_state_machine_perms_error() {
  return message_display<KD_MSG_PERMISSION_ERROR>("Display Failure Message");
}

K_state_machine_t* h_create_state_machine_standalone_failure() {
  return message_display<KD_MSG_ERROR>("Display Failure Message");
}

K_state_machine_t* h_create_state_machine_read_credentials_device() {
  K_state_machine_t* m =
      K_state_machine_create(kOpenStatus, "Read user credentials - device", H_SM_FLAGS);
  insert_op(m, 1, kOpenStatus, "Reading credentials", state_creds_start, state_creds_result);
  return m;
}

// State 2 is for internal loops only. The password check and the merchant information follow for
// both kinds of loop.
K_state_machine_t* h_create_state_machine_read_credentials() {
  K_state_machine_t* m = K_state_machine_create(kOpenStatus, "Read user credentials", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, kOpenStatus, "Read user credentials", state_creds_which,
                               nullptr, 0);
  insert_sub(m, 2, kOpenStatus, "Reading credentials",
             h_create_state_machine_read_credentials_device(), nullptr, nullptr);
  insert_sub(m, 3, kOpenStatus, "Checking password", h_create_state_machine_chkpwd(), nullptr,
             nullptr);
  insert_sub(m, 4, kOpenStatus, "Readying merchant information", h_create_state_machine_merchinfo(),
             nullptr, nullptr);
  return m;
}

// Runs once as part of the opening and again at the start of each round. The list order counts:
// the reset comes first, and the device load is checked after the merchant information is ready.
K_state_machine_t* h_create_state_machine_ready_device() {
  return sequence(
      "Ready Device", kOpenStatus,
      {{"Clearing Device State", h_create_state_machine_reset_device()},
       {"Recording device is opened", h_create_state_machine_record_device_open()},
       {"Setting device date and time", h_create_state_machine_device_set_datetime()},
       {"Readying merchant information", h_create_state_machine_merchinfo()},
       {"Checking merchant offline keys information", h_create_state_machine_stored_keys_pull()},
       {"Verifying bin ranges", h_create_state_machine_binranges()},
       {"Verifying device load", h_create_state_machine_verify_device_load()},
       {"Checking device load data", h_create_state_machine_device_load()}});
}

// The credentials are settled before the device is readied. A failure in them therefore reaches
// post_loop_open without any of the readying steps having run.
K_state_machine_t* h_create_state_machine_standalone_open() {
  return sequence("Open", kOpenStatus,
                  {{"Opening device", h_create_state_machine_verify_device()},
                   {"Reading user information", h_create_state_machine_read_credentials()},
                   {"Readying device for use", h_create_state_machine_ready_device()}});
}

K_state_machine_t* h_create_state_machine_select_action() {
  K_state_machine_t* m = K_state_machine_create(0, "Select Action", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Requesting selection", state_menu_start, nullptr, 0);
  K_state_machine_insert_state(m, 2, 0, "Waiting for selection", h_devices_wait_for_device, nullptr,
                               0);
  K_state_machine_insert_state(m, 3, 0, "Processing selection", state_menu_result, nullptr, 0);
  return m;
}

// State 4 is the way out for a refusal. A confirmed amount, or none to confirm, ends the machine
// as done before it gets there.
K_state_machine_t* h_create_state_machine_nsf() {
  K_state_machine_t* m = K_state_machine_create(0, "Confirm Partial Auth", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Checking for Partial Auth", state_nsf_check, nullptr, 0);
  K_state_machine_insert_state(m, 2, 0, "Waiting for partial auth confirmation",
                               h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, 3, 0, "Processing partial auth confirmation", state_nsf_result,
                               nullptr, 0);
  insert_sub(m, 4, H_STATUS_REVERSAL, "Reversing authorization", h_create_state_machine_reversal(),
             nullptr, nullptr);
  return m;
}

K_state_machine_t* h_create_state_machine_standalone_decline() {
  K_state_machine_t* m = K_state_machine_create(0, "Display Decline", H_SM_FLAGS);
  K_state_machine_insert_state(m, kDeclineSelect, 0, "Requesting selection", state_decline_start,
                               nullptr, 0);
  K_state_machine_insert_state(m, 2, 0, "Waiting for selection", h_devices_wait_for_device, nullptr,
                               0);
  K_state_machine_insert_state(m, 3, 0, "Processing selection", state_decline_result, nullptr, 0);
  // Printing leads back to state 1 through post_decline_print, so the machine ends only from the
  // selection states.
  insert_sub(m, kDeclinePrint, 0, "Printing receipt",
             h_create_state_machine_standalone_print_receipt(), nullptr, post_decline_print);
  return m;
}

// The ordinary "transaction done" machine does the display. The states around it put the old
// response in place and take it away again.
K_state_machine_t* h_create_state_machine_last_tran_result() {
  constexpr char kDescr[] = "Showing Last Transaction Result";
  K_state_machine_t* m = K_state_machine_create(0, kDescr, H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, kDescr, state_last_restore, nullptr, 0);
  insert_sub(m, 2, 0, kDescr, h_create_state_machine_txndone(), nullptr, state_next_post);
  K_state_machine_insert_state(m, 3, 0, kDescr, state_last_clear, nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_standalone_print_receipt_merch() {
  return one_receipt<true>();
}

K_state_machine_t* h_create_state_machine_standalone_print_receipt_cust() {
  return one_receipt<false>();
}

// The merchant receipt comes first; the tear message and the delay then separate it from the
// customer's.
K_state_machine_t* h_create_state_machine_standalone_print_receipt_both() {
  K_state_machine_t* m = K_state_machine_create(0, "Print Receipt - Both", H_SM_FLAGS);
  insert_sub(m, kBothMerch, 0, "Printing merchant receipt",
             h_create_state_machine_standalone_print_receipt_merch(), nullptr, nullptr);
  insert_op(m, kBothTear, 0, "Showing tear message", state_tear_show, state_ignore);
  insert_sub(m, kBothDelay, 0, "Showing tear message", h_create_state_machine_delay_2s(), nullptr,
             state_next_post);
  insert_sub(m, kBothCust, 0, "Printing customer receipt",
             h_create_state_machine_standalone_print_receipt_cust(), nullptr, nullptr);
  return m;
}

K_state_machine_t* h_create_state_machine_standalone_print_receipt() {
  K_state_machine_t* m = K_state_machine_create(0, "Print Receipt", H_SM_FLAGS);
  K_state_machine_insert_state(m, kRcptSelect, 0, "Requesting selection", state_rcpt_start, nullptr,
                               0);
  K_state_machine_insert_state(m, 2, 0, "Waiting for selection", h_devices_wait_for_device, nullptr,
                               0);
  K_state_machine_insert_state(m, 3, 0, "Processing selection", state_rcpt_result, nullptr, 0);
  // Each of these print states ends the machine, fails it or returns to the selection, as
  // post_rcpt_print decides. Which one runs depends on the jump from state 3, or from state 1 when
  // there is no list.
  insert_sub(m, kRcptBoth, 0, "Printing merchant and customer receipt",
             h_create_state_machine_standalone_print_receipt_both(), nullptr, post_rcpt_print);
  insert_sub(m, kRcptMerch, 0, "Printing merchant receipt",
             h_create_state_machine_standalone_print_receipt_merch(), nullptr, post_rcpt_print);
  insert_sub(m, kRcptCust, 0, "Printing customer receipt",
             h_create_state_machine_standalone_print_receipt_cust(), nullptr, post_rcpt_print);
  K_state_machine_insert_state(m, kRcptNone, 0, "Not printing receipts", state_rcpt_none, nullptr,
                               0);
  return m;
}

// Wires up the whole loop. The pre callbacks can skip a step and the post callbacks choose the
// next state, so the route through a round is found in them and not in this order alone.
K_state_machine_t* h_create_state_machine_txn_standalone() {
  K_state_machine_t* m = K_state_machine_create(0, "Standalone Transaction", H_SM_FLAGS_STANDALONE);
  auto state = [m](uint64_t id, uint32_t status, const char* descr, K_state_machine_state_cb fn) {
    K_state_machine_insert_state(m, id, status, descr, fn, nullptr, 0);
  };
  auto sub = [m](uint64_t id, uint32_t status, const char* descr, K_state_machine_t* s,
                 K_state_machine_pre_cb pre,
                 K_state_machine_post_cb post) { insert_sub(m, id, status, descr, s, pre, post); };
  state(kLoopStart, 0, "Starting standalone processing", state_loop_start);
  sub(kLoopOpen, kOpenStatus, "Opening device", h_create_state_machine_standalone_open(), nullptr,
      post_loop_open);
  state(kLoopTxnStart, 0, "Starting Transaction", state_loop_txn_start);
  sub(kLoopReady, kOpenStatus, "Readying device", h_create_state_machine_ready_device(), nullptr,
      post_loop_ready);
  sub(kLoopAction, 0, "Requesting Action", h_create_state_machine_select_action(), pre_loop_action,
      post_loop_action);
  sub(kLoopAmount, 0, "Requesting Transaction Amount", h_create_state_machine_reqinput_device(),
      pre_loop_amount, post_loop_amount);
  // The run, partial approval and finish states must stay next to each other: they follow by plain
  // kNext, and the latter two lower the counts that pre_loop_run raised.
  sub(kLoopRun, 0, "Running Transaction", h_create_state_machine_txn(), pre_loop_run,
      post_loop_run);
  sub(kLoopPartial, 0, "Checking for Partial Auth", h_create_state_machine_nsf(), nullptr,
      post_loop_partial);
  sub(kLoopFinish, 0, "Finishing Transaction", h_create_state_machine_txndone(), nullptr,
      post_loop_finish);
  sub(kLoopDecline, 0, "Displaying Decline", h_create_state_machine_standalone_decline(),
      pre_loop_decline, post_loop_decline);
  sub(kLoopPrint, 0, "Printing receipt", h_create_state_machine_standalone_print_receipt(),
      pre_loop_print, post_loop_maintain);
  state(kLoopRestart, 0, "Restarting flow", state_loop_restart);
  sub(kLoopLast, 0, "Displaying last transaction result", h_create_state_machine_last_tran_result(),
      nullptr, post_loop_maintain);
  sub(kLoopPerms, 0, "Displaying perms error", h_create_state_machine_perms_error(), nullptr,
      post_loop_maintain);
  // The states from here on hold the device's problem cases: a busy device leads back to the
  // opening, while the two displays repeat themselves.
  state(kLoopRetryOpen, kOpenStatus, "Retrying opening device", state_loop_retry_open);
  sub(kLoopBadCreds, 0, "Displaying credential error", h_create_state_machine_bad_credentials(),
      nullptr, post_loop_display<kLoopBadCreds, kBadCredsStep>);
  sub(kLoopFailure, 0, "Displaying failure error", h_create_state_machine_standalone_failure(),
      nullptr, post_loop_display<kLoopFailure, kFailureStep>);
  return m;
}
