// "payment/start", "payment/complete" and "payment/remove": a transaction on the terminal, its
// payment events read into the result, the host's answer handed back and the card's removal.

#include <ctime>
#include <string>

#include "core/ops/op.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "drivers/epe/payment_events.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"
#include "ktlv/tlv.h"

namespace kd::epe {
namespace {

using Status = K_state_machine_status_t;

// A poll answered with HTTP status 408, the standard request timeout, counts as "nothing has
// happened yet" in the three event states below, so they poll again instead of failing.
constexpr int kNoEventStatus = 408;
// Ninety seconds for the customer to take the card. The wait is timed from the terminal's reply to
// the removal request, not from the sending of it.
constexpr int64_t kRemoveWaitMs = 90000;

// Start states the event handling names.
constexpr uint64_t kExpdRequest = 4;
constexpr uint64_t kCvvRequest = 6;
constexpr uint64_t kPoleRequest = 8;
// The hub of the start flow: the expiration date, CVV and pole text detours all lead back here
// once their reply has arrived.
constexpr uint64_t kStartPoll = 10;
constexpr uint64_t kKeyZip = 12;
constexpr uint64_t kRemoveCard = 13;

Status payment_poll(KD_dev_t* dev, const char* descr) {
  return send_poll(dev, "payment/event", "400", descr);
}

// Logs the failure and hands back the error status, so that a state can log and leave in one
// return statement.
Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  log_error(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// A reply without a "response" key matches no value, so it ends up in the caller's failure branch
// rather than passing as success.
bool response_is(const ParsedResponse& r, const char* value) {
  const char* v = r.get("response");
  return v != nullptr && std::string_view(v) == value;
}

// An event's meaning applied to the device: logs, result keys, chip data, language, flags.
void apply(KD_dev_t* dev, const EventOutcome& o) {
  // The log lines are passed as arguments to a fixed "%s" format, because text taken from an event
  // may itself contain percent signs.
  for (const auto& [level, line] : o.logs) KD_dev_log(dev, level, "%s", line.c_str());
  if (o.step_seen) set_bool(dev, kPaymentStepSeen, true);
  if (o.clear_active) remove(dev, kPaymentActive);
  K_hash_dict_t* result = result_dict(dev);
  for (const auto& [k, v] : o.result) K_hash_dict_insert(result, k.c_str(), v.c_str());
  // The result gets a "language" key only when the event's language differs from the current one.
  // If the device is already in that language, neither the key nor the device changes.
  if (!o.language.empty()) {
    const KD_lang_t lang = KD_lang_from_string(o.language.c_str());
    if (lang != KD_dev_get_current_language(dev)) {
      K_hash_dict_insert(result, "language", KD_lang_to_string(lang));
      KD_dev_set_current_language(dev, lang);
    }
  }
  if (!o.icc.empty()) KD_icc_set(dev, o.icc.c_str(), true);
  // A failing outcome is only logged here. This function returns nothing, so the calling state has
  // to turn kFail into the error status itself.
  if (o.next == EventNext::kFail)
    log_error(dev, static_cast<KD_result_t>(o.code), "%s", o.error.c_str());
}

void log_event_tags(KD_dev_t* dev, const ParsedResponse& r) {
  if (r.tags != nullptr) log_tags(dev, KD_LOGLEVEL_DEBUG, "Tags:", r.tags);
}

K_state_machine_cleanup_t* cleanup_cancel_remove();

// ---- payment/start ----

Status state_start_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  StartInputs in;
  uint64_t v = 0;
  // Without a stored transaction type the request uses 1, while has_trantype still tells
  // start_variables that the value was not supplied.
  in.has_trantype = K_store_get_uint(dev->state, kTrantype, &v);
  in.trantype = in.has_trantype ? v : 1;
  in.has_amount = K_store_get_uint(dev->state, kAmount, &in.amount);
  in.quick_remove = get_bool(dev, kQuickRemove);
  // A known amount makes the placeholder 0. With quick remove on, or with no amount yet, a
  // generated placeholder amount stands in, even if quick remove comes with a stored amount.
  if (!in.quick_remove && in.has_amount) {
    in.placeholder = 0;
  } else {
    in.placeholder = KD_icc_gen_qc_placeholder_amount(dev);
  }
  const KD_lang_t lang = KD_dev_get_current_language(dev);
  const char* title = KD_trantype_to_str(lang, static_cast<KD_trantype_t>(in.trantype));
  in.title = strdup_nice(title != nullptr ? title : "");
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Both formats give six digits and a terminator, well inside 16 bytes. 5 March 2024 at 14:07:09
  // local time becomes "240305" and then "140709"; the buffer is copied into in.date before it is
  // reused.
  char buf[16];
  std::strftime(buf, sizeof buf, "%y%m%d", &local);
  in.date = buf;
  std::strftime(buf, sizeof buf, "%H%M%S", &local);
  in.time = buf;
  in.pin_key_loaded = d->pin_key_loaded != 0;
  int64_t ms = 0;
  in.has_timeout = K_store_get_int(dev->state, kTimeoutMs, &ms);
  in.timeout_ms = ms;
  const char* code = KD_lang_to_string_lower(lang);
  in.language = code != nullptr ? code : "";
  // Here v is just a place to put the value: the request needs to know whether the key exists. The
  // transaction type was copied out of v earlier, so overwriting it does no harm.
  in.keyed = K_store_get_uint(dev->state, kKeyedVerify, &v);
  in.interfaces = get_uint(dev, kInterfaces);
  return send_post(dev, "payment/start", start_variables(in), {}, kRequestMs, "start txn request");
}

// The payment is marked active only after the terminal has answered "0", so a refused or failed
// start does not set the flag. It is cleared later, by an event outcome that asks for it or after
// the ZIP entry.
Status state_start_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const Status st = receive(&r, dev, true, "start txn response");
  // Any status other than NEXT, including WAIT, goes back unchanged and the reply is not looked
  // at.
  if (st != K_STATE_MACHINE_NEXT) return st;
  if (!response_is(r, "0")) return fail(dev, KD_RESULT_DEVICE_ERROR, "payment/start failed");
  set_bool(dev, kPaymentActive, true);
  *next = kStartPoll;
  return st;
}

Status state_expd_request(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "payment/expd", {}, kRequestMs, "key expiration date");
}

