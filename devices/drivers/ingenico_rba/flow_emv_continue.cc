// The EMV continue flow: the final amount, the debit/credit choice and the tags the host needs
// go to the terminal's kernel, which runs until it asks for authorisation or decides offline.

#include <cstdio>
#include <string>

#include "core/ops/op.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::rba {
namespace {

using namespace pay;

// Steps 1, 6 and 8 have no name because no handler jumps to them: 6 and 8 simply follow the
// requests sent in 5 and 7. The values must match the table at the end.
enum : uint64_t {
  kStartWait = 2, kSetCvm = 3, kSetCvmProcess = 4, kResume = 5, kSetTags = 7, kPaymentType = 9,
  kPaymentTypeProcess = 10, kSetAmount = 11, kResumeLate = 12, kEmvProcess = 13, kStop = 14,
  kRemoval = 15,
};

// A purchase on credit whose AID has a no-CVM limit above the amount.
bool below_nocvm_limit(KD_dev_t* dev) {
  // Contactless payments and every type but a purchase are ruled out before the AID is looked up.
  if (get_bool(dev, kEmvCless) || get_uint(dev, kTrantype) != KD_TRANTYPE_PURCHASE) return false;
  const char* icc = get_str(dev, kIccData);
  char aid[64];
  if (icc == nullptr || dev->load == nullptr || !KD_icc_get_aid(icc, aid, sizeof aid)) return false;
  const int64_t limit = KD_load_get_nocvm_amount(dev->load, aid, true);
  // The limit is tested for above zero before the cast, since a negative value would turn into a
  // huge unsigned one. The comparison is strict: with a limit of 2500, an amount of 2499 is below
  // it and 2500 is not.
  return limit > 0 && static_cast<uint64_t>(limit) > get_uint(dev, kAmount);
}

// Handles the kernel's final data. Once a stop has been sent, the data is ignored and the flow
// just goes on. Otherwise a contactless success is DONE, while a contact success or any conversion
// failure returns NEXT, so the caller goes on to its next step.
Status process_33_05(KD_dev_t* dev, std::string_view body) {
  if (get_bool(dev, kEmvStopSent)) return K_STATE_MACHINE_NEXT;
  const bool cless = get_bool(dev, kEmvCless);
  const std::string_view text = body.size() > 8 ? body.substr(8) : std::string_view();
  const KD_result_t code = convert_tags(dev, text, false, true);
  // `cless` was read above because the flag is removed here. Removing kEmvInProgress matters
  // later: message 09 in state_emv_process then no longer replaces the result with "Card removed".
  remove(dev, kEmvCless);
  remove(dev, kEmvInProgress);
  if (code == KD_RESULT_SUCCESS) KD_dev_rba_set_result(dev, code, nullptr);
  return code == KD_RESULT_SUCCESS && cless ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// A 33. message: the body after "33.".
Status process_33(KD_dev_t* dev, std::string_view body, uint64_t* next) {
  size_t at = 0;
  uint64_t sub = 0;
  if (!read_two(body, &at, &sub)) return K_STATE_MACHINE_WAIT;
  ++at;
  uint64_t status = 0;
  switch (sub) {
    case 1: {
      if (!read_two(body, &at, &status) || status != 0) {
        KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
        return K_STATE_MACHINE_ERROR;
      }
      // With a body too short for the step letter this is '\0', which ends in the warning branch
      // and a late resume.
      const char step = at + 32 < body.size() ? body[at + 32] : '\0';
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "EMV transaction on step (%c)", step);
      *next = kResumeLate;
      const uint64_t t = get_uint(dev, kTrantype);
      // Steps N, O and P change only the status shown; the late resume chosen above then lets the
      // kernel carry on.
      if (step == 'N' || step == 'O') {
        KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_PIN);
      } else if (step == 'P') {
        KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
      } else if (step == 'H') {
        // Step H is where the flow either ends the kernel's run or supplies more data. A credit
        // refund stops only if the profile says so and a debit refund never does, while
        // activation, reload, cashout and administrative always stop. A purchase goes to kSetCvm
        // on profiles with continue_cvm_limits and to kResume on others.
        const Profile& p = *data(dev)->profile;
        const bool credit_refund = t == KD_TRANTYPE_REFUND && !get_bool(dev, kIsDebit);
        const bool stop = (credit_refund && p.credit_refund_stops) || t == KD_TRANTYPE_ACTIVATION ||
                          t == KD_TRANTYPE_RELOAD || t == KD_TRANTYPE_CASHOUT ||
                          t == KD_TRANTYPE_ADMINISTRATIVE;
        if (stop) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "EMV transaction step (%c) stopping transaction", step);
        *next = stop ? kStop : p.continue_cvm_limits ? kSetCvm : kResume;
      } else {
        KD_dev_log(dev, KD_LOGLEVEL_WARN,
                   "EMV transaction stopped on incorrect step (%c)... resuming", step);
      }
      return K_STATE_MACHINE_NEXT;
    }
    case 3: {
      if (!read_two(body, &at, &status) || status != 0) {
        KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
        return K_STATE_MACHINE_ERROR;
      }
      const std::string_view text = body.size() > at + 3 ? body.substr(at + 3) : std::string_view();
      // If the tags cannot be converted, neither marker below is set and the flow moves on instead
      // of finishing, so the caller is not told to go online.
      if (convert_tags(dev, text, true, true) != KD_RESULT_SUCCESS) return K_STATE_MACHINE_NEXT;
      // These two entries tell the caller that the host must be asked and that the completion flow
      // has to follow.
      K_hash_dict_insert(dev->result, "needcomplete", "yes");
      K_hash_dict_insert(dev->result, "goonline", "yes");
      return K_STATE_MACHINE_DONE;
    }
    case 5:
      return process_33_05(dev, body);
    // The answer to a resume request is accepted without looking at its status; the kernel's next
    // message shows how it went.
    case 9:
      return K_STATE_MACHINE_NEXT;
    default:
      KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
      return K_STATE_MACHINE_WAIT;
  }
}

