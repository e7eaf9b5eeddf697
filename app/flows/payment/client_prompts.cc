// The client's own prompts: a confirmation, an input (free form, phone number on the device or
// in the window, tip, list selection) and a signature, answered in the reply.

#include <stdlib.h>

#include <cctype>
#include <memory>
#include <string>

#include "core/config/settings.h"
#include "core/devices/devices.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/gui_step.h"
#include "core/runner/machines.h"
#include "core/vocab/vocab.h"
#include "core/vocab/vocab_keys.h"
#include "flows/device/device_ops.h"
#include "flows/flow_steps.h"
#include "flows/payment/txn_flow.h"
#include "kbase/list.h"
#include "kbase/money.h"
#include "kdevices/kd_dev.h"

namespace {

using h::flows::put_response;
using h::flows::request_value;
using h::flows::T;
namespace key = h::key;

// A state callback answers with one of these two: kNext moves on, to the id in next_id when the
// callback set one, and kError ends the machine after a result has been put into the transaction.
constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kError = K_STATE_MACHINE_ERROR;

void response_received(h_txn_t* txn) {
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Response received");
}

// The three states of a device prompt under ids 1 to 3.
K_state_machine_t* device_prompt(uint32_t status, const char* descr, K_state_machine_state_cb enter,
                                 const char* enter_descr, const char* wait_descr,
                                 K_state_machine_state_cb process, const char* process_descr,
                                 uint32_t process_status) {
  // The first state starts the operation, the second holds the machine until the device has
  // answered, and the third turns the answer into the reply. The wait keeps the prompt's own
  // status, while the process state has a separate one, which the callers here pass as 0.
  K_state_machine_t* m = K_state_machine_create(status, descr, H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, status, enter_descr, enter, nullptr, 0);
  K_state_machine_insert_state(m, 2, status, wait_descr, h_devices_wait_for_device, nullptr, 0);
  K_state_machine_insert_state(m, 3, process_status, process_descr, process, nullptr, 0);
  return m;
}

// ---- Confirmation ----

KD_result_t start_confirm(h_txn_t* txn, KD_op_cb_t cb, void* arg) {
  return KD_dev_confirm(txn->dev, request_value(txn, key::kMessage),
                        request_value(txn, key::kLongMessage), 0, 0, cb, arg);
}

// The timeout text and the success handler are null because this prompt's last state is
// state_confirm_result, which does that work itself; the step is used for entering and for its
// name in failure texts.
constexpr h_dev_step_t kConfirm = {"Confirmation", KD_CAP_CONFIRM, "Device is not confirm capable",
                                   nullptr,        start_confirm,  nullptr};

// A timeout is a failure like any other here.
K_state_machine_status_t state_confirm_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const h::ops::Completion c = h::ops::take(txn);
  if (c.code == KD_RESULT_SUCCESS) {
    // The pointer belongs to c.kv and is read before c goes out of scope.
    const char* confirmed = c.kv ? K_hash_dict_get(c.kv.get(), "confirmed") : nullptr;
    put_response(txn, key::kConfirmed, h_settings_truth(confirmed) ? "yes" : "no");
    response_received(txn);
    return kNext;
  }
  if (c.code == KD_RESULT_CANCEL) {
    h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
    return kError;
  }
  h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, kConfirm.op_name, c.code, c.kv.get());
  return kError;
}

// ---- Device input ----

KD_result_t start_input(h_txn_t* txn, KD_op_cb_t cb, void* arg) {
  // The step's start function gets the type from the request again, so state_input_start must have
  // ruled out KD_INPUTTYPE_NONE before this runs.
  return KD_dev_input(txn->dev, h_get_inputtype(txn), cb, arg);
}

