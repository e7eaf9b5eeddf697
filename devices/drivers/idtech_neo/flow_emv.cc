// The payment flows: "EMV start" (read a card by swipe, chip or tap), "EMV continue" (the chip's
// first decision), "EMV complete" (the host's answer to the chip) and "EMV begin" (start, then
// continue when the chip asks for it).

#include <strings.h>

#include <cstring>
#include <ctime>
#include <string>

#include "core/ops/op.h"
#include "drivers/idtech_neo/driver.h"
#include "drivers/idtech_neo/emv_requests.h"
#include "drivers/idtech_neo/msr_block.h"
#include "drivers/idtech_neo/outcomes.h"
#include "kbase/hash_dict.h"
#include "kbase/money.h"
#include "kbase/wall_clock.hpp"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"

namespace kd::neo {
namespace {

constexpr uint16_t kCmdCardStatus = 0x6014;
// The start waits 150 seconds, as a person has to present a card in that time. An ACK from the
// reader does not extend it.
constexpr int64_t kStartMs = 150000;
constexpr uint8_t kStatusOk = 0x00;
constexpr uint8_t kStatusOnline = 0x23;
constexpr uint8_t kStatusAck = 0x63;
constexpr uint8_t kStatusInserted = 0xA3;
// A mask of two bits, either of which counts as seated: 0x02, 0x04 and 0x06 all match, while 0x01
// does not.
constexpr uint8_t kCardSeated = 0x06;
constexpr uint16_t kNeedsContinue = 0x0010;
constexpr uint16_t kGoesOnline = 0x0004;
// Used when the record has no limit or one that cannot be read as money; it comes to 999999 cents.
constexpr const char* kClessLimitDefault = "9999.99";

void set_result(KD_dev_t* dev, const char* key, const char* value) {
  K_hash_dict_insert(dev->result, key, value);
}

// Clears one bit of kInterfaces and leaves the others. request_start reads kInterfaces anew each
// time, so the change takes effect with the next start that is sent.
void disable_cless(KD_dev_t* dev) {
  set_uint(dev, kInterfaces, get_uint(dev, kInterfaces) & ~uint64_t{kContactless});
  KD_emvstatus_update(dev, KD_EMVSTATUS_REQUESTING_INSERT);
}

// The order is a preference: 9F06 wins over 4F, and 4F over 84. A tag that is present but empty is
// passed over, and without any of them the result is an empty string.
std::string aid_of(const Tags& card) {
  for (const char* tag : {"9F06", "4F", "84"}) {
    if (const std::string* v = card.find(tag); v != nullptr && !v->empty()) return *v;
  }
  return "";
}

// The reader's contactless limit in cents.
int64_t cless_limit(KD_dev_t* dev) {
  const char* v = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, true);
  int64_t cents = 0;
  // The default is parsed by the same function as the record's value, so both give cents.
  if (v == nullptr || !K_money_to_cents(v, &cents)) K_money_to_cents(kClessLimitDefault, &cents);
  return cents;
}

// What check_result found, applied to the device; whether the transaction goes on.
bool apply_outcome(KD_dev_t* dev, const Outcome& o) {
  // The log lines and the status go out for a failed outcome too, because the pass test comes
  // last.
  for (const auto& [level, text] : o.log) KD_dev_log(dev, level, "%s", text.c_str());
  if (o.status != 0) KD_emvstatus_update(dev, o.status);
  if (o.emv_fallback) set_result(dev, "emv_fallback", "chipmalfunction");
  // This branch returns before the pass test, so the refund case never reaches log_error. The
  // success code is set and the "error" entry removed together, or the result would carry both a
  // success and an error text.
  if (o.mc_refund_aac) {
    // The card's decline is the refund's expected answer: the read ends well.
    rec(dev).mc_refund_aac = true;
    dev->result_code = KD_RESULT_SUCCESS;
    K_hash_dict_remove(dev->result, "error");
    return true;
  }
  if (!o.pass) log_error(dev, o.code, "%s", o.error.c_str());
  return o.pass;
}

// A reply's data read; the interface goes to card_interface, the read's facts to the device.
bool read_reply(KD_dev_t* dev, const Frame& f, ChipReply* r) {
  // The outcome is held back in `ok` until the interface and the read's facts are applied, so they
  // reach the device even when the reading fails.
  const bool ok = read_chip_reply(f.data, tlv_context(dev), r);
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s", r->attribution.text);
  set_uint(dev, kCardInterface, r->attribution.card_interface);
  apply_tlv_read(dev, r->read);
  apply_tlv_read(dev, r->inner);
  return ok;
}

// Card tags as TLV hex, or "yes" without any; false with the reason in `error`.
bool icc_text(const Tags& card, std::string* out, std::string* error) {
  // An empty tag set still gives non-empty text. store_card_tags has to test the set itself, since
  // the text alone no longer shows that there were no tags.
  if (card.empty()) {
    *out = "yes";
    return true;
  }
  return write_tlvs_hex(card, nullptr, out, error);
}

// ---- Reader status ----

bool pre_card_status(void* arg, Status*, uint64_t*) {
  // A contactless-only model is not asked, and its kInterfaces goes into the start as it was set.
  return !has_trait(rec(dev_of(arg)).model, kClessOnly);
}

Status request_card_status(void* arg, uint64_t*) {
  const uint8_t all = 0x20;
  return request(dev_of(arg), kCmdCardStatus, Bytes(&all, 1), "get reader status");
}

Status receive_card_status(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = reply(dev, kCmdCardStatus >> 8, &f, "get reader status");
  if (s != K_STATE_MACHINE_NEXT) return s;
  // The reply must be exactly one byte; none and more than one are reported as separate device
  // errors.
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to get reader status: Response was empty");
    return K_STATE_MACHINE_ERROR;
  }
  if (f.data.size() > 1) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to get reader status: Bad data");
    return K_STATE_MACHINE_ERROR;
  }
  // This has to happen before step 4, where request_start reads kInterfaces: with a card already
  // in the slot the start then leaves contactless out.
  if (f.data[0] & kCardSeated) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Card is seated; starting contact-only transaction");
    disable_cless(dev);
  }
  return K_STATE_MACHINE_NEXT;
}

