#pragma once
// Action dispatch: what happens to a request once it is a transaction. System actions are
// authenticated (access lists, shared secrets, the HMAC-SHA256 proof), the request's shape is
// checked and validated, the simple actions are answered at once, a few actions get machines of
// their own, and every other action runs the "Verify requested action" machine
// (core/dispatch/verify.h), which ends by choosing the machine that does the work.
//
// The machines and steps are the flows' (app/flows/machines.cc), called directly while the flows
// are on; the reports and services are installed by the composition root (core/startup/
// wiring.cc) before any request arrives. A request that needs a missing one is answered
// INTERNAL_ERROR "Cannot process": never a success that did not happen.

#include <stddef.h>
#include <stdint.h>

#include "core/encode/comm_state.h"
#include "core/runner/runner.h"
#include "core/txn/txn.h"
#include "kbase/event.h"
#include "kbase/hash_dict.h"
#include "kbase/io.h"
#include "kbase/state_machine.h"

// Deny-list event types recorded by the dispatcher (the deny list's own numbers).
enum : int {
  H_BL_EVENT_RESTRICTED = 7,  // an access list or a request signature refused the peer
  H_BL_EVENT_VALIDATION = 8,  // an unrecognized or invalid request
};

// h_dispatch_request (declared with the reader, core/client/comm.h, whose hand-off it is; in
// core/dispatch/entry.cc) makes the transaction on `el` (taking `request` and, unless in
// process, `comm`), links it to its connection, decides its machine and queues its runner, or
// parks it while a modifyconfig is pending. False when the connection is gone (nothing was
// queued; the transaction is destroyed).

// The machine to run for `txn` (the caller owns it), or NULL when the result is already set and
// the request is answered as it stands. Called under txn's lock before anything else can reach
// the transaction.
K_state_machine_t* comm_process_action(h_txn_t* txn);

// ---- The dispatcher's own machines ----

typedef enum h_dispatch_machine_e {
  // Machines the dispatcher starts itself.
  H_DISPATCH_SM_STANDALONE = 0,   // standalone sales on a device
  H_DISPATCH_SM_BLE_SCAN,         // blelist with h_blelist=scan
  H_DISPATCH_SM_PING,             // ping
  H_DISPATCH_SM_TXNFINISH,        // txnfinish: the transfer to a running txnstart
  H_DISPATCH_SM_RUNNING_TXN,      // devicepolemsg, status, cancel, externalselect
  H_DISPATCH_SM_MODIFYCONFIG,     // modifyconfig
  H_DISPATCH_SM_IPCLIENTLIST,     // ipclientlist
  H_DISPATCH_SM_EXPIRECACHED,     // expirecached
  H_DISPATCH_SM_TAB_STORED,       // tab update, void, list, totals
  H_DISPATCH_SM_STANDIN_STORED,   // every standin sub-action
  H_DISPATCH_SM_TAB_FORCE_CLOSE,  // tab force_close, and tab close without a device
  H_DISPATCH_SM_SHUTDOWN,         // shutdown
  // Machines the verification machine chooses at its end.
  H_DISPATCH_SM_TXN,             // txnrequest, txnquick, txnstart, tab with a device
  H_DISPATCH_SM_TXN_GUI,         // the same on the computer's window
  H_DISPATCH_SM_TAB_CLOSE,       // tab close with a device
  H_DISPATCH_SM_CARDREQUEST,     // cardrequest
  H_DISPATCH_SM_PASSTHROUGH,     // passthrough
  H_DISPATCH_SM_PASSTHROUGHMAC,  // passthroughmac
  H_DISPATCH_SM_DEVICE_OP,       // deviceload, deviceinfo, devicecondition, deviceupload,
                                 // deviceprint, devicereboot
  H_DISPATCH_SM_PROMPT,          // reqsignature, reqconfirm, reqinput
  H_DISPATCH_SM_BARCODE,         // readbarcode
  H_DISPATCH_SM_CASHDRAWER,      // opencashdrawer
  H_DISPATCH_SM_COUNT
} h_dispatch_machine_t;

// Tests: `fn` makes the machine of `kind` in place of the flows', which keeps the flows apart
// from the dispatcher's tests (NULL removes the double).
typedef K_state_machine_t* (*h_dispatch_machine_fn)(h_txn_t* txn);
void h_dispatch_set_machine(h_dispatch_machine_t kind, h_dispatch_machine_fn fn);

// ---- The verification machine's steps from the flows ----