// The device's amount, a whole number of cents, as a money text; anything else as given.
std::string input_text(h_txn_t* txn, const char* input) {
  // Only the amount type is rewritten; a ZIP code or phone number made of digits must reach the
  // client exactly as typed.
  if (h_get_inputtype(txn) != KD_INPUTTYPE_AMOUNT) return input;
  const std::string s = input;
  // Eighteen digits are at most 999,999,999,999,999,999, which fits a signed 64-bit integer, so
  // strtoll below cannot overflow. A longer text is returned unchanged.
  if (s.size() > 18) return s;
  // One character other than a digit returns the text as given: "1234" is converted as 1234 cents,
  // while "12.34" or "-500" passes through. The cast is needed because isdigit is undefined for
  // negative char values.
  for (char ch : s)
    if (!std::isdigit(static_cast<unsigned char>(ch))) return s;
  char buf[32];
  // When the conversion yields nothing, the client gets the raw digits instead of an empty amount.
  if (K_money_from_cents(strtoll(s.c_str(), nullptr, 10), buf, sizeof buf) == 0) return s;
  return buf;
}

// An empty or absent input is not an error: the reply succeeds but has no input field, which is
// how the client can tell it from a value.
void input_success(h_txn_t* txn, const K_hash_dict_t* kv) {
  const char* input = kv ? K_hash_dict_get(kv, "input") : nullptr;
  if (input && *input) put_response(txn, key::kInput, input_text(txn, input).c_str());
  response_received(txn);
}

constexpr h_dev_step_t kInput = {
    "Input",     KD_CAP_FREEFORM, "Device cannot request input", "Timeout requesting input",
    start_input, input_success};

K_state_machine_status_t state_input_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A device without the capability goes straight to the common step entry, before the type is
  // looked at, so it is not reported as having an unsupported input type.
  if (!(txn->dev_caps & KD_CAP_FREEFORM)) return h_dev_step_enter(txn, kInput);
  if (h_get_inputtype(txn) == KD_INPUTTYPE_NONE) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "Unsupported or unknown device input type");
    return kError;
  }
  return h_dev_step_enter(txn, kInput);
}

// ---- List selection ----

// The items of "h_inputlist"; empty pieces are left out.
std::unique_ptr<K_str_list_t, decltype(&K_str_list_destroy)> list_items(const char* text) {
  // The deleter travels with the pointer, so the list is freed on every path, including when it is
  // a temporary as in state_select_start.
  std::unique_ptr<K_str_list_t, decltype(&K_str_list_destroy)> items(K_str_list_create(0),
                                                                     K_str_list_destroy);
  const std::string s = text;
  size_t pos = 0;
  // The bound is inclusive so that a last piece without a trailing bar is handled like the others.
  // For "a||b|" the loop appends "a", skips the empty piece at position 2, appends "b", finds
  // nothing at position 5 and stops at 6. An empty text runs once and appends nothing.
  while (pos <= s.size()) {
    size_t end = s.find('|', pos);
    if (end == std::string::npos) end = s.size();
    if (end > pos) K_str_list_append(items.get(), s.substr(pos, end - pos).c_str());
    pos = end + 1;
  }
  return items;
}

KD_result_t start_select(h_txn_t* txn, KD_op_cb_t cb, void* arg) {
  // The list is built afresh from the request and is freed when this function returns; the device
  // call only borrows it.
  auto items = list_items(request_value(txn, key::kInputList));
  return KD_dev_select_from_list(txn->dev, request_value(txn, key::kMessage), items.get(), cb, arg);
}

// The client receives the device's "idx" value, not the item's text. It refers to the list as
// list_items built it, so empty pieces in the request do not count as positions.
void select_success(h_txn_t* txn, const K_hash_dict_t* kv) {
  const char* idx = kv ? K_hash_dict_get(kv, "idx") : nullptr;
  if (idx && *idx) put_response(txn, key::kInput, idx);
  response_received(txn);
}

// The capability text is null because state_select_start checks KD_CAP_LIST first and reports it
// with its own error code.
constexpr h_dev_step_t kSelect = {"Select From List",         KD_CAP_LIST,  nullptr,
                                  "Timeout requesting input", start_select, select_success};

K_state_machine_status_t invalid(h_txn_t* txn, const char* text) {
  // The text goes through "%s" so that a percent sign in it would not be read as a format.
  h_txn_set_result(txn, H_ERRCODE_INVALID_PARAM, "%s", text);
  return kError;
}