// The reply body is dropped. What the customer keys in is followed through the event polling,
// which resumes at kStartPoll.
Status state_expd_response(void* arg, uint64_t* next) {
  const Status st = receive_discard(dev_of(arg), true, "key expiration date response");
  if (st == K_STATE_MACHINE_NEXT) *next = kStartPoll;
  return st;
}

Status state_cvv_request(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "payment/cvv", {}, kRequestMs, "key CVV");
}

Status state_cvv_response(void* arg, uint64_t* next) {
  const Status st = receive_discard(dev_of(arg), true, "key CVV response");
  if (st == K_STATE_MACHINE_NEXT) *next = kStartPoll;
  return st;
}

// Shows the last line of the pole text as the page's bottom message. "Total\n$5.00" sends "$5.00",
// text without a newline is sent whole, and missing text or text ending in a newline sends an
// empty message.
Status state_pole_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* pole = get_str(dev, kPoleText);
  std::string last;
  if (pole != nullptr && pole[0] != '\0') {
    const std::string_view text(pole);
    const size_t nl = text.rfind('\n');
    last = strdup_nice(nl == std::string_view::npos ? text : text.substr(nl + 1));
  }
  return send_post(dev, "variable/set", {{"BottomMessage", last}, {"BottomMessageOn", "1"}}, {},
                   kRequestMs, "update pole message");
}

Status state_pole_response(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status st = receive_discard(dev, true, "update pole message");
  if (st != K_STATE_MACHINE_NEXT) return st;
  // Clearing the flag is what lets state_start_poll go on to a real poll. Left set, it would send
  // the flow back to kPoleRequest on each pass.
  remove(dev, kPolePending);
  *next = kStartPoll;
  return st;
}

Status state_start_poll(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // A pending pole update goes out before the next poll. The flow visits states 8 and 9 and then
  // returns here with the flag cleared.
  if (get_bool(dev, kPolePending)) {
    *next = kPoleRequest;
    return K_STATE_MACHINE_NEXT;
  }
  return payment_poll(dev, "payment/start event request");
}