// ---- Start ----

Status request_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_neo_data_t& d = rec(dev);
  // receive_start ends in success whenever this flag is set, even on a bad status, so a flag left
  // from an earlier transaction would turn a failed start into a good one.
  d.mc_refund_aac = false;
  // receive_continue puts start_icc into the result, so tags of the previous card must be gone
  // before a new one is read.
  d.start_icc.clear();
  StartParams p;
  p.model = d.model;
  p.protocol = d.protocol;
  p.interfaces = static_cast<uint32_t>(get_uint(dev, kInterfaces));
  uint64_t v = 0;
  // Type and amount are set only when the state holds them, which lets build_start tell a missing
  // value from zero.
  if (K_store_get_uint(dev->state, kTrantype, &v)) p.trantype = v;
  if (K_store_get_uint(dev->state, kAmount, &v)) p.amount = v;
  p.quick_remove = get_bool(dev, kQuickRemove);
  p.timeout_ms = get_uint(dev, kTimeoutMs);
  // Checked before anything is sent, and only if contactless is still among the interfaces. A
  // missing amount counts as 0 and an amount equal to the limit passes: with the default limit,
  // 999999 cents go through and 1000000 are refused. After disable_cless the limit no longer
  // applies.
  if ((p.interfaces & kContactless) &&
      static_cast<int64_t>(p.amount.value_or(0)) > cless_limit(dev)) {
    set_result(dev, "interface_disabled", "4");
    log_error(dev, KD_RESULT_CLESS_OVERLIMIT, "Amount exceeds contactless limit");
    return K_STATE_MACHINE_ERROR;
  }
  p.placeholder_amount = KD_icc_gen_qc_placeholder_amount(dev);
  const std::time_t now = static_cast<std::time_t>(k::wall_clock().now());
  // If the local time cannot be had, the structure is zeroed, so build_start never sees a
  // half-filled one.
  if (localtime_r(&now, &p.local) == nullptr) p.local = std::tm{};
  StartRequest req;
  if (!build_start(p, &req)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to start transaction: Error building tag %s: %s",
              req.failed_tag.c_str(), req.error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  return request(dev, req.command_word, req.data, "start transaction", kStartMs);
}

