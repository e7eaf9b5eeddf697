// The EMV payment flows: begin, start (chip, contactless, or the swipe flow when the chip cannot
// be used), continue and complete, the card exchanges they run and the clean-up of a failed or
// cancelled exchange.

#include <ctime>
#include <string>

#include "drivers/xpi/driver.h"
#include "drivers/xpi/emv_messages.h"
#include "drivers/xpi/flows.h"
#include "drivers/xpi/message_io.h"
#include "drivers/xpi/messages.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"
#include "ktlv/tlv.h"

namespace kd::xpi {
namespace {

// Milliseconds given to add_message with the screen, tag, script and decision requests. The card
// request takes its time from kTimeoutMs in the store.
constexpr int64_t kRequestMs = 5000;
// Two and a half minutes, for the C32 request alone.
constexpr int64_t kContinueMs = 150000;
// An 8A holding the text "Z3", which host_decision turns into 03. It stands in when the host gave
// nothing to send to the card.
constexpr const char* kNoHostData = "8A025A33";

// The result set is created on first use, so a state can report a value without checking for it.
void put(KD_dev_t* dev, const char* key, const char* value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value);
}

// A missing result, a missing key and an unknown word all count as no. Words match in either case.
bool result_true(KD_dev_t* dev, const char* key) {
  const char* v = dev->result != nullptr ? K_hash_dict_get(dev->result, key) : nullptr;
  if (v == nullptr) return false;
  const std::string_view t(v);
  return equal_nocase(t, "yes") || equal_nocase(t, "true") || equal_nocase(t, "y") ||
         equal_nocase(t, "on") || t == "1";
}

// Takes over the parser: the bytes are copied out before it is destroyed, and the caller must not
// touch it afterwards. It must not be null.
std::string rest_of(K_parser_t* p) {
  std::string s(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  K_parser_destroy(p);
  return s;
}

// The text goes in as an argument, so a percent sign in it is not read as a format. The return
// value lets a state report and leave in one statement.
Status fail(KD_dev_t* dev, KD_result_t code, const char* text) {
  KD_dev_xpi_set_result(dev, code, "%s", text);
  return K_STATE_MACHINE_ERROR;
}

// The card's language: the result names it and the device speaks it when it differs.
void parse_language(KD_dev_t* dev, uint64_t code) {
  const KD_lang_t lang = language_of(code);
  // No "language" in the result therefore means that the card's language was already the current
  // one, or that the card gave none.
  if (lang == KD_dev_get_current_language(dev)) return;
  put(dev, "language", KD_lang_to_string(lang));
  KD_dev_set_current_language(dev, lang);
}

// The PIN data and the other findings of take_card_tags, into the result and the log.
void report_card_tags(KD_dev_t* dev, const CardTags& t) {
  // Takes what take_card_tags removed from the set, so the KSN and PIN reach the result by their
  // own keys and not inside "icc". Only the fact that PIN data are missing or empty is logged
  // here.
  switch (t.pin) {
    case CardTags::Pin::kMissing:
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Tag 9FA005 missing");
      break;
    case CardTags::Pin::kEmpty:
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Tag 9FA005 empty, setting pinbypass");
      break;
    case CardTags::Pin::kRead:
      put(dev, "ksn", t.pin_data.ksn.c_str());
      put(dev, "pin", t.pin_data.pin.c_str());
      break;
  }
  // Covers both sources: an empty 9FA005 and the flag in 9FA006.
  if (t.pinbypass) put(dev, "pinbypass", "yes");
  // Filled at card entry only; the continue step passes on its language itself.
  if (t.language) parse_language(dev, *t.language);
  if (!t.derived_9f34.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Adding 9F34 %s derived from 9FA006 %s",
               t.derived_9f34.c_str(), t.value_9fa006.c_str());
    if (t.bypass_9fa006) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Tag 9FA006 byte2==1, setting pinbypass");
    }
  } else if (!t.device_9f34.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Using 9F34 from device %s", t.device_9f34.c_str());
  }
}

