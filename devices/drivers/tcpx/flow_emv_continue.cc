// The EMV continue: from the answer to the engine's call back (or its first report after a tap)
// to its go-online request or the end of its transaction, serving the amount, previous amount,
// offline and online PIN requests on the way, asking Interac cardholders for their account,
// restarting a contact transaction the customer backed out of and re-arming the reader after a
// phone asked its owner to look at it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drivers/tcpx/emv_params.h"
#include "drivers/tcpx/flows.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

// Serves the engine's requests until it wants to go online or stops. The heart is a loop:
// state_receive reads a request and jumps to the step for it, that step replies through answer,
// and the ack step leads back to state_receive. Messages, the account menu, PIN entry and restarts
// are nested flows that rejoin this loop. The steps share the device's values, chiefly kScode,
// kOnlinePin, kPinBypassed and kDeclined, so a flag set in one step can decide the path of a later
// one. The end step merges the tags and finishes the flow.
constexpr uint8_t kScodeAmount = 6;
constexpr uint8_t kScodeConfirm = 7;
constexpr uint8_t kScodeOnlinePin = 8;
constexpr uint8_t kScodeReleaseSsa = 9;
constexpr uint8_t kScodePreviousAmount = 10;
constexpr uint8_t kScodeGoOnline = 14;
constexpr uint8_t kScodeCallBack = 18;
constexpr uint8_t kScodeCvmList = 20;
constexpr uint8_t kScodePhoneMessage = 32;

constexpr uint8_t kRcodeApproved = 2;
constexpr uint8_t kRcodeDeclined = 3;
constexpr uint8_t kRcodeEndOfEmv = 4;
constexpr uint8_t kRcodeOfflinePinOk = 12;
constexpr uint8_t kRcodeBypassed = 13;
constexpr uint8_t kRcodeClessRevert = 16;
constexpr uint8_t kRcodePhoneTapped = 19;
constexpr uint8_t kRcodeOkInformZerolen = 22;
constexpr uint8_t kRcodePinZerolen = 23;
constexpr uint8_t kRcodeBadChip = 0x9C;
constexpr uint8_t kRcodeNoAidMatch = 0x9D;
constexpr uint8_t kRcodePinTimeOut = 0xA0;
constexpr uint8_t kRcodeCardBlocked = 0xA3;
constexpr uint8_t kRcodePinTooShort = 0xA5;
constexpr uint8_t kRcodeInvalidPin = 0xA6;
constexpr uint8_t kRcodeLastPinTry = 0xA7;
constexpr uint8_t kRcodePinEmpty = 0xA8;
constexpr uint8_t kRcodeProcessError = 0xA9;
constexpr uint8_t kRcodeFatalError = 0xAA;
constexpr uint8_t kRcodeAidBlocked = 0xAD;
constexpr uint8_t kRcodeMandatoryTagMissing = 0xB3;
constexpr uint8_t kRcodeMultipleCards = 0xB5;
constexpr uint8_t kRcodeClessInvalidAmount = 0xB7;
constexpr uint8_t kRcodeFfUnsupported = 0xBE;
constexpr uint8_t kRcodeTooManyTaps = 0xBF;

// Two and a half minutes for the engine's next message, since the cardholder may be entering an
// offline PIN in that time.
constexpr int64_t kEngineMs = 150000;
constexpr int64_t kPinMessageMs = 2000;

// States the steps name.
constexpr uint64_t kWaitState = 3;
constexpr uint64_t kAccountMenuState = 4;
constexpr uint64_t kCallBackState = 6;
constexpr uint64_t kAmountState = 7;
constexpr uint64_t kPreviousAmountState = 8;
constexpr uint64_t kPinSetupState = 9;
constexpr uint64_t kPinResultState = 10;
constexpr uint64_t kPinMessageState = 11;
constexpr uint64_t kPinReadState = 12;
constexpr uint64_t kOnlinePinState = 13;
constexpr uint64_t kRetapState = 15;
constexpr uint64_t kRestartState = 16;
constexpr uint64_t kEndState = 17;
constexpr uint64_t kAckState = 18;
constexpr uint64_t kReceiveState = 19;

constexpr const char* kBackText = "user wants to go back to card presentation screen";