K_state_machine_status_t state_select_start(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!(txn->dev_caps & KD_CAP_LIST)) {
    h_txn_set_result(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "Device cannot request list selection");
    return kError;
  }
  const char* list = request_value(txn, key::kInputList);
  // request_value is dereferenced without a null test here, so it has to yield an empty string for
  // an absent parameter.
  if (!*list) return invalid(txn, "Missing param `h_inputlist`");
  if (!*request_value(txn, key::kMessage)) return invalid(txn, "Missing param `h_message`");
  // A list made only of separators, such as "||", passes the test for a missing parameter but
  // gives no items, so the pieces have to be counted before the device is asked.
  if (K_str_list_count(list_items(list).get()) == 0)
    return invalid(txn, "Param `h_inputlist` is empty");
  return h_dev_step_enter(txn, kSelect);
}

// ---- Signature ----

KD_result_t start_signature(h_txn_t* txn, KD_op_cb_t cb, void* arg) {
  return KD_dev_signature(txn->dev, cb, arg);
}

void signature_success(h_txn_t* txn, const K_hash_dict_t* kv) {
  const char* image = kv ? K_hash_dict_get(kv, "image") : nullptr;
  // Unlike the input prompts, the signature field is put in the reply even when the device
  // returned no image; it is then empty.
  put_response(txn, key::kSignature, image ? image : "");
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Signature returned");
}

constexpr h_dev_step_t kSignature = {"Signature",
                                     KD_CAP_SIGNATURE,
                                     "Device is not signature capable",
                                     "Timeout requesting signature",
                                     start_signature,
                                     signature_success};

// ---- Phone number in the window ----

K_state_machine_status_t state_phone_show(void* arg, uint64_t*) {
  return h_gui_step_enter(T(arg), h_gui_show_phone);
}

K_state_machine_status_t state_phone_entry(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  K_hash_dict_t* data = nullptr;
  // A status other than kNext is handed on as it is, so the window step itself decides whether to
  // keep waiting or to fail.
  const K_state_machine_status_t st = h_gui_step_wait(txn, H_GUI_ENTRY_PHONE, &data);
  if (st != kNext) return st;
  // The dictionary becomes this function's to free; the holder keeps it alive while input, which
  // points into it, is used.
  h::Dict hold(data);
  const char* input = data ? K_hash_dict_get(data, "input") : nullptr;
  if (!input || !*input) {
    h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Phone number missing");
    return kError;
  }
  put_response(txn, key::kInput, input);
  response_received(txn);
  return kNext;
}

// ---- Input: one sub-machine chosen by "h_inputtype" ----

enum : uint64_t { kChoose = 1, kPhoneGui = 2, kDeviceInput = 3, kTip = 4, kList = 5 };

K_state_machine_status_t not_by_gui(h_txn_t* txn) {
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Input type not supported by GUI");
  return kError;
}

K_state_machine_status_t state_choose_input(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // An attached device is ignored when the transaction is limited to the window, so both
  // conditions must hold before a device sub-machine is chosen.
  const bool device = txn->dev && !(txn->flags & H_FLAG_GUIONLY);
  switch (h_inputtype_from_str(request_value(txn, key::kInputType))) {
    // The phone number is the one type that works both ways, with the device preferred; the types
    // below are refused when no device may be used.
    case H_INPUTTYPE_PHONENUM:
      *next_id = device ? kDeviceInput : kPhoneGui;
      return kNext;
    case H_INPUTTYPE_INVOICENUM:
    case H_INPUTTYPE_ZIP:
    case H_INPUTTYPE_AMOUNT:
      if (!device) return not_by_gui(txn);
      *next_id = kDeviceInput;
      return kNext;
    case H_INPUTTYPE_EMAIL:
      // Email without a device is refused as an invalid parameter, whereas the other device types
      // get a device error from not_by_gui.
      if (!device) return invalid(txn, "Input type only supported on device");
      *next_id = kDeviceInput;
      return kNext;
    case H_INPUTTYPE_TIP:
      if (!device) return not_by_gui(txn);
      *next_id = kTip;
      return kNext;
    case H_INPUTTYPE_LIST:
      if (!device) return not_by_gui(txn);
      *next_id = kList;
      return kNext;
    default:
      return invalid(txn, "Unsupported or unknown input type");
  }
}

