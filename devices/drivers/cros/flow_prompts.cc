// The reader's own screens outside a payment: "display message" (a text, or a yes/no
// question), "input amount" (an amount or a tip amount keyed by the customer) and "select
// amount" (one of three tip percentages; the reader computes the tip).

#include <cstdlib>
#include <string>
#include <vector>

#include "drivers/cros/flows.h"
#include "drivers/cros/message_io.h"
#include "drivers/cros/messages.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::cros {
namespace {

// Runs the reader's prompt screens as state machines whose callbacks share the device's state
// store. Each flow checks the stored options, sends a request, waits for its ACK, then receives
// the customer's answer, acknowledges it and turns it into result entries or an error. The op
// timer bounds the wait for an ACK; once a request is accepted, the overall timer bounds the wait
// for the customer. The request step stores a cancel command, and the last state of each flow
// removes it. In these command values the top bit is set on what the host sends and clear on what
// the reader sends.
enum PromptCmd : uint16_t {
  kDisplayRequest = 0x8134,
  kDisplayRequestAck = 0x0135,
  kConfirmation = 0x0136,
  kConfirmationAck = 0x8137,
  kInputRequest = 0x8202,
  kInputRequestAck = 0x0203,
  kInputReturn = 0x0204,
  kInputReturnAck = 0x8205,
};

// Limits for the overall timer, which starts only after the reader accepts a request: the long one
// where the customer must answer, the short one where a message is merely shown.
constexpr int64_t kPromptMs = 153000;
constexpr int64_t kPlainDisplayMs = 5000;
// Values of DF851E, the tag that tells the reader which entry screen to open.
constexpr uint8_t kModeAmount = 0, kModeTip = 3, kModeSelect = 5;

// The first byte of `tag`, `dflt` when absent or empty.
unsigned byte_or(const std::vector<Tlv>& tlvs, const char* tag, unsigned dflt) {
  const Tlv* t = find_tlv(tlvs, tag);
  // The default decides how a missing tag is read, so choose it per call: for "DE" the callers
  // pass 1, which makes a reply without a status count as a refusal.
  return t != nullptr && !t->value.empty() ? t->value[0] : dflt;
}


// Receives `cmd` skipping everything else: WAIT, ERROR, or NEXT with its TLVs.
Status receive_tlvs(KD_dev_t* dev, uint16_t cmd, int mode, std::vector<uint8_t>* body,
                    std::vector<Tlv>* tlvs) {
  // The mode decides what is passed over: 1 skips any other command, while 2 skips only
  // kCancelResult and kBuggy and turns the rest into an error. The TLVs are filled on NEXT only.
  const Status r = KD_cros_receive_expected_ex(dev, cmd, mode, body, command_name(cmd));
  if (r == K_STATE_MACHINE_NEXT) read_tlvs(*body, tlvs);
  return r;
}

// ---- display message ----

Status display_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = get_str(dev, kDisplayText);
  if (text == nullptr || text[0] == '\0') {
    KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Missing message to display");
    return K_STATE_MACHINE_ERROR;
  }
  const bool confirm = get_bool(dev, kConfirm);
  const std::string t = text;
  std::vector<uint8_t> payload;
  append_tlv(&payload, "DF8522",
      std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
  const uint8_t flag = confirm ? 1 : 0;
  append_tlv(&payload, "DF8523", std::span(&flag, 1));
  // Chosen by the same kConfirm flag that picks the overall timer in display_ack. Change the two
  // together, or the host may give up while the reader still shows the screen.
  const uint8_t secs[2] = {static_cast<uint8_t>(confirm ? 0x01 : 0x00),
                           static_cast<uint8_t>(confirm ? 0x50 : 0x02)};
  append_tlv(&payload, "DF8521", secs);
  KD_cros_set_cancel_cmd(dev, kDisplayRequest);
  return KD_cros_send(dev, kDisplayRequest, payload, kRequestMs);
}

Status cannot_run(KD_dev_t* dev) {
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Changing result code to CANNOT RUN");
  // Callers get here after an error was already reported, so this assignment comes last and
  // KD_RESULT_CANNOTRUN is the code that stays.
  dev->result_code = KD_RESULT_CANNOTRUN;
  return K_STATE_MACHINE_ERROR;
}

Status display_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  const Status r = receive_tlvs(dev, kDisplayRequestAck, 2, &body, &tlvs);
  // WAIT must pass through untouched; falling into the next test would turn an ACK that has not
  // arrived yet into CANNOT RUN.
  if (r == K_STATE_MACHINE_WAIT) return r;
  if (r != K_STATE_MACHINE_NEXT) return cannot_run(dev);
  if (tlvs.empty() || byte_or(tlvs, "DE", 1) != 0) {
    KD_cros_log_error(dev, KD_RESULT_CANNOTRUN, "display failed, bad request");
    return cannot_run(dev);
  }
  // Receiving the ACK has stopped the op timer, so from here this timer alone bounds the wait for
  // the confirmation.
  start_timer(data(dev)->overall_timer, get_bool(dev, kConfirm) ? kPromptMs : kPlainDisplayMs);
  return K_STATE_MACHINE_NEXT;
}