bool tapped(KD_dev_t* dev) { return get_uint(dev, kCardIface) == KD_INTERFACE_CONTACTLESS; }

// A missing or empty AID counts as not Interac, so such a card is not asked for an account.
bool interac(KD_dev_t* dev) {
  const char* aid = get_str(dev, kAid);
  return aid != nullptr && aid[0] != '\0' && KD_icc_brand(aid) == KD_ICC_BRAND_INTERAC;
}

bool menu_shown(KD_dev_t* dev) { return get_bool(dev, kAppMenu) || get_bool(dev, kLangMenu); }

// The types for which state_call_back adds its credit data, provided the transaction is not a
// debit one.
bool refund_like(uint64_t trantype) {
  switch (trantype) {
    case KD_TRANTYPE_REFUND:
    case KD_TRANTYPE_ACTIVATION:
    case KD_TRANTYPE_RELOAD:
    case KD_TRANTYPE_CASHOUT:
    case KD_TRANTYPE_ADMINISTRATIVE:
      return true;
    default:
      return false;
  }
}

Status answer(KD_dev_t* dev, uint8_t scode, uint8_t rcode, std::span<const uint8_t> data,
              uint64_t* next) {
  // Passing kAckState here is what closes the loop: a step that answers the engine goes on to the
  // ack and from there to the next request.
  return answer_emv(dev, scode, rcode, data, kAckState, next);
}

// A contact customer who backed out: the contact start again when a menu was shown, else back to
// the card presentation.
Status back_out(KD_dev_t* dev, uint64_t* next) {
  if (!menu_shown(dev)) return fail_with(dev, KD_RESULT_CORRECTION, kBackText);
  *next = kRestartState;
  return K_STATE_MACHINE_NEXT;
}

// After a tap the flow shows the wait text and then listens for the engine. With an inserted card
// the engine's call back is still to be answered, so the path goes through the account menu to
// that answer.
Status state_check_tap(void* arg, uint64_t* next) {
  *next = tapped(dev_of(arg)) ? kWaitState : kAccountMenuState;
  return K_STATE_MACHINE_NEXT;
}

bool wait_text_pre(void* arg, Status*, uint64_t*) {
  set_str(dev_of(arg), kDisplayText, msg_text(dev_of(arg), KD_MSG_PLEASE_WAIT).c_str());
  return true;
}

// Shared by the wait message and the re-tap. Neither leaves an ack outstanding, as the re-tap's
// start flow takes its own, so both go straight to receiving.
Status to_receive_post(void*, Status sub, uint64_t* next) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  *next = kReceiveState;
  return K_STATE_MACHINE_NEXT;
}

bool account_menu_pre(void* arg, Status* status, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // Returning false skips the nested menu, and status and next then say where to go. A card that
  // is not Interac moves on to the call back answer.
  if (!interac(dev)) {
    *status = K_STATE_MACHINE_NEXT;
    *next = kCallBackState;
    return false;
  }
  set_menu(dev, msg_text(dev, KD_MSG_SELECT_ACCOUNT),
           {msg_text(dev, KD_MSG_CHEQUING), msg_text(dev, KD_MSG_SAVINGS)}, {});
  // An old choice has to go, because state_account_chosen takes a present value as the customer's
  // pick and a missing one as backing out.
  remove(dev, kMenuChoice);
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE);
  return true;
}

Status state_account_chosen(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (!has(dev, kMenuChoice)) return back_out(dev, next);
  const uint64_t choice = get_uint(dev, kMenuChoice);
  // The choice is the position in the list from account_menu_pre: 0 is chequing, 1 is savings, and
  // 2 or more matches no entry.
  if (choice > 1) {
    return fail_with(dev, KD_RESULT_GENERICFAIL, "unhandled account type was selected from menu");
  }
  // The result gets these fixed words, whatever text the menu showed.
  const char* type = choice == 0 ? "checking" : "savings";
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected account type \"%s\"", type);
  put_result(dev, "accounttype", type);
  // The flag means that the customer came back to this menu from PIN entry. The call back was
  // answered before that, so the flow resumes the PIN and does not answer it again.
  if (get_bool(dev, kOnlinePin)) {
    KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_PIN);
    // The engine's request decides: its online PIN request is answered after PIN entry again,
    // its offline PIN result with the confirmation that makes it ask again.
    *next = get_uint(dev, kScode) == kScodeOnlinePin ? kOnlinePinState : kPinReadState;
    return K_STATE_MACHINE_NEXT;
  }
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  *next = kCallBackState;
  return K_STATE_MACHINE_NEXT;
}

