// The EMV start flow: the card prompt, the card read, and for a chip or contactless EMV card the
// terminal's kernel up to the data the host needs; and the flow that abandons such a
// transaction.

#include <cstdio>
#include <string>

#include "drivers/ingenico_rba/card_data.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/prompt_messages.h"
#include "drivers/ingenico_rba/tags.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"
#include "core/ops/op.h"

namespace kd::rba {
namespace {

using namespace pay;

// Length in bytes, line breaks included, above which display_text drops the transaction type from
// the card prompt.
constexpr size_t kMaxDisplay = 64;
// The answer terminal_caps falls back on whenever it finds no AID, no load or no capabilities for
// the AID, and the one it gives on purpose below a no-CVM limit.
constexpr const char* kNoCvmCaps = "E008C8";

// State ids that handlers write to *next. They must match the ids in the table of
// KD_dev_rba_flow_emv_start; a handler that leaves *next alone goes on to the row after its own.
enum : uint64_t {
  kCard = 2, kCardProcess = 3, kEmvStatus = 4, kEmvInit = 5, kEmvProcess = 6, kAmountStep = 7,
  kResume = 8, kRemoval = 9, kRemovalCheck = 10,
};

// Contactless EMV reads on these versions poll the terminal's status.
bool polls_cless_status(KD_dev_t* dev) {
  // Both must hold: a version inside the profile's range does not poll if contactless EMV is
  // unavailable on the device.
  const KD_rba_data_t* d = data(dev);
  return in_range(d->profile->cless_status_polls, d->version) && can_emv_cless(dev);
}

// A model without a row in the profile counts as having no pole display, so its prompt carries the
// type and the amount.
bool has_pole(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  const ModelRow* row = model_row(*d->profile, d->model);
  return row != nullptr && row->pole;
}

// A card timeout of 0 also asks for polling, because start_card_timer then starts no timer and the
// status polls keep the exchange with the terminal going.
bool polls_status(KD_dev_t* dev) {
  return polls_cless_status(dev) || get_uint(dev, kTimeoutMs) == 0;
}

// A timeout of 0 means no timer at all, not one that expires at once.
void start_card_timer(KD_dev_t* dev) {
  const uint64_t ms = get_uint(dev, kTimeoutMs);
  if (ms != 0) K_event_timer_start(dev->op_timer, static_cast<int64_t>(ms));
}

// A key that is absent counts as no; only the exact text "yes" counts as yes.
bool is_yes(KD_dev_t* dev, const char* key) {
  const char* v = K_hash_dict_get(dev->result, key);
  return v != nullptr && std::string_view(v) == "yes";
}

// Copies the result's icc value into the flow data once the tags have been converted. A missing
// value is stored as an empty string, so an older one does not survive.
void keep_icc(KD_dev_t* dev) {
  const char* icc = K_hash_dict_get(dev->result, "icc");
  set_str(dev, kIccData, icc != nullptr ? icc : "");
}

// Records the failure and returns the error status, so a handler can end with one return. The text
// goes through "%s" because a percent sign in it must not be read as a format.
Status fail(KD_dev_t* dev, KD_result_t code, const std::string& text) {
  KD_dev_rba_set_result(dev, code, "%s", text.c_str());
  return K_STATE_MACHINE_ERROR;
}

// ---- States ----

Status state_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Values left by an earlier transaction would mislead this one: kEmvInProgress decides whether a
  // 09 message means a removed card, and kEmvCless decides where the 33 sequence ends.
  for (uint64_t key : {kEmvCless, kEmvInProgress, kIccData}) remove(dev, key);
  return K_STATE_MACHINE_NEXT_CLEANUP;
}

// The card prompt: with a pole display the prompt alone, otherwise the type, the amount and the
// prompt (the type dropped when the text would not fit).
std::string display_text(KD_dev_t* dev, const char* prompt) {
  if (has_pole(dev)) return prompt;
  const uint64_t trantype = get_uint(dev, kTrantype);
  const int64_t amount = static_cast<int64_t>(get_uint(dev, kAmount));
  const char* name = KD_trantype_to_str(KD_dev_get_current_language(dev),
                                        static_cast<KD_trantype_t>(trantype));
  // The length is taken after client_text, because the erase below must remove the text as it was
  // added, not the name as it was before conversion.
  std::string text = client_text(name != nullptr ? name : "");
  const size_t type_len = text.size();
  if (amount > 0) {
    char money[32];
    // The amount is in hundredths: 1234 gives " $12.34" and 5 gives " $0.05". An amount of zero or
    // less adds nothing.
    std::snprintf(money, sizeof money, " $%lld.%02lld", static_cast<long long>(amount / 100),
                  static_cast<long long>(amount % 100));
    text += money;
  }
  text += (data(dev)->model & data(dev)->profile->four_line_models) != 0 ? "\n\n\n\n" : "\n";
  text += prompt;
  // Example: a type of 8 bytes, " $12.34" with 7, one line break and a prompt of 50 make 66, over
  // the limit of 64; erasing the first 8 leaves 58. The space in front of the dollar sign stays.
  if (text.size() > kMaxDisplay) text.erase(0, type_len);
  return text;
}

// Sends the card request and leaves the answer to state_card_process, which returns here when the
// terminal asks for a restart. The prompt and the card modes both come from the same interface
// set.
Status state_card(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t interfaces = get_uint(dev, kInterfaces);
  const char* prompt = KD_interface_to_display_string(dev, static_cast<KD_interface_t>(interfaces));
  // No display string means there is no interface to prompt for, so the flow ends before anything
  // is sent.
  if (prompt == nullptr) return fail(dev, KD_RESULT_DEVICE_ERROR, "No interfaces selected");
  const KD_rba_data_t* d = data(dev);
  send(dev, card_request(d->profile->onguard_card_request && d->encryption == kEncOnGuard,
                         display_text(dev, prompt), card_modes(interfaces)));
  // This request starts the polling; state_card_process sends the next one for each 11 reply. It
  // must follow the card request, whose progress it asks about.
  if (polls_status(dev)) send(dev, kStatusRequest);
  // Marks the time in which the terminal is waiting for a card; card_reply removes the mark as
  // soon as a card answer arrives.
  set_bool(dev, kCardWait, true);
  start_card_timer(dev);
  return K_STATE_MACHINE_NEXT;
}

// An 11. status reply: 13 ends FAILURE_ICC; otherwise the caller polls again.
bool emv_process_11(KD_dev_t* dev, std::string_view body) {
  uint64_t status = 0;
  size_t at = 0;
  // The result is set here for both failures, so a caller that gets false only has to return the
  // error status.
  if (!read_two(body, &at, &status)) {
    KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine transaction status");
    return false;
  }
  if (status == 13) {
    KD_dev_rba_set_result(dev, KD_RESULT_FAILURE_ICC, "ICC Failure");
    return false;
  }
  return true;
}

// The entry modes that continue into the EMV states. Any other mode is finished once its card data
// has been read.
bool chip_mode(char mode) {
  return mode == 'S' || mode == 'Z' || mode == 'Q' || mode == 'E' || mode == 'q';
}

// Turns a 23 or 87 reply into result keys and flags, then chooses the way on: done for a card
// without a chip read, an EMV state for a chip or contactless EMV card, a removal wait after a
// chip failure, or an error.
Status card_reply(KD_dev_t* dev, std::string_view body, uint64_t* next) {
  // The card wait is over whatever the reply says, so the mark and the timer go before the
  // parsing; otherwise a failing reply would leave them behind.
  remove(dev, kCardWait);
  K_event_timer_stop(dev->op_timer);
  KD_rba_data_t* d = data(dev);
  CardReply r;
  CardFailure f;
  if (!read_card_reply(body, d->encryption, &r, &f)) return fail(dev, f.code, f.text);
  // These keys and flags are set before the exit code is looked at, so a failed read still tells
  // how the card was presented.
  if (r.icc) K_hash_dict_insert(dev->result, "icc", "yes");
  if (r.rfid) K_hash_dict_insert(dev->result, "rfid", "yes");
  if (chip_mode(r.mode)) set_bool(dev, kEmvInProgress, true);
  if (r.emv_cless) set_bool(dev, kEmvCless, true);
  if (r.quick_chip) set_bool(dev, kQuickChip, true);
  // Mode 'Q' skips the initialization request and waits directly for the terminal's 33 messages.
  const uint64_t mode_next = r.mode == 'Q' ? kEmvProcess : kEmvInit;
  f = card_exit_result(r);
  // On profiles with this setting, exit 'C' replaces whatever card_exit_result made of it.
  if (r.exit == 'C' && d->profile->two_cards_exit) {
    f = {KD_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present"};
  }
  if (r.exit == '0' && f.code == KD_RESULT_SUCCESS) {
    if (r.has_card_data) {
      ResultKeys keys;
      const bool ok = read_card_data(d->encryption, r.rest, &keys, &f);
      // The keys are stored before the check of ok, so whatever was read before a failure still
      // reaches the result.
      for (const auto& [key, value] : keys) K_hash_dict_insert(dev->result, key.c_str(), value.c_str());
      if (!ok) return fail(dev, f.code, f.text);
    }
    if (!chip_mode(r.mode)) return K_STATE_MACHINE_DONE;
    *next = mode_next;
    // Contactless EMV overrides the choice made from the mode. A reply in mode 'E' goes to
    // kEmvInit as a contact card, but with emv_cless set it goes to kEmvStatus on polling versions
    // and to kEmvProcess on the others.
    if (r.emv_cless) *next = polls_cless_status(dev) ? kEmvStatus : kEmvProcess;
    K_event_timer_start(dev->op_timer, kCardWaitMs);
    return K_STATE_MACHINE_NEXT;
  }
  // A chip failure does not end the flow yet. The result is recorded now and has to last through
  // the states that follow, which is why the 09 handling in state_emv_process keeps an existing
  // failure.
  if (f.code == KD_RESULT_FAILURE_ICC) {
    KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
    KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
    const bool checked = version_from(dev, &Profile::chip_removal_from);
    // With a removal wait the kernel states are not entered, so the EMV flags are cleared here.
    // Without one the flow continues as after a good read, and the flags must stay for
    // state_emv_process.
    if ((d->model & d->profile->chip_removal_models) != 0 || checked) {
      remove(dev, kEmvCless);
      remove(dev, kEmvInProgress);
      *next = checked ? kRemovalCheck : kRemoval;
    } else {
      *next = mode_next;
    }
    K_event_timer_start(dev->op_timer, kCardWaitMs);
    return K_STATE_MACHINE_NEXT;
  }
  if (f.code == KD_RESULT_CLESS_OVERLIMIT) K_hash_dict_insert(dev->result, "interface_disabled", "4");
  return fail(dev, f.code, f.text);
}

// Handles the messages that are already queued before it waits again. Status replies and unknown
// ids stay in this state; only a card reply, a restart or an error leaves it.
Status state_card_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  int id = -1;
  std::string body;
  while (next_message(dev, &id, &body)) {
    switch (id) {
      case 9:
        // The seventh byte 'R' sends the flow back to the card prompt. The size test comes first
        // because shorter 09 messages also arrive here.
        if (body.size() > 6 && body[6] == 'R') {
          *next = kCard;
          return K_STATE_MACHINE_NEXT;
        }
        // On these profiles other card activity gives the customer the full card timeout again.
        if (data(dev)->profile->card_wait_restarts) start_card_timer(dev);
        break;
      case 11:
        if (!emv_process_11(dev, body)) return K_STATE_MACHINE_ERROR;
        // One new request per reply keeps a single poll outstanding.
        send(dev, kStatusRequest);
        break;
      case 23:
      case 87:
        return card_reply(dev, body, next);
      default:
        log_unexpected(dev, id, body.size() + 3, false);
        break;
    }
  }
  return K_STATE_MACHINE_WAIT;
}

// One half of the polling loop: state_emv_process returns here after each 11 reply, until a 33
// message moves the transaction on.
Status state_emv_status(void* arg, uint64_t* next) {
  request(dev_of(arg), kStatusRequest, kCardWaitMs);
  *next = kEmvProcess;
  return K_STATE_MACHINE_NEXT;
}

Status state_emv_init(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The conditions are tried in order and the first match wins, so the longest step list must stay
  // first. A version that matches none passes a null list.
  const char* steps = version_from(dev, &Profile::emv_steps_fhnopu_from) ? "FHNOPU"
                      : version_from(dev, &Profile::emv_steps_fhu_from)  ? "FHU"
                      : version_from(dev, &Profile::emv_steps_fh_from)   ? "FH"
                                                                         : nullptr;
  request(dev, emv_init_request(steps), kCardWaitMs);
  return K_STATE_MACHINE_NEXT;
}

// The capabilities that answer a 33.07: none for a purchase below the AID's no-CVM limit, else
// the EMV load's for the AID.
std::string terminal_caps(KD_dev_t* dev, std::string_view body) {
  // Both spellings of the tag are tried, the long one first. The value starts after the ":h" that
  // follows it, so "T84:07:hA0000000041010" gives the AID A0000000041010.
  size_t tag = body.find("T0084:");
  if (tag == std::string_view::npos) tag = body.find("T84:");
  const size_t h = tag == std::string_view::npos ? tag : body.find(":h", tag);
  if (h == std::string_view::npos) return kNoCvmCaps;
  std::string_view rest = body.substr(h + 2);
  // The AID ends at the field separator or after 63 characters, whichever comes first; a missing
  // separator is therefore harmless.
  const std::string aid(rest.substr(0, std::min<size_t>(rest.find(kFs), 63)));
  if (dev->load == nullptr) return kNoCvmCaps;
  if (get_uint(dev, kTrantype) == KD_TRANTYPE_PURCHASE) {
    const int64_t limit = KD_load_get_nocvm_amount(dev->load, aid.c_str(), true);
    // A limit of 0 means there is none. The comparison is strict: with a limit of 2500, a purchase
    // of 2499 gets the no-CVM capabilities and one of 2500 gets those of the load.
    if (limit != 0 && static_cast<int64_t>(get_uint(dev, kAmount)) < limit) return kNoCvmCaps;
  }
  // The contact and contactless capabilities of one AID are separate, so the flag from the card
  // read selects the set. An empty field counts as missing.
  const char* caps = KD_load_get_emvfield(dev->load, aid.c_str(), KD_LOAD_FIELD_TERMCAPS,
                                          get_bool(dev, kEmvCless));
  return caps != nullptr && caps[0] != '\0' ? caps : kNoCvmCaps;
}

// Handles one step of the kernel dialogue. The caller has stopped the timer and preset *next to
// kEmvProcess, so a branch that expects another message has to start a timer, and only the 01 step
// chooses another state.
Status emv_33(KD_dev_t* dev, std::string_view body, uint64_t* next) {
  size_t at = 0;
  uint64_t sub = 0;
  if (!read_two(body, &at, &sub)) {
    K_event_timer_start(dev->op_timer, kRequestMs);
    return K_STATE_MACHINE_WAIT;
  }
  // Steps over the separator behind the sub type, so that the status can be read next.
  ++at;
  uint64_t status = 0;
  // Reading the status moves the shared offset, and data_at counts from there. In the branches
  // that use both, status_ok has to run first.
  auto status_ok = [&] { return read_two(body, &at, &status) && status == 0; };
  // A body that ends before the data gives an empty view instead of an out-of-range substr.
  auto data_at = [&](size_t skip) { return body.size() > at + skip ? body.substr(at + skip) : std::string_view(); };
  switch (sub) {
    case 0:
      if (!status_ok()) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not initialize EMV transaction");
      K_event_timer_start(dev->op_timer, kCardWaitMs);
      return K_STATE_MACHINE_NEXT;
    case 1: {
      if (!status_ok()) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
      const size_t step_at = at + 32;
      // A body too short to hold the step gives '\0', which takes the resume branch like any other
      // unexpected step.
      const char step = step_at < body.size() ? body[step_at] : '\0';
      if (step == 'F') {
        *next = kAmountStep;
      } else {
        KD_dev_log(dev, KD_LOGLEVEL_WARN,
                   "EMV transaction stopped on incorrect step (%c)... resuming", step);
        *next = kResume;
      }
      // state_amount sends without a timeout of its own, so this timer covers the wait for the
      // answer to the amount.
      K_event_timer_start(dev->op_timer, kRequestMs);
      return K_STATE_MACHINE_NEXT;
    }
    case 2: {
      if (!status_ok()) {
        return fail(dev, KD_RESULT_DEVICE_ERROR,
                    "Could not get EMV transaction track2 equivalent data");
      }
      uint32_t cvm = 0;
      if (convert_tags(dev, data_at(3), false, true, &cvm) != KD_RESULT_SUCCESS) {
        return K_STATE_MACHINE_ERROR;
      }
      keep_icc(dev);
      // A contact card stops here and the result asks the caller to continue. A contactless card
      // stays in the flow until the 03 data arrives.
      if (!get_bool(dev, kEmvCless)) {
        K_hash_dict_insert(dev->result, "needcontinue", "yes");
        return K_STATE_MACHINE_DONE;
      }
      // Online PIN needs the longer wait, because the customer still has to enter the PIN before
      // the next message.
      K_event_timer_start(dev->op_timer, (cvm & kCvmOnlinePin) != 0 ? kCardWaitMs : kRequestMs);
      return K_STATE_MACHINE_NEXT;
    }
    case 3:
      if (!status_ok()) return fail(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction data");
      if (convert_tags(dev, data_at(3), true, true) != KD_RESULT_SUCCESS) return K_STATE_MACHINE_ERROR;
      keep_icc(dev);
      // The authorization data is complete: the result tells the caller to go online and to
      // complete the transaction afterwards.
      K_hash_dict_insert(dev->result, "needcomplete", "yes");
      K_hash_dict_insert(dev->result, "goonline", "yes");
      return K_STATE_MACHINE_DONE;
    case 5: {
      // Read before the loop below removes both flags.
      const bool cless_completion = get_bool(dev, kQuickChip) && get_bool(dev, kEmvCless);
      // No status is read on this path, so the skip of 5 covers the two status digits as well as
      // the 3 skipped for 02 and 03.
      const KD_result_t code = convert_tags(dev, data_at(5), cless_completion, true);
      for (uint64_t key : {kEmvCless, kEmvInProgress, kQuickChip}) remove(dev, key);
      if (code == KD_RESULT_SUCCESS) KD_dev_rba_set_result(dev, code, nullptr);
      // A contactless card needs no removal. For a card in the slot the flow waits for the 09
      // message, which ends it as done because kEmvInProgress has just been removed.
      if (is_yes(dev, "rfid")) return K_STATE_MACHINE_DONE;
      K_event_timer_start(dev->op_timer, kCardWaitMs);
      return K_STATE_MACHINE_NEXT;
    }
    case 7:
      // The terminal waits for this answer before it goes on, and its next 33 message comes back
      // to the same state.
      request(dev, emv_caps_request(terminal_caps(dev, body)));
      return K_STATE_MACHINE_NEXT;
    case 9:
      K_event_timer_start(dev->op_timer, kRequestMs);
      return K_STATE_MACHINE_NEXT;
    default:
      KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
      K_event_timer_start(dev->op_timer, kRequestMs);
      return K_STATE_MACHINE_WAIT;
  }
}

// The hub of the EMV part: status, initialization, amount and resume all return here, and each
// message decides which of them runs next.
Status state_emv_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  int id = -1;
  std::string body;
  if (!next_message(dev, &id, &body)) return K_STATE_MACHINE_WAIT;
  // Stopped for each message, so every branch below that waits for more has to start it again.
  K_event_timer_stop(dev->op_timer);
  *next = kEmvProcess;
  switch (id) {
    case 33:
      return emv_33(dev, body, next);
    case 11:
      if (!emv_process_11(dev, body)) return K_STATE_MACHINE_ERROR;
      *next = kEmvStatus;
      K_event_timer_start(dev->op_timer, kRequestMs);
      return K_STATE_MACHINE_NEXT;
    case 9:
      // With no EMV transaction in progress a removal is the expected end; during one it is a
      // failure.
      if (!get_bool(dev, kEmvInProgress)) return K_STATE_MACHINE_DONE;
      // Only a result without a failure is replaced, so an ICC failure recorded at the card read
      // is not turned into a removed card.
      if (dev->result_code <= KD_RESULT_SUCCESS) {
        KD_dev_rba_set_result(dev, KD_RESULT_CARDREMOVED, "Card removed");
      }
      return K_STATE_MACHINE_ERROR;
    default:
      log_unexpected(dev, id, body.size() + 3, false);
      K_event_timer_start(dev->op_timer, kRequestMs);
      return K_STATE_MACHINE_NEXT;
  }
}

Status state_amount(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string msg;
  // Versions from this one on take the amount as a tag; older ones get the formatted amount
  // message, and a failure to format it ends the flow.
  if (version_from(dev, &Profile::emv_amount_tag_from)) {
    msg = emv_amount_request(get_uint(dev, kAmount));
  } else if (!format_amount_message(dev, &msg)) {
    return K_STATE_MACHINE_ERROR;
  }
  send(dev, msg);
  *next = kEmvProcess;
  return K_STATE_MACHINE_NEXT;
}

Status state_auth_resume(void* arg, uint64_t* next) {
  request(dev_of(arg), resume_message('R'));
  *next = kEmvProcess;
  return K_STATE_MACHINE_NEXT;
}

// Done ends the whole flow instead of moving to the next row, which after kRemoval would be a
// second removal wait. The failure recorded by card_reply remains the result.
Status removecard_alt_post(void*, Status sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : sub;
}

// ---- EMV start cancel ----

Status cancel_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Nothing was started on the terminal, so there is nothing to cancel and no reply to wait for.
  if (!get_bool(dev, kEmvInProgress)) return K_STATE_MACHINE_DONE;
  request(dev, emv_cancel_request(version_from(dev, &Profile::emv_cancel_from)));
  return K_STATE_MACHINE_NEXT_CLEANUP;
}

