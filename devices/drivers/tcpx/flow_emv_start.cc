// The EMV contact start: the engine's transaction opened on an inserted card, its requests
// served as they come (language, application, confirmation, amount) up to the call back with
// the start tags; and the restart that cancels the transaction and runs it again.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/ops/op.h"
#include "drivers/tcpx/flows.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

using Items = std::vector<std::string>;

// These codes name the request or reply a message is about. state_receive picks the handler from
// this byte, and a handler sends the same code back when it answers, so one value serves both
// directions.
constexpr uint8_t kScodeStart = 2;
constexpr uint8_t kScodeSelectApp = 3;
constexpr uint8_t kScodeSelectLanguage = 5;
constexpr uint8_t kScodeAmount = 6;
constexpr uint8_t kScodeConfirm = 7;
constexpr uint8_t kScodeCallBack = 18;
constexpr uint8_t kScodeCvmList = 20;
// Values of the status byte that travels with a code. Their meaning depends on the direction and
// the code: kRcodeDeclined is sent when the user rejects an application, and is received when the
// engine stops with a declined card.
constexpr uint8_t kRcodeDeclined = 3;
constexpr uint8_t kRcodeFromFile = 8;
constexpr uint8_t kRcodeBadChip = 0x9C;
constexpr uint8_t kRcodeNoAidMatch = 0x9D;
constexpr uint8_t kRcodeCardBlocked = 0xA3;
constexpr uint8_t kRcodeNotInitialized = 0xA4;
constexpr uint8_t kRcodeProcessError = 0xA9;
constexpr uint8_t kRcodeFatalError = 0xAA;
constexpr uint8_t kRcodeAidBlocked = 0xAD;
// The call back carries a step number in its status byte instead of a result, and state_call_back
// accepts just this one.
constexpr uint8_t kStartStep = 3;
constexpr uint8_t kTrantypeRefund = 2;
constexpr uint64_t kStartDelayMs = 100;
constexpr uint64_t kInitResendMs = 4000;
// Time allowed between the ack of a sent command and the engine's next message that needs
// handling. It covers the card's work, so it is far longer than the other delays here.
constexpr int64_t kEngineMs = 150000;
// Counted in characters of the AID text, not in bytes of the AID.
constexpr size_t kMinAidText = 10;

// States the dispatch names.
constexpr uint64_t kRestartState = 3;
// These numbers are row keys of the table in KD_tcpx_flow_emv_contact_start. Rows 5, 9, 14, 15 and
// 21 have no name because nothing jumps to them; they are reached from the row before. Renumbering
// a state means checking those literals too.
constexpr uint64_t kWaitState = 4;
constexpr uint64_t kSendStartState = 6;
constexpr uint64_t kLanguageState = 7;
constexpr uint64_t kLanguageMenuState = 8;
constexpr uint64_t kAppState = 10;
constexpr uint64_t kAppMenuState = 11;
constexpr uint64_t kAppChosenState = 12;
constexpr uint64_t kConfirmState = 13;
constexpr uint64_t kAmountState = 16;
constexpr uint64_t kCallBackState = 17;
constexpr uint64_t kReloadState = 18;
constexpr uint64_t kSwipeState = 19;
constexpr uint64_t kAckState = 20;

Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  return fail_with(dev, code, text);
}

// Common exit of the handlers that talk to the engine. It names kAckState as the following step,
// so the flow circles: send, wait for the ack, receive the next request, handle it, send again.
Status answer(KD_dev_t* dev, uint8_t scode, uint8_t rcode, std::span<const uint8_t> data,
              uint64_t* next, uint64_t resend_ms = 0) {
  return answer_emv(dev, scode, rcode, data, kAckState, next, resend_ms);
}

Status answer_text(KD_dev_t* dev, uint8_t scode, const std::string& text, uint64_t* next) {
  return answer(dev, scode, kRcodeOk,
                std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), next);
}

// Folds every language other than French into English, the two choices the language menu offers.
KD_lang_t current_language(KD_dev_t* dev) {
  return KD_dev_get_current_language(dev) == KD_LANG_FR ? static_cast<KD_lang_t>(KD_LANG_FR)
                                                        : static_cast<KD_lang_t>(KD_LANG_EN);
}

// The device setting is written only when it differs, but the result entry is written on each
// call, so the caller learns the language even if nothing changed.
void update_language(KD_dev_t* dev, KD_lang_t lang) {
  if (lang != KD_LANG_FR) lang = KD_LANG_EN;
  if (KD_dev_get_current_language(dev) != lang) KD_dev_set_current_language(dev, lang);
  put_result(dev, "language", KD_lang_to_string_lower(lang));
}