Status display_confirmation(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  const Status r = receive_tlvs(dev, kConfirmation, 1, &body, &tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  K_event_timer_stop(data(dev)->overall_timer);
  if (tlvs.empty() || byte_or(tlvs, "DE", 1) != 0) {
    KD_cros_log_error(dev, KD_RESULT_CANNOTRUN, "confirmation failed, bad response");
    return K_STATE_MACHINE_ERROR;
  }
  // An absent DF8524 reads as 1, so an answer without the tag becomes "no" and never "yes".
  switch (byte_or(tlvs, "DF8524", 1)) {
    case 0:
      put_result(dev, "confirmed", "yes");
      return K_STATE_MACHINE_NEXT;
    case 1:
      put_result(dev, "confirmed", "no");
      return K_STATE_MACHINE_NEXT;
    case 2:
      KD_cros_log_error(dev, KD_RESULT_CANNOTRUN, "Timeout waiting for input");
      return K_STATE_MACHINE_ERROR;
    // The flow succeeds but writes no "confirmed" entry, so a reader of the results must accept
    // that the key may be missing.
    case 3:
      return K_STATE_MACHINE_NEXT;
    default:
      KD_cros_log_error(dev, KD_RESULT_CANNOTRUN, "Unknown input");
      return K_STATE_MACHINE_ERROR;
  }
}

Status display_confirmation_ack(void* arg, uint64_t*) {
  // A timeout of 0 starts no op timer, since no reply is awaited.
  return KD_cros_send(dev_of(arg), kConfirmationAck, {}, 0);
}

// ---- input amount and select amount ----

Status clear_display(void* arg, uint64_t*) {
  // The last four digits, 8134, are kDisplayRequest, so the cancel names the message display as
  // what to end.
  return KD_cros_send_hex(dev_of(arg), kCancelProcess, "DF59028134", kRequestMs, nullptr);
}

// Any message answers the clear; the op timer bounds the wait.
Status clear_answer(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  uint16_t cmd = 0;
  std::vector<uint8_t> body;
  // The op timer is left running here, and the request sent by the next state starts it again. A
  // kCancelResult with reader code 10 or 11 is dropped inside KD_cros_receive and does not count
  // as the answer.
  return KD_cros_receive(dev, &cmd, &body, false, "Cancel Process Response");
}

// The currency is fixed to US dollars: ISO 4217 code 0840 with exponent 2, so an amount of 1234
// means 12.34.
std::vector<uint8_t> currency_tags() {
  std::vector<uint8_t> out;
  const uint8_t exp = 0x02;
  append_tlv(&out, "5F36", std::span(&exp, 1));
  const uint8_t code[] = {0x08, 0x40};
  append_tlv(&out, "5F2A", code);
  return out;
}

Status input_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t type = get_uint(dev, kInputType);
  if (type == 0) {
    KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Missing input type");
    return K_STATE_MACHINE_ERROR;
  }
  if (type != KD_INPUTTYPE_AMOUNT && type != KD_INPUTTYPE_TIP_AMOUNT) {
    KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Invalid input type");
    return K_STATE_MACHINE_ERROR;
  }
  std::vector<uint8_t> payload;
  const uint8_t mode = type == KD_INPUTTYPE_AMOUNT ? kModeAmount : kModeTip;
  append_tlv(&payload, "DF851E", std::span(&mode, 1));
  const std::vector<uint8_t> cur = currency_tags();
  payload.insert(payload.end(), cur.begin(), cur.end());
  const uint8_t secs[] = {0x01, 0x50};
  append_tlv(&payload, "DF65", secs);
  KD_cros_set_cancel_cmd(dev, kInputRequest);
  return KD_cros_send(dev, kInputRequest, payload, kRequestMs);
}