// The chosen sub-machine's end is the machine's.
K_state_machine_status_t post_chosen(void*, K_state_machine_status_t sub, uint64_t*) { return sub; }

void insert_choice(K_state_machine_t* m, uint64_t id, const char* descr, K_state_machine_t* sub) {
  // Because post_chosen returns the sub-machine's own status, a finished choice ends the whole
  // machine instead of running into the next choice: a phone number taken under id 2 does not lead
  // to the device input under id 3.
  K_state_machine_insert_sub_state_machine(m, id, H_STATUS_INPUT, descr, sub, nullptr, post_chosen,
                                           nullptr, 0);
  // The caller hands over sub, and it is released here once inserted, so it must not be used after
  // this call.
  K_state_machine_destroy(sub);
}

}  // namespace

K_state_machine_t* h_create_state_machine_reqconfirm() {
  return device_prompt(H_STATUS_CONFIRM, "Request confirmation", h::dev_step_enter<kConfirm>,
                       "Requesting confirmation", "Waiting for confirmation", state_confirm_result,
                       "Processing confirmation", 0);
}

K_state_machine_t* h_create_state_machine_reqinput_device() {
  // Entry goes through state_input_start rather than the plain step entry, because the input type
  // has to be checked before the device is started.
  return device_prompt(H_STATUS_INPUT, "Request input - device", state_input_start,
                       "Requesting input", "Requesting input", h::dev_step_process<kInput>,
                       "Requesting input", 0);
}

K_state_machine_t* h_create_state_machine_reqinput_list_device() {
  return device_prompt(H_STATUS_INPUT, "Request input - list", state_select_start,
                       "Requesting selection", "Waiting for selection",
                       h::dev_step_process<kSelect>, "Processing selection", 0);
}

K_state_machine_t* h_create_state_machine_reqsignature() {
  return device_prompt(H_STATUS_SIGNATURE, "Request signature", h::dev_step_enter<kSignature>,
                       "Requesting signature", "Requesting signature",
                       h::dev_step_process<kSignature>, "Requesting signature", 0);
}

K_state_machine_t* h_create_state_machine_reqphonenum_gui() {
  K_state_machine_t* m =
      K_state_machine_create(H_STATUS_INPUT, "Request phone number - GUI", H_SM_FLAGS);
  // The cleanup is tied to the state that shows the window, not to the one that reads the entry.
  // The local handle is released as soon as the state has been inserted.
  K_state_machine_cleanup_t* cleanup = h_create_cleanup_gui();
  K_state_machine_insert_state(m, 1, H_STATUS_INPUT, "Requesting phone number", state_phone_show,
                               cleanup, 0);
  K_state_machine_cleanup_destroy(cleanup);
  K_state_machine_insert_state(m, 2, H_STATUS_INPUT, "Requesting phone number", state_phone_entry,
                               nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_reqinput() {
  // All four choices are built in advance although at most one runs; the ids have to match those
  // state_choose_input writes to next_id.
  K_state_machine_t* m = K_state_machine_create(H_STATUS_INPUT, "Request input", H_SM_FLAGS);
  K_state_machine_insert_state(m, kChoose, H_STATUS_INPUT, "Requesting input", state_choose_input,
                               nullptr, 0);
  insert_choice(m, kPhoneGui, "Requesting phone number", h_create_state_machine_reqphonenum_gui());
  insert_choice(m, kDeviceInput, "Requesting input", h_create_state_machine_reqinput_device());
  insert_choice(m, kTip, "Requesting tip", h_create_state_machine_tip_standalone());
  insert_choice(m, kList, "Requesting selection", h_create_state_machine_reqinput_list_device());
  return m;
}