Status state_call_back(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  static constexpr uint8_t kCredit[] = {0xFF, 0x15, 0x00, 0x01, 0x03};
  // Both conditions are needed: a credit refund sends the extra bytes, while a debit refund or a
  // type outside refund_like answers with no data.
  const bool credit = !get_bool(dev, kIsDebit) && refund_like(get_uint(dev, kTrantype));
  return answer(dev, kScodeCallBack, kRcodeOk,
                credit ? std::span<const uint8_t>(kCredit) : std::span<const uint8_t>(), next);
}

Status state_amount(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_ERROR;
  // When step_ready returns false, s holds the status to pass on. The two steps after this one use
  // the same gate.
  if (!step_ready(dev, &s, "unexpected response code (0x%02X)")) return s;
  uint64_t amount = get_uint(dev, kAmount);
  // The same replacement as in state_arm of the contactless start; change both together, or the
  // engine may be told two different amounts.
  if (amount == 0) amount = KD_icc_gen_qc_placeholder_amount(dev);
  return answer(dev, kScodeAmount, kRcodeOk, vega_amount(amount), next);
}

Status state_previous_amount(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_ERROR;
  if (!step_ready(dev, &s, "unexpected response code (0x%02X)")) return s;
  // The data is the text digit '0', not a zero byte, and no earlier amount is looked up.
  static constexpr uint8_t kZero[] = {'0'};
  return answer(dev, kScodePreviousAmount, kRcodeOk, kZero, next);
}

Status state_pin_setup(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_ERROR;
  if (!step_ready(dev, &s, "unexpected response code (0x%02X)")) return s;
  uint8_t rcode = kRcodeOk;
  // A bypass chosen earlier in the transaction is repeated to the engine without announcing
  // another PIN request.
  if (get_bool(dev, kPinBypassed)) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Offline pin bypassed");
    rcode = kRcodeBypassed;
  } else {
    // Where bypassing is allowed, this status goes with kRcodePinZerolen, which state_pin_result
    // takes as a bypass and not as a mistake.
    rcode = pin_bypass_allowed(dev) ? kRcodeOkInformZerolen : kRcodeOk;
    KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_PIN);
  }
  // Any current language other than French is sent as English.
  const std::string lang = KD_lang_to_string_lower(KD_dev_get_current_language(dev) == KD_LANG_FR
                                                       ? static_cast<KD_lang_t>(KD_LANG_FR)
                                                       : static_cast<KD_lang_t>(KD_LANG_EN));
  return answer(dev, kScodeReleaseSsa, rcode,
                std::span(reinterpret_cast<const uint8_t*>(lang.data()), lang.size()), next);
}

// Only the last try has its own text; the other statuses that lead here share the retry text. The
// timer starts before the text is sent, so the two seconds include the display exchange: if that
// takes 300 ms, about 1700 ms remain for reading.
Status pin_message(KD_dev_t* dev, uint8_t rcode, uint64_t* next) {
  const int id = rcode == kRcodeLastPinTry ? KD_MSG_LAST_PIN_TRY : KD_MSG_PIN_ERROR_RETRY;
  set_str(dev, kDisplayText, msg_text(dev, id).c_str());
  K_event_timer_start(data(dev)->delay_timer, kPinMessageMs);
  *next = kPinMessageState;
  return K_STATE_MACHINE_NEXT;
}