// Shared by both entry flows, which differ only in the refusal text. Mode 1 lets late messages
// from the clearing step pass. A refusal gives GENERICFAIL here, not the CANNOTRUN of display_ack.
Status request_ack(KD_dev_t* dev, const char* refused) {
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  const Status r = receive_tlvs(dev, kInputRequestAck, 1, &body, &tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  if (tlvs.empty() || byte_or(tlvs, "DE", 1) != 0) {
    KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "%s", refused);
    return K_STATE_MACHINE_ERROR;
  }
  start_timer(data(dev)->overall_timer, kPromptMs);
  return K_STATE_MACHINE_NEXT;
}

Status input_ack(void* arg, uint64_t*) {
  return request_ack(dev_of(arg), "input request failed, bad request");
}

// Receives the reader's answer and acknowledges it: NEXT with its TLVs.
Status receive_answer(KD_dev_t* dev, std::vector<uint8_t>* body, std::vector<Tlv>* tlvs) {
  const Status r = receive_tlvs(dev, kInputReturn, 1, body, tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  K_event_timer_stop(data(dev)->overall_timer);
  // The acknowledgement goes out before the caller looks at the status, so cancelled and timed-out
  // entries are acknowledged too. If the send fails, its ERROR is returned and the answer is not
  // used.
  return KD_cros_send(dev, kInputReturnAck, {}, 0);
}

// The reader's entry status (DF53): 0 taken, 1 cancelled, 2 timed out, else `bad`.
Status entry_outcome(KD_dev_t* dev, unsigned status, const char* bad) {
  switch (status) {
    case 0:
      return K_STATE_MACHINE_NEXT;
    case 1:
      KD_cros_log_error(dev, KD_RESULT_CANCEL, "Canceled");
      return K_STATE_MACHINE_ERROR;
    case 2:
      KD_cros_log_error(dev, KD_RESULT_TIMEOUT, "Timeout");
      return K_STATE_MACHINE_ERROR;
    default:
      KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "%s", bad);
      return K_STATE_MACHINE_ERROR;
  }
}

Status input_receive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  const Status r = receive_answer(dev, &body, &tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  std::string input;
  for (const Tlv& t : tlvs) {
    // Either tag may carry the typed value; if both are present, the later one in the message
    // wins.
    if (t.tag == "9F02" || t.tag == "DF861F") input = bcd_text(t.value);
  }
  // Stored before the status is judged, so an entry that ends in an error can still leave "input"
  // in the results.
  if (!input.empty()) put_result(dev, "input", input);
  // An empty answer and one without DF53 both count as cancelled.
  const unsigned status = tlvs.empty() ? 1 : byte_or(tlvs, "DF53", 1);
  // Only a taken entry is renamed from "input" to "amount"; after a cancel or timeout the value
  // stays under "input".
  if (status == 0 && get_bool(dev, kInputAsAmount) && dev->result != nullptr &&
      K_hash_dict_exists(dev->result, "input")) {
    put_result(dev, "amount", input);
    K_hash_dict_remove(dev->result, "input");
  }
  return entry_outcome(dev, status, "input failed, bad response");
}

