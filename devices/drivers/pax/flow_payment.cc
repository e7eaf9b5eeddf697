// The payment flows: "Payment Start" (the card read, with the PIN when the terminal asks for
// it), "Begin payment" (the start and, for a chip card, the continue), "Payment Continue" (the
// card's authorization request) and "Payment Complete" (the host's answer to the card).

#include <memory>
#include <string>

#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "ktlv/tlv.h"

namespace kd::pax {
namespace {

using Status = K_state_machine_status_t;
// Runs a card payment as pairs of steps, one sending a command and the other taking its answer:
// A04/A05, A50/A51 for the card read, A40/A41 for the authorization request and A42/A43 for the
// completion. A receiving step returns WAIT until its answer is there. The card read saves the
// account, the ICC data and the contactless flag in the device's state, where the PIN, continue
// and completion steps find them. Its "needcontinue" result decides whether the begin flow goes on
// to the continue. A step that sets *next jumps to that step number; otherwise the following step
// runs.
constexpr int64_t kCardWaitMs = 600000;

bool result_true(KD_dev_t* dev, const char* key) { return truthy(result_get(dev, key)); }

// Puts the card's ICC data into "icc", replacing or merging, and logs it as tags.
void set_icc(KD_dev_t* dev, const std::string& hex, bool merge) {
  // A card read replaces the data (merge false); the replies A41 and A43 merge theirs, so tags
  // from the read are kept beside the later ones.
  KD_icc_set(dev, hex.c_str(), merge);
  KD_dev_log_tlv_str(dev, KD_LOGLEVEL_DETAIL, hex.c_str());
}

// The card's ICC data with the terminal type added when the card left it out.
std::string with_terminal_type(KD_dev_t* dev, const std::string& hex) {
  // Returns the input unchanged when it does not parse, when no terminal type is configured or
  // when the tag cannot be inserted, so the caller gets usable data in those cases too.
  K_hash_dict_t* set = K_tlv_parse_tlv(hex.c_str(), nullptr, 0);
  if (set == nullptr) return hex;
  std::string out = hex;
  const char* type = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_TERMTYPE, false);
  // 9F35 is the EMV tag for the terminal type. A value the card data already carries wins over the
  // configured one.
  if (K_tlv_tag_get_data_raw(set, "9F35") == nullptr && type != nullptr && type[0] != '\0' &&
      K_tlv_tag_insert_binary(set, "9F35", type, nullptr, 0)) {
    if (char* text = K_tlv_output_tlv(0, set, nullptr, 0)) {
      out = text;
      free(text);
    }
  }
  // Reached on both outcomes above; "out" is a copy of the text and does not depend on the set.
  K_hash_dict_destroy(set);
  return out;
}

// ---- Payment Start ----

Status clear_post(void* arg, Status sub, uint64_t* next) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  // Without kQuickRemove the quick chip exchange in steps 2 and 3 is skipped and the card request
  // in step 4 comes next.
  if (!get_bool(dev_of(arg), kQuickRemove)) *next = 4;
  return K_STATE_MACHINE_NEXT;
}

Status send_quick_chip(void* arg, uint64_t*) {
  request(dev_of(arg), "A04", quick_chip_data());
  return K_STATE_MACHINE_NEXT;
}

Status receive_quick_chip(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A05");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  // The A05 answer is dropped unread: its arrival lets the flow go on, and its response code does
  // not change the outcome.
  K_parser_destroy(p);
  return K_STATE_MACHINE_NEXT;
}

Status send_card_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  CardRequest r;
  r.trantype = get_uint(dev, kTrantype);
  r.amount = get_uint(dev, kAmount);
  r.interfaces = get_uint(dev, kInterfaces);
  r.keyed = get_bool(dev, kKeyed);
  r.verify = get_uint(dev, kKeyedVerify);
  // A request with neither a card interface nor keyed entry would leave the cardholder no way to
  // present a card, so it is refused before a message is queued.
  if (r.interfaces == 0 && !r.keyed) {
    KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE, "No interfaces enabled");
    return K_STATE_MACHINE_ERROR;
  }
  if (r.trantype == 0) {
    KD_dev_pax_set_result(dev, KD_RESULT_INVALIDUSE, "Unsupported transaction type");
    return K_STATE_MACHINE_ERROR;
  }
  // The limit itself is refused too: the largest amount accepted is kAmountLimit - 1.
  if (r.amount >= kAmountLimit) {
    KD_dev_pax_set_result(dev, KD_RESULT_PARAMNOTSUPPORTED, "Amount exceeds maximum");
    return K_STATE_MACHINE_ERROR;
  }
  const std::string data = card_request_data(r);
  KD_dev_pax_add_message(dev, "A50", data.data(), data.size());
  const uint64_t timeout = get_uint(dev, kTimeout);
  // A timeout of 0 or an unset one gives the default of 600000 ms, ten minutes; a set value is
  // used as it is. The wait includes the time the cardholder takes to present a card.
  start_op_timer(dev, timeout > 0 ? static_cast<int64_t>(timeout) : kCardWaitMs);
  return K_STATE_MACHINE_NEXT;
}