// Forgets both menus and reports whether the language menu had been shown. state_app_chosen uses
// the answer to choose between a restart and giving up; state_language_chosen ignores it, since
// there is no earlier menu to return to.
bool back_to_card_entry(KD_dev_t* dev) {
  const bool had_language_menu = get_bool(dev, kLangMenu);
  remove(dev, kLangMenu);
  remove(dev, kAppMenu);
  return had_language_menu;
}

// Runs ahead of the display sub-flow, which needs the text in place when it starts.
bool wait_text_pre(void* arg, Status*, uint64_t*) {
  set_str(dev_of(arg), kDisplayText, msg_text(dev_of(arg), KD_MSG_PLEASE_WAIT).c_str());
  return true;
}

Status state_send_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // While the delay is pending the step returns WAIT and is entered again. The reset lets a later
  // pass, after a reload or a restart, wait the full 100 ms once more.
  if (KD_op_delay(dev, kStartDelayMs)) return K_STATE_MACHINE_WAIT;
  KD_op_delay_reset(dev);
  // Marks the transaction as open before the command goes out; stopped() clears the mark when the
  // engine reports its end.
  set_bool(dev, kEmvActive, true);
  // The first byte is 3 when the transaction type is 2 (refund) and 0 for the other types; the
  // second byte is fixed.
  const uint8_t kind = get_uint(dev, kTrantype) == kTrantypeRefund ? 3 : 0;
  const uint8_t start[] = {kind, 5};
  return answer(dev, kScodeStart, kRcodeNone, start, next);
}

Status state_language(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_ERROR;
  if (!step_ready(dev, &s, "unexpected response code (0x%02X)")) return s;
  // Both flags are true only when the user has already been through the language menu and then an
  // application menu. A further language request is then answered from the current setting, so the
  // user is not asked twice.
  if (get_bool(dev, kLangMenu) && get_bool(dev, kAppMenu)) {
    return answer_text(dev, kScodeSelectLanguage, KD_lang_to_string_lower(current_language(dev)),
                       next);
  }
  const std::vector<uint8_t> pref = emv_data(dev);
  // Data in the request is a language preference, so no menu is needed. Text that does not map to
  // French ends up as English. The reply has no data, unlike the reply after a menu, which carries
  // the language name.
  if (!pref.empty()) {
    const std::string text(pref.begin(), pref.end());
    update_language(dev, KD_lang_from_string(text.c_str()));
    // False here means the user never saw a language menu, so backing out of the application menu
    // later ends the flow with a correction instead of restarting it.
    set_bool(dev, kLangMenu, false);
    return answer(dev, kScodeSelectLanguage, kRcodeOk, {}, next);
  }
  // The second list holds the values stored as the menu choice, so state_language_chosen can
  // compare the choice with KD_LANG_FR directly.
  set_menu(dev, msg_text(dev, KD_MSG_SELECT_LANGUAGE),
           {KD_lang_to_string_long(KD_LANG_EN), KD_lang_to_string_long(KD_LANG_FR)},
           {KD_LANG_EN, KD_LANG_FR});
  // A choice left from an earlier menu must go, because the next step reads a missing choice as
  // the user backing out.
  remove(dev, kMenuChoice);
  set_bool(dev, kLangMenu, true);
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_LANGUAGE);
  *next = kLanguageMenuState;
  return K_STATE_MACHINE_NEXT;
}

Status state_language_chosen(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // No choice after the menu means the user went back. This is the first menu, so the flow fails
  // with a correction and the caller returns to card presentation.
  if (!has(dev, kMenuChoice)) {
    back_to_card_entry(dev);
    return fail(dev, KD_RESULT_CORRECTION, "user wants to go back to card presentation screen");
  }
  const KD_lang_t lang = get_uint(dev, kMenuChoice) == KD_LANG_FR
                             ? static_cast<KD_lang_t>(KD_LANG_FR)
                             : static_cast<KD_lang_t>(KD_LANG_EN);
  update_language(dev, lang);
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  return answer_text(dev, kScodeSelectLanguage, KD_lang_to_string_lower(lang), next);
}

// Returns the list saved by state_applications, or null if none is stored. The store keeps
// ownership, so callers must not delete it.
const Items* app_list(KD_dev_t* dev) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kAppList, &p) ? static_cast<const Items*>(p) : nullptr;
}

