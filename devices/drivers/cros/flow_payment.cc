// "payment start": drains what an earlier transaction left, starts the reader's EMV
// transaction, answers its requests (date and time, amount, application, final confirmation)
// and ends with the card data, the online request or the reader's own result.

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/ops/op.h"
#include "drivers/cros/app_select.h"
#include "drivers/cros/flows.h"
#include "drivers/cros/message_io.h"
#include "drivers/cros/messages.h"
#include "drivers/cros/swipe_data.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "ktlv/tlv.h"

namespace kd::cros {
namespace {

// Runs a card payment as a conversation centred on pay_receive, which acknowledges the reader's
// message and picks the state that handles it. An answering state sends its reply and names the
// acknowledgement it expects; pay_receive_ack takes that and leads back to pay_receive. Message
// bodies pass between states through keep_last_data and last_data, and flags such as kDraining and
// kCardRequested are stored on the device because states are left and entered again. The flow
// starts in a draining mode and requests the EMV start only when that ends. It finishes with
// swiped or keyed data, with an online request, or after the wait for card removal.
enum PayState : uint64_t {
  kInit = 1, kStartEmv = 2, kDateTime = 3, kSetAmount = 4, kSelectApp = 5, kSelectWait = 6,
  kSelectSend = 7, kConfirmApp = 8, kCardData = 9, kGoOnline = 10, kMsdComplete = 11,
  kPayReceiveAck = 12, kPayReceive = 13, kPayWaitRemove = 14, kPayResetCancel = 17,
};

// An acknowledgement is its command plus one with the top bit flipped: 0x0110 is answered by
// 0x8111, and 0x8200 by 0x0201. Codes with the top bit set are those sent to the reader.
enum Cmd2 : uint16_t {
  kDisplayUnknown = 0x000A,
  kDateTimeRequest = 0x0110,
  kDateTimeAck = 0x8111,
  kReturnDateTime = 0x8114,
  kReturnDateTimeAck = 0x0115,
  kStartEmvCmd = 0x8200,
  kStartEmvAck = 0x0201,
  kSetAmountCmd = 0x8206,
  kSetAmountAck = 0x0207,
  kAppList = 0x020A,
  kAppListAck = 0x820B,
  kReturnApp = 0x820C,
  kReturnAppAck = 0x020D,
  kFinalConfirm = 0x0228,
  kFinalConfirmAck = 0x8229,
  kReturnConfirm = 0x822A,
  kReturnConfirmAck = 0x022B,
  kAmountRequest = 0x0240,
  kAmountRequestAck = 0x8241,
};

constexpr int64_t kDefaultTimeoutMs = 150000;
// Added to the card wait given to the reader, so that the reader's own time-out normally comes
// first. The default wait makes the overall timer 153000 ms.
constexpr int64_t kOverallExtraMs = 3000;
constexpr int64_t kPayDrainMs = 100;
constexpr int64_t kDelayStartMs = 2000;
constexpr int64_t kPersistentMs = 500;
constexpr int64_t kExtSelectMs = 150000;
// Lies outside 0 to 7, the range of the interface bits that share its tag.
constexpr uint8_t kKeyedMode = 9;
constexpr uint8_t kDisplayBadInsert = 49;
constexpr const char* kIdPrefix = "Veilstrand|";
constexpr const char* kMsdApproval = "8A023030";

// 9C of a trantype; -1 leaves it out.
int trantype_9c(bool stored, uint64_t t) {
  // Tested first, because an absent trantype must not be mistaken for a stored number. A stored
  // number outside the list, such as 11, gives -1.
  if (!stored) return 0x04;
  switch (t) {
    case 0: case 1: case 3: case 5: case 10: return 0x04;
    case 4: return 0x06;
    case 2: case 6: case 7: case 8: case 9: return 0x14;
    default: return -1;
  }
}

// Packs the last two decimal digits into one byte: 47 becomes 0x47. Higher digits are dropped, so
// callers split longer numbers first.
uint8_t bcd(unsigned v) { return static_cast<uint8_t>((v / 10 % 10) << 4 | v % 10); }

// The length is written as one byte, so a value must stay under 128 bytes to be read back as
// short-form BER.
void add_tlv(std::vector<uint8_t>* out, std::initializer_list<uint8_t> tag,
             std::span<const uint8_t> value) {
  out->insert(out->end(), tag.begin(), tag.end());
  out->push_back(static_cast<uint8_t>(value.size()));
  out->insert(out->end(), value.begin(), value.end());
}

// The fields are plain binary, unlike the BCD time-out sent in the same payload: the year 2025
// goes out as 25, which is 0x19. tm_mon counts from zero, hence the added one.
std::vector<uint8_t> local_datetime() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return {static_cast<uint8_t>(tm.tm_year % 100), static_cast<uint8_t>(tm.tm_mon + 1),
          static_cast<uint8_t>(tm.tm_mday), static_cast<uint8_t>(tm.tm_hour),
          static_cast<uint8_t>(tm.tm_min), static_cast<uint8_t>(tm.tm_sec)};
}

int64_t timeout_ms(KD_dev_t* dev) {
  // An absent, negative or zero time-out takes the reader's default card wait.
  const int64_t t = has(dev, kTimeoutMs) ? get_int(dev, kTimeoutMs) : 0;
  return t > 0 ? t : kDefaultTimeoutMs;
}

// The presence of the parameter decides, whatever its value.
bool keyed(KD_dev_t* dev) { return has(dev, kKeyedVerify); }

std::vector<uint8_t> start_emv_payload(KD_dev_t* dev) {
  std::vector<uint8_t> out;
  // get_uint is read even when no trantype is stored; trantype_9c then ignores the number.
  const int tc = trantype_9c(has(dev, kTrantype), get_uint(dev, kTrantype));
  if (tc >= 0) {
    const uint8_t v = static_cast<uint8_t>(tc);
    add_tlv(&out, {0x9C}, std::span(&v, 1));
  }
  const uint8_t mode = keyed(dev) ? kKeyedMode : static_cast<uint8_t>(get_uint(dev, kInterfaces) & 7);
  add_tlv(&out, {0xDF, 0x0E}, std::span(&mode, 1));
  const int64_t ms = timeout_ms(dev);
  // Part seconds round up, so 1500 ms becomes 2 s and a short time-out never turns into zero. The
  // cap is what four BCD digits can hold, and it is tested before the cast so that a huge value
  // can't wrap. The default of 150 s is sent as 01 50.
  const unsigned secs = ms > 9999000 ? 9999u : static_cast<unsigned>((ms + 999) / 1000);
  const uint8_t df60[] = {bcd(secs / 100), bcd(secs % 100)};
  add_tlv(&out, {0xDF, 0x60}, df60);
  const uint8_t nines[] = {0x99, 0x99};
  for (uint8_t t : {0x61, 0x64, 0x65, 0x67, 0x68}) add_tlv(&out, {0xDF, t}, nines);
  add_tlv(&out, {0xDF, 0x04}, local_datetime());
  return out;
}

std::vector<uint8_t> load_field_bytes(KD_dev_t* dev, KD_load_field_t field, const char* dflt) {
  const char* v = dev->load != nullptr ? KD_load_get_emvfield(dev->load, "", field, false) : nullptr;
  // The default stands in when there is no load, no field or an empty one, and again below when
  // the text isn't hex.
  std::string hex = v != nullptr && v[0] != '\0' ? v : dflt;
  // Whole bytes need an even number of digits: a currency code stored as "840" becomes 08 40, and
  // an exponent "2" becomes 02.
  if (hex.size() % 2 != 0) hex.insert(hex.begin(), '0');
  std::vector<uint8_t> b;
  if (!k::hex_decode(hex, &b).ok()) (void)k::hex_decode(dflt, &b);
  return b;
}

std::vector<uint8_t> set_amount_payload(KD_dev_t* dev) {
  uint64_t amount = get_uint(dev, kAmount);
  // A zero amount is replaced by a placeholder for the reader's sake. For trantype 4,
  // pay_go_online later writes zeros over the amounts in the tags that are kept.
  if (amount == 0) amount = KD_icc_gen_qc_placeholder_amount(dev);
  std::vector<uint8_t> out;
  add_tlv(&out, {0x9F, 0x02}, bcd6(amount));
  const uint8_t zeros[6] = {};
  add_tlv(&out, {0x9F, 0x03}, zeros);
  add_tlv(&out, {0x5F, 0x2A}, load_field_bytes(dev, KD_LOAD_FIELD_CURRENCYCODE, "0840"));
  add_tlv(&out, {0x5F, 0x36}, load_field_bytes(dev, KD_LOAD_FIELD_CURRENCYEXP, "02"));
  return out;
}

Status send_answer(KD_dev_t* dev, uint16_t cmd, std::span<const uint8_t> payload,
                   uint16_t ack, uint16_t ignore, uint64_t* next) {
  // The expectation is set before the send, so the acknowledgement can't arrive unannounced. Each
  // caller passes the request it is answering as ignore, so that a repeat of it is not taken for a
  // wrong reply.
  KD_cros_expect_ack_ignore(dev, ack, command_name(ack), ignore);
  *next = kPayReceiveAck;
  return KD_cros_send(dev, cmd, payload, kRequestMs);
}

// ---- States ----

Status pay_init(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  // card_read_done leaves this timer running for 500 ms after a swipe or keyed read. A payment
  // that begins within that time is held back for 2 s. The need is stored as a flag, since the
  // timer is stopped here and the state is entered again while it waits.
  if (timer_running(d->persistent_timer)) {
    set_bool(dev, kDelayStart, true);
    K_event_timer_stop(d->persistent_timer);
  }
  if (get_bool(dev, kDelayStart)) {
    if (KD_op_delay(dev, kDelayStartMs)) return K_STATE_MACHINE_WAIT;
    // Removed only when the delay is over; earlier, the next entry would skip the rest of it.
    remove(dev, kDelayStart);
  }
  // Flag and timer belong together: pay_receive reads a set flag with a stopped timer as the end
  // of the drain.
  set_bool(dev, kDraining, true);
  start_timer(d->force_timer, kPayDrainMs);
  *next = kPayReceive;
  return KD_cros_send(dev, kDisplayMessageAck, {}, 0);
}

Status pay_start_emv(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // The first card request of this transaction must count as the first. A flag left from before
  // would make pay_receive report it as a bad tap when contactless is enabled.
  remove(dev, kCardRequested);
  if (!keyed(dev)) {
    // Indexed by the three interface bits, so interfaces 3 shows status 15. Entry 0 only fills the
    // place of "no interface", which the test below skips.
    constexpr int kStatus[] = {0, 18, 17, 15, 19, 16, 14, 13};
    const uint64_t i = get_uint(dev, kInterfaces) & 7;
    if (i != 0) KD_emvstatus_update(dev, static_cast<KD_emvstatus_t>(kStatus[i]));
  }
  // Limits the whole card wait. pay_receive stops the shorter request timer once the reader asks
  // for a card, and this one then remains.
  start_timer(data(dev)->overall_timer, timeout_ms(dev) + kOverallExtraMs);
  KD_cros_expect_ack(dev, kStartEmvAck, command_name(kStartEmvAck));
  *next = kPayReceiveAck;
  return KD_cros_send(dev, kStartEmvCmd, start_emv_payload(dev), kRequestMs);
}

Status pay_datetime(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> payload;
  // The clock is read again here, as time has passed since the start request carried the same tag.
  add_tlv(&payload, {0xDF, 0x04}, local_datetime());
  return send_answer(dev, kReturnDateTime, payload, kReturnDateTimeAck, kDateTimeRequest, next);
}

Status pay_set_amount(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  return send_answer(dev, kSetAmountCmd, set_amount_payload(dev), kSetAmountAck, kAmountRequest,
                     next);
}

// Reads the list twice: a first pass only logs the entries, then app_candidates builds the choices
// and decides whether the list is valid. One remaining candidate is sent directly; several go to
// an external selection if one is available, and otherwise default_candidate decides.
Status pay_select_app(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<AppCandidate> cands;
  std::string bad;
  const std::span<const uint8_t> list = last_data(dev);
  std::vector<Tlv> top;
  read_tlvs(list, &top);
  for (const Tlv& t : top) {
    if (t.tag != "BF0C") continue;
    std::vector<Tlv> entries;
    read_tlvs(t.value, &entries);
    for (const Tlv& e : entries) {
      if (e.tag == "61") KD_cros_log_tags(dev, KD_LOGLEVEL_DEBUG, "App tags:", e.value);
    }
    break;
  }
  if (!app_candidates(list, &cands, &bad)) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Couldn't parse app tags during selection: %s",
                      ("malformed TLV " + bad).c_str());
    return K_STATE_MACHINE_ERROR;
  }
  for (const AppCandidate& c : cands) {
    if (!c.confirm_read) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Could not interpret tag 87: %s", c.prio.c_str());
    }
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
               "App Candidate #%d: \n  AID:     %s\n  IIN:     %s\n  Confirm: %s\n  Name:    %s\n",
               c.index, c.aid.c_str(), c.iin.c_str(), c.confirm ? "yes" : "no", c.name.c_str());
  }
  // Checked before the list is thinned and indexed, since the code below needs at least one
  // candidate.
  if (cands.empty()) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "app list in selection message is empty");
    return K_STATE_MACHINE_ERROR;
  }
  // Done before the count, so that a list reduced to one entry is answered without asking anyone.
  drop_global_beside_debit(&cands);
  if (cands.size() == 1) {
    // The candidate's own index is sent, not its position in the vector, because removed entries
    // shift positions.
    set_uint(dev, kAppIndex, cands[0].index);
    *next = kSelectSend;
    return K_STATE_MACHINE_NEXT;
  }
  K_hash_dict_t* choices = K_hash_dict_create(8, 0);
  for (const AppCandidate& c : cands) {
    // The key is the index the answer will bring back. Candidates without a name are not offered.
    if (!c.name.empty()) K_hash_dict_insert(choices, std::to_string(c.index).c_str(), c.name.c_str());
  }
  // An answer left from an earlier selection would satisfy pay_select_wait at once.
  dev->extselect_answer.clear();
  const int external = KD_extselect_update(dev, 1, choices);
  K_hash_dict_destroy(choices);
  if (external != 0) {
    // This step waits for a choice from outside, so it gets 150 s; pay_select_wait stops the timer
    // when the answer arrives.
    K_event_timer_start(dev->op_timer, kExtSelectMs);
    *next = kSelectWait;
    return K_STATE_MACHINE_NEXT;
  }
  set_uint(dev, kAppIndex, default_candidate(cands));
  *next = kSelectSend;
  return K_STATE_MACHINE_NEXT;
}