// The card data of a read into the result and the state; false when the read failed.
bool take_card_data(KD_dev_t* dev, const CardData& c) {
  if (!c.has_entry_mode) {
    // A code set by the response heading is kept, as it tells more than this general one. The same
    // test guards the bad read and the decline below.
    if (dev->result_code == KD_RESULT_SUCCESS) {
      KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine entry mode");
    }
    return false;
  }
  // Mode 2 falls through to mode 4, so a contactless read gets "rfid", "icc" and "needcontinue",
  // while mode 4 gets the last two. The "yes" in "icc" is a marker until real ICC data replaces
  // it.
  switch (c.entry_mode) {
    case 2:
      put(dev, "rfid", "yes");
      [[fallthrough]];
    case 4:
      put(dev, "icc", "yes");
      put(dev, "needcontinue", "yes");
      break;
    case 5:
      put(dev, "emv_fallback", "chipmalfunction");
      break;
    default:
      break;
  }
  if (c.masked.empty()) {
    if (dev->result_code == KD_RESULT_SUCCESS) {
      KD_dev_pax_set_result(dev, KD_RESULT_BADREAD, "Bad read");
    }
    return false;
  }
  set_str(dev, kAccount, c.masked.c_str());
  put(dev, "e_datafieldmasked", c.masked.c_str());
  put(dev, "e_id", c.data_id.c_str());
  // A decision other than 2 is a decline, but the card data is still recorded below.
  // receive_card_data sees the changed result code and fails the flow afterwards.
  if (c.has_decision && c.decision != 2 && dev->result_code == KD_RESULT_SUCCESS) {
    KD_dev_pax_set_result(dev, KD_RESULT_CARDDECLINE, "Declined by card");
  }
  if (!c.zip.empty()) put(dev, "zip", c.zip.c_str());
  // Has to come before the two reads of "icc" below, which look at what the result holds once the
  // card's own data is in.
  if (!c.icc.empty()) set_icc(dev, with_terminal_type(dev, c.icc), false);
  if (result_true(dev, "rfid")) {
    const char* icc = result_get(dev, "icc");
    // A contactless read that brought no ICC data still has the bare marker here. Removing it
    // keeps "yes" from being saved in the state as if it were card data.
    if (icc != nullptr && std::string_view(icc) == "yes") result_remove(dev, "icc");
  }
  if (const std::string track = e_trackdata(c); !track.empty()) {
    put(dev, "e_trackdata", track.c_str());
  }
  // The expiry date is reported only along with a data field; a read without one leaves "expdate"
  // unset.
  if (const DataField f = data_field(c); !f.field.empty()) {
    put(dev, "e_datafieldmasked", c.masked.c_str());
    put(dev, "e_datafield", f.field.c_str());
    put(dev, "e_datafieldfmt", f.format.c_str());
    if (!c.expiry.empty()) put(dev, "expdate", c.expiry.c_str());
  }
  // Mirrors the result into the state for Payment Continue. The else branch clears what an earlier
  // card may have left, so its data cannot be used for this one.
  if (const char* icc = result_get(dev, "icc")) {
    set_str(dev, kIcc, icc);
  } else {
    remove(dev, kIcc);
  }
  return true;
}