// Sets a default route first and then works off the queued messages, so a 33.01 that is already
// there can override the route. Quick chip goes straight to the payment type; otherwise the
// profile's version rule chooses between waiting for the kernel and setting tags. Message 09 at
// this point ends the flow as card removed.
Status state_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const char* icc = get_str(dev, kIccData);
  KD_icc_set(dev, icc != nullptr ? icc : "", false);
  const bool quick = get_bool(dev, kQuickChip);
  if (quick || get_bool(dev, kEmvCless)) K_hash_dict_insert(dev->result, "ignore_complete_rsp", "yes");
  *next = quick                                             ? kPaymentType
          : version_from(dev, &Profile::continue_wait_from) ? kStartWait
                                                            : kSetTags;
  // The terminal's first status may take as long as the cardholder does.
  K_event_timer_start(dev->op_timer, kCardWaitMs);
  Status status = K_STATE_MACHINE_NEXT_CLEANUP;
  int id = -1;
  std::string body;
  while (status != K_STATE_MACHINE_DONE && status != K_STATE_MACHINE_ERROR &&
         next_message(dev, &id, &body)) {
    switch (id) {
      case 33:
        status = process_33(dev, body, next);
        break;
      case 11:
        break;
      case 9:
        KD_dev_rba_set_result(dev, KD_RESULT_CARDREMOVED, "Card removed");
        status = K_STATE_MACHINE_ERROR;
        break;
      default:
        log_unexpected(dev, id, body.size() + 3, false);
        status = K_STATE_MACHINE_WAIT;
        break;
    }
  }
  return status;
}

// Leaves the route to process_33, so the terminal's first status can lead to the CVM limits, a
// resume or a stop.
Status state_start_wait(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 33, &body)) return K_STATE_MACHINE_WAIT;
  return process_33(dev, body, next);
}

// Shared by steps 4, 6 and 8, which need only the fact of a reply. The sub type and status are not
// examined.
Status any_33(void* arg, uint64_t*) {
  std::string body;
  return take_reply(dev_of(arg), 33, &body) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}