Status pay_select_wait(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  if (dev->extselect_answer.empty()) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  // The answer is a decimal key from the choices that pay_select_app offered: "2" selects the
  // candidate whose index is 2.
  set_uint(dev, kAppIndex, std::strtoull(dev->extselect_answer.c_str(), nullptr, 10));
  *next = kSelectSend;
  return K_STATE_MACHINE_NEXT;
}

Status pay_select_send(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const auto index = static_cast<uint8_t>(get_uint(dev, kAppIndex));
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Selected app candidate #%d", index);
  std::vector<uint8_t> payload;
  add_tlv(&payload, {0xDF, 0x24}, std::span(&index, 1));
  return send_answer(dev, kReturnApp, payload, kReturnAppAck, kAppList, next);
}

Status pay_confirm(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  // A complete TLV written out by hand: tag DE, length 1, value 0. The reply is the same for every
  // transaction.
  const uint8_t de[] = {0xDE, 0x01, 0x00};
  return send_answer(dev, kReturnConfirm, de, kReturnConfirmAck, kFinalConfirm, next);
}


std::string pay_hex(std::span<const uint8_t> b) { return k::hex_encode(b, true); }

// Read by pay_init when the next payment starts. Only the swipe and keyed paths call it.
void card_read_done(KD_dev_t* dev) { start_timer(data(dev)->persistent_timer, kPersistentMs); }