// Writes the set into "icc" (merged or replacing), logged through the mask; its hex text.
std::string set_icc(KD_dev_t* dev, const K_hash_dict_t* set, bool merge) {
  const std::string hex = tags_hex(set);
  KD_icc_set(dev, hex.c_str(), merge);
  KD_dev_log_tlv_str(dev, KD_LOGLEVEL_DETAIL, hex.c_str());
  return hex;
}

// ---- Begin, start, continue, complete ----

Status state_start_payment(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // Swipe alone is the starting value for a request that stored no interfaces.
  uint64_t interfaces = KD_INTERFACE_MSR;
  K_store_get_uint(dev->state, kInterfaces, &interfaces);
  // The chip flow needs both a load with contact support and a request that includes contact.
  // Without either the payment jumps to the swipe state, past the display reset; that also holds
  // for a request for contactless alone. The 4 is the state's number in
  // KD_dev_xpi_flow_payment_start.
  if (!KD_load_has_contact(dev->load, nullptr) || (interfaces & KD_INTERFACE_CONTACT) == 0) {
    *next = 4;
  }
  return K_STATE_MACHINE_NEXT;
}

bool continue_pre(void* arg, Status*, uint64_t*) {
  // Lets the begin flow go on by itself after a contact card, for which card_entry_chip put
  // "needcontinue". A tapped or swiped card has no such key, and the second step is passed over.
  KD_dev_t* dev = dev_of(arg);
  if (!result_true(dev, "needcontinue")) return false;
  // The step is about to run, so the final result must not still ask for it.
  K_hash_dict_remove(dev->result, "needcontinue");
  return true;
}

// ---- EMV start ----

Status state_emv_starting(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Values left from an earlier card would mislead the continue flow: it picks its path by
  // kContactless and rebuilds "icc" from kCardIcc.
  remove(dev, kContactless);
  remove(dev, kCardIcc);
  return K_STATE_MACHINE_NEXT_CLEANUP;
}

