// The device and window verification of a request: "Verify - device", "Verify loading data"
// and "Verify - GUI".

#include "flows/device/verify_device.h"

#include <stdlib.h>

#include <string>

#include "core/devices/devices.h"
#include "core/log/logging.h"
#include "core/results/results.h"
#include "core/runner/db_step.h"
#include "core/runner/device_step.h"
#include "core/runner/machines.h"
#include "core/store/store.h"
#include "core/txn/gui.h"
#include "core/txn/language.h"
#include "core/util/user_id.h"
#include "flows/device/device_load.h"
#include "flows/device/device_ops.h"
#include "flows/device/load_data.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "kbase/sql.h"
#include "kdevices/kd_dev.h"

namespace {

// The user id this process wrote to each terminal, by serial: the same id is written again
// after a minute, not on every request of a kept device.
h::flows::DbMemo& userid_memo() {
  // Made on first use and never destroyed, so code that runs while the process exits cannot meet a
  // dead memo.
  static auto* memo = new h::flows::DbMemo;  // lives as long as the process
  return *memo;
}

}  // namespace

namespace h::verify {

// Runs as the transaction's database function, set by `pre_record_user`. It returns true even when
// the pool is missing or the update fails, so a lost write does not fail the request. The memo is
// filled only on success, so after a failure the next request tries again.
bool record_userid(h_txn_t* txn) {
  K_sql_connpool_t* pool = db_conn_pool();
  const int64_t user = h_user_id_to_db(txn->user_id);
  const K_sql_value_t args[] = {K_sql_int64(user), K_sql_text(txn->dev_serial.c_str())};
  if (pool &&
      K_sql_result_is_success(K_sql_connpool_exec(
          pool, "UPDATE terminal SET userid = ? WHERE sid = ?", args, 2, nullptr, nullptr, 0)))
    userid_memo().put(txn->dev_serial, user);
  // Done whether or not the update succeeded, so that the cached information of this serial is not
  // used with the earlier user.
  h::load::forget_info(txn->dev_serial);  // its last user
  return true;
}

}  // namespace h::verify