Status pay_card_data(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  // The card has been presented, so the limit on waiting for it no longer applies.
  K_event_timer_stop(d->overall_timer);
  const std::span<const uint8_t> body = last_data(dev);
  KD_cros_log_tags(dev, KD_LOGLEVEL_DEBUG, "Card data tags:", body);
  std::vector<Tlv> tlvs;
  read_tlvs(body, &tlvs);
  bool keyed_entry = false;
  // Points into tlvs, which must not change until the swipe is decoded. Decoding waits for the end
  // of the loop, so an error code or keyed entry takes effect wherever its tag stands in the
  // message.
  const Tlv* df41 = nullptr;
  for (const Tlv& t : tlvs) {
    if ((t.tag == "5F24" && t.value.size() == 3) || (t.tag == "DF8753" && t.value.size() == 2)) {
      // Both tags start with year and month, and the result wants the month first: 27 03 31
      // becomes "0327". The day of the three-byte form is dropped.
      put_result(dev, "expdate", pay_hex(t.value.subspan(1, 1)) + pay_hex(t.value.first(1)));
    } else if (t.tag == "5F24" || t.tag == "DF8753") {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Possible bad data for expiration date (length of %zu)",
                 t.value.size());
    } else if (t.tag == "C4") {
      std::string v = pay_hex(t.value);
      // A number with an odd count of digits is padded with one F to fill its last byte, so at
      // most one is removed.
      if (!v.empty() && v.back() == 'F') v.pop_back();
      put_result(dev, "e_datafieldmasked", v);
    } else if (t.tag == "C9") {
      put_result(dev, "e_datafield", pay_hex(t.value));
    } else if (t.tag == "DF07") {
      put_result(dev, "e_id", pay_hex(t.value));
    } else if (t.tag == "DF50" && !t.value.empty()) {
      switch (t.value[0]) {
        case 0x04:
          keyed_entry = true;
          break;
        case 0xF9:
        case 0xFA:
          KD_cros_log_error(dev, KD_RESULT_GENERICFAIL, "Keyed entry error");
          return K_STATE_MACHINE_ERROR;
        case 0xFC:
        case 0xFE:
          KD_cros_log_error(dev, KD_RESULT_BADREAD, "Bad swipe");
          return K_STATE_MACHINE_ERROR;
        case 0xFF:
          KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
          if (d->model != Model::kWisePad2) set_bool(dev, kCardIn, true);
          KD_cros_log_error(dev, KD_RESULT_FAILURE_ICC, "Not ICC card inserted");
          return K_STATE_MACHINE_ERROR;
        default:
          break;
      }
    } else if (t.tag == "DF822D" && !t.value.empty() && t.value[0] != 0) {
      KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Device error while waiting for card data");
      return K_STATE_MACHINE_ERROR;
    } else if (t.tag == "DF41" && df41 == nullptr) {
      df41 = &t;
    }
  }
  // Decided before the test for DF41, because keyed entry has no swipe data to offer.
  if (keyed_entry) {
    put_result(dev, "e_datafieldfmt", "account");
    card_read_done(dev);
    return K_STATE_MACHINE_DONE;
  }
  if (df41 == nullptr) {
    KD_cros_log_error(dev, KD_RESULT_BADREAD, "swipe data tag missing entirely");
    return K_STATE_MACHINE_ERROR;
  }
  Swipe s;
  const char* error = nullptr;
  if (!decode_swipe(df41->value, &s, &error)) {
    KD_cros_log_error(dev, KD_RESULT_BADREAD, "%s", error);
    return K_STATE_MACHINE_ERROR;
  }
  // Replaces an e_id that tag DF07 may have stored in the loop; on the keyed path that earlier one
  // stays.
  put_result(dev, "e_id", swipe_e_id(s));
  put_result(dev, "e_trackdata", swipe_trackdata(s));
  card_read_done(dev);
  return K_STATE_MACHINE_DONE;
}