Status state_pin_result(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_op_delay(dev, kStepDelayMs)) return K_STATE_MACHINE_WAIT;
  KD_op_delay_reset(dev);
  const uint8_t rcode = last_rcode(dev);
  switch (rcode) {
    case kRcodeOfflinePinOk:
    case kRcodePinZerolen: {
      uint8_t answer_rcode = kRcodeOk;
      if (rcode == kRcodeOfflinePinOk) {
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "Offline pin accepted");
      } else {
        KD_dev_log(dev, KD_LOGLEVEL_INFO, "Offline pin bypassed");
        // Remembered for the rest of the transaction, so that state_pin_setup and
        // state_online_pin_result can answer a later PIN request as bypassed.
        set_bool(dev, kPinBypassed, true);
        answer_rcode = kRcodeBypassed;
      }
      KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
      remove(dev, kOnlinePin);
      return answer(dev, kScodeConfirm, answer_rcode, {}, next);
    }
    case kRcodePinTooShort:
    case kRcodeInvalidPin:
    case kRcodeLastPinTry:
      return pin_message(dev, rcode, next);
    case kRcodePinEmpty:
      // An empty PIN is handled in three ways. On a tap it is a mistake to be retried, on an
      // inserted Interac card it leads back to the account menu, and on another inserted card it
      // counts as backing out.
      if (tapped(dev)) return pin_message(dev, rcode, next);
      if (interac(dev)) {
        // Tells state_account_chosen to return to the PIN once an account has been picked.
        set_bool(dev, kOnlinePin, true);
        *next = kAccountMenuState;
        return K_STATE_MACHINE_NEXT;
      }
      return back_out(dev, next);
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)", rcode);
      return K_STATE_MACHINE_ERROR;
  }
}

Status state_pin_read(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // When the step is reached from the account menu no message was shown, and the timer normally
  // holds nothing up.
  if (K_event_timer_get_status(data(dev)->delay_timer)) return K_STATE_MACHINE_WAIT;
  // The flag has served its purpose here. Left in place, it would make state_online_pin_result
  // take a later PIN entry for backing out.
  remove(dev, kOnlinePin);
  return answer(dev, kScodeConfirm, kRcodeOk, {}, next);
}

Status state_online_pin_result(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // Failure is the starting value, so a missing or empty "pin" in the result is never reported to
  // the engine as entered.
  uint8_t rcode = kRcodeFail;
  // Backing out is tested first, ahead of a bypass and of any PIN in the result, so an older value
  // can't hide it.
  if (get_bool(dev, kOnlinePin)) {
    if (!tapped(dev) && interac(dev)) {
      *next = kAccountMenuState;
      return K_STATE_MACHINE_NEXT;
    }
    // A tap has no earlier screen to return to in this flow, so it drops through and the engine is
    // answered with kRcodeFail.
    if (!tapped(dev)) return back_out(dev, next);
  } else if (get_bool(dev, kPinBypassed)) {
    rcode = kRcodeBypassed;
  } else {
    const char* pin = dev->result != nullptr ? K_hash_dict_get(dev->result, "pin") : nullptr;
    if (pin != nullptr && pin[0] != '\0') rcode = kRcodeOk;
  }
  return answer(dev, kScodeOnlinePin, rcode, {}, next);
}

bool restart_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (dev->result != nullptr) {
    // These belong to the abandoned attempt. The restarted transaction delivers its own tags, and
    // the customer picks the account again.
    for (const char* key : {"icc", "icc_nonemv", "accounttype"})
      K_hash_dict_remove(dev->result, key);
  }
  remove(dev, kOnlinePin);
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  return true;
}

Status restart_post(void* arg, Status sub, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // Dropped whether or not the restart worked, since this flow carries on with the transaction
  // itself, starting at the account menu.
  if (dev->result != nullptr) K_hash_dict_remove(dev->result, "needcontinue");
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  *next = kAccountMenuState;
  return K_STATE_MACHINE_NEXT;
}

// The tags of the engine's last request merged into "icc"; a tap's contactless result read.
bool merge_stage_tags(KD_dev_t* dev) {
  // A request without data leaves nothing to merge, and that counts as success.
  if (!has(dev, kEmvData)) return true;
  if (!merge_tags(dev, emv_data(dev), "emv continue")) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "error parsing TLV tag from EMV continue results");
    return false;
  }
  // For an inserted card the merge is enough. For a tap, KD_tcpx_cless_process has to succeed as
  // well, and it runs only after the merge.
  return !tapped(dev) || KD_tcpx_cless_process(dev, nullptr, nullptr) != 0;
}