namespace {

using h::flows::T;

constexpr uint32_t kStatusOpen = 28;  // DEVICEOPEN

// The actions verified with a device when one is named.
constexpr h_action_t kVerified =
    H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_CARDREQUEST |
    H_ACTION_TAB | H_ACTION_STANDALONE | H_ACTION_PASSTHROUGHMAC | H_ACTION_DEVICELOAD |
    H_ACTION_DEVICEINFO | H_ACTION_DEVICECONDITION | H_ACTION_DEVICEUPLOAD | H_ACTION_DEVICEPRINT |
    H_ACTION_DEVICEREBOOT | H_ACTION_DEVICEUNPERSIST | H_ACTION_REQSIGNATURE | H_ACTION_REQCONFIRM |
    H_ACTION_REQINPUT | H_ACTION_READBARCODE | H_ACTION_OPENCASHDRAWER;
// The actions that cannot run without a device.
constexpr h_action_t kNeedDevice =
    H_ACTION_TXNSTART | H_ACTION_STANDALONE | H_ACTION_PASSTHROUGHMAC | H_ACTION_DEVICELOAD |
    H_ACTION_DEVICEINFO | H_ACTION_DEVICECONDITION | H_ACTION_DEVICEUPLOAD | H_ACTION_DEVICEPRINT |
    H_ACTION_DEVICEREBOOT | H_ACTION_DEVICEUNPERSIST | H_ACTION_REQSIGNATURE | H_ACTION_REQCONFIRM |
    H_ACTION_READBARCODE | H_ACTION_OPENCASHDRAWER;
// The actions whose device gets its EMV load data checked (reqinput only for the amount input,
// which asks for a tip).
constexpr h_action_t kNeedLoad = H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART |
                                 H_ACTION_TAB | H_ACTION_STANDALONE | H_ACTION_DEVICELOAD;
// The actions that use the window when no device is named.
constexpr h_action_t kNeedGui = H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART |
                                H_ACTION_CARDREQUEST | H_ACTION_REQINPUT;

// txn->dev_open_step: the device was kept open in the device map by an earlier request.
constexpr uint32_t kFromMap = 0x1;

// Capability bits read here.
constexpr uint32_t kCapMac = 0x8;
// Needed only when the request sets the key flag; `state_term_data` tests it.
constexpr uint32_t kCapKey = 0x100;

// State ids; a device operation takes three (enter, wait, process).
enum : uint64_t {
  kStart = 1,
  kSetup = 2,
  // Takes ids 3 to 5, as `kRetryOpen` takes 8 to 10. A state that returns NEXT without naming an
  // id goes on to the next higher one inserted, so the numbers are the order of the flow and a new
  // state must fit into a gap.
  kOpen = 3,
  // Ids 6 to 10 are the second attempt: destroy, set up, open. A first open that succeeds jumps
  // over them to `kTermInfo`.
  kRetry = 6,
  kRetrySetup = 7,
  kRetryOpen = 8,
  kTermInfo = 11,
  kRecordOpen = 12,
  kTermData = 13,
  kDateTime = 15,
  kLoad = 16,
  kRecordUser = 17,
  // This and `kClose` are reached by an explicit jump. The normal path must end at `kRecordUser`,
  // or it would run into this error state.
  kFail = 18,
  kClose = 19,
};

bool one_of(h_action_t action, h_action_t set) { return (action & set) != 0; }

// Jumps to a named state instead of the next higher id, as when a first open skips the retry
// states.
K_state_machine_status_t go(uint64_t* next_id, uint64_t id) {
  *next_id = id;
  return K_STATE_MACHINE_NEXT;
}

using h::flows::request_value;

// "<what>: (<result name>) <error, or the name again>" of a failed open.
void set_open_failure(h_txn_t* txn, const char* what, const h::ops::Completion& c) {
  // A timeout without error text gives "Could not open device: (TIMEOUT) TIMEOUT".
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "%s: (%s) %s", what, KD_result_to_str(c.code),
                   h::ops::error_text(c.code, c.kv.get()));
}

void log_dev(const h_txn_t* txn, uint32_t level, const char* what) {
  h_logging_log(level, txn->log_id, H_LOGID_TRAN, "[DEV 0x%llX] DEVICE '%s' %s",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(txn->dev)),
                txn->dev_uid.c_str(), what);
}

// ---- "Verify - device" ----