Status receive_card_data(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A51");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  // The flag is read and cleared before the heading is processed, so that afterwards it tells
  // whether this very answer set it. First answer: old value false, now true, so the flow
  // restarts. Second answer: old value true, so the flow goes on to the card data even if the flag
  // is set again. The request is thus repeated once at most in a row.
  const bool had_see_phone = get_bool(dev, kSeePhone);
  set_bool(dev, kSeePhone, false);
  KD_dev_pax_process_generic_response(dev, p, "Payment start");
  if (!had_see_phone && get_bool(dev, kSeePhone)) {
    // The terminal sent the cardholder to the phone: the whole card request once more.
    K_parser_destroy(p);
    // Resets the code the heading may have set, since a leftover failure would make the repeated
    // read fail at the check below. The jump to step 1 clears the screen again first.
    KD_dev_pax_set_result(dev, KD_RESULT_SUCCESS, "Success");
    *next = 1;
    return K_STATE_MACHINE_NEXT;
  }
  // The card data is used after the parser is destroyed, so CardData must own its texts and not
  // point into the message.
  const CardData c = read_card_data(rest_of(p));
  K_parser_destroy(p);
  // Both tests are needed: take_card_data returns true for a card that declined, with only the
  // result code showing it. The card fields stay in the result, but "needcontinue" must not
  // outlive a failed read.
  if (!take_card_data(dev, c) || dev->result_code != KD_RESULT_SUCCESS) {
    result_remove(dev, "needcontinue");
    return K_STATE_MACHINE_ERROR;
  }
  // A contactless read is complete in itself. Dropping "needcontinue" ends the begin flow after
  // the start, and the flag later picks the contactless PIN bypass setting and leaves out
  // "needcomplete".
  if (result_true(dev, "rfid")) {
    set_bool(dev, kContactless, true);
    result_remove(dev, "needcontinue");
  }
  // Only a PIN request of 1 goes on to step 6; other values jump over the PIN to step 7.
  if (c.pin_request != 1) *next = 7;
  return K_STATE_MACHINE_NEXT;
}

Status finish_start(void*, uint64_t*) { return K_STATE_MACHINE_DONE; }

// ---- Begin payment ----

Status start_post(void* arg, Status sub, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  // DONE ends the whole begin flow here, as for a swiped card. Otherwise the marker is used up and
  // NEXT leads to the continue step.
  if (!result_true(dev, "needcontinue")) return K_STATE_MACHINE_DONE;
  result_remove(dev, "needcontinue");
  return K_STATE_MACHINE_NEXT;
}

Status sub_outcome(void*, Status sub, uint64_t*) {
  // Returning DONE ends the calling flow with its sub-flow, so steps after this one do not run.
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

// ---- Payment Continue ----

Status continue_starting(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* icc = get_str(dev, kIcc);
  // Puts the saved card data back into the result, replacing what is there, so that the tags of
  // A41 or A43 have the card's own tags to merge with.
  if (icc != nullptr && icc[0] != '\0') KD_icc_set(dev, icc, false);
  return K_STATE_MACHINE_NEXT;
}

bool partial_only(void* arg, Status*, uint64_t*) {
  // True runs Payment Complete in place of the authorization request, and sub_outcome then ends
  // the flow. False passes on to the A40 request.
  return is_partial_emv(get_uint(dev_of(arg), kTrantype));
}

bool pin_bypass_allowed(KD_dev_t* dev) {
  const char* icc = get_str(dev, kIcc);
  char aid[32];
  // Without ICC data or an application identifier in it there is no setting to look up, and bypass
  // is denied.
  if (icc == nullptr || !KD_icc_get_aid(icc, aid, sizeof aid)) return false;
  return truthy(KD_load_get_emvfield(dev->load, aid, KD_LOAD_FIELD_PINBYPASS_ALLOWED,
                                     get_bool(dev, kContactless)));
}

Status send_auth_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  request(dev, "A40", auth_request_data(get_uint(dev, kAmount), pin_bypass_allowed(dev)));
  return K_STATE_MACHINE_NEXT;
}

Status receive_auth_reply(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A41");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  KD_dev_pax_process_generic_response(dev, p, "Payment continue");
  const AuthReply a = read_auth_reply(rest_of(p));
  K_parser_destroy(p);
  if (!a.has_decision) {
    if (dev->result_code == KD_RESULT_SUCCESS) {
      KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR,
                            "Could not determine authorization result");
    }
    return K_STATE_MACHINE_ERROR;
  }
  // As in the card read, 2 is the one accepted decision. For example, a decision of 1 under a
  // successful heading becomes a card decline.
  if (a.decision != 2 && dev->result_code == KD_RESULT_SUCCESS) {
    KD_dev_pax_set_result(dev, KD_RESULT_CARDDECLINE, "Declined by card");
  }
  if (a.pin_bypassed) put(dev, "pinbypass", "yes");
  if (!a.pin.empty()) put(dev, "pin", a.pin.c_str());
  if (!a.ksn.empty()) put(dev, "ksn", a.ksn.c_str());
  // The PIN, KSN and tags are recorded before the result code is checked, so a declined card's
  // data reaches the caller too.
  if (!a.icc.empty()) set_icc(dev, a.icc, true);
  if (dev->result_code != KD_RESULT_SUCCESS) return K_STATE_MACHINE_ERROR;
  // "goonline" is set only when heading and decision both passed. A contact card also gets
  // "needcomplete", since it still has to be given the host's answer.
  put(dev, "goonline", "yes");
  if (!get_bool(dev, kContactless)) put(dev, "needcomplete", "yes");
  return K_STATE_MACHINE_DONE;
}