Status state_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (wait_to_flush_writes(dev)) return K_STATE_MACHINE_WAIT;
  if (!merge_stage_tags(dev)) return K_STATE_MACHINE_ERROR;
  // The merge comes first, so a declined card still leaves its tags in the result.
  if (get_bool(dev, kDeclined)) return fail_with(dev, KD_RESULT_CARDDECLINE, "card declined");
  return K_STATE_MACHINE_DONE;
}

Status state_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, "send during EMV CONTINUE");
  // Started anew after each acknowledged answer, so the limit applies to one request and not to
  // the whole transaction.
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kEngineMs);
  return s;
}

// Turns the status of the engine's stop into the end of the flow, or into a re-tap when a phone
// asked for one.
Status stopped(KD_dev_t* dev, uint8_t rcode, uint64_t* next) {
  // Approval, decline and the plain end go on to state_end, which merges the tags itself, and a
  // phone's first tap is about to be replaced by a second. For the other statuses this is the last
  // chance to keep the tags.
  const bool tags_kept = rcode != kRcodeApproved && rcode != kRcodeDeclined &&
                         rcode != kRcodeEndOfEmv && rcode != kRcodePhoneTapped;
  if (tags_kept) {
    // Its outcome does not change the end: the tags are kept when they can be.
    const KD_result_t code = dev->result_code;
    if (!merge_stage_tags(dev)) {
      // A failed merge logs an error of its own. The former code is put back and the "error" entry
      // removed, so that the switch below reports why the engine stopped.
      dev->result_code = code;
      if (dev->result != nullptr) K_hash_dict_remove(dev->result, "error");
    }
  }
  // Also removed before a re-tap; state_armed sets it again once the reader is listening.
  remove(dev, kEmvActive);
  switch (rcode) {
    case kRcodeApproved:
    case kRcodeEndOfEmv:
      *next = kEndState;
      return K_STATE_MACHINE_NEXT;
    case kRcodeDeclined:
      set_bool(dev, kDeclined, true);
      *next = kEndState;
      return K_STATE_MACHINE_NEXT;
    case kRcodeClessRevert:
    case kRcodeMandatoryTagMissing:
    case kRcodeClessInvalidAmount:
      // Names the interface that was used, so that the caller can leave it out when asking for the
      // card again.
      if (has(dev, kCardIface)) {
        put_result(dev, "interface_disabled", std::to_string(get_uint(dev, kCardIface)));
      }
      return fail_with(dev, KD_RESULT_UNSUPPORTEDCARD,
                       "can't use cless interface for this card or transaction amount");
    case kRcodePhoneTapped:
      *next = kRetapState;
      return K_STATE_MACHINE_NEXT;
    case kRcodeBadChip:
    case kRcodeFail:
    case kRcodeProcessError:
    case kRcodeFatalError:
      // The same statuses give different result codes for a tapped and an inserted card.
      return tapped(dev)
                 ? fail_with(dev, KD_RESULT_FAILURE_CLESS, "error communicating with tapped chip")
                 : fail_with(dev, KD_RESULT_FAILURE_ICC, "error communicating with inserted chip");
    case kRcodeNoAidMatch:
      set_bool(dev, kFallback, true);
      return fail_with(dev, KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
    case kRcodePinTimeOut:
      return fail_with(dev, KD_RESULT_TIMEOUT, "timeout (offline pin entry)");
    case kRcodeCardBlocked:
    case kRcodeAidBlocked:
      return fail_with(dev, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
    case kRcodeMultipleCards:
      return fail_with(dev, KD_RESULT_FAILURE_CLESS_2PCARD,
                       "multiple contactless cards presented at once");
    case kRcodeFfUnsupported:
      return fail_with(dev, KD_RESULT_UNSUPPORTEDCARD, "reader doesn't support this cless device");
    case kRcodeTooManyTaps:
      put_result(dev, "offline_decline", "badpin");
      return fail_with(dev, KD_RESULT_CARDDECLINE, "too many Interac mobile pin entry attempts");
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "EMV continue exited early (rcode 0x%02X)",
                        rcode);
      return K_STATE_MACHINE_ERROR;
  }
}

Status state_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = receive_request(dev, "receive response in EMV CONTINUE", &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  // Kept for state_account_chosen, which reads it later to tell an online PIN request from an
  // offline PIN result.
  set_uint(dev, kScode, r.msg.code);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Received SCODE = (0x%02X) %s", r.msg.code,
             scode_text(r.msg.code));
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Received RCODE = (0x%02X) %s", r.msg.status,
             rcode_text(r.msg.status));
  if (r.msg.code == kScodeCvmList) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
    return K_STATE_MACHINE_WAIT;
  }
  // A notice like the CVM list: it needs no answer from a step here, so the flow keeps receiving
  // and the timer is not stopped until a message that ends the wait.
  if (r.msg.code == kScodePhoneMessage) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  switch (r.msg.code) {
    case kScodeAmount:
      *next = kAmountState;
      return K_STATE_MACHINE_NEXT;
    case kScodeConfirm:
      *next = kPinResultState;
      return K_STATE_MACHINE_NEXT;
    case kScodeOnlinePin:
      *next = kOnlinePinState;
      return K_STATE_MACHINE_NEXT;
    case kScodeReleaseSsa:
      *next = kPinSetupState;
      return K_STATE_MACHINE_NEXT;
    case kScodePreviousAmount:
      *next = kPreviousAmountState;
      return K_STATE_MACHINE_NEXT;
    case kScodeGoOnline: {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "GO ONLINE");
      const char* rfid = dev->result != nullptr ? K_hash_dict_get(dev->result, "rfid") : nullptr;
      // "goonline" is set either way, but "needcomplete" only when the result doesn't say "rfid"
      // is "yes". An inserted card without that entry gets both, so its caller knows that the
      // complete flow must follow the host's answer.
      if (rfid == nullptr || std::string_view(rfid) != "yes")
        put_result(dev, "needcomplete", "yes");
      put_result(dev, "goonline", "yes");
      *next = kEndState;
      return K_STATE_MACHINE_NEXT;
    }
    case kScodeStop:
      return stopped(dev, r.msg.status, next);
    default:
      return unexpected_scode(dev, r.msg.code);
  }
}