K_state_machine_status_t state_start(void* arg, uint64_t*) {
  // Other actions end the machine here as done, with no result set and no device parameter read.
  return one_of(T(arg)->action, kVerified) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

// Ids 2 and 7. A deviceload destroys a kept device and opens it afresh (once: the destroy
// leaves none in the map for the second pass).
K_state_machine_status_t setup(h_txn_t* txn, uint64_t* next_id, bool retry) {
  KD_dev_type_t dev_type = 0;
  KD_conn_type_t conn_type = 0;
  char* path = nullptr;
  char* uid = nullptr;
  // On failure no result is set here: the parameter reader has already put its own error on the
  // transaction.
  if (!h_get_deivce_params(txn, &dev_type, &path, &conn_type, &uid)) return K_STATE_MACHINE_ERROR;
  // Both strings are copied, a null as empty, so the C buffers can be freed at once and every
  // return below is free of cleanup.
  const std::string location = path ? path : "";
  const std::string dev_uid = uid ? uid : "";
  free(path);
  free(uid);
  const bool named = !dev_uid.empty();
  // A deviceinfo without a device is a missing parameter, and with a device plus guionly it is an
  // invalid use. A txnrequest with both passes, since it can run on the window; its device is
  // still opened.
  if ((!named || (txn->flags & H_FLAG_GUIONLY)) && one_of(txn->action, kNeedDevice)) {
    if (named)
      h_txn_set_result(txn, H_ERRCODE_INVALID_USE,
                       "GUIONLY flag cannot be used with h_actions that require a device");
    else
      h_txn_set_result(txn, H_ERRCODE_MISSING_PARAM,
                       "Missing parameter: h_device and h_devicetype must be specified for this "
                       "h_action");
    return K_STATE_MACHINE_ERROR;
  }
  // The action can do without a device, so the machine ends well and leaves `dev_uid` empty, which
  // the window verification reads later.
  if (!named) return K_STATE_MACHINE_DONE;
  // The uid becomes the transaction's only once it holds the mark: its destruction releases
  // the mark of its dev_uid.
  if (!h_devices_inuse_mark(dev_uid.c_str(), txn->h_id.c_str(), false)) {
    // Taken by another between a swapped device's release and its second open.
    txn->dev_uid.clear();
    // The uid is passed separately because the transaction's own one is empty here. It must stay
    // empty, or the end of this request would release the holder's mark.
    h_txn_set_device_inuse_error(txn, dev_uid.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  txn->dev_uid = dev_uid;
  txn->dev_type = dev_type;
  if (KD_dev_t* kept = h_devices_get_device(txn)) {
    // Set before the jump to the retry, so the destroy machine has the handle it is to destroy.
    txn->dev = kept;
    // `retry` is false only on the first pass. Without that test a deviceload that still found a
    // handle would go round between destroy and setup.
    if (txn->action == H_ACTION_DEVICELOAD && !retry) return go(next_id, kRetry);
    txn->dev_open_step |= kFromMap;
  } else {
    // Only the handle is made here; talking to the device starts with the open state. On failure
    // the mark is already held and is released when the transaction ends.
    KD_dev_t* dev = h_device_create(conn_type, dev_type, location.c_str());
    if (!dev) {
      h_logging_log(H_LOG_ERROR, txn->log_id, H_LOGID_TRAN, "Failed to create device %s",
                    dev_uid.c_str());
      h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Could not open device: create failed");
      return K_STATE_MACHINE_ERROR;
    }
    txn->dev = dev;
    // The flag may remain from an earlier pass of the same request, so it is cleared for a fresh
    // handle.
    txn->dev_open_step &= ~kFromMap;
    h_devices_set_device(txn, dev);
  }
  log_dev(txn, H_LOG_INFO, "- ASSOCIATED");
  h_devices_enable_logging(txn);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_setup(void* arg, uint64_t* next_id) {
  return setup(T(arg), next_id, false);
}
// Reached after the destroy, either for a deviceload or for a swapped device. In the second case
// the mark was released, and this pass takes it again.
K_state_machine_status_t state_retry_setup(void* arg, uint64_t* next_id) {
  return setup(T(arg), next_id, true);
}

// Runs for a device that is already open as well, so a kept device does not go on in the language
// of an earlier request. The default is the merchant's language; the current one is the request's
// if it names one, else the merchant's too.
void set_languages(h_txn_t* txn) {
  const auto merchant = static_cast<KD_lang_t>(h_get_display_language_merch(txn));
  KD_dev_set_default_language(txn->dev, merchant);
  const bool asked = *request_value(txn, h::key::kLanguage) != '\0';
  KD_dev_set_current_language(
      txn->dev, asked ? static_cast<KD_lang_t>(h_get_display_language(txn)) : merchant);
}

// Serves both opens. Success means only that the open has begun: its end arrives through
// `h_devices_event_done` and is handled by the process state of the operation.
K_state_machine_status_t state_open(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  char err[64] = "";
  const KD_result_t rc = KD_open(txn->dev, h_devices_event_done, txn, err, sizeof err);
  switch (rc) {
    case KD_RESULT_SUCCESS:
      set_languages(txn);
      return K_STATE_MACHINE_NEXT;
    // No open was started, so there is no event to wait for. The flow jumps past the wait and
    // process states straight to the terminal information.
    case KD_RESULT_ALREADYOPEN:
      set_languages(txn);
      return go(next_id, kTermInfo);
    case KD_RESULT_DEVICECONNUNSUPPORTED:
      h_txn_set_result(txn, H_ERRCODE_INVALID_USE,
                       "Could not open device: does not support requested connectivity type");
      return go(next_id, kFail);
    default:
      h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Could not open device: %s", err);
      // An open that could not start goes to `kFail`, not to `kClose`, as there is nothing to
      // close.
      return go(next_id, kFail);
  }
}

K_state_machine_status_t state_open_process(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const h::ops::Completion c = h::ops::take(txn);
  if (c.code == KD_RESULT_SUCCESS) return go(next_id, kTermInfo);
  if (c.code == KD_RESULT_DEVICE_SWAPPED) {
    // Another device answers at this location: it is loaded with everything and opened anew.
    txn->key_load_needs = 0xF;
    h_devices_set_device_sid(txn, h::dict_value(c.kv, "serialnum"));
    // The second setup pass marks the uid anew. Between the two another request may take the
    // device, and that pass then answers with the in-use error.
    h_devices_inuse_unmark(txn->dev_uid.c_str());
    return go(next_id, kRetry);
  }
  set_open_failure(txn, "Could not open device", c);
  // The result is set before the close, and `post_close` keeps the machine in error, so the caller
  // sees why the open failed.
  return go(next_id, kClose);
}

// Unlike the first open, this one treats another swap as a failure, so a request opens a device at
// most twice.
K_state_machine_status_t state_retry_process(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const h::ops::Completion c = h::ops::take(txn);
  if (c.code == KD_RESULT_SUCCESS) return K_STATE_MACHINE_NEXT;
  set_open_failure(txn, "Could not open device r", c);
  return go(next_id, kClose);
}

// A failure of the terminal information read ends the verification at once; a read that could
// not start sets no result of its own, so one is set here.
K_state_machine_status_t post_terminfo(void* arg, K_state_machine_status_t sub, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // DONE from the inner machine would end the outer one too, so it is turned into NEXT to go on to
  // the record of the open.
  if (sub == K_STATE_MACHINE_DONE) return K_STATE_MACHINE_NEXT;
  // The initial result shows that nobody has reported an error yet; a more exact one set by the
  // read is kept.
  if (txn->result == H_ERRCODE_FAILURE_INITIAL)
    h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Could not get terminal data");
  return go(next_id, kFail);
}

bool pre_record_open(void* arg, K_state_machine_status_t*, uint64_t*) {
  // Set before the record is written, so it tells that the device was opened and read, whatever
  // becomes of the database write.
  T(arg)->dev_opened = 1;
  return true;
}

K_state_machine_status_t state_term_data(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The device is not used for entry, so the machine ends here and skips the checks, the date and
  // time, the load and the record of the user.
  if (txn->flags & H_FLAG_GUIONLY) return K_STATE_MACHINE_DONE;
  // A standalone request skips the checks below but still gets the date and time and the user
  // record; `pre_load` leaves out its load.
  if (txn->action == H_ACTION_STANDALONE) return K_STATE_MACHINE_NEXT;
  if ((txn->flags & H_FLAG_KEY) && !(txn->dev_caps & kCapKey)) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM,
                     "h_devicetype provided does not support KEY entry");
    return K_STATE_MACHINE_ERROR;
  }
  char err[256] = "";
  // Comes after the terminal information was read and before the device is changed in any way, so
  // a refusal leaves its clock and load data as they were.
  if (!h_merchinfo_verifyperms(txn, err, sizeof err)) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "%s", err);
    return K_STATE_MACHINE_ERROR;
  }
  if (txn->action == H_ACTION_PASSTHROUGHMAC && !(txn->dev_caps & kCapMac)) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_USE,
                     "MACing is required but device cannot perform MACing");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