// Fills the card tags a reply leaves out from the configuration.
void fill_card_tags(KD_dev_t* dev, Tags* card) {
  // In this function a tag is filled only if the reply lacks it, so the card's or reader's own
  // value wins. A configuration value that is missing or empty leaves the tag out.
  if (card->find("5F2A") == nullptr) {
    const char* c = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_CURRENCYCODE, true);
    if (c != nullptr && c[0] != '\0') card->set("5f2a", even_digits(c));
  }
  if (card->find("9F34") == nullptr) card->set("9f34", cvm_results(card->find("DF52")));
  if (card->find("9F35") == nullptr) {
    const char* t = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_TERMTYPE, true);
    if (t != nullptr && t[0] != '\0') card->set("9f35", t);
  }
  // Depends on the card's AID and is filled for Mastercard alone. The buffer starts zeroed, so if
  // no code is written the first character is still the terminator and the tag is left out.
  if (card->find("9F53") == nullptr &&
      KD_icc_brand(aid_of(*card).c_str()) == KD_ICC_BRAND_MASTERCARD) {
    char code[8] = {};
    KD_icc_gen_9F53(dev, code, sizeof code);
    if (code[0] != '\0') card->set("9f53", code);
  }
}

// The swipe block's tracks; its reader serial number must be the device's.
bool msr_read(KD_dev_t* dev, const std::string& hex, std::string* tracks, std::string* error) {
  // A missing info dictionary or serial number is passed on as an empty string, and read_msr_block
  // decides what that means.
  const char* serial = dev->info != nullptr ? K_hash_dict_get(dev->info, "serialnum") : nullptr;
  MsrBlock b;
  const bool ok = read_msr_block(hex, serial != nullptr ? serial : "", &b);
  // The log lines and e_id are passed on before the result is returned, so they are there for a
  // refused block as well.
  for (const auto& [level, text] : b.log) KD_dev_log(dev, level, "%s", text.c_str());
  if (b.e_id) set_result(dev, "e_id", b.e_id->c_str());
  *tracks = std::move(b.tracks);
  *error = std::move(b.error);
  return ok;
}

// Keeps the start's card tags for the continue and puts them into the result.
bool store_card_tags(KD_dev_t* dev, const Tags& card) {
  std::string hex, error;
  if (!icc_text(card, &hex, &error)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to start transaction: Tag write error: %s",
              error.c_str());
    return false;
  }
  // When there are no card tags the text is "yes", which goes into the result but is not kept:
  // start_icc then stays empty for the continue.
  if (!card.empty()) rec(dev).start_icc = hex;
  KD_icc_set(dev, hex.c_str(), false);
  return true;
}

// Reads the tags of a start reply, judges the outcome, then splits by interface. A swipe yields
// track data, a tap ends the transaction, and a chip card leaves it open and may ask for a
// continue. False means that the start failed; receive_start turns it into an error.
bool start_read_tags(KD_dev_t* dev, const Frame& f) {
  ChipReply r;
  if (!read_reply(dev, f, &r)) {
    log_error(dev, KD_RESULT_GENERICFAIL,
              r.e1_failed ? "Failed to start transaction: E1 read error: %s"
                          : "Failed to start transaction: Tag read error: %s",
              r.error.c_str());
    return false;
  }
  const uint32_t iface = r.attribution.card_interface;
  const bool msd = r.attribution.msd;
  Tags& card = r.card;
  const Tags& reader = r.reader;
  KD_neo_data_t& d = rec(dev);
  // Kept in the device record because the continue and complete replies are judged by the same
  // brand and do not work it out again.
  d.card_is_mastercard = KD_icc_brand(aid_of(card).c_str()) == KD_ICC_BRAND_MASTERCARD;
  const Outcome o = check_result(iface, reader, d.card_is_mastercard, get_uint(dev, kTrantype));
  bool ok = apply_outcome(dev, o);
  // The missing tags must be filled before store_card_tags writes the set out. A swipe is left
  // out, as its result is the track data.
  if (ok && iface != kSwipe) fill_card_tags(dev, &card);
  if (iface == kSwipe) {
    // Removed before the outcome is tested: after a swipe no chip transaction remains open,
    // whether the read went well or not.
    remove(dev, kEmvOpen);
    if (!ok) return false;
    const std::string* block = reader.find("DFEE23");
    if (block == nullptr || block->empty()) {
      log_error(dev, KD_RESULT_DEVICE_ERROR, "Missing trackdata from swipe");
      return false;
    }
    std::string tracks, error;
    if (!msr_read(dev, *block, &tracks, &error)) {
      log_error(dev, KD_RESULT_GENERICFAIL, "Failed to read trackdata: %s", error.c_str());
      return false;
    }
    // The key follows from the text: tracks with a '|' in them are stored as "e_trackdata", others
    // as "trackdata".
    set_result(dev, tracks.find('|') != std::string::npos ? "e_trackdata" : "trackdata",
               tracks.c_str());
    return true;
  }
  if (iface == kContactless) {
    // A tap needs no continue or complete from here, so the open mark set by receive_start is
    // taken back on success and failure alike.
    remove(dev, kEmvOpen);
    set_result(dev, "rfid", "yes");
    // Both places that could hold card tags are emptied before the error, so a refused MSD card
    // leaves none behind.
    if (msd) {
      KD_icc_set(dev, "", false);
      d.start_icc.clear();
      log_error(dev, KD_RESULT_UNSUPPORTEDCARD, "MSD Contactless cards not supported");
      return false;
    }
    // A tap's tags are stored even when the outcome failed, so a declined tap still reports them.
    // For a chip card the other branch stores them only after a good outcome.
    if (!store_card_tags(dev, card)) return false;
  } else if (ok && !store_card_tags(dev, card)) {
    return false;
  }
  // The entry is read by pre_continue, which decides from it whether "EMV begin" goes on to the
  // continue step.
  if (ok && o.has_emv_code && o.emv_code == kNeedsContinue) set_result(dev, "needcontinue", "yes");
  return ok;
}