// Parses the engine's list of candidate applications. One candidate is taken without asking;
// several are put in a menu. The full entries are stored, because the reply must repeat the chosen
// one as it was received.
Status state_applications(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_ERROR;
  if (!step_ready(dev, &s, "unexpected response code (0x%02X)")) return s;
  const std::vector<uint8_t> bytes = emv_data(dev);
  auto entries = std::make_unique<Items>();
  // The data is a run of entries, each a length byte followed by that many characters.
  for (size_t pos = 0; pos < bytes.size();) {
    const size_t n = bytes[pos++];
    // After the length byte is read, pos is at most the size, so the subtraction cannot wrap. With
    // bytes 02 41 42 05 43, the second entry claims 5 characters while 1 is left, and the list is
    // refused.
    if (bytes.size() - pos < n) {
      return fail(dev, KD_RESULT_DEVICE_ERROR, "couldn't parse AID list from VEGA, invalid format");
    }
    // Zero-length entries are skipped, so a list made up of them counts as empty and is reported
    // as an unsupported card.
    if (n != 0) entries->emplace_back(bytes.begin() + pos, bytes.begin() + pos + n);
    pos += n;
  }
  if (entries->empty()) {
    return fail(dev, KD_RESULT_UNSUPPORTEDCARD,
                "there are no valid AID's shared by card and terminal");
  }
  Items labels;
  for (const std::string& e : *entries) {
    const size_t lf = e.find('\n');
    // An entry is a label, a line feed and the AID. With several entries the separator is
    // required, since the label becomes the menu line; a lone entry may be a bare AID because no
    // menu is shown.
    if (entries->size() > 1 && lf == std::string::npos) {
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)",
                        e.c_str());
      return K_STATE_MACHINE_ERROR;
    }
    // "DEBIT\nA000000001" gives the label "DEBIT". Without a line feed, find returns npos and
    // substr keeps the whole entry. Labels stay in the same order as the entries, so a menu index
    // is also a list index.
    labels.push_back(e.substr(0, lf));
  }
  // Must be worked out before release() below, which leaves entries null.
  const bool one = entries->size() == 1;
  // Ownership passes to the store, which gets a deleter for the list because state_app_chosen
  // reads it in a later step.
  K_store_set_ptr(dev->state, kAppList, entries.release(),
                  [](void* p) { delete static_cast<Items*>(p); });
  if (one) {
    // Stands in for a menu choice of the first line, so the single entry goes through the same
    // checks and reply as a picked one.
    set_uint(dev, kMenuChoice, 0);
    set_bool(dev, kAppMenu, false);
    *next = kAppChosenState;
    return K_STATE_MACHINE_NEXT;
  }
  // No values are given, so the choice is taken as the position in the list.
  set_menu(dev, msg_text(dev, KD_MSG_SELECT_APP), std::move(labels), {});
  remove(dev, kMenuChoice);
  set_bool(dev, kAppMenu, true);
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_APPLICATION);
  *next = kAppMenuState;
  return K_STATE_MACHINE_NEXT;
}

// Turns the menu choice into an AID, saves it and answers the engine. Both the menu and the
// single-entry shortcut arrive here.
Status state_app_chosen(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (!has(dev, kMenuChoice)) {
    // If the language menu was shown, going back cancels the transaction and runs it again, which
    // lets the user choose the language anew. Otherwise there is no earlier menu and the flow
    // fails with a correction.
    if (back_to_card_entry(dev)) {
      *next = kRestartState;
      return K_STATE_MACHINE_NEXT;
    }
    return fail(dev, KD_RESULT_CORRECTION, "user wants to go back to card presentation screen");
  }
  const Items* list = app_list(dev);
  if (list == nullptr) return fail(dev, KD_RESULT_GENERICFAIL, "aidlist missing");
  const uint64_t choice = get_uint(dev, kMenuChoice);
  // The choice is used as an index next, so it must lie below the list size: with 3 entries, 0 to
  // 2 pass and 3 fails.
  if (choice >= list->size()) {
    return fail(dev, KD_RESULT_GENERICFAIL, "index of application selected from menu is invalid");
  }
  const std::string entry = (*list)[choice];
  const size_t lf = entry.find('\n');
  // Takes what follows the line feed, or the whole entry if it has none. "DEBIT\nA000000001" gives
  // "A000000001", whose 10 characters just reach the minimum.
  const std::string aid = lf == std::string::npos ? entry : entry.substr(lf + 1);
  if (aid.size() < kMinAidText) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "AID list entry had invalid format (%s)",
                      entry.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  set_str(dev, kAid, aid.c_str());
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "selected AID \"%s\"", aid.c_str());
  // The engine gets the entire entry back, label included, while only the AID part is kept under
  // kAid.
  return answer_text(dev, kScodeSelectApp, entry, next);
}