bool pre_load(void* arg, K_state_machine_status_t* status, uint64_t*) {
  if (T(arg)->action != H_ACTION_STANDALONE) return true;
  *status = K_STATE_MACHINE_NEXT;
  // False means the inner machine is not run and the status set above counts as its outcome, so
  // the flow moves on to the user record.
  return false;
}

bool pre_record_user(void* arg, K_state_machine_status_t* status, uint64_t*) {
  h_txn_t* txn = T(arg);
  int64_t written = 0;
  // The memo holds the database form of the id, so the request's id is converted before comparing.
  // If 42 was written for this serial, a request of user 42 writes nothing, while one of user 77
  // does.
  if (userid_memo().get(txn->dev_serial, &written) && written == h_user_id_to_db(txn->user_id)) {
    *status = K_STATE_MACHINE_DONE;
    return false;
  }
  // The generic query machine runs whatever function the transaction holds here, so it must be set
  // before that machine starts.
  txn->db_fn = h::verify::record_userid;
  return true;
}

// This is the last state of the good path. NEXT would lead on to `kFail` and turn a success into
// an error, so it becomes DONE; errors pass unchanged.
K_state_machine_status_t post_done(void*, K_state_machine_status_t sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE || sub == K_STATE_MACHINE_NEXT ? K_STATE_MACHINE_DONE : sub;
}