// Debit, or an amount not below the limit, skips to kResume. Otherwise a tag request without a
// value goes out, its reply is taken in step 4, and step 5 resumes.
Status state_set_cvm(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (get_bool(dev, kIsDebit) || !below_nocvm_limit(dev)) {
    *next = kResume;
    return K_STATE_MACHINE_NEXT;
  }
  request(dev, emv_tags_request(nullptr));
  return K_STATE_MACHINE_NEXT;
}

Status state_resume(void* arg, uint64_t*) {
  request(dev_of(arg), resume_message('R'));
  return K_STATE_MACHINE_NEXT;
}

// Unlike state_resume, which runs on through steps 6 and 7 to the payment type and amount, this
// one jumps directly to kEmvProcess because those have been dealt with or are not wanted any more.
Status state_resume_late(void* arg, uint64_t* next) {
  request(dev_of(arg), resume_message('R'));
  *next = kEmvProcess;
  return K_STATE_MACHINE_NEXT;
}

// Decides whether a tag request is needed before the payment type. Debit never sends one here.
Status state_set_tags(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (get_bool(dev, kIsDebit)) {
    *next = kPaymentType;
    return K_STATE_MACHINE_NEXT;
  }
  // Null has two outcomes. Below the limit it is sent as it is, as in state_set_cvm. Otherwise it
  // means that the type needs no tags, and the step is skipped, which is why that test sits inside
  // the block. A refund sends "20", a balance inquiry "30", and a purchase at or above its limit
  // sends nothing.
  const char* value = nullptr;
  if (!below_nocvm_limit(dev)) {
    const uint64_t t = get_uint(dev, kTrantype);
    if (t == KD_TRANTYPE_REFUND || t == KD_TRANTYPE_RELOAD || t == KD_TRANTYPE_CASHOUT ||
        t == KD_TRANTYPE_ADMINISTRATIVE || t == KD_TRANTYPE_NON_FINANCIAL) {
      value = "20";
    } else if (t == KD_TRANTYPE_BALANCE_INQUIRY) {
      value = "30";
    }
    if (value == nullptr) {
      *next = kPaymentType;
      return K_STATE_MACHINE_NEXT;
    }
  }
  request(dev, emv_tags_request(value));
  return K_STATE_MACHINE_NEXT;
}

Status state_payment_type(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_rba_data_t* d = data(dev);
  // Models in the profile's credit_payment_type_models mask are sent the credit type even for a
  // debit payment.
  const bool debit =
      get_bool(dev, kIsDebit) && (d->model & d->profile->credit_payment_type_models) == 0;
  request(dev, payment_type_request(debit, get_uint(dev, kAmount)));
  return K_STATE_MACHINE_NEXT;
}

// Expects message 04 with digit 0, which leads to the amount step. The kernel may finish first or
// the card may be pulled, so 33.05 and 09 are handled here too. Other messages are logged and
// waited past.
Status state_payment_type_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  int id = -1;
  std::string body;
  if (!next_message(dev, &id, &body)) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (id == 4) {
    uint64_t digit = 0;
    const bool read = read_digits(body, 1, &digit);
    if (read && digit == 0) return K_STATE_MACHINE_NEXT;
    // An unreadable digit is reported as the largest 64-bit value, 18446744073709551615, which no
    // single digit can be confused with.
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Setting payment type failure: %llu",
                          static_cast<unsigned long long>(read ? digit : UINT64_MAX));
    return K_STATE_MACHINE_ERROR;
  }
  uint64_t sub = 0;
  // The order of the tests matters: `sub` is read only for message 33, and it is compared only if
  // two digits were found.
  const bool final_data = id == 33 && read_digits(body, 2, &sub) && sub == 5;
  if (final_data || id == 9) {
    const Status s = final_data ? process_33_05(dev, body) : K_STATE_MACHINE_NEXT;
    // Only a contactless success leaves here, as DONE. In the remaining cases the flow waits for
    // the card to be taken out.
    if (s != K_STATE_MACHINE_NEXT) return s;
    KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
    *next = kRemoval;
    return K_STATE_MACHINE_NEXT;
  }
  log_unexpected(dev, id, body.size() + 3, false);
  K_event_timer_start(dev->op_timer, kLongWaitMs);
  return K_STATE_MACHINE_WAIT;
}