const char* tag_of(K_hash_dict_t* tags, const char* tag) { return K_tlv_tag_get_data_raw(tags, tag); }

Status pay_go_online(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  K_event_timer_stop(d->overall_timer);
  std::vector<Tlv> tlvs;
  read_tlvs(last_data(dev), &tlvs);
  // The first of the three containers decides: DF3B asks for a host decision, while the other two
  // only deliver data.
  const Tlv* found = nullptr;
  for (const Tlv& t : tlvs) {
    if (t.tag == "DF3B" || t.tag == "DF3C" || t.tag == "DF3D") {
      found = &t;
      break;
    }
  }
  if (found == nullptr) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Device request to send data to server was empty");
    return K_STATE_MACHINE_ERROR;
  }
  const bool online = found->tag == "DF3B";
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s",
             online                   ? "Send to server: Online Process Data (GO ONLINE)"
             : found->tag == "DF3C" ? "Send to server: Batch Data"
                                    : "Send to server: Reversal Data");
  char err[256] = "";
  // The container is turned into a tag table so that single tags can be added, replaced and
  // removed before the rest is written back as the ICC data.
  K_hash_dict_t* tags = K_tlv_parse_tlv(pay_hex(found->value).c_str(), err, sizeof err);
  if (tags == nullptr) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR, "Couldn't parse EMV auth message data: %s", err);
    return K_STATE_MACHINE_ERROR;
  }
  const char* aid = tag_of(tags, "9F06");
  // The application identifier may sit under any of three tags, tried in this order. With none of
  // them the brand is unknown and no 9F53 is added.
  if (aid == nullptr) aid = tag_of(tags, "4F");
  if (aid == nullptr) aid = tag_of(tags, "84");
  // A 9F53 that came with the data is kept; one is generated only where it is absent.
  if (aid != nullptr && KD_icc_brand(aid) == 4 && tag_of(tags, "9F53") == nullptr) {
    char code[8] = "";
    KD_icc_gen_9F53(dev, code, sizeof code);
    K_tlv_tag_insert_binary(tags, "9F53", code, nullptr, 0);
  }
  if (get_uint(dev, kTrantype) == 4 && has(dev, kTrantype)) {
    K_tlv_tag_insert_binary(tags, "9F02", "000000000000", nullptr, 0);
    K_tlv_tag_insert_binary(tags, "9F03", "000000000000", nullptr, 0);
  }
  bool msd = false;
  if (const char* cvm = tag_of(tags, "9F39")) {
    // The entry mode is two digits read as decimal: "05" gives 5 and "91" gives 91. Modes 5 and 95
    // mark a card in the slot, 7 and 91 a contactless one, and 91 is contactless in stripe mode.
    const long mode = std::strtol(cvm, nullptr, 10);
    if (mode == 5 || mode == 95) set_bool(dev, kCardIn, true);
    if (mode == 7 || mode == 91) {
      put_result(dev, "rfid", "yes");
      d->contactless = true;
      msd = mode == 91;
    }
  }
  if (const char* c7 = tag_of(tags, "C7")) {
    put_result(dev, "e_id", std::string(kIdPrefix) + c7);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "e_id: %s", (std::string(kIdPrefix) + c7).c_str());
  }
  if (const char* c8 = tag_of(tags, "C8")) {
    std::string track;
    // Puts a readable head before the encrypted track. With C4 374245FFFFF1000F and 5F24 270331 it
    // is "374245*****1000=2703|": inner F digits become stars, trailing ones are padding and go.
    // The expiry stays year first here, unlike expdate. Without C4 the track is C8 alone.
    if (const char* c4 = tag_of(tags, "C4")) {
      std::string pan = c4;
      for (char& ch : pan) {
        if (ch == 'F') ch = '*';
      }
      while (!pan.empty() && pan.back() == '*') pan.pop_back();
      track = pan;
      const char* exp = tag_of(tags, "5F24");
      if (exp != nullptr && std::string(exp).size() >= 4) track += "=" + std::string(exp, 4);
      track += "|";
    }
    track += c8;
    put_result(dev, "e_trackdata", track);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "e_trackdata: <%zu bytes>", track.size());
  }
  // These were used above for e_id and e_trackdata, so they can go only now; what remains becomes
  // the ICC data.
  for (const char* t : {"C0", "C2", "C4", "C7", "C8"}) K_tlv_tag_remove(tags, t);
  if (msd) K_tlv_tag_remove(tags, "9F33");
  char* kept = K_tlv_output_tlv(0, tags, err, sizeof err);
  K_hash_dict_destroy(tags);
  if (kept != nullptr) {
    std::vector<uint8_t> bytes;
    (void)k::hex_decode(kept, &bytes);
    KD_cros_log_tags(dev, KD_LOGLEVEL_DEBUG, "Tags:", bytes);
    KD_icc_set(dev, kept, true);
    std::free(kept);
  }
  if (msd) {
    const char* icc = dev->result != nullptr ? K_hash_dict_get(dev->result, "icc") : nullptr;
    if (icc != nullptr) {
      // Copied first, because the insert and the remove both change the dictionary that icc points
      // into.
      const std::string moved = icc;
      K_hash_dict_insert(dev->result, "icc_nonemv", moved.c_str());
      K_hash_dict_remove(dev->result, "icc");
    }
    set_bool(dev, kMsd, true);
  }
  // Batch and reversal data are stored, but the transaction isn't over: the flow returns to
  // receiving for the reader's result.
  if (!online) {
    *next = kPayReceive;
    return K_STATE_MACHINE_NEXT;
  }
  put_result(dev, "goonline", "yes");
  set_bool(dev, kNeedComplete, true);
  set_bool(dev, kOnlinePending, true);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "GO ONLINE");
  if (msd) {
    // A stripe-mode read can't use a host answer on the reader, so a fixed approval takes its
    // place and the completion runs at once. The result gets no "needcomplete", which is set only
    // on the path below.
    set_str(dev, kOnlineResult, kMsdApproval);
    set_bool(dev, kNoHostResponse, false);
    *next = kMsdComplete;
    return K_STATE_MACHINE_NEXT;
  }
  put_result(dev, "needcomplete", "yes");
  return K_STATE_MACHINE_DONE;
}