// Sets no result, so each state that jumps here must have set one first.
K_state_machine_status_t state_fail(void*, uint64_t*) { return K_STATE_MACHINE_ERROR; }

// The device answered the open with a failure: closed, unless the request has already ended.
bool pre_close(void* arg, K_state_machine_status_t* status, uint64_t*) {
  if (!T(arg)->finished) return true;
  *status = K_STATE_MACHINE_ERROR;
  return false;
}

// Returns an error however the close went: a clean close must not hide that the open failed.
K_state_machine_status_t post_close(void*, K_state_machine_status_t, uint64_t*) {
  return K_STATE_MACHINE_ERROR;
}

void insert_sub(K_state_machine_t* m, uint64_t id, const char* descr, K_state_machine_t* sub,
                K_state_machine_pre_cb pre, K_state_machine_post_cb post) {
  h::ops::insert_sub(m, id, kStatusOpen, descr, sub, pre, post);
}

// ---- "Verify loading data" ----

K_state_machine_status_t state_load_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The input type is asked only for a reqinput, because the first comparison stops the expression
  // for other actions. An amount input counts as a tip; other inputs skip the load check.
  const bool tip = txn->action == H_ACTION_REQINPUT && h_get_inputtype(txn) == KD_INPUTTYPE_AMOUNT;
  return one_of(txn->action, kNeedLoad) || tip ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

// ---- "Verify - GUI" ----

K_state_machine_status_t state_gui_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The order of the tests matters: deviceonly wins over everything, then a window with any
  // feature goes on, and only without one do the refusals below apply.
  if (txn->flags & H_FLAG_DEVICEONLY) return K_STATE_MACHINE_DONE;
  if (h_gui_features() != 0) return K_STATE_MACHINE_NEXT;
  if (txn->flags & H_FLAG_GUIONLY) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_USE, "GUI only requested but GUI not supported");
    return K_STATE_MACHINE_ERROR;
  }
  // Relies on the device verification having run before, as that fills `dev_uid`. A cardrequest
  // without a device is refused here, while the same request with one ends as done and works
  // without a window.
  if (txn->dev_uid.empty() && one_of(txn->action, kNeedGui)) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_USE, "GUI does not support this action");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_DONE;
}

enum : uint64_t { kGuiStart = 1, kGuiVerify = 2, kGuiShow = 3 };

K_state_machine_status_t state_gui_verify(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // The mark comes first, so a request that is refused it never touches the window and leaves
  // `gui` at 0.
  if (!h_devices_inuse_mark_gui(txn)) {
    h_txn_set_result(txn, H_ERRCODE_DEVICE_INUSE, "GUI is currently in use by another caller");
    return K_STATE_MACHINE_ERROR;
  }
  txn->gui = 1;
  // With a device the window only shows the status.
  if (!txn->dev_uid.empty() && !(txn->flags & H_FLAG_GUIONLY)) return go(next_id, kGuiShow);
  // From here on the window itself takes the card data, so it must support the entry asked: keyed
  // with the key flag, swipe without it.
  const unsigned features = h_gui_features();
  if (txn->flags & H_FLAG_KEY) {
    if (!(features & H_GUI_FEATURE_KEYED)) {
      h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "GUI does not support KEY entry");
      return K_STATE_MACHINE_ERROR;
    }
    // The presence of the parameter is enough; its amount is not read.
    if (h::dict_value(txn->request, h::key::kFoodAmount)) {
      h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM,
                       "GUI does not support EBT FS qualified KEYED entry");
      return K_STATE_MACHINE_ERROR;
    }
  } else if (!(features & H_GUI_FEATURE_SWIPE)) {
    h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "GUI does not support SWIPE entry");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_gui_show(void* arg, uint64_t*) {
  if (T(arg)->gui) {
    // The reset comes before the show, so the window does not appear with what an earlier request
    // left on it.
    h_gui_reset();
    h_gui_show();
    h_gui_show_status();
  }
  return K_STATE_MACHINE_DONE;
}

}  // namespace