Status state_start_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  ParsedResponse r;
  const Status st = receive(&r, dev, true, "payment/start event response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  // There are two ways of saying "no event yet": HTTP 408, or a reply whose response code is "1".
  // Both schedule another poll and leave the device's state as it is.
  if (r.http_status == kNoEventStatus || response_is(r, "1")) {
    return poll_later(dev, kStartPoll, next);
  }
  if (!response_is(r, "0")) {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "payment/start failed while waiting for events");
  }
  // Gathers what the interpretation of an event depends on, so that start_event can decide from
  // its arguments and this state can carry out the outcome.
  EventContext ctx;
  uint64_t verify = 0;
  ctx.keyed = K_store_get_uint(dev->state, kKeyedVerify, &verify);
  ctx.keyed_verify = verify;
  ctx.pin_key_loaded = d->pin_key_loaded != 0;
  ctx.mc_9f53 = KD_icc_gen_9F53(dev, nullptr, 0);
  if (dev->result != nullptr) {
    if (const char* f = K_hash_dict_get(dev->result, "e_datafield")) ctx.e_datafield = f;
  }
  // A reply without tags gets an empty set, so that start_event has somewhere to work with tags
  // even when the terminal sent none.
  if (r.tags == nullptr) r.tags = K_tlv_create_empty();
  const EventOutcome o = start_event(r.kvs, r.tags, ctx);
  if (r.tags != nullptr && !o.icc.empty()) log_event_tags(dev, r);
  // The outcome is applied before the branch, because its logs, result keys and flags count
  // whichever state comes next, and a failure's message is logged in there too.
  apply(dev, o);
  switch (o.next) {
    case EventNext::kPoll:
      return poll_later(dev, kStartPoll, next);
    case EventNext::kExpdate:
      *next = kExpdRequest;
      return K_STATE_MACHINE_NEXT;
    case EventNext::kCvv:
      *next = kCvvRequest;
      return K_STATE_MACHINE_NEXT;
    case EventNext::kZip:
      *next = kKeyZip;
      return K_STATE_MACHINE_NEXT;
    case EventNext::kRemove:
      *next = kRemoveCard;
      return K_STATE_MACHINE_NEXT;
    // Ends the flow at once, without passing through the remove card state.
    case EventNext::kDone:
      return K_STATE_MACHINE_DONE;
    case EventNext::kFail:
      break;
  }
  return K_STATE_MACHINE_ERROR;
}

// Decides whether the ZIP prompt runs. Without the ZIP bit in the keyed verify flags it returns
// false, and the flow goes straight to card removal.
bool pre_zip(void* arg, K_state_machine_status_t* status, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (get_uint(dev, kKeyedVerify) & KD_KEYEDVERIFY_ZIP) return true;
  *status = K_STATE_MACHINE_NEXT;
  *next = kRemoveCard;
  return false;
}