// The stripe-mode completion only tells the reader to finish: its outcome ends the payment.
Status msd_complete_post(void*, Status sub, uint64_t*) {
  // Done ends the flow here; passing on any other status could lead into the acknowledgement state
  // that follows in the list.
  return sub == K_STATE_MACHINE_ERROR ? K_STATE_MACHINE_ERROR : K_STATE_MACHINE_DONE;
}

Status pay_receive_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status r = KD_cros_receive_payment_ack(dev, next, kPayWaitRemove, false);
  // A zero next means that the helper accepted the acknowledgement without choosing a state
  // itself.
  if (r == K_STATE_MACHINE_NEXT && *next == 0) {
    // The flag works once: it leaves the request timer off for one round and is then removed.
    // Otherwise the timer limits the wait for the reader's next message.
    if (get_bool(dev, kKeyedNoTimer)) {
      remove(dev, kKeyedNoTimer);
    } else {
      K_event_timer_start(dev->op_timer, kRequestMs);
    }
    *next = kPayReceive;
  }
  return r;
}

void end_drain(KD_dev_t* dev) {
  // Both are cleared together, so that no later pass takes the stopped timer for a finished drain.
  remove(dev, kDraining);
  K_event_timer_stop(data(dev)->force_timer);
}

Status pay_receive(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  for (;;) {
    const bool draining = get_bool(dev, kDraining);
    // The reader has been silent for the full 100 ms. Each message received while draining
    // restarts the timer below, so the limit is on silence and not on total time.
    if (draining && !timer_running(d->force_timer)) {
      end_drain(dev);
      *next = kStartEmv;
      return K_STATE_MACHINE_NEXT;
    }
    uint16_t cmd = 0;
    std::vector<uint8_t> body;
    const Status r = KD_cros_receive(dev, &cmd, &body, false, "message");
    // While waiting, the request timer keeps running; any other failure stops it, since the flow
    // ends here.
    if (r == K_STATE_MACHINE_WAIT) return r;
    if (r != K_STATE_MACHINE_NEXT) {
      K_event_timer_stop(dev->op_timer);
      return r;
    }
    // Saved before the message is handled: body ends with this pass, while pay_select_app,
    // pay_card_data and pay_go_online read the data after this state is left.
    keep_last_data(dev, std::move(body));
    if (draining) start_timer(d->force_timer, kPayDrainMs);
    Status sent = K_STATE_MACHINE_NEXT;
    // Messages that need only an acknowledgement leave this at zero, and the loop takes the next
    // one.
    uint64_t to = 0;  // 0: stay
    // For a result that belongs to the old transaction: it has been acknowledged, its content is
    // ignored and the new transaction can start.
    const auto leave_drain = [&]() {
      KD_dev_log(dev, KD_LOGLEVEL_INFO,
                 "ignoring results from cleanly ending previous buggy transaction");
      end_drain(dev);
      to = kStartEmv;
    };
    switch (cmd) {
      case kDisplayClear:
      case kBuggy:
        sent = answer_reader(dev, cmd);
        break;
      case kDisplayMessage:
        sent = answer_reader(dev, cmd);
        if (sent == K_STATE_MACHINE_NEXT && get_uint(dev, kDisplayCode) == kDisplayBadInsert &&
            has(dev, kDisplayCode)) {
          KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_INSERT);
        }
        break;
      case kDisplayUnknown:
        sent = KD_cros_send(dev, ack_of(cmd), {}, 0);
        break;
      case kCancelResult:
        // On the excepted model this message is passed over without a reply and the loop goes on.
        if (d->model != Model::kChipper2xBt) {
          K_event_timer_stop(dev->op_timer);
          KD_cros_log_error(dev, KD_RESULT_CANCEL, "Transaction canceled");
          return K_STATE_MACHINE_ERROR;
        }
        break;
      // Requests for time, amount, application and confirmation are answered while draining too,
      // which lets the old transaction move on to its end. The draining flag stays set through
      // those states.
      case kDateTimeRequest:
        sent = KD_cros_send(dev, kDateTimeAck, {}, 0);
        to = kDateTime;
        break;
      case kAmountRequest:
        sent = KD_cros_send(dev, kAmountRequestAck, {}, 0);
        to = kSetAmount;
        break;
      case kAppList:
        // While draining, the message concerns the old transaction, so no status is shown for it.
        if (!draining) KD_emvstatus_update(dev, KD_EMVSTATUS_WORKING);
        sent = KD_cros_send(dev, kAppListAck, {}, 0);
        to = kSelectApp;
        break;
      case kFinalConfirm:
        if (!draining) KD_emvstatus_update(dev, KD_EMVSTATUS_WORKING);
        set_bool(dev, kCardIn, true);
        sent = KD_cros_send(dev, kFinalConfirmAck, {}, 0);
        to = kConfirmApp;
        break;
      case kDeviceRequestCard:
        sent = answer_reader(dev, cmd);
        if (sent != K_STATE_MACHINE_NEXT) break;
        KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Setting cancel command: 0x%04X", kEnableCheckCard);
        // From here the reader waits for a card, and a cancel has to end that wait.
        KD_cros_set_cancel_cmd(dev, kEnableCheckCard);
        // A card request while draining only ends the drain; it does not count as the first
        // request of the new transaction.
        if (draining) {
          end_drain(dev);
          to = kStartEmv;
        } else if (!get_bool(dev, kCardRequested)) {
          set_bool(dev, kCardRequested, true);
          // Presenting a card may take longer than the request timer allows, so only the overall
          // timer limits the wait from now on.
          K_event_timer_stop(dev->op_timer);
          KD_dev_log(dev, KD_LOGLEVEL_INFO, "Waiting for card presentation ...");
        } else if ((get_uint(dev, kInterfaces) & KD_INTERFACE_CONTACTLESS) != 0) {
          K_event_timer_stop(dev->op_timer);
          KD_emvstatus_update(dev, KD_EMVSTATUS_BAD_TAP);
          d->contactless = true;
          KD_cros_log_error(dev, KD_RESULT_FAILURE_CLESS, "Bad tap");
          return K_STATE_MACHINE_ERROR;
        }
        break;
      case kCheckCardResult:
      case kSendingData:
        sent = answer_reader(dev, cmd);
        if (sent != K_STATE_MACHINE_NEXT) break;
        if (draining) {
          leave_drain();
        } else {
          KD_emvstatus_update(dev, KD_EMVSTATUS_WORKING);
          to = cmd == kCheckCardResult ? kCardData : kGoOnline;
        }
        break;
      case kTransactionResult: {
        sent = answer_reader(dev, cmd);
        if (sent != K_STATE_MACHINE_NEXT) break;
        if (draining) {
          leave_drain();
          break;
        }
        KD_emvstatus_update(dev, KD_EMVSTATUS_WORKING);
        set_bool(dev, kCardIn, true);
        K_event_timer_stop(d->overall_timer);
        K_event_timer_stop(dev->op_timer);
        // Anything but done is a failed payment and leaves through the cleanup; done still has to
        // wait for the card to be removed.
        if (KD_cros_process_transaction_result(dev) != K_STATE_MACHINE_DONE) {
          return K_STATE_MACHINE_ERROR;
        }
        to = kPayWaitRemove;
        break;
      }
      default:
        K_event_timer_stop(dev->op_timer);
        KD_cros_log_error(dev, KD_RESULT_DEVICE_ERROR,
                          "Received unexpected message during payment start: 0x%04X", cmd);
        return K_STATE_MACHINE_ERROR;
    }
    // Tested before the jump: several cases choose their next state without looking at the send,
    // and a failed one must win.
    if (sent != K_STATE_MACHINE_NEXT) {
      K_event_timer_stop(dev->op_timer);
      return sent;
    }
    if (to != 0) {
      // The request timer covered the wait for this message; the state entered next starts what it
      // needs.
      K_event_timer_stop(dev->op_timer);
      *next = to;
      return K_STATE_MACHINE_NEXT;
    }
  }
}