Status state_request_screen(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_lang_t lang = KD_dev_get_current_language(dev);
  auto text = [&](KD_msg_t id) {
    // A message without a text in this language becomes an empty string, as a std::string cannot
    // be made from null.
    const char* t = KD_msg_to_string(lang, id);
    return std::string(t != nullptr ? t : "");
  };
  const char* name = KD_trantype_to_str(lang, static_cast<KD_trantype_t>(get_uint(dev, kTrantype)));
  // The same starting value as in state_start_payment, so the screen and the choice of flow agree
  // on a request without interfaces.
  uint64_t interfaces = KD_INTERFACE_MSR;
  K_store_get_uint(dev->state, kInterfaces, &interfaces);
  const ScreenTexts texts{name != nullptr ? name : "", text(KD_MSG_INSERT), text(KD_MSG_SWIPE),
                          text(KD_MSG_TAP)};
  add_message(dev, "D30",
              screen_data(texts, get_uint(dev, kAmount), static_cast<uint32_t>(interfaces)), false,
              kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_screen(void* arg, uint64_t*) {
  return static_cast<Status>(KD_dev_xpi_response_file(dev_of(arg), "D30"));
}

Status state_request_card(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const auto type = static_cast<KD_trantype_t>(get_uint(dev, kTrantype));
  // The type decides a byte of the C30 data and the amount rule below, so nothing is sent without
  // one.
  if (type == 0) return fail(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
  uint64_t amount = get_uint(dev, kAmount);
  // These four types do not go out with a zero amount: a placeholder from the kit takes its place.
  // Others, such as a balance inquiry, send the zero. kAmount keeps its stored value.
  if (amount == 0 && (type == KD_TRANTYPE_PURCHASE || type == KD_TRANTYPE_REFUND ||
                      type == KD_TRANTYPE_ACTIVATION || type == KD_TRANTYPE_RELOAD)) {
    amount = KD_icc_gen_qc_placeholder_amount(dev);
  }
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  const std::string data = card_entry_data(local, type, KD_dev_get_current_language(dev), amount);
  // The caller's own time limit applies here, as this is the step that waits for a card.
  add_message(dev, "C30", data, true, static_cast<int64_t>(get_uint(dev, kTimeoutMs)));
  return K_STATE_MACHINE_NEXT;
}

// Shared by inserted and tapped cards. The contactless flag found in the tags decides whether a
// C32 exchange must follow.
Status card_entry_chip(KD_dev_t* dev, const std::string& rest) {
  const std::optional<std::string> tlv = read_card_entry(rest);
  // A length that does not fit and bytes that are no TLV both end as a null set and are reported
  // as the same bad read.
  TagSet set = tlv ? parse_tags(*tlv) : nullptr;
  CardTags tags;
  if (set == nullptr || !take_card_tags(set.get(), true, &tags)) {
    return fail(dev, KD_RESULT_BADREAD, "Failed to parse icc data");
  }
  report_card_tags(dev, tags);
  if (tags.contactless) {
    put(dev, "rfid", "yes");
    // Read by state_request_continue, which then leaves out C32 for this card.
    set_bool(dev, kContactless, true);
  } else {
    // Tells the begin flow, or the caller of the start flow, that the card still expects the
    // continue step.
    put(dev, "needcontinue", "yes");
  }
  const std::string hex = set_icc(dev, set.get(), false);
  // Kept beside the result because the continue flow starts again from this data.
  set_str(dev, kCardIcc, hex.c_str());
  put(dev, "goonline", "yes");
  return K_STATE_MACHINE_NEXT;
}

// A swiped card gives no tags for "icc", so neither "needcontinue" nor "goonline" is put here and
// kCardIcc stays absent.
Status card_entry_swiped(KD_dev_t* dev, const std::string& rest) {
  SwipedCard card;
  if (!read_swiped_card(rest, &card)) {
    return fail(dev, KD_RESULT_BADREAD, "Failed to parse trackdata");
  }
  put(dev, "trackdata", card.trackdata.c_str());
  if (card.rfid) put(dev, "rfid", "yes");
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_card(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  int64_t status = kMissing;
  K_parser_t* p = nullptr;
  const int r = KD_dev_xpi_response_emv(dev, &status, &p, "C31");
  // Waiting and failing both leave here; the parser is used only after K_STATE_MACHINE_NEXT.
  if (r != K_STATE_MACHINE_NEXT) return static_cast<Status>(r);
  const std::string rest = rest_of(p);
  // Status 21 means track data although the chip flow was running; the other statuses that get
  // this far are read as chip data.
  return status == 21 ? card_entry_swiped(dev, rest) : card_entry_chip(dev, rest);
}

// ---- EMV continue ----

Status state_emv_continue_starting(void*, uint64_t*) { return K_STATE_MACHINE_NEXT_CLEANUP; }

Status state_request_continue(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // A tapped card has no C32 exchange. The jump goes to the C36 request, state 4 of
  // KD_dev_xpi_flow_emv_continue, which still collects the final tags.
  if (get_bool(dev, kContactless)) {
    *next = 4;
    return K_STATE_MACHINE_NEXT;
  }
  add_message(dev, "C32", continue_data(get_uint(dev, kAmount)), true, kContinueMs);
  return K_STATE_MACHINE_NEXT;
}

// An EMV answer of `command`: its bytes after the status, or the state's status in `*s`.
bool emv_answer(KD_dev_t* dev, const char* command, std::string* rest, Status* s) {
  // On false the caller must return `*s` unchanged: it may be a wait and not an error.
  int64_t status = kMissing;
  K_parser_t* p = nullptr;
  const int r = KD_dev_xpi_response_emv(dev, &status, &p, command);
  if (r != K_STATE_MACHINE_NEXT) {
    *s = static_cast<Status>(r);
    return false;
  }
  *rest = rest_of(p);
  // Track data are an answer to card entry alone; in the later exchanges they mean that the chip
  // exchange is lost.
  if (status == 21) {
    *s = fail(dev, KD_RESULT_DEVICE_ERROR, "Received trackdata response during EMV");
    return false;
  }
  return true;
}

Status state_receive_continue(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string rest;
  Status s = K_STATE_MACHINE_ERROR;
  if (!emv_answer(dev, "C33", &rest, &s)) return s;
  const char* card = get_str(dev, kCardIcc);
  // "icc" goes back to what card entry gave before the new tags are merged, so the outcome does
  // not depend on what the result held when this flow began.
  KD_icc_set(dev, card != nullptr ? card : "", false);
  ContinueAnswer answer;
  TagSet set = read_continue(rest, &answer) ? parse_tags(answer.tlv) : nullptr;
  CardTags tags;
  // The PIN entered during C32 arrives in these tags, so they pass through the same removal before
  // set_icc writes them out.
  if (set == nullptr || !take_card_tags(set.get(), false, &tags)) {
    return fail(dev, KD_RESULT_BADREAD, "Failed to parse icc data");
  }
  if (answer.language) parse_language(dev, *answer.language);
  report_card_tags(dev, tags);
  set_icc(dev, set.get(), true);
  // Read from the answer's own set, not from the merged "icc", so an older 9F27 cannot decide
  // this.
  const char* cid = K_tlv_tag_get_data_raw(set.get(), "9F27");
  const bool declined = cid != nullptr && std::string_view(cid) == "00";
  if (declined) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
               "Received Cryptogram Information Data 9F27=00 offline decline.");
    KD_dev_xpi_set_result(dev, KD_RESULT_CARDDECLINE, "Declined by card");
  }
  const auto type = get_uint(dev, kTrantype);
  // Refunds and the types from activation to non-financial ask for no completion unless the card
  // is debit. A credit refund gets neither key here, a debit refund and a purchase get both.
  const bool offline_type = type == KD_TRANTYPE_REFUND ||
                            (type >= KD_TRANTYPE_ACTIVATION && type <= KD_TRANTYPE_NON_FINANCIAL);
  if (get_bool(dev, kIsDebit) || !offline_type) {
    put(dev, "needcomplete", "yes");
    put(dev, "goonline", "yes");
  }
  // A decline ends the flow here without the C36 exchange; its tags are already merged, so the
  // result still shows them.
  return declined ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// Reached after C33 by a contact card and directly by a contactless one.
Status state_request_tags(void* arg, uint64_t*) {
  add_message(dev_of(arg), "C36", tag_request_data(), true, kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_tags(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string rest;
  Status s = K_STATE_MACHINE_ERROR;
  if (!emv_answer(dev, "C36", &rest, &s)) return s;
  std::string tlv;
  TagSet set = read_tag_answer(rest, &tlv) ? parse_tags(tlv) : nullptr;
  if (set == nullptr) return fail(dev, KD_RESULT_BADREAD, "Failed to parse icc data");
  // Merged, so tags from the earlier answers that C36 does not repeat stay in "icc".
  set_icc(dev, set.get(), true);
  return K_STATE_MACHINE_NEXT;
}

// ---- EMV complete ----

Status state_request_script(void* arg, uint64_t* next) {
  // Sends one script template per pass and loops with state_receive_script until none is left.
  // With both 71 and 72 in the host data the first pass sends 71, the second 72, and the third
  // goes on to C34.
  KD_dev_t* dev = dev_of(arg);
  const char* host = get_str(dev, kHostIcc);
  char err[256] = "";
  TagSet set(host != nullptr ? K_tlv_parse_tlv(host, err, sizeof err) : nullptr);
  const char* tag = nullptr;
  if (set != nullptr) {
    // 71 comes first whenever both are present.
    tag = K_tlv_tag_get_data_raw(set.get(), "71") != nullptr   ? "71"
          : K_tlv_tag_get_data_raw(set.get(), "72") != nullptr ? "72"
                                                               : nullptr;
  }
  if (tag == nullptr) {
    *next = 4;
    return K_STATE_MACHINE_NEXT;
  }
  // Copied, because the next line removes the entry it was read from.
  const std::string value = K_tlv_tag_get_data_raw(set.get(), tag);
  K_tlv_tag_remove(set.get(), tag);
  // Storing the shortened data is what ends the loop. It also leaves the decision step without the
  // scripts; if nothing else remains, that step falls back to kNoHostData.
  set_str(dev, kHostIcc, tags_hex(set.get()).c_str());
  add_message(dev, "C25", script_data(tag, value), false, kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_script(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  bool eot = false;
  K_parser_t* p = get_response(dev, "C25", &eot);
  // Neither an answer nor an end of transmission yet: the state is entered again later and the
  // timer keeps running.
  if (p == nullptr && !eot) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  // An end of transmission without an answer is taken as a cancel, not as a failed script.
  if (p == nullptr) return fail(dev, KD_RESULT_CANCEL, "Canceled");
  const std::string rest = rest_of(p);
  // A refused script stops the completion, so no C34 follows. After a good one the flow returns to
  // state 2 to look for another template.
  if (read_status(rest) != 0)
    return fail(dev, KD_RESULT_DEVICE_ERROR, "Failed to load issuer script");
  *next = 2;
  return K_STATE_MACHINE_NEXT;
}

Status state_request_decision(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* host = get_str(dev, kHostIcc);
  // A card that was begun still gets its second step when the host sent nothing, as the "Z3" code.
  const std::string data = decision_data(host != nullptr && host[0] != '\0' ? host : kNoHostData);
  // decision_data uses empty for its failures, so this is the one check needed.
  if (data.empty()) return fail(dev, KD_RESULT_INVALIDUSE, "Failed to parse icc data");
  add_message(dev, "C34", data, true, kRequestMs);
  return K_STATE_MACHINE_NEXT;
}

Status state_receive_decision(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string rest;
  Status s = K_STATE_MACHINE_ERROR;
  if (!emv_answer(dev, "C34", &rest, &s)) return s;
  std::string tlv;
  TagSet set = read_decision(rest, &tlv) ? parse_tags(tlv) : nullptr;
  // The results of the scripts sit in C2 and have to become 9F5B before the set is written to
  // "icc".
  if (set == nullptr || !move_script_results(set.get())) {
    return fail(dev, KD_RESULT_BADREAD, "Failed to parse icc data");
  }
  set_icc(dev, set.get(), true);
  return K_STATE_MACHINE_NEXT;
}

// ---- EMV state cleanup ----

Status cleanup_emv_keys(void* arg, int reason, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  remove(dev, kContactless);
  remove(dev, kCardIcc);
  remove(dev, kHostIcc);
  return reason == K_STATE_MACHINE_REASON_ABANDON ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

}  // namespace
}  // namespace kd::xpi

extern "C" {

using namespace kd::xpi;

KD_INTERNAL K_state_machine_cleanup_t* KD_dev_xpi_cleanup_emv_state(void) noexcept {
  K_state_machine_cleanup_t* c =
      K_state_machine_cleanup_create(0, "EMV state cleanup", kMachineFlags);
  if (c == nullptr) return nullptr;
  // Made after the null check above, so that early return has nothing to release.
  K_state_machine_t* clear = KD_dev_xpi_flow_clear_screen();
  // A cancel goes out before the screen is cleared: the cancel's states come first.
  const bool ok =
      clear != nullptr && add_cancel_states(c, kCancelStatesThen) &&
      K_state_machine_cleanup_insert_state(c, kCancelStatesThen, 0, "Cleanup", cleanup_emv_keys,
                                           nullptr, 0) &&
      K_state_machine_cleanup_insert_sub_state_machine(
          c, kCancelStatesThen + 1, 0, "Clearing display", clear, nullptr, nullptr, nullptr, 0);
  // Released on success and failure alike, before the outcome is looked at.
  K_state_machine_destroy(clear);
  if (!ok) {
    // A partly built clean-up is never handed out: the caller gets the whole sequence or null.
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

// One call covers both card steps: the second state runs only when continue_pre finds the first
// asked for it. Completion is a separate flow because the host's answer is needed first.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_begin(void) noexcept {
  return build("Begin payment", {{1, "Starting payment", nullptr, KD_dev_xpi_flow_payment_start},
                                 {2, "Continuing payment", nullptr,
                                  KD_dev_xpi_flow_payment_continue, continue_pre}});
}

// state_start_payment jumps to state 4 by number, so adding or moving a state here means changing
// it there too.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_start(void) noexcept {
  return build("Starting payment",
               {{1, "Starting payment", state_start_payment},
                {2, "Resetting display", nullptr, KD_dev_xpi_flow_reset},
                {3, "Requesting card", nullptr, KD_dev_xpi_flow_emv_start, nullptr, pass_through},
                {4, "Requesting card", nullptr, KD_dev_xpi_flow_swipe}});
}

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_continue(void) noexcept {
  return build("Continue payment",
               {{1, "Updating card data", nullptr, KD_dev_xpi_flow_emv_continue}});
}

KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_payment_complete(void) noexcept {
  return build("Complete payment",
               {{1, "Completing payment", nullptr, KD_dev_xpi_flow_emv_complete}});
}

// State 1 must come first: it drops the previous card's keys and carries the clean-up for a
// failure in the exchanges after it. The screen goes out before C30 so that the prompt is up while
// the card is awaited.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_emv_start(void) noexcept {
  return build("EMV start", {{1, "Starting", state_emv_starting, nullptr, nullptr, nullptr,
                              KD_dev_xpi_cleanup_emv_state},
                             {2, "Sending D30", state_request_screen},
                             {3, "Processing D30", state_receive_screen},
                             {4, "Requesting card entry", state_request_card},
                             {5, "Processing card entry response", state_receive_card},
                             {6, "Requesting encrypted card data", nullptr,
                              KD_dev_xpi_flow_enc_card_data, encrypted_pre}});
}

// The first state keeps kContactless and kCardIcc, unlike the one of the start flow, because
// states 2 and 3 read them. The contactless jump in state 2 relies on C36 being number 4.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_emv_continue(void) noexcept {
  return build("EMV continue", {{1, "Starting", state_emv_continue_starting, nullptr, nullptr,
                                 nullptr, KD_dev_xpi_cleanup_emv_state},
                                {2, "Sending C32", state_request_continue},
                                {3, "Processing C33 response", state_receive_continue},
                                {4, "Sending C36", state_request_tags},
                                {5, "Processing C36 response", state_receive_tags}});
}

// The extra flag asks for the clean-up after success too, so the card and host keys do not outlive
// the payment. The flows before it leave them for the next step. States 2 and 3 repeat for each
// script, and state 2 jumps to 4 when none is left, so these numbers are fixed by the code above.
KD_INTERNAL K_state_machine_t* KD_dev_xpi_flow_emv_complete(void) noexcept {
  return kd::build("EMV complete", kMachineFlags | K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
                   {{1, "Starting", state_emv_continue_starting, nullptr, nullptr, nullptr,
                     KD_dev_xpi_cleanup_emv_state},
                    {2, "Sending C25", state_request_script},
                    {3, "Processing response", state_receive_script},
                    {4, "Sending C34", state_request_decision},
                    {5, "Processing response", state_receive_decision}});
}

}  // extern "C"
