// The prompt flows: confirm, typed entry, amount entry, list selection, amount selection and
// signature capture.

#include <algorithm>
#include <string>
#include <vector>

#include "drivers/xpi/driver.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"
#include "drivers/xpi/prompt_messages.h"
#include "kbase/buf.h"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kbase/store.h"
#include "kdevices/kd_msg.h"

namespace kd::xpi {
namespace {

// Ten minutes, as for the signature; the other prompts get two and a half.
constexpr int64_t kConfirmMs = 600000;
constexpr int64_t kPromptMs = 150000;
constexpr int64_t kSignatureMs = 600000;

std::string prompt_of(KD_dev_t* dev) {
  const char* p = get_str(dev, kPrompt);
  return p != nullptr ? p : "";
}

void put(KD_dev_t* dev, const char* key, const std::string& value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value.c_str());
}

// An empty key counts as missing, so a value is not stored under an empty name by accident.
std::string result_key(KD_dev_t* dev, const char* fallback) {
  const char* k = get_str(dev, kResultKey);
  return k != nullptr && k[0] != '\0' ? k : fallback;
}

void set_message(KD_dev_t* dev, uint64_t key, KD_msg_t id) {
  const char* text = KD_msg_to_string_dev(dev, id);
  set_str(dev, key, clean_text(text != nullptr ? text : "").c_str());
}

// Sends a prompt whose answer may ask for it again: the first request starts the operation
// timer with `ms`, a repeat with what is left of it, so the prompt ends at its limit.
void send_prompt(KD_dev_t* dev, const char* command, const std::string& data, int64_t ms) {
  // With a limit of 150000, a first request at 1000 stores 151000 as the deadline. A repeat at
  // 61000 finds that deadline and is sent with the remaining 90000.
  const int64_t now = loop_now_ms(dev);
  int64_t until = 0;
  if (!K_store_get_int(dev->state, kPromptUntil, &until)) {
    until = now + ms;
    K_store_set_int(dev->state, kPromptUntil, until);
  }
  // The timeout is kept at 1 or more, because a repeat after the deadline would otherwise pass
  // zero or a negative number.
  add_message(dev, command, data, false, std::max<int64_t>(1, until - now));
}

// The outcome of an answer: the value under `key`, or the failure.
Status settle(KD_dev_t* dev, const Answer& a, const std::string& key) {
  // The deadline is cleared on success and failure alike. If it stayed, the next prompt of the
  // operation would inherit it and start with little or no time.
  remove(dev, kPromptUntil);
  if (a.result != KD_RESULT_SUCCESS) {
    KD_dev_xpi_set_result(dev, a.result, "%s", a.error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // A successful answer may carry no value; nothing is stored then, yet the flow moves on.
  if (a.value) put(dev, key.c_str(), *a.value);
  return K_STATE_MACHINE_NEXT;
}

// The entries of the list key, labels and values in order.
void list_entries(KD_dev_t* dev, std::vector<std::string>* labels,
                  std::vector<std::string>* values) {
  // Either output may be null when the caller does not need it. Labels and values come from the
  // same walk, so position n in one belongs to position n in the other. With no list in the store
  // the outputs stay untouched.
  void* p = nullptr;
  if (!K_store_get_ptr(dev->state, kList, &p) || p == nullptr) return;
  size_t pos = 0;
  const char* k = nullptr;
  const char* v = nullptr;
  while (K_hash_dict_next(static_cast<K_hash_dict_t*>(p), &pos, &k, &v)) {
    if (labels != nullptr) labels->emplace_back(k);
    if (values != nullptr) values->emplace_back(v != nullptr ? v : "");
  }
}

// ---- Confirm ----

Status state_request_confirm(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Sent directly instead of through send_prompt: this flow has no path that repeats the request,
  // so it needs no shared deadline.
  add_message(dev, "S11", confirm_data(prompt_of(dev)), false, kConfirmMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_confirm(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take_answer(dev, "", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  // The answer proper starts after the first three characters. The min keeps substr from throwing
  // on a shorter text: with two characters it starts at 2 and gives an empty view.
  return settle(dev, read_confirm(std::string_view(text).substr(std::min<size_t>(3, text.size()))),
                "confirmed");
}

// ---- Input request ----

Status state_request_input(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Type 0 means that the typed characters are hidden, which the PIN flow relies on for a security
  // code.
  const bool masked = get_uint(dev, kInputType) == 0;
  send_prompt(dev, "S18", input_data(prompt_of(dev), masked), kPromptMs);
  return K_STATE_MACHINE_NEXT;
}

// When the answer asks for a repeat, the flow returns to step 1 with the prompt and the deadline
// still in the store, so the same question is asked within the original limit.
Status state_receive_input(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take_answer(dev, "S18", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  const Answer a = read_input(text);
  if (a.again) {
    *next = 1;
    return K_STATE_MACHINE_NEXT;
  }
  // The prompt is dropped only now that no repeat is coming; removing it in the request state
  // would leave a repeated request blank.
  if (!text.empty()) remove(dev, kPrompt);
  return settle(dev, a, result_key(dev, "input"));
}

// ---- Input amount request ----

Status state_request_input_amount(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::string prompt = prompt_of(dev);
  // Can be removed at once, after it has been copied, because this flow does not repeat its
  // request.
  remove(dev, kPrompt);
  add_message(dev, "Z56", amount_input_data(prompt), false, kPromptMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_input_amount(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take_answer(dev, "Z56", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  return settle(dev, read_input_amount(text), result_key(dev, "entred"));
}

// ---- Select list ----

Status state_request_list(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<std::string> labels;
  list_entries(dev, &labels, nullptr);
  // Covers a missing list as well as an empty one, since list_entries adds nothing in either case.
  if (labels.empty()) {
    KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "No items to show in list");
    return K_STATE_MACHINE_ERROR;
  }
  send_prompt(dev, "S13", list_data(prompt_of(dev), labels), kPromptMs);
  return K_STATE_MACHINE_NEXT;
}

// The values are read again from the stored list, in the same order as the labels that were shown,
// so the list must not change between request and answer. What is stored in the result is the
// value, not the label.
Status state_receive_list(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take_answer(dev, "", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  std::vector<std::string> values;
  list_entries(dev, nullptr, &values);
  const Answer a =
      read_select(std::string_view(text).substr(std::min<size_t>(3, text.size())), values);
  if (a.again) {
    *next = 1;
    return K_STATE_MACHINE_NEXT;
  }
  return settle(dev, a, result_key(dev, "sel"));
}

// ---- Select amount ----

bool is_tip(KD_dev_t* dev) { return get_uint(dev, kAmountType) == KD_AMOUNT_TYPE_TIP; }

void free_dict(void* p) { K_hash_dict_destroy(static_cast<K_hash_dict_t*>(p)); }

// Builds the list for the selection sub-flow, or skips it. With no usable amounts the flow goes
// straight to typed entry in step 3 if another amount is allowed, and fails if not.
Status state_setup_amounts(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const bool other = get_bool(dev, kAllowOther);
  std::vector<uint64_t> amounts;
  void* p = nullptr;
  if (K_store_get_ptr(dev->state, kAmounts, &p) && p != nullptr) {
    const auto* list = static_cast<const K_u64_list_t*>(p);
    // Takes the first three non-zero amounts. Zeros do not use up a place: 0, 10, 20, 30, 40 gives
    // 10, 20, 30.
    for (size_t i = 0; i < K_u64_list_count(list) && amounts.size() < 3; ++i) {
      uint64_t v = 0;
      if (K_u64_list_get_nth(list, i, &v) && v != 0) amounts.push_back(v);
    }
  }
  if (amounts.empty()) {
    if (!other) {
      KD_dev_xpi_set_result(dev, KD_RESULT_INVALIDUSE, "No amounts specified");
      return K_STATE_MACHINE_ERROR;
    }
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  set_message(dev, kPrompt, is_tip(dev) ? KD_MSG_TIP_PERCENT : KD_MSG_CASHBACK_AMOUNT);
  // The selection flow stores the choice under this key, and amount_chosen looks it up there
  // again.
  set_str(dev, kResultKey, is_tip(dev) ? "percent" : "amount");
  // An ordered dictionary, so the amounts appear in the order given, with the entry for another
  // amount last.
  K_hash_dict_t* list = K_hash_dict_create(8, K_HASH_DICT_ORDERED);
  for (uint64_t v : amounts) {
    const std::string t = std::to_string(v);
    K_hash_dict_insert(list, t.c_str(), t.c_str());
  }
  if (other) {
    const char* label = KD_msg_to_string_dev(dev, KD_MSG_OTHER);
    // The label follows the device's language but the value is fixed, so amount_chosen can
    // recognize the choice whatever was displayed.
    K_hash_dict_insert(list, clean_text(label != nullptr ? label : "").c_str(), "Other");
  }
  // The list is handed to the store together with free_dict, which will destroy it, so it must not
  // be freed here.
  K_store_set_ptr(dev->state, kList, list, free_dict);
  return K_STATE_MACHINE_NEXT;
}

// Runs when the selection sub-flow ends. A status other than DONE is returned unchanged; a chosen
// amount ends the flow with DONE, so step 3 is not reached.
Status amount_chosen(void* arg, Status sub, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (sub != K_STATE_MACHINE_DONE) return sub;
  const std::string key = result_key(dev, "sel");
  const char* v = dev->result != nullptr ? K_hash_dict_get(dev->result, key.c_str()) : nullptr;
  const std::string chosen = v != nullptr ? v : "";
  // The amounts start with a digit, so a leading letter o is enough to identify the other choice.
  // The entry is removed before step 3, or a tip would keep "Other" under "percent" beside the
  // typed amount.
  if (!chosen.empty() && (chosen[0] == 'o' || chosen[0] == 'O')) {
    K_hash_dict_remove(dev->result, key.c_str());
    *next = 3;
    return K_STATE_MACHINE_NEXT;
  }
  // Cashback choices are in whole units and are stored times 100, so "20" becomes "2000". A tip
  // choice is a percentage and stays as selected.
  if (!is_tip(dev)) {
    char* end = nullptr;
    const long long units = std::strtoll(chosen.c_str(), &end, 10);
    put(dev, "amount", std::to_string(units * 100));
  }
  return K_STATE_MACHINE_DONE;
}

// Reached both from amount_chosen and directly from state_setup_amounts, so it sets everything
// itself. The key becomes "amount" even for a tip, which is how a typed tip differs from one
// chosen by percentage.
bool other_amount_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_message(dev, kPrompt, is_tip(dev) ? KD_MSG_TIP_AMOUNT : KD_MSG_CASHBACK_AMOUNT);
  set_str(dev, kResultKey, "amount");
  return true;
}

// ---- Signature ----

void free_buf(void* p) { K_buf_destroy(static_cast<K_buf_t*>(p)); }

// Null when the buffer is not in the store; both callers check for it.
K_buf_t* signature_buf(KD_dev_t* dev) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kSigBuf, &p) ? static_cast<K_buf_t*>(p) : nullptr;
}

// Starts with a zero length, which marks the next S22 request as the first one. The buffer belongs
// to the store, with free_buf to release it.
Status state_setup_signature(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_uint(dev, kSigLen, 0);
  K_store_set_ptr(dev->state, kSigBuf, K_buf_create(4096), free_buf);
  return K_STATE_MACHINE_NEXT;
}

Status state_request_signature(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // signature_data is told whether any bytes have arrived yet, which separates the first request
  // from those for further parts. All of them share one ten-minute deadline.
  send_prompt(dev, "S22", signature_data(get_uint(dev, kSigLen) > 0), kSignatureMs);
  return K_STATE_MACHINE_NEXT;
}

Status conversion_failed(KD_dev_t* dev) {
  KD_dev_xpi_set_result(dev, KD_RESULT_DEVICE_ERROR,
                        "Signature capture failed: error during TIFF conversion");
  return K_STATE_MACHINE_ERROR;
}

Status state_receive_signature(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const Status s = take_answer(dev, "S22", &text);
  if (s != K_STATE_MACHINE_NEXT) return s;
  const Answer a = read_signature_part(text);
  // Used here for its failure path, which also clears the deadline. The empty key is never used,
  // because settle returns before storing anything.
  if (a.result != KD_RESULT_SUCCESS) return settle(dev, a, "");
  K_buf_t* buf = signature_buf(dev);
  // Checked before the part is added, so the buffer can reach kSignatureMax exactly but never pass
  // it, however many parts the device sends.
  if (buf == nullptr || K_buf_len(buf) + a.value->size() > kSignatureMax) {
    return conversion_failed(dev);
  }
  K_buf_add(buf, a.value->data(), a.value->size());
  set_uint(dev, kSigLen, K_buf_len(buf));
  // More parts are to come, so the flow goes back to step 2 and keeps the deadline; after the last
  // part the deadline is removed by hand, since settle is not called on this path.
  if (a.again) {
    *next = 2;
    return K_STATE_MACHINE_NEXT;
  }
  remove(dev, kPromptUntil);
  return K_STATE_MACHINE_NEXT;
}

Status state_finish_signature(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_buf_t* buf = signature_buf(dev);
  // Copied out before the buffer is removed from the store, which owns it. A missing buffer gives
  // an empty text, which is left to read_signature to judge.
  const std::string text =
      buf != nullptr ? std::string(reinterpret_cast<const char*>(K_buf_data(buf)), K_buf_len(buf))
                     : std::string();
  remove(dev, kSigBuf);
  const Answer a = read_signature(text);
  if (a.result != KD_RESULT_SUCCESS) return conversion_failed(dev);
  // The image is stored after conversion has succeeded, so a failed capture leaves no partial
  // image in the result.
  put(dev, "image", *a.value);
  return K_STATE_MACHINE_NEXT;
}

}  // namespace
}  // namespace kd::xpi

extern "C" {

using namespace kd::xpi;

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_confirm(void) noexcept {
  return build("Confirm", {{2, "Sending request", state_request_confirm},
                           {3, "Processing response", state_receive_confirm}});
}

// Also used by the PIN and keyed card flows, which set kPrompt, kInputType and kResultKey in their
// pre functions. Without a result key the value is stored under "input".
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_request_input(void) noexcept {
  return build("Input request", {{1, "Sending request", state_request_input},
                                 {2, "Processing response", state_receive_input}});
}

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_request_input_amount(void) noexcept {
  return build("Input amount request", {{1, "Sending request", state_request_input_amount},
                                        {2, "Processing response", state_receive_input_amount}});
}

// Needs a dictionary under kList. The amount selection flow builds one; other callers must supply
// their own.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_select_from_list(void) noexcept {
  return build("Select list", {{1, "Sending request", state_request_list},
                               {2, "Processing response", state_receive_list}});
}

// The states jump to step 3 by number. Offered amounts go through step 2, and typed entry is
// reached either from there or directly from step 1.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_select_amount(void) noexcept {
  return build("Select amount", {{1, "Setting up request", state_setup_amounts},
                                 {2, "Requesting selection", nullptr,
                                  KD_dev_xpi_flow_select_from_list, nullptr, amount_chosen},
                                 {3, "Requesting other amount", nullptr,
                                  KD_dev_xpi_flow_request_input_amount, other_amount_pre}});
}

// Steps 2 and 3 repeat until the last part has arrived, and step 4 converts the collected bytes as
// a whole. Setup must stay outside that loop, since running it again would discard the parts
// already received.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_signature(void) noexcept {
  return build("Signature", {{1, "Signature capture setup", state_setup_signature},
                             {2, "Requesting signature from customer", state_request_signature},
                             {3, "Getting signature image", state_receive_signature},
                             {4, "Finalizing signature image", state_finish_signature}});
}

}  // extern "C"