// Runs when the amount flow ends and passes on anything but DONE unchanged. It restarts the timer
// that the payment type step stopped, and it jumps over kResumeLate, the next step in the table,
// so no extra resume request is sent.
Status amount_post(void* arg, Status sub, uint64_t* next) {
  if (sub != K_STATE_MACHINE_DONE) return sub;
  K_event_timer_start(dev_of(arg)->op_timer, kCardWaitMs);
  *next = kEmvProcess;
  return K_STATE_MACHINE_NEXT;
}

// The main waiting loop: it names itself as the next step, and process_33 overrides that for a
// resume or a stop. A conversion failure or a contact 33.05 therefore keeps it listening until the
// card is removed.
Status state_emv_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  int id = -1;
  std::string body;
  if (!next_message(dev, &id, &body)) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  *next = kEmvProcess;
  switch (id) {
    case 9:
      // Removed before the kernel's final data (and not after a stop): the payment is gone.
      if (get_bool(dev, kEmvInProgress) && !get_bool(dev, kEmvStopSent)) {
        KD_dev_rba_set_result(dev, KD_RESULT_CARDREMOVED, "Card removed");
      }
      // Returned even when final data was handled before. In that case, or after a stop, no result
      // is set here and the one recorded earlier stands.
      return K_STATE_MACHINE_ERROR;
    case 11:
      K_event_timer_start(dev->op_timer, kLongWaitMs);
      return K_STATE_MACHINE_NEXT;
    case 33: {
      const Status s = process_33(dev, body, next);
      // The timer was stopped above, so both outcomes that keep the flow alive must start it
      // again. DONE and ERROR leave it stopped.
      if (s == K_STATE_MACHINE_WAIT) K_event_timer_start(dev->op_timer, kCardWaitMs);
      if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kLongWaitMs);
      return s;
    }
    default:
      log_unexpected(dev, id, body.size() + 3, false);
      K_event_timer_start(dev->op_timer, kCardWaitMs);
      return K_STATE_MACHINE_WAIT;
  }
}

// The flag is set before the request so that replies to it are read correctly: process_33_05 then
// ignores the final data, and a removal is no longer reported as "Card removed".
Status state_emv_stop(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  set_bool(dev, kEmvStopSent, true);
  request(dev, resume_message('A'));
  *next = kEmvProcess;
  return K_STATE_MACHINE_NEXT;
}

Status removecard_post(void*, Status sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : sub;
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// Two routes lead into the payment type step: directly from step 1, or through the CVM, resume and
// tag steps. From there the amount is set and kEmvProcess loops, with kResumeLate and kStop as
// side steps that return to it. kRemoval is entered only from the payment type reply and ends the
// flow with the outcome of the removal check.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_continue(void) noexcept {
  return build("EMV continue", 0,
               {{1, "Continuing payment", state_start, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_emv_state},
                {kStartWait, "Waiting for EMV processing to continue", state_start_wait},
                {kSetCvm, "Setting CVM limits", state_set_cvm},
                {kSetCvmProcess, "Processing CMV limits", any_33},
                {kResume, "Resuming EMV processing", state_resume},
                {6, "Processing EMV resume response", any_33},
                {kSetTags, "Setting required tags", state_set_tags},
                {8, "Processing set tag response", any_33},
                {kPaymentType, "Setting payment type", state_payment_type},
                {kPaymentTypeProcess, "Processing payment type response", state_payment_type_process},
                {kSetAmount, "Setting amount", nullptr, KD_dev_rba_flow_set_amount, nullptr,
                 amount_post},
                {kResumeLate, "Resuming EMV processing", state_resume_late},
                {kEmvProcess, "Processing EMV response", state_emv_process},
                {kStop, "Stopping EMV processing", state_emv_stop},
                {kRemoval, "Waiting for card removal", nullptr, KD_dev_rba_flow_remove_card_check,
                 nullptr, removecard_post}});
}

}  // extern "C"