// Prepares the prompt and leaves next unset, so the flow goes on to the confirm sub-flow in the
// following row and then to state_confirmed.
Status state_confirm_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_ERROR;
  if (!step_ready(dev, &s, "unexpected confirmation type (response code 0x%02X)")) return s;
  const std::vector<uint8_t> name = emv_data(dev);
  if (name.empty()) {
    return fail(dev, KD_RESULT_DEVICE_ERROR,
                "VEGA requested confirmation of empty application name");
  }
  // The prompt and the application name are joined by the 0x1C separator character in one display
  // string.
  const std::string text =
      msg_text(dev, KD_MSG_APPLICATION_OK) + '\x1C' + std::string(name.begin(), name.end());
  set_str(dev, kDisplayText, text.c_str());
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_APPLICATION);
  return K_STATE_MACHINE_NEXT;
}

// Reads the confirm sub-flow's answer from the result. A rejection does not end the flow: it is
// sent to the engine, whose next message decides what happens.
Status state_confirmed(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const char* v = dev->result != nullptr ? K_hash_dict_get(dev->result, "confirmed") : nullptr;
  // Only these three spellings count as consent. A missing result, a missing entry or other text
  // is treated as a rejection.
  const bool yes = v != nullptr &&
                   (std::string(v) == "yes" || std::string(v) == "YES" || std::string(v) == "Yes");
  // The entry is an internal hand-over between two steps, so it is taken out before the caller
  // sees the result. The answer has already been worked out above.
  if (dev->result != nullptr) K_hash_dict_remove(dev->result, "confirmed");
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "AID %s by user", yes ? "confirmed" : "rejected");
  return answer(dev, kScodeConfirm, yes ? kRcodeOk : kRcodeDeclined, {}, next);
}

Status state_amount(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status s = K_STATE_MACHINE_ERROR;
  if (!step_ready(dev, &s, "unexpected response code (0x%02X)")) return s;
  uint64_t amount = get_uint(dev, kAmount);
  // An amount of zero, as when the final sum is not known yet, is replaced by a placeholder so the
  // engine receives a figure to work with.
  if (amount == 0) amount = KD_icc_gen_qc_placeholder_amount(dev);
  return answer(dev, kScodeAmount, kRcodeOk, vega_amount(amount), next);
}

// Successful end of the start phase: the engine hands over its tags, which are stored for the
// steps that follow, and the flow finishes without sending a reply.
Status state_call_back(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (wait_to_flush_writes(dev)) return K_STATE_MACHINE_WAIT;
  // The shared step_ready check is not used here because this status byte holds a step number.
  if (last_rcode(dev) != kStartStep) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "received callback at wrong step (step code 0x%02X)", last_rcode(dev));
    return K_STATE_MACHINE_ERROR;
  }
  const std::vector<uint8_t> bytes = emv_data(dev);
  if (bytes.empty()) return fail(dev, KD_RESULT_DEVICE_ERROR, "EMV start results contain no tags");
  std::string text;
  if (!read_logged_tags(dev, bytes, "emv start", &text)) {
    return fail(dev, KD_RESULT_DEVICE_ERROR, "error parsing TLV tag from EMV start results");
  }
  KD_icc_set(dev, text.c_str(), true);
  set_str(dev, kEmvStartTags, text.c_str());
  // Tells the caller that the transaction is not complete and must be continued.
  put_result(dev, "needcontinue", "yes");
  return K_STATE_MACHINE_DONE;
}

// Reached when the engine stops because it is not initialized. It asks for an init from the saved
// file; the reply comes back through state_receive to init_answer, which sends the start command
// again.
Status state_reload(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_op_delay(dev, kStepDelayMs)) return K_STATE_MACHINE_WAIT;
  KD_op_delay_reset(dev);
  return answer(dev, kScodeInit, kRcodeFromFile, {}, next, kInitResendMs);
}