K_state_machine_t* cancel_flow() { return KD_cros_flow_cancel(); }

// After a failure or a cancel: the card is waited for, then the reader's transaction cancelled.
K_state_machine_cleanup_t* payment_cleanup() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "payment start cleanup", 0);
  if (c == nullptr) return nullptr;
  // Once a step fails this stays false, and the test below then skips further inserts. A
  // half-filled cleanup is never returned.
  bool ok = true;
  struct Sub {
    uint64_t id;
    const char* descr;
    K_state_machine_t* (*make)();
  };
  for (const Sub& s : {Sub{1, "wait for remove", KD_cros_flow_wait_for_remove},
                       Sub{2, "cleanup cancel", cancel_flow}}) {
    K_state_machine_t* m = s.make();
    ok = ok && m != nullptr &&
         K_state_machine_cleanup_insert_sub_state_machine(c, s.id, 0, s.descr, m, nullptr, nullptr,
                                                          nullptr, 0);
    // Destroyed whether or not it was inserted, as in cleanup_running.
    K_state_machine_destroy(m);
  }
  if (!ok) {
    K_state_machine_cleanup_destroy(c);
    return nullptr;
  }
  return c;
}

}  // namespace

K_state_machine_t* KD_cros_flow_payment_start() {
  // The ids must be those of PayState, because the states jump by writing them to next. The
  // cleanup is attached to the first step. The reset at the end follows the wait for removal;
  // flows that end with card data or an online request finish before it.
  return kd::build(
      "payment start", 0,
      {{kInit, "init", pay_init, nullptr, nullptr, nullptr, payment_cleanup},
       {kStartEmv, "request start emv", pay_start_emv},
       {kDateTime, "return date/time", pay_datetime},
       {kSetAmount, "set amount", pay_set_amount},
       {kSelectApp, "select app", pay_select_app},
       {kSelectWait, "select app", pay_select_wait},
       {kSelectSend, "select app", pay_select_send},
       {kConfirmApp, "confirm", pay_confirm},
       {kCardData, "receive card data", pay_card_data},
       {kGoOnline, "go online", pay_go_online},
       {kMsdComplete, "send fake complete response for MSD", nullptr,
        KD_cros_flow_payment_complete, nullptr, msd_complete_post},
       {kPayReceiveAck, "receive ACK", pay_receive_ack},
       {kPayReceive, "receive", pay_receive},
       {kPayWaitRemove, "wait for remove", nullptr, KD_cros_flow_wait_for_remove},
       {kPayResetCancel, "reset cancel command", KD_cros_state_reset_cancel}});
}

}  // namespace kd::cros