// ---- Payment Complete ----

Status send_completion(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Completion c;
  // A partial EMV payment gets here straight from Payment Continue, with no authorization request
  // before it.
  c.partial_emv = is_partial_emv(get_uint(dev, kTrantype));
  c.quick_chip = get_bool(dev, kQuickRemove);
  c.no_host_response = get_bool(dev, kNoHostResponse);
  const char* host = get_str(dev, kHostIcc);
  // A missing host answer becomes empty text, as a std::string cannot be assigned from null.
  c.host_icc = host != nullptr ? host : "";
  request(dev, "A42", completion_data(c));
  return K_STATE_MACHINE_NEXT;
}

Status receive_completion(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A43");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  const bool ok = KD_dev_pax_process_generic_response(dev, p, "Payment complete") != 0;
  const CompletionReply r = read_completion_reply(rest_of(p));
  K_parser_destroy(p);
  if (!r.has_result) {
    KD_dev_pax_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not determine authorization result");
    return K_STATE_MACHINE_ERROR;
  }
  // Both 0 and 2 count as approved here, unlike the authorization reply, where only 2 does.
  const bool approved = r.result == 0 || r.result == 2;
  // The decline is reported only under a good heading; a failed one keeps the code it set.
  if (ok && !approved) KD_dev_pax_set_result(dev, KD_RESULT_CARDDECLINE, "Declined by card");
  // Merged for declined cards too, before the outcome is returned.
  if (!r.icc.empty()) set_icc(dev, r.icc, true);
  return ok && approved ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

}  // namespace

}  // namespace kd::pax

extern "C" {

// The steps name their targets by number: clear_post jumps to 4, receive_card_data to 1 or 7.
// Renumbering this table means changing those as well. The PIN step uses the account the card read
// saved just before.
K_state_machine_t* KD_dev_pax_flow_payment_start(void) noexcept {
  using namespace kd::pax;
  return kd::build("Payment Start", kMachineFlags,
                   {{1, "Clear screen", nullptr, KD_dev_pax_flow_clear_screen, nullptr, clear_post},
                    {2, "Sending qc request", send_quick_chip},
                    {3, "Processing qc response", receive_quick_chip},
                    {4, "Sending request", send_card_request},
                    {5, "Processing response", receive_card_data},
                    {6, "PIN", nullptr, KD_dev_pax_flow_pin_enc},
                    {7, "Finalizing payment start", finish_start}});
}

// start_post can end the flow after step 1, so a payment that needs no continue never reaches step
// 2.
K_state_machine_t* KD_dev_pax_flow_payment_begin(void) noexcept {
  using namespace kd::pax;
  return kd::build(
      "Begin payment", kMachineFlags,
      {{1, "Starting payment", nullptr, KD_dev_pax_flow_payment_start, nullptr, start_post},
       {2, "Continuing payment", nullptr, KD_dev_pax_flow_payment_continue, nullptr, sub_outcome}});
}

// Step 1 has to run first, as both ways on from step 2 merge card data into what it restored.
K_state_machine_t* KD_dev_pax_flow_payment_continue(void) noexcept {
  using namespace kd::pax;
  return kd::build("Payment Continue", kMachineFlags,
                   {{1, "Starting", continue_starting},
                    {2, "Determining continue type", nullptr, KD_dev_pax_flow_payment_complete,
                     partial_only, sub_outcome},
                    {3, "Sending request", send_auth_request},
                    {4, "Processing response", receive_auth_reply}});
}

// Runs by itself after the host has answered, or as the second step of Payment Continue for
// partial EMV.
K_state_machine_t* KD_dev_pax_flow_payment_complete(void) noexcept {
  using namespace kd::pax;
  return kd::build(
      "Payment Complete", kMachineFlags,
      {{1, "Sending request", send_completion}, {2, "Processing response", receive_completion}});
}

}  // extern "C"