// Turns the input flow's generic "input" result into "zip". Any end of the prompt other than DONE
// fails the payment flow.
Status post_zip(void* arg, K_state_machine_status_t sub_status, uint64_t* next) {
  if (sub_status != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  KD_dev_t* dev = dev_of(arg);
  K_hash_dict_t* result = result_dict(dev);
  const char* input = K_hash_dict_get(result, "input");
  // The text is copied before "input" is removed, so it does not depend on an entry that is about
  // to go. A missing input becomes an empty "zip".
  const std::string zip = input != nullptr ? input : "";
  K_hash_dict_remove(result, "input");
  K_hash_dict_insert(result, "zip", zip.c_str());
  remove(dev, kPaymentActive);
  *next = kRemoveCard;
  return K_STATE_MACHINE_NEXT;
}

// ---- payment/complete ----

Status state_complete_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* icc = get_str(dev, kHostIcc);
  const std::string hex = icc != nullptr ? icc : "";
  // This parse serves the debug log alone, and its set is destroyed right here. The tags that are
  // sent come from complete_tags, which works on the hex text itself.
  if (K_hash_dict_t* set = K_tlv_parse_tlv(hex.c_str(), nullptr, 0)) {
    log_tags(dev, KD_LOGLEVEL_DEBUG, "Tags:", set);
    K_hash_dict_destroy(set);
  }
  Pairs tags;
  std::string error;
  std::vector<std::string> logs;
  if (!complete_tags(hex, get_bool(dev, kNoHostResponse), &tags, &error, &logs)) {
    log_error(dev, KD_RESULT_INVALIDUSE, "Couldn't parse the host's EMV data: %s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  for (const std::string& line : logs) {
    // rfind with position 0 is a "starts with" test: a line beginning with "Error" is logged at
    // info level, and one with that word further in stays at debug level.
    KD_dev_log(dev, line.rfind("Error", 0) == 0 ? KD_LOGLEVEL_INFO : KD_LOGLEVEL_DEBUG, "%s",
               line.c_str());
  }
  return send_post(dev, "payment/complete", {}, tags, kRequestMs, "complete txn request");
}

Status state_complete_response(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const Status st = receive(&r, dev, true, "complete txn response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  if (!response_is(r, "0")) return fail(dev, KD_RESULT_DEVICE_ERROR, "payment/complete failed");
  return st;
}

// Must stay the id of the poll state in flow_payment_complete, since poll_later is given this
// number to come back to.
constexpr uint64_t kCompletePoll = 3;

Status state_complete_poll(void* arg, uint64_t*) {
  return payment_poll(dev_of(arg), "payment/complete event request");
}

Status state_complete_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  ParsedResponse r;
  const Status st = receive(&r, dev, true, "payment/complete event response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  // Unlike in the start flow, response code "1" does not mean "keep waiting" here. Only HTTP 408
  // does, and any code other than "0" is a failure.
  if (r.http_status == kNoEventStatus) return poll_later(dev, kCompletePoll, next);
  if (!response_is(r, "0")) {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "payment/complete failed while waiting for events");
  }
  const EventOutcome o = complete_event(r.kvs, r.tags, d->pin_key_loaded != 0);
  // An outcome that only asks for another poll is dropped before logging and applying, so its log
  // lines and result keys do not reach the device.
  if (o.next == EventNext::kPoll) return poll_later(dev, kCompletePoll, next);
  log_event_tags(dev, r);
  apply(dev, o);
  // Everything except a failure moves on to the remove card state.
  return o.next == EventNext::kFail ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_NEXT;
}

// ---- payment/remove ----

constexpr uint64_t kRemovePoll = 3;

Status state_remove_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The flag stands for a removal request that is still outstanding. If this flow is entered again
  // meanwhile, for example as the cleanup of another flow, it finishes without sending a second
  // request.
  if (get_bool(dev, kRemoveRequested)) return K_STATE_MACHINE_DONE;
  const Status st = send_get(dev, "payment/remove", {}, kRequestMs, "remove card");
  // The flag and the status shown change only once the request has gone out, so a failed send does
  // not block a later attempt.
  if (st == K_STATE_MACHINE_NEXT) {
    set_bool(dev, kRemoveRequested, true);
    KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
  }
  return st;
}