typedef enum h_verify_step_e {
  H_VERIFY_STEP_CHKPWD = 0,   // "Checking password"
  H_VERIFY_STEP_MERCHINFO,    // "Getting merchant information"
  H_VERIFY_STEP_STANDIN_KEY,  // "Checking merchant offline keys information"
  H_VERIFY_STEP_BINRANGES,    // "Verifying bin ranges"
  H_VERIFY_STEP_TTID,         // "Requesting TTID information"
  H_VERIFY_STEP_DEVICE,       // "Verifying device"
  H_VERIFY_STEP_GUI,          // "Verifying GUI"
  H_VERIFY_STEP_COUNT
} h_verify_step_t;

// Tests: `fn` makes the sub-machine of `step` in place of the flows' (NULL removes the double);
// it is inserted by copy (h_run_complex_action destroys it).
typedef K_state_machine_t* (*h_verify_step_fn)();
void h_dispatch_set_step(h_verify_step_t step, h_verify_step_fn fn);

// ---- Reports answered at once ----

typedef enum h_dispatch_report_e {
  H_DISPATCH_REPORT_HID = 0,           // hidlist, usblist
  H_DISPATCH_REPORT_SERIAL,            // seriallist
  H_DISPATCH_REPORT_BLUETOOTH,         // bluetoothlist
  H_DISPATCH_REPORT_BLE,               // blelist (not a scan)
  H_DISPATCH_REPORT_MFI,               // mfilist
  H_DISPATCH_REPORT_DEVICETYPES,       // devicetypes
  H_DISPATCH_REPORT_STATS,             // sysinfo stats
  H_DISPATCH_REPORT_ACCESS,            // sysinfo access
  H_DISPATCH_REPORT_BANNED,            // sysinfo blacklisted, blacklist_history, banned
  H_DISPATCH_REPORT_BANNED_HISTORY,    // sysinfo banned_history
  H_DISPATCH_REPORT_CONNECTION_FAILS,  // sysinfo connection_fails
  H_DISPATCH_REPORT_IPCLIENT_HISTORY,  // sysinfo ipclient_history
  H_DISPATCH_REPORT_COUNT
} h_dispatch_report_t;

// Sets txn's result to the report (SUCCESS with a CSV text, or with the statistics pairs). The
// composition root installs them as their modules start (the device lists with the core, the
// statistics, access and deny-list reports with the store's modules); the dispatcher's tests run
// without them.
typedef void (*h_dispatch_report_fn)(h_txn_t* txn);
void h_dispatch_set_report(h_dispatch_report_t report, h_dispatch_report_fn fn);

// ---- Services installed by the composition root ----
// The access lists (core/denylist, with the store's modules), the merchant's permissions and the
// stored key load (the flows'): a table, so that the dispatcher's tests run without those
// modules and put doubles in their place. Each member may be NULL: a check that needs it then
// answers "Cannot process", except the access lists, which then admit every peer (the shared
// secret still applies).
typedef struct h_dispatch_hooks_s {
  // The peer address `addr` (the relayed client behind a PROXY header) is on the master-command
  // (master true) or unauthenticated access list.
  bool (*allowlisted)(const char* addr, bool master);
  // The payment server action name the request's "action" is sent as (EBT mapping).
  const char* (*ebt_mapped_type)(const h_txn_t* txn);
  // The user's permissions include the transaction type `name`.
  bool (*user_permitted)(const h_txn_t* txn, const char* name);
  // The database job that loads the stored public key (for tab open and the denylistqueue
  // flag); it fills "pubkey", "pubkeyid" and "pubkey_type" into db_result.
  h_db_trans_fn load_pubkey;
} h_dispatch_hooks_t;
// Installs the services (copied; NULL removes them).
void h_dispatch_set_hooks(const h_dispatch_hooks_t* hooks);

// The statistics pairs of sysinfo stats: txn_running (not counting the asking request),
// txn_pending, modify_config_pending, shutdown_pending, ip_client_devices and verbiage "Success".
K_hash_dict_t* h_sysinfo_stats();

namespace h::dispatch {

const h_dispatch_hooks_t& hooks();
// A new machine of `kind` for `txn`: a test's double, else the flows' own
// (h::flows::dispatch_machine); NULL while the flows are off or when the kind has none for txn.
K_state_machine_t* new_machine(h_dispatch_machine_t kind, h_txn_t* txn);
// A new sub-machine of the verification step, chosen the same way (h::flows::verify_step).
K_state_machine_t* new_step(h_verify_step_t step);
// Changes whenever a step's double is installed or removed.
uint64_t steps_generation();
h_dispatch_report_fn report(h_dispatch_report_t report);

// Records `type` for the peer of txn's connection `times` times (nothing in process or without a
// connection), asking the deny list to drop the connection when it bans the peer.
void record_peer_event(h_txn_t* txn, int type, int times);

// INTERNAL_ERROR "Cannot process": the answer of a request whose machine or step is missing.
void set_cannot_process(h_txn_t* txn);

}  // namespace h::dispatch