// Runs when the cancel sub-flow ends. The AID, menu flags and status are cleared even if the
// cancel failed, so nothing from the old attempt leaks into the next; the new run begins only
// after a successful cancel.
Status restart_post(void* arg, Status sub, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  remove(dev, kAid);
  remove(dev, kAppMenu);
  remove(dev, kLangMenu);
  KD_emvstatus_update(dev, KD_EMVSTATUS_NONE);
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  *next = kWaitState;
  return K_STATE_MACHINE_NEXT;
}

// The swipe replaces the chip transaction, so its success ends the whole flow, and any other
// outcome becomes an error.
Status swipe_post(void*, Status sub, uint64_t*) {
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

Status state_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, "send during EMV START");
  // The engine's time is counted from the ack, not from the send. state_receive stops the timer
  // when a message arrives that needs handling.
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kEngineMs);
  return s;
}

// Sorts the reply to the init sent by state_reload. The accepted codes lead back to the start
// command, and every other code means the device has no usable init file loaded.
Status init_answer(KD_dev_t* dev, uint8_t rcode, uint64_t* next) {
  switch (rcode) {
    case kRcodeOk:
    case kRcodeOkNoMac:
    case kRcodeAck:
      *next = kSendStartState;
      return K_STATE_MACHINE_NEXT;
    case kRcodeFail:
      return fail(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)");
    case kRcodeNotInitialized:
      return fail(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)");
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)", rcode);
      return K_STATE_MACHINE_ERROR;
  }
}

// Handles a start reply whose status is not OK, as state_receive has already filtered out the OK
// case. Tags are merged before the status is judged, so they are kept along with the failure.
Status start_refused(KD_dev_t* dev, const Received& r) {
  merge_tags(dev, r.data, "emv start");  // unreadable tags: nothing merged, no error
  switch (r.msg.status) {
    case kRcodeBadChip:
    case kRcodeFail:
      return fail(dev, KD_RESULT_FAILURE_ICC, "error communicating with chip");
    case kRcodeCardRemoved:
      return fail(dev, KD_RESULT_CARDREMOVED, "chip card removed prematurely");
    case kRcodeCardBlocked:
      return fail(dev, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "unexpected response code (0x%02X)",
                        r.msg.status);
      return K_STATE_MACHINE_ERROR;
  }
}

// Handles the engine ending the transaction on its own. Most codes become a failure, but two carry
// on: no matching AID on a hybrid device leads to a swipe, and a missing init leads to a reload.
Status stopped(KD_dev_t* dev, const Received& r, uint64_t* next) {
  // Cleared before any branch, because the engine has no open transaction on any of these paths.
  remove(dev, kEmvActive);
  const uint8_t rcode = r.msg.status;
  if (rcode != kRcodeNotInitialized)
    merge_tags(dev, r.data, "emv start");  // unreadable tags: nothing merged, no error
  switch (rcode) {
    case kRcodeDeclined:
      return fail(dev, KD_RESULT_CARDDECLINE, "card declined");
    case kRcodeBadChip:
    case kRcodeFail:
    case kRcodeProcessError:
    case kRcodeFatalError:
      return fail(dev, KD_RESULT_FAILURE_ICC, "error communicating with chip");
    case kRcodeNoAidMatch:
      if (!is_hybrid(dev)) return fail(dev, KD_RESULT_UNSUPPORTEDCARD, "no matching AID's found");
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "no matching AID's found, performing swipe instead");
      // These three values must be set before the swipe sub-flow starts: the read is marked as a
      // fallback, and both the card interface and the allowed interfaces are narrowed to the
      // magnetic stripe.
      set_bool(dev, kFallback, true);
      set_uint(dev, kCardIface, KD_INTERFACE_MSR);
      set_uint(dev, kInterfaces, KD_INTERFACE_MSR);
      *next = kSwipeState;
      return K_STATE_MACHINE_NEXT;
    case kRcodeCardBlocked:
    case kRcodeAidBlocked:
      return fail(dev, KD_RESULT_CARDAPPBLOCKED, "chip card AID's blocked");
    case kRcodeNotInitialized:
      *next = kReloadState;
      return K_STATE_MACHINE_NEXT;
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR, "EMV start exited early (rcode 0x%02X)",
                        rcode);
      return K_STATE_MACHINE_ERROR;
  }
}

