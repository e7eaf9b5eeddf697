#pragma once
// The card payment flow: the two top-level transaction machines and every step they insert
// (card entry, typing and class, cardholder prompts, the payment server exchange, the chip
// continuation and completion, reversal), the machines of requests that reach a running
// transaction, and the client prompts.
//
// Constructors return a new machine the caller owns until it hands it over (inserting copies it).
// Every machine runs on the transaction's event loop under its lock.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

// ---- Top-level machines (txn_steps.cc; their tables in txn.cc) ----

// "Transaction": txnrequest, txnquick, txnstart and tab (not a close) on a device; also the sale
// step of the standalone loop.
K_state_machine_t* h_create_state_machine_txn();
// "Transaction - GUI": the same actions on the computer's window.
K_state_machine_t* h_create_state_machine_txn_gui();

// ---- Card entry (cardentry.cc) ----

K_state_machine_t* h_create_state_machine_cardentry();
K_state_machine_t* h_create_state_machine_payment();
K_state_machine_t* h_create_state_machine_payment_device();
K_state_machine_t* h_create_state_machine_key();
K_state_machine_t* h_create_state_machine_key_device();
K_state_machine_t* h_create_state_machine_key_gui();
K_state_machine_t* h_create_state_machine_swipe();
K_state_machine_t* h_create_state_machine_swipe_device();
K_state_machine_t* h_create_state_machine_swipe_gui();
// "Card request": the cardrequest action.
K_state_machine_t* h_create_state_machine_cardrequest();
K_state_machine_t* h_create_state_machine_fallbackmessage();

// ---- Card typing and card class (cardtype.cc) ----

K_state_machine_t* h_create_state_machine_cardtype();
K_state_machine_t* h_create_state_machine_cardtype_offline();
K_state_machine_t* h_create_state_machine_cardtype_online();
K_state_machine_t* h_create_state_machine_cardclass();
// Settles an EBT action's card class without typing.
bool h_cardtype_check_ebt_action(h_txn_t* txn);
// 1 class settled or left for the prompt, 7 unknown card (class 1), 4 refused (result set).
// `vorex_code` may be NULL.
K_state_machine_status_t h_cardtype_process_cardclass(h_txn_t* txn, const char* vorex_code);
bool h_cardclass_caps_features_checks(h_txn_t* txn);
void h_cardtype_set_result(h_txn_t* txn, int code, const char* vorex_code, const char* text);
// Answers with the card's data as a non-financial result.
void h_state_cardclass_unsupportedcard_response(h_txn_t* txn);

// ---- Sending (send.cc) ----

K_state_machine_t* h_create_state_machine_txndatasend();
K_state_machine_t* h_create_state_machine_check_card_deny_list();
K_state_machine_t* h_create_state_machine_cardsend();
K_state_machine_t* h_create_state_machine_macgen();
K_state_machine_t* h_create_state_machine_macverify();
K_state_machine_t* h_create_state_machine_loadkeys();
// "Passthrough MAC" (passthrough.cc): the passthroughmac action.
K_state_machine_t* h_create_state_machine_passthroughmac();

namespace h::send {
// A new copy of a payment server reply without what the flow keeps for itself: the MAC session
// keys ("tpk", "tak"), "mac", "macdata" and the issuer data "icc". NULL reads as empty.
K_hash_dict_t* reply_for_client(const K_hash_dict_t* reply);
// The retry a declined card send asks for (h_txn_t::retry_class) from the reply's "phard_code",
// the retries accepted so far, whether the card was read by chip or contactless or its data are
// encrypted, and the key flag.
uint32_t retry_class(const char* phard_code, uint64_t retry_count, bool chip_like, bool keyed);
}  // namespace h::send

// ---- Chip continuation, completion, cancel and reversal (emv.cc) ----

K_state_machine_t* h_create_state_machine_payment_device_continue();
K_state_machine_t* h_create_state_machine_emvcomplete();
K_state_machine_t* h_create_state_machine_emvstartcancel();
K_state_machine_t* h_create_state_machine_reversal();
void h_reversal_done(h_txn_t* txn);
bool h_reversal_load_data(h_txn_t* txn);

// ---- Cardholder prompts (prompts.cc) ----

K_state_machine_t* h_create_state_machine_tip();
K_state_machine_t* h_create_state_machine_tip_standalone();
K_state_machine_t* h_create_state_machine_cashback();
K_state_machine_t* h_create_state_machine_confirmamount();
K_state_machine_t* h_create_state_machine_confirmfood();
K_state_machine_t* h_create_state_machine_confirmretry();
K_state_machine_t* h_create_state_machine_device_reqzip();
K_state_machine_t* h_create_state_machine_pin();
K_state_machine_t* h_create_state_machine_seccode();
K_state_machine_t* h_create_state_machine_signature();

// ---- Requests on a running transaction (running_txn.cc) ----

K_state_machine_t* h_create_state_machine_update_txn_status();
K_state_machine_t* h_create_state_machine_update_txn_cancel();
K_state_machine_t* h_create_state_machine_update_txn_pole();
K_state_machine_t* h_create_state_machine_update_txn_external_select();
K_state_machine_t* h_create_state_machine_update_txn_transfer_state();

// ---- Client prompts (client_prompts.cc) ----

K_state_machine_t* h_create_state_machine_reqconfirm();
K_state_machine_t* h_create_state_machine_reqinput();
K_state_machine_t* h_create_state_machine_reqinput_device();
K_state_machine_t* h_create_state_machine_reqinput_list_device();
K_state_machine_t* h_create_state_machine_reqphonenum_gui();
K_state_machine_t* h_create_state_machine_reqsignature();
