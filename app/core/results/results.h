#pragma once
// Transaction results and replies: the result code and verbiage, the payment server request
// filled from the client's and the card's data, the final device message, the stored
// transaction id and the standin eligibility of a failed online transaction. Receipt data is in
// core/results/receipt_data.h, amounts and card helpers in core/results/amounts.h.
//
// Every function runs under the transaction's lock on the thread that runs its machine. Texts
// returned as char* are malloc'd; free them with free().

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "core/txn/txn.h"
#include "core/vocab/vocab.h"
#include "kbase/hash_dict.h"

// Sets the result `kind` with "verbiage" = the formatted text; an empty or NULL format removes
// an earlier "verbiage" (pass NULL: g++ warns about an empty literal format). Then refreshes the
// receipt data (h_txn_update_rcpt_data).
void h_txn_set_result(h_txn_t* txn, int kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void h_txn_set_result_v(h_txn_t* txn, int kind, const char* format, va_list ap)
    __attribute__((format(printf, 3, 0)));
// Sets the result `kind` and merges a copy of `d` into the response (a pair replaces one of the
// same key); an empty "verbiage" in `d` removes "verbiage". A server "code" of "auth" (any case)
// becomes "DENY" unless the kind is SUCCESS. "h_errorcode" = the kind's name.
void h_txn_set_result_dict(h_txn_t* txn, int kind, const K_hash_dict_t* d);
// Sets the result `kind` and keeps a copy of the CSV text, which is then sent instead of the
// pairs.
void h_txn_set_result_cvs(h_txn_t* txn, int kind, const char* text);
// DEVICE_INUSE "Device is currently in use by another caller", with "h_id" of the transaction
// that holds the device when the device map knows it.
void h_txn_set_device_inuse_error(h_txn_t* txn, const char* uid);

// The end of the flow: builds the reply of the result ("h_errorcode", "code" when the flow set
// none, "h_flowflags", the user-agent mark, the receipt data and output; a DEVICE_ERROR counts
// against the client on the deny list) and has the client side write it (comm_write_io_result).
// A CSV report goes out as it is. The runner calls it where a request ends.
void h_txn_reply(h_txn_t* txn);
// The standalone loop leaves its client: SUCCESS "Stand alone started" is answered, the
// transaction is unlinked and its `comm` destroyed (unless in process) and forgotten.
void h_txn_detach_standalone(h_txn_t* txn);

// Whether the end of a request closes its device for this result: DEVICE_ERROR,
// DEVICE_NOT_LOADED and FAILURE (32). FAILURE_INITIAL (0) reads "FAILURE" on the wire too but
// does not close the device.
bool h_result_closes_device(int result);

// Copies the card entry's pairs (decrypted) into kel_req, leaving out keys beginning "h_" (any
// case) and "error"; adds "emv_fallback" = "nochipterm" for a device without a chip reader.
void h_txn_load_card_data_into_kelvara_req(h_txn_t* txn);
// Copies the request's pairs into kel_req, leaving out "h_" keys and "error"; "rcpt_" keys pass
// only for passthrough, or as "rcpt_user_notes". "timeout" = "30" when kel_req has none.
void h_txn_load_req_data_into_kelvara_req(h_txn_t* txn);

// The merchant id, or the processor, of a card type name: the one the merchant data gives for
// that type when not empty, else the merchant's default when not empty, else NULL. Owned by the
// merchant record.
const char* h_txn_get_merch_id(const h_txn_t* txn, const char* cardtype);
const char* h_txn_get_merch_proc(const h_txn_t* txn, const char* cardtype);

// The final device message in the customer's language: a new text.
char* h_txn_gen_done_message(const h_txn_t* txn);

// Puts the device's buffered log into "h_lkdlog" when a device is used, no CSV report is set and
// the response has none yet.
void h_txn_add_device_log(h_txn_t* txn);

// The stored-transaction id of the request's "h_ttid" ("H" or "h" and a number): the id with
// *code 1; 0 with *code 2 (missing) or 3 (not a Halvani id, or not a number) and the reason in
// `errbuf`.
int64_t h_txn_get_uttid(const h_txn_t* txn, int* code, char* errbuf, size_t errlen);

// Standin eligibility of the client action, of the payment server action, and of the whole
// transaction after its online attempt failed.
bool h_txn_store_eligible_uaction(const h_txn_t* txn);
bool h_txn_store_eligible_action(const h_txn_t* txn);
bool h_txn_store_eligible_txn(const h_txn_t* txn);
// 1 standin, 2 tab, 3 passthrough, 4 deny-list queue.
int h_txn_stored_tran_type(const h_txn_t* txn);
// Marks the reply "h_standin" = "not_initialized" when standin would apply to this transaction.
void h_txn_set_standin_initalize_failure(h_txn_t* txn);

// The device map's holder of a device uid: the device map (core/devices) sits above the results,
// so the composition root installs it (core/startup/wiring.cc); NULL members are skipped.
typedef struct h_results_hooks_s {
  // The "h_id" of the transaction that holds the device `uid`; empty when none is known.
  std::string (*device_holder)(const char* uid);
} h_results_hooks_t;
void h_results_set_hooks(const h_results_hooks_t* hooks);

namespace h {

// The payment server action class (1 sale-like, 2 return-like, 3 balance inquiry, 4 address
// check, 5 activate or issue, 6 gift return or balance, 7 admin or card type, 8 cash-out, 0
// other) of an action name, and of a transaction: 1 for the tab action, else the class of the
// request's "action", with 6 for a gift card class in place of 2, 3 and 7.
int kelvara_action_class(const char* action);
int kelvara_action_class(const h_txn_t* txn);

// Test hook: what h_txn_add_device_log reads the device's log with (KD_dev_logging_get_buffer
// unless replaced; NULL puts it back).
using DeviceLogReader = char* (*)(KD_dev_t* dev);
void results_TEST_set_device_log_reader(DeviceLogReader reader);

}  // namespace h