Status receive_start(void* arg, uint64_t* next_id) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  for (;;) {
    // The command is given as 0 and tested below instead, because either 0x02 or 0x60 may answer a
    // start. A frame with any other command is logged and dropped, and the loop takes the next
    // one.
    const Status s = receive(dev, 0, &f, "start transaction");
    if (s != K_STATE_MACHINE_NEXT) {
      // While waiting the timer has to keep running, since this step is entered again for the next
      // frame; on a failure it is stopped.
      if (s != K_STATE_MACHINE_WAIT) K_event_timer_stop(dev->op_timer);
      return s;
    }
    if (f.command != 0x02 && f.command != 0x60) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
                 "incorrect command: expected 0x02 or 0x60, received 0x%02X", f.command);
      continue;
    }
    if (f.status != kStatusAck) break;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Received ACK");  // the timer runs on
  }
  K_event_timer_stop(dev->op_timer);
  // A card was inserted during the start. Contactless is switched off first, then step 4 runs
  // request_start again, which picks up the reduced interfaces and sends a new start.
  if (f.status == kStatusInserted) {
    disable_cless(dev);
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Restarting transaction as contact-only");
    *next_id = 4;
    return K_STATE_MACHINE_NEXT;
  }
  if (f.status == kStatusOk || f.status == kStatusOnline) {
    if (f.status == kStatusOnline) {
      KD_dev_log(dev, KD_LOGLEVEL_INFO, "Contactless transaction: Online authorization requested");
    }
    // Set before the data is read, so a chip read that fails later still leaves the transaction
    // marked open. start_read_tags removes the mark again for swipes and taps.
    set_bool(dev, kEmvOpen, true);
    if (f.data.empty()) {
      log_error(dev, KD_RESULT_GENERICFAIL, "Failed to start transaction: No response from device");
      return K_STATE_MACHINE_ERROR;
    }
    return start_read_tags(dev, f) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
  }
  // A bad status may still come with tags. Reading them can report a more exact error or set
  // mc_refund_aac, so this must come before both the refund test and the general status error.
  if (!f.data.empty() && !start_read_tags(dev, f)) return K_STATE_MACHINE_ERROR;
  // The flag can only come from the read just done, because request_start cleared it. It turns
  // this bad status into the end of a successful refund.
  if (rec(dev).mc_refund_aac) {
    dev->result_code = KD_RESULT_SUCCESS;
    return K_STATE_MACHINE_DONE;
  }
  const Protocol p = rec(dev).protocol;
  log_error(dev, status_result(f.command, f.status), "Failed to start transaction: %s (code %02X)",
            status_name(p, f.command, f.status), f.status);
  return K_STATE_MACHINE_ERROR;
}

// ---- Continue, complete ----