// The hub of the flow: it reads one message from the engine and sends control to the step that
// serves it. The handlers come back here by way of kAckState after answering.
Status state_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = receive_request(dev, "receive response in EMV START", &r);
      s != K_STATE_MACHINE_NEXT) {
    return s;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Received SCODE = %s", scode_text(r.msg.code));
  // This message needs no answer, so the step keeps waiting. It returns before the timer is
  // stopped, so the time limit for the engine goes on running.
  if (r.msg.code == kScodeCvmList) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Receiving CVM list (tag 8E) from VEGA, ignoring it.");
    return K_STATE_MACHINE_WAIT;
  }
  // An OK reply just says that the start was accepted; the real requests follow. The timer keeps
  // running here too.
  if (r.msg.code == kScodeStart && r.msg.status == kRcodeOk) return K_STATE_MACHINE_WAIT;
  // From here the message will be handled, possibly by a menu that waits on the user, and that
  // time must not count against the engine. The next ack starts the timer again.
  K_event_timer_stop(dev->op_timer);
  switch (r.msg.code) {
    case kScodeInit:
      return init_answer(dev, r.msg.status, next);
    case kScodeStart:
      return start_refused(dev, r);
    case kScodeSelectApp:
      *next = kAppState;
      return K_STATE_MACHINE_NEXT;
    case kScodeSelectLanguage:
      *next = kLanguageState;
      return K_STATE_MACHINE_NEXT;
    case kScodeAmount:
      *next = kAmountState;
      return K_STATE_MACHINE_NEXT;
    case kScodeConfirm:
      *next = kConfirmState;
      return K_STATE_MACHINE_NEXT;
    case kScodeStop:
      return stopped(dev, r, next);
    case kScodeCallBack:
      *next = kCallBackState;
      return K_STATE_MACHINE_NEXT;
    default:
      return unexpected_scode(dev, r.msg.code);
  }
}

// The table needs functions without arguments that return a sub-flow, so these adapt the shared
// flows to that shape. cancel also fixes the argument to false for both flows that use it.
K_state_machine_t* display() { return KD_tcpx_flow_display_message(); }
K_state_machine_t* session_open() { return KD_tcpx_flow_session_open(); }
K_state_machine_t* menu() { return KD_tcpx_flow_menu(); }
K_state_machine_t* confirm() { return KD_tcpx_flow_confirm(); }
K_state_machine_t* cancel() { return KD_tcpx_flow_emv_cancel(false); }
K_state_machine_t* swipe() { return KD_tcpx_flow_payment_start_swipe_inserted(); }
K_state_machine_t* contact_start() { return KD_tcpx_flow_emv_contact_start(); }

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_contact_start(void) noexcept {
  // Rows with a handler run it; rows with null there run a sub-flow. Where next is not set,
  // control passes to the following row, as in 8 to 9, 13 to 14 to 15, and 20 to 21, so these
  // pairs must stay adjacent. The restart row is listed late because it is entered only by name.
  return build(
      "emv contact start",
      {{kWaitState, "displaying wait message", nullptr, display, wait_text_pre, nullptr,
        emv_cancel_cleanup},
       {5, "open emv session", nullptr, session_open},
       {kSendStartState, "sending start emv command", state_send_start},
       {kLanguageState, "handling VEGA language choice", state_language},
       {kLanguageMenuState, "displaying language menu to user", nullptr, menu},
       {9, "sending language choice to VEGA", state_language_chosen},
       {kAppState, "handling VEGA application choice", state_applications},
       {kAppMenuState, "displaying application menu to user", nullptr, menu},
       {kAppChosenState, "sending application choice to VEGA", state_app_chosen},
       {kConfirmState, "handling VEGA application confirmation request", state_confirm_request},
       {14, "confirming application with user", nullptr, confirm},
       {15, "handling result of application confirmation", state_confirmed},
       {kAmountState, "getting transaction amount for VEGA", state_amount},
       {kCallBackState, "getting EMV start TLV tags from VEGA", state_call_back},
       {kReloadState, "reloading saved EMV params", state_reload},
       {kRestartState, "cancel EMV txn", nullptr, cancel, nullptr, restart_post},
       {kSwipeState, "do no-aid-match swipe", nullptr, swipe, nullptr, swipe_post},
       {kAckState, "receiving ack to command sent to VEGA", state_ack},
       {21, "receiving message from VEGA", state_receive}});
}

// For callers that want a fresh start from outside the flow: the old transaction is cancelled
// first, then the whole contact start runs as a sub-flow. The restart inside the contact start
// uses its own row instead.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_contact_restart(void) noexcept {
  return build("emv contact restart", {{2, "cancel EMV txn", nullptr, cancel},
                                       {3, "restart EMV txn", nullptr, contact_start}});
}

}  // extern "C"