// Takes one message per call and restarts the long timer for each further wait. Only a finishing
// message leads on to the language step.
Status cancel_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int id = -1;
  std::string body;
  if (!next_message(dev, &id, &body)) {
    K_event_timer_start(dev->op_timer, kLongWaitMs);
    return K_STATE_MACHINE_WAIT;
  }
  K_event_timer_stop(dev->op_timer);
  // For contactless a 00 message is enough; otherwise the wait lasts until a 09 message.
  if ((id == 0 && get_bool(dev, kEmvCless)) || id == 9) return K_STATE_MACHINE_NEXT;
  // These ids can still arrive from the abandoned transaction and are passed over without a log
  // entry.
  if (id != 0 && id != 15 && id != 33) log_unexpected(dev, id, body.size(), false);
  K_event_timer_start(dev->op_timer, kLongWaitMs);
  return K_STATE_MACHINE_WAIT;
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// A contact card normally runs through card request, initialization and the 33 steps 00, 01 and
// 02, with the amount sent after 01. Contactless EMV skips the initialization and ends with 03.
// Rows that name no successor rely on the order of this table.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_start(void) noexcept {
  return build("EMV start", 0,
               {{1, "Starting EMV", state_start, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_emv_state},
                {kCard, "Sending card request", state_card},
                {kCardProcess, "Processing card response", state_card_process},
                {kEmvStatus, "Requesting EMV status", state_emv_status},
                {kEmvInit, "Sending EMV initialization request", state_emv_init},
                {kEmvProcess, "Processing EMV response", state_emv_process},
                {kAmountStep, "Setting amount", state_amount},
                {kResume, "Resuming processing", state_auth_resume},
                {kRemoval, "Waiting for card removal", nullptr, KD_dev_rba_flow_remove_card,
                 nullptr, removecard_alt_post},
                {kRemovalCheck, "Waiting for card removal", nullptr,
                 KD_dev_rba_flow_remove_card_check, nullptr, removecard_alt_post}});
}

// The language is set again only when a transaction was really canceled, since cancel_start ends
// the flow early otherwise.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_start_cancel(void) noexcept {
  return build("EMV start cancel", K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
               {{1, "Canceling EMV", cancel_start, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_emv_state},
                {2, "Waiting response", cancel_process},
                {3, "Setting language", nullptr, KD_dev_rba_flow_set_lang, pay::update_lang_pre}});
}

}  // extern "C"