// The texts of a continue or complete reply.
struct Texts {
  const char* what;        // the action text of the transport's messages
  const char* failed;      // "Failed to continue transaction: %s"
  const char* empty;       // "... response empty"
  const char* read_tags;   // "Failed to read continue tags: %s"
  const char* write_tags;  // "Failed to write out continue tags: %s"
};
// The texts for `failed`, `read_tags` and `write_tags` are used as format strings with one string
// argument, so each needs exactly one %s. `empty` is printed as plain text.
constexpr Texts kContinueTexts = {"continue transaction", "Failed to continue transaction: %s",
                                  "Failed to continue transaction: response empty",
                                  "Failed to read continue tags: %s",
                                  "Failed to write out continue tags: %s"};
constexpr Texts kCompleteTexts = {"complete transaction", "Failed to complete transaction: %s",
                                  "Failed to complete transaction: response empty",
                                  "Failed to read complete tags: %s",
                                  "Failed to write out complete tags: %s"};

// A continue or complete reply read into `r` and its card tags as "icc" text. NEXT when read,
// WAIT for more, ERROR after a reported failure.
Status chip_reply(KD_dev_t* dev, const Texts& t, ChipReply* r, std::string* icc) {
  Frame f;
  Status s;
  // The loop skips ACK frames and stops at the first other frame or at the first status that is
  // not NEXT, so `f` is filled below only when `s` is NEXT.
  while ((s = receive(dev, 0x60, &f, t.what)) == K_STATE_MACHINE_NEXT && f.status == kStatusAck) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Received ACK");  // the timer runs on
  }
  // Waiting must return before the timer is stopped, or the time limit would be lost between two
  // frames.
  if (s == K_STATE_MACHINE_WAIT) return s;
  K_event_timer_stop(dev->op_timer);
  if (s != K_STATE_MACHINE_NEXT) return s;
  // status_result maps the reader's status to a result code, and anything but success ends here,
  // before the data is looked at.
  if (const KD_result_t code = status_result(f.command, f.status); code != KD_RESULT_SUCCESS) {
    log_error(dev, code, t.failed, status_name(rec(dev).protocol, f.command, f.status));
    return K_STATE_MACHINE_ERROR;
  }
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_GENERICFAIL, "%s", t.empty);
    return K_STATE_MACHINE_ERROR;
  }
  if (!read_reply(dev, f, r)) {
    log_error(dev, KD_RESULT_GENERICFAIL, t.read_tags, r->error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  std::string error;
  if (!icc_text(r->card, icc, &error)) {
    log_error(dev, KD_RESULT_GENERICFAIL, t.write_tags, error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

Status request_continue(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Marked open before the command goes out. receive_continue takes the mark back when the outcome
  // does not ask for a complete.
  set_bool(dev, kEmvOpen, true);
  const uint8_t d[] = {0x00, 0x7F, 0x7F};
  return request(dev, kCmdContinue, d, "continue transaction");
}

Status receive_continue(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ChipReply r;
  std::string icc;
  const Status s = chip_reply(dev, kContinueTexts, &r, &icc);
  const uint32_t iface = r.attribution.card_interface;
  if (s != K_STATE_MACHINE_NEXT) return s;
  KD_neo_data_t& d = rec(dev);
  // The start's tags go into the result before those of the continue and are then dropped. Both
  // are set before the outcome is judged, so a declined continue still reports its tags.
  KD_icc_set(dev, d.start_icc.c_str(), false);
  d.start_icc.clear();
  KD_icc_set(dev, icc.c_str(), true);
  const Outcome o = check_result(iface, r.reader, d.card_is_mastercard, get_uint(dev, kTrantype));
  if (!apply_outcome(dev, o)) return K_STATE_MACHINE_ERROR;
  // With code 0x0004 the host has to answer first, so the mark stays set and the caller is told to
  // send a complete. With any other passed outcome the transaction is over.
  if (o.has_emv_code && o.emv_code == kGoesOnline) {
    set_result(dev, "needcomplete", "yes");
    set_result(dev, "goonline", "yes");
  } else {
    remove(dev, kEmvOpen);
  }
  return K_STATE_MACHINE_DONE;
}

Status request_complete(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The kept start tags are of use to a continue only; at this point they would be stale.
  rec(dev).start_icc.clear();
  const bool no_host = get_bool(dev, kNoHostResponse);
  const char* host = get_str(dev, kHostIcc);
  Tags tags;
  // Without a host response the tag set stays empty and the host's text is not looked at.
  // Otherwise that text is required: null and empty both end in an error before anything is sent.
  if (!no_host) {
    if (host == nullptr || host[0] == '\0') {
      log_error(dev, KD_RESULT_GENERICFAIL, "Failed to complete transaction: Missing ICC data");
      return K_STATE_MACHINE_ERROR;
    }
    TlvRead r;
    const bool ok = read_tlvs_hex(host, tlv_context(dev), &r);
    // Logged before `ok` is tested, so the lines of a failed reading show how far it came.
    for (const std::string& line : r.log) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s", line.c_str());
    if (!ok) {
      log_error(dev, KD_RESULT_GENERICFAIL, "Failed to complete transaction: %s", r.error.c_str());
      return K_STATE_MACHINE_ERROR;
    }
    tags = r.card;
  }
  std::vector<uint8_t> body;
  std::string error;
  if (!build_complete(tags, no_host, &body, &error)) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to complete transaction: %s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  set_bool(dev, kEmvOpen, true);
  return request(dev, kCmdComplete, body, "complete transaction");
}

Status receive_complete(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ChipReply r;
  std::string icc;
  Status s = chip_reply(dev, kCompleteTexts, &r, &icc);
  const uint32_t iface = r.attribution.card_interface;
  if (s == K_STATE_MACHINE_NEXT) {
    // Stored before the outcome is judged, so a declined transaction still reports its tags.
    KD_icc_set(dev, icc.c_str(), false);
    const Outcome o =
        check_result(iface, r.reader, rec(dev).card_is_mastercard, get_uint(dev, kTrantype));
    if (apply_outcome(dev, o)) {
      // A passed outcome ends the transaction. On failure the mark stays set.
      remove(dev, kEmvOpen);
      s = K_STATE_MACHINE_DONE;
    } else {
      s = K_STATE_MACHINE_ERROR;
    }
  }
  // Runs on each way out of this step, because the decline code may have been set by chip_reply as
  // well as by apply_outcome.
  if (dev->result_code == KD_RESULT_DECLINE) dev->result_code = KD_RESULT_CARDDECLINE;
  return s;
}

// The continue of a begin runs only when the start asks for it; the begin's result never says so.
bool pre_continue(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* v = K_hash_dict_get(dev->result, "needcontinue");
  // The answer is worked out before the entry is removed, since `v` points to text held by the
  // dictionary. "yes" and "true" match in any letter case, as does an exact "1"; a missing entry
  // means no.
  const bool run = v != nullptr && (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 ||
                                    std::strcmp(v, "1") == 0);
  K_hash_dict_remove(dev->result, "needcontinue");
  return run;
}

K_state_machine_t* sub_reader_status() {
  return build("Reader Status", kPaymentFlowFlags,
               {{2, "Request reader status", request_card_status},
                {3, "Receive reader status", receive_card_status}});
}

}  // namespace

// The status query comes first, because a seated card changes the interfaces that step 4 sends.
// The cleanup is attached to step 4, the one that opens the transaction. Step 4 is also where
// receive_start returns to after an insertion.
K_state_machine_t* flow_emv_start() {
  return build(
      "EMV start", kPaymentFlowFlags,
      {{1, "Get reader status", nullptr, sub_reader_status, pre_card_status},
       {4, "Start EMV transaction", request_start, nullptr, nullptr, nullptr, cleanup_emv_cancel},
       {5, "Receive start response", receive_start}});
}

K_state_machine_t* flow_emv_continue() {
  return build("EMV continue", kPaymentFlowFlags,
               {{1, "Continue EMV transaction", request_continue, nullptr, nullptr, nullptr,
                 cleanup_emv_cancel},
                {2, "Receive responses", receive_continue}});
}

K_state_machine_t* flow_emv_complete() {
  return build("EMV complete", kPaymentFlowFlags,
               {{1, "Complete EMV transaction", request_complete, nullptr, nullptr, nullptr,
                 cleanup_emv_cancel},
                {2, "Receive responses", receive_complete}});
}

// pre_continue runs after the start and reads the "needcontinue" entry it left. Without that entry
// the begin ends with the start's result.
K_state_machine_t* flow_emv_begin() {
  return build("EMV begin", kFlowFlags,
               {{1, "Start payment", nullptr, flow_emv_start},
                {2, "Continue payment", nullptr, flow_emv_continue, pre_continue}});
}

}  // namespace kd::neo