Status state_remove_response(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const Status st = receive(&r, dev, true, "remove card response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  // Code "4" ends the flow without any polling. The flag has to be cleared on this path too, or
  // the next removal would be skipped as already requested.
  if (response_is(r, "4")) {
    remove(dev, kRemoveRequested);
    return K_STATE_MACHINE_DONE;
  }
  // The timer is started once, ahead of the polling, so the 90 seconds cover all the polls
  // together.
  if (KD_epe_data_t* d = data(dev)) K_event_timer_start(d->overall_timer, kRemoveWaitMs);
  return st;
}

Status state_remove_poll(void* arg, uint64_t*) {
  return payment_poll(dev_of(arg), "payment/remove event request");
}

Status state_remove_event(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const Status st = receive(&r, dev, true, "payment/remove event response");
  // WAIT must be told apart from a failure: the reply is still on its way, so the removal stays
  // outstanding and the flag has to stay set.
  if (st == K_STATE_MACHINE_WAIT) return st;
  if (st != K_STATE_MACHINE_NEXT) {
    remove(dev, kRemoveRequested);
    return st;
  }
  const char* step = r.get("Payment.Step");
  if (step == nullptr) step = r.get("Emv.Step");
  // The suffix test together with the length of 10 amounts to a case-insensitive comparison with
  // the whole word: "removecard" matches, while "PreRemoveCard", with 13 characters, does not.
  const bool removed = step != nullptr && ends_with_nocase(step, "RemoveCard") &&
                       std::string_view(step).size() == 10;
  if (r.http_status == kNoEventStatus || (response_is(r, "0") && !removed)) {
    return poll_later(dev, kRemovePoll, next);
  }
  // Past this point the removal is over, whether it worked or not, so the flag is cleared for both
  // endings.
  remove(dev, kRemoveRequested);
  if (removed) {
    if (KD_epe_data_t* d = data(dev)) K_event_timer_stop(d->overall_timer);
    return K_STATE_MACHINE_DONE;
  }
  return fail(dev, KD_RESULT_DEVICE_ERROR, "payment/remove failed while waiting for events");
}

// Extends the usual cancel cleanup with a card removal, so that a start or completion that breaks
// off still asks the customer to take the card.
K_state_machine_cleanup_t* cleanup_cancel_remove() {
  K_state_machine_cleanup_t* c = cleanup_cancel();
  K_state_machine_t* rm = flow_remove_card();
  K_state_machine_cleanup_insert_sub_state_machine(c, 2, 0, "cleanup remove card", rm, nullptr,
                                                   nullptr, nullptr, 0);
  K_state_machine_destroy(rm);
  return c;
}

}  // namespace

K_state_machine_t* flow_remove_card() {
  // The request state uses the plain cancel cleanup. With cleanup_cancel_remove, which itself
  // builds this flow, the removal's cleanup would contain the removal again.
  return kd::build("payment/remove", 0,
                   {
                       {.id = 1,
                        .descr = "remove card request",
                        .fn = state_remove_request,
                        .cleanup = cleanup_cancel},
                       {2, "remove card response", state_remove_response},
                       {kRemovePoll, "request payment event (poll)", state_remove_poll},
                       {4, "receive payment event", state_remove_event},
                   });
}

// Any earlier transaction is cancelled before the new one starts. The ids matter, because the
// states jump by number: 4 to 9 are detours from the poll and event pair at 10 and 11, and 12 and
// 13 are the two closing steps.
K_state_machine_t* flow_payment_start() {
  return kd::build(
      "payment/start", 0,
      {
          {.id = 1, .descr = "cancel prior", .sub = flow_cancel},
          {.id = 2,
           .descr = "start txn request",
           .fn = state_start_request,
           .cleanup = cleanup_cancel_remove},
          {3, "start txn response", state_start_response},
          {kExpdRequest, "key expiration date", state_expd_request},
          {5, "key expiration date response", state_expd_response},
          {kCvvRequest, "key CVV", state_cvv_request},
          {7, "key CVV response", state_cvv_response},
          {kPoleRequest, "request payment event (poll)", state_pole_request},
          {9, "receive payment event", state_pole_response},
          {kStartPoll, "request payment event (poll)", state_start_poll},
          {11, "receive payment event", state_start_event},
          {.id = kKeyZip, .descr = "key zip", .sub = flow_input, .pre = pre_zip, .post = post_zip},
          {.id = kRemoveCard, .descr = "remove card", .sub = flow_remove_card},
      });
}

// Runs straight through from the host's answer to card removal, apart from the loop between states
// 3 and 4 while no final event has come.
K_state_machine_t* flow_payment_complete() {
  return kd::build("payment/complete", 0,
                   {
                       {.id = 1,
                        .descr = "complete txn request",
                        .fn = state_complete_request,
                        .cleanup = cleanup_cancel_remove},
                       {2, "complete txn response", state_complete_response},
                       {kCompletePoll, "request payment event (poll)", state_complete_poll},
                       {4, "receive payment event", state_complete_event},
                       {.id = 5, .descr = "remove card", .sub = flow_remove_card},
                   });
}

}  // namespace kd::epe