K_state_machine_t* display() { return KD_tcpx_flow_display_message(); }
K_state_machine_t* menu() { return KD_tcpx_flow_menu(); }
K_state_machine_t* pin() { return KD_tcpx_flow_pin(); }
K_state_machine_t* cless_restart() { return KD_tcpx_flow_emv_cless_restart(); }
K_state_machine_t* contact_restart() { return KD_tcpx_flow_emv_contact_restart(); }

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

// The numbers have to agree with the constants the steps jump to. States 5 and 14 have no constant
// because they are reached only from the entry before them, once its menu or PIN entry has ended.
// State 18 must stay directly before 19, since the ack step names no target and relies on the
// order.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_continue(void) noexcept {
  return build(
      "emv continue",
      {{2, "check if card presented by tap", state_check_tap, nullptr, nullptr, nullptr,
        emv_cancel_cleanup},
       {kWaitState, "displaying wait message", nullptr, display, wait_text_pre, to_receive_post,
        emv_cancel_cleanup},
       {kAccountMenuState, "displaying account type menu to user", nullptr, menu, account_menu_pre},
       {5, "saving chosen account type", state_account_chosen},
       {kCallBackState, "sending EMV callback response", state_call_back},
       {kAmountState, "getting transaction amount for VEGA", state_amount},
       {kPreviousAmountState, "getting previous txn amount for VEGA", state_previous_amount},
       {kPinSetupState, "handling offline PIN setup", state_pin_setup},
       {kPinResultState, "handling offline PIN result", state_pin_result},
       {kPinMessageState, "displaying pin message", nullptr, display},
       {kPinReadState, "waiting while user reads pin message", state_pin_read},
       {kOnlinePinState, "getting online PIN", nullptr, pin},
       {14, "handling online PIN result", state_online_pin_result},
       {kRetapState, "waiting for re-tap", nullptr, cless_restart, nullptr, to_receive_post},
       {kRestartState, "restarting EMV", nullptr, contact_restart, restart_pre, restart_post},
       {kEndState, "handling end of stage tags", state_end},
       {kAckState, "receiving ack to command sent to VEGA", state_ack},
       {kReceiveState, "receiving message from VEGA", state_receive}});
}

}  // extern "C"