// Builds a new machine on each call. The states are inserted in the order of their ids, and a
// request that passes takes 1, 2, the open from 3, then 11, 12, 13, 15, 16 and 17.
K_state_machine_t* h_create_state_machine_verify_device() {
  K_state_machine_t* m = K_state_machine_create(kStatusOpen, "Verify - device", H_SM_FLAGS);
  auto state = [m](uint64_t id, const char* descr, K_state_machine_state_cb cb) {
    K_state_machine_insert_state(m, id, kStatusOpen, descr, cb, nullptr, 0);
  };
  state(kStart, "Verifying device", state_start);
  state(kSetup, "Setting up device", state_setup);
  h::ops::insert_op(m, kOpen, kStatusOpen, "Opening device", state_open, state_open_process);
  // No callbacks are needed: after the destroy the flow goes on to id 7, where setup creates a
  // handle again.
  insert_sub(m, kRetry, "Retrying to open device", h_create_state_machine_device_destroy(), nullptr,
             nullptr);
  state(kRetrySetup, "Setting up device", state_retry_setup);
  h::ops::insert_op(m, kRetryOpen, kStatusOpen, "Opening device", state_open, state_retry_process);
  insert_sub(m, kTermInfo, "Getting terminal information", h_create_state_machine_read_terminfo(),
             nullptr, post_terminfo);
  insert_sub(m, kRecordOpen, "Recording device is opened",
             h_create_state_machine_record_device_open(), pre_record_open, nullptr);
  state(kTermData, "Verify terminal data", state_term_data);
  insert_sub(m, kDateTime, "Setting device date and time",
             h_create_state_machine_device_set_datetime(), nullptr, nullptr);
  // Nests the load machine below, which decides by action whether there is anything to do.
  insert_sub(m, kLoad, "Verifying device loading data", h_create_state_machine_verify_device_load(),
             pre_load, nullptr);
  insert_sub(m, kRecordUser, "Finishing device verification", h_create_state_machine_db_query(),
             pre_record_user, post_done);
  state(kFail, "Finishing device verification", state_fail);
  // The close has to follow `kFail` by id but is never reached from it, as that state always ends
  // in error.
  insert_sub(m, kClose, "Closing device", h_create_state_machine_device_close(), pre_close,
             post_close);
  return m;
}

// The second state finds out what the device needs and the third acts on it, so their order is
// fixed. When the start state answers DONE, neither runs.
K_state_machine_t* h_create_state_machine_verify_device_load() {
  K_state_machine_t* m = K_state_machine_create(kStatusOpen, "Verify loading data", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Verify loading data", state_load_start, nullptr, 0);
  insert_sub(m, 2, "Checking if device needs loading",
             h_create_state_machine_device_loadtype_needed(), nullptr, nullptr);
  insert_sub(m, 3, "Setting device loading data", h_create_state_machine_device_set_ld(), nullptr,
             nullptr);
  return m;
}

// The verify state goes on to the show state in both of its good cases: by a jump when a device is
// used, or by order when the window passed its feature checks.
K_state_machine_t* h_create_state_machine_verify_gui() {
  K_state_machine_t* m = K_state_machine_create(0, "Verify - GUI", H_SM_FLAGS);
  K_state_machine_insert_state(m, kGuiStart, 0, "Starting", state_gui_start, nullptr, 0);
  K_state_machine_insert_state(m, kGuiVerify, 0, "Verifying", state_gui_verify, nullptr, 0);
  K_state_machine_insert_state(m, kGuiShow, 0, "Showing GUI", state_gui_show, nullptr, 0);
  return m;
}