// The tip options as stored by the slot: decimal numbers joined by ','.
std::vector<uint64_t> amount_list(KD_dev_t* dev) {
  std::vector<uint64_t> out;
  const char* s = get_str(dev, kAmountList);
  if (s == nullptr || s[0] == '\0') return out;
  std::string text = s;
  size_t at = 0;
  for (;;) {
    const size_t comma = text.find(',', at);
    // For "15,18,20" the commas are found at 2 and 5, giving 15, 18 and then the rest of the text,
    // 20. An empty or non-numeric item becomes 0, which the range check in select_request refuses.
    out.push_back(std::strtoull(text.substr(at, comma - at).c_str(), nullptr, 10));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

Status select_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::vector<uint64_t> options = amount_list(dev);
  // Exactly three, because each option fills its own tag below, in the order stored.
  if (options.size() != 3) {
    KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Must specify 3 tip options (have %zu)",
                      options.size());
    return K_STATE_MACHINE_ERROR;
  }
  for (uint64_t o : options) {
    if (o < 1 || o > 99) {
      KD_cros_log_error(dev, KD_RESULT_INVALIDUSE, "Options must be between 1%% and 99%%");
      return K_STATE_MACHINE_ERROR;
    }
  }
  std::vector<uint8_t> payload;
  const uint8_t mode = kModeSelect;
  append_tlv(&payload, "DF851E", std::span(&mode, 1));
  append_tlv(&payload, "9F02", bcd6(get_uint(dev, kAmount)));
  const char* const tags[] = {"DF8542", "DF8543", "DF8544"};
  // Percentages go out in hundredths: 18 is sent as 1800.
  for (size_t i = 0; i < 3; ++i) append_tlv(&payload, tags[i], bcd6(options[i] * 100));
  const std::vector<uint8_t> cur = currency_tags();
  payload.insert(payload.end(), cur.begin(), cur.end());
  const uint8_t secs[] = {0x00, 0x96};
  append_tlv(&payload, "DF65", secs);
  KD_cros_set_cancel_cmd(dev, kInputRequest);
  return KD_cros_send(dev, kInputRequest, payload, kRequestMs);
}

Status select_ack(void* arg, uint64_t*) {
  return request_ack(dev_of(arg), "selection request failed, bad request");
}

Status select_receive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  std::vector<Tlv> tlvs;
  const Status r = receive_answer(dev, &body, &tlvs);
  if (r != K_STATE_MACHINE_NEXT) return r;
  if (const Tlv* a = find_tlv(tlvs, "DF861F")) put_result(dev, "amount", bcd_text(a->value));
  // Unlike input_receive, a missing status becomes 255 here and ends as a bad response, not as a
  // cancel.
  return entry_outcome(dev, tlvs.empty() ? 255 : byte_or(tlvs, "DF53", 255),
                       "selection failed, bad response");
}

}  // namespace

K_state_machine_t* KD_cros_flow_display_msg() {
  return kd::build("display message", 0,
                   {{1, "displaying message", display_send},
                    {2, "receiving display ack", display_ack},
                    {5, "receiving confirmation", display_confirmation},
                    {6, "sending confirmation ack", display_confirmation_ack},
                    {7, "reset cancel command", KD_cros_state_reset_cancel}});
}

namespace {

// The reader's entry screens: the display cleared, the request, its ACK, the answer.
struct EntryStep {
  const char* descr;
  K_state_machine_state_cb fn;
};
// Both entry screens share states 1, 2 and 6; the caller supplies 3 to 5. State 6 removes the
// cancel command that the request step stored.
K_state_machine_t* entry_flow(const char* descr, EntryStep request, EntryStep ack,
                              EntryStep answer) {
  return kd::build(descr, 0,
                   {{1, "clearing display", clear_display},
                    {2, "receiving clear", clear_answer},
                    {3, request.descr, request.fn},
                    {4, ack.descr, ack.fn},
                    {5, answer.descr, answer.fn},
                    {6, "reset cancel command", KD_cros_state_reset_cancel}});
}

}  // namespace

K_state_machine_t* KD_cros_flow_input_amount() {
  return entry_flow("input amount", {"requesting input", input_request},
                    {"receiving input ACK", input_ack}, {"receiving input", input_receive});
}

K_state_machine_t* KD_cros_flow_select_amount() {
  return entry_flow("select amount", {"requesting select", select_request},
                    {"receiving select ACK", select_ack}, {"receiving select", select_receive});
}

}  // namespace kd::cros
