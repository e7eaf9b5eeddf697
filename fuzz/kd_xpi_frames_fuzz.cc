// Fuzzes the readers of XPI PIN pad input. The first byte selects: 0 the io layer's receive
// machine (the rest cut into reads at the bytes of the second byte's value; a request goes out
// before each read, a cancel overtakes it when the read's first byte is odd); 1 the S95 device
// information reader; 2 the E07 encrypted card data reader and the value it gives; 3 the status
// readers of the four tables; 4 the C31, C33, C36 and C34 readers with the card tag rules; 5 the
// S11, S18, Z56, S13, S22, Z62 and S16 answer readers; anything else the M40, E01 and S20
// readers, the display layout and the message log.
// The machine never holds a message past the largest frame and hands up only what it completed;
// a reader that fails says why, one that succeeds leaves no failure; a masked log shows no
// card-bearing answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../devices/drivers/xpi/emv_messages.h"
#include "../devices/drivers/xpi/messages.h"
#include "../devices/drivers/xpi/profile.h"
#include "../devices/drivers/xpi/prompt_messages.h"
#include "../devices/drivers/xpi/xpi_layer.h"
#include "ktlv/tlv.h"

namespace {

using namespace kd::xpi;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void receive(std::span<const uint8_t> in, uint8_t cut) {
  Receiver rx;
  size_t at = 0;
  while (at < in.size()) {
    size_t n = 1;
    while (at + n < in.size() && in[at + n] != cut) ++n;
    const std::span<const uint8_t> read = in.subspan(at, n);
    at += n;
    if (rx.state() == MsgState::kNone) {
      rx.request_sent(read.size() >= 3
                          ? std::string_view(reinterpret_cast<const char*>(read.data()), 3)
                          : std::string_view("S95"));
    } else if ((read[0] & 1) != 0 && rx.oob() == OobState::kNone) {
      rx.oob_queued();
      rx.oob_written();
    }
    rx.add(read);
    std::vector<RxEvent> events;
    rx.process(&events);
    check(rx.message().size() <= kMaxFrameAfterStx);
    bool completed = false;
    for (const RxEvent& e : events) {
      completed = completed || e.kind == RxEvent::Kind::kComplete ||
                  e.kind == RxEvent::Kind::kEot || e.kind == RxEvent::Kind::kAckOnly;
    }
    check(completed == (rx.state() == MsgState::kComplete) || rx.state() == MsgState::kComplete);
    rx.take_oob_ack();
    uint8_t buf[512];
    while (rx.take(buf, sizeof buf) > 0) {
    }
    check(rx.state() != MsgState::kComplete);
  }
}

void device_info(std::string_view text) {
  const DeviceInfo info = read_device_info(text, text.size() > 20 ? text.substr(0, 9) : "");
  check((info.result == KD_RESULT_SUCCESS) == info.error.empty());
  if (info.result == KD_RESULT_SUCCESS) {
    check(info.model.has_value() && info.model_code == kModelM400);
    check(!info.appver.has_value() || version_is_supported(info.app_version));
  }
  if (info.result == KD_RESULT_DEVICE_SWAPPED) check(!info.serial_previous.empty());
}

void enc_data(std::string_view text) {
  const EncData enc = read_enc_data(text);
  check((enc.result == KD_RESULT_SUCCESS) == enc.error.empty());
  if (enc.result != KD_RESULT_SUCCESS) return;
  check(enc.masked_payload.size() >= 6);
  std::string key, value, error;
  const bool ok = enc_value(enc, "%B4111111111111111^A^2612?;4111111111111111=2612?",
                            "4111111111111111", "57084111111111111111", &key, &value, &error);
  check(ok == error.empty());
  if (ok) {
    check(key == "e_trackdata" || key == "e_account");
    check(value.find("4111111111111111") == std::string::npos);
  }
}

void statuses(std::string_view text) {
  const int64_t status = read_status(text);
  check(status >= kMissing && status <= 99);
  for (StatusTable t :
       {StatusTable::kFile, StatusTable::kUpload, StatusTable::kMsrKeyed, StatusTable::kEmv}) {
    const StatusOutcome out = status_outcome(t, status);
    check((out.result == KD_RESULT_SUCCESS) == out.error.empty());
  }
}

void small_readers(std::span<const uint8_t> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  const std::string loadid = read_loadid(text);
  check(loadid.size() <= 128);
  std::string three;
  read_encryption(text, &three);
  check(three.size() <= 3);
  read_swipe(text);
  std::string shown;
  append_display_message(&shown, clean_text(text), 4, 16, false);
  size_t fields = 0;
  for (char c : shown) fields += c == '\x1c';
  check(fields == 4);
  for (bool from_device : {false, true}) {
    const std::string log = log_text(in, from_device);
    check(in.empty() || !log.empty());
    if (from_device && in.size() > 3 &&
        (text.substr(0, 3) == "S20" || text.substr(0, 3) == "E07")) {
      check(log.find("bytes>") != std::string::npos);
    }
  }
}

// The card tag rules on a parsed set: no PIN data stays behind, the KSN has its width.
void card_tags(const std::string& tlv, bool card_entry) {
  TagSet set = parse_tags(tlv);
  if (set == nullptr) return;
  CardTags t;
  if (!take_card_tags(set.get(), card_entry, &t)) return;
  check(K_tlv_tag_get_data_raw(set.get(), "9FA005") == nullptr);
  if (t.pin == CardTags::Pin::kRead) check(t.pin_data.ksn.size() >= 16);
  if (card_entry) check(K_tlv_tag_get_data_raw(set.get(), "C2") == nullptr);
  tags_hex(set.get());
}

void emv_readers(std::string_view text) {
  if (const std::optional<std::string> icc = read_card_entry(text)) {
    check(icc->size() + 2 <= text.size());
    card_tags(*icc, true);
  }
  SwipedCard swiped;
  if (read_swiped_card(text, &swiped)) check(!swiped.trackdata.empty());
  ContinueAnswer c;
  if (read_continue(text, &c)) card_tags(c.tlv, false);
  std::string tlv;
  if (read_tag_answer(text, &tlv)) parse_tags(tlv);
  if (read_decision(text, &tlv)) {
    if (TagSet set = parse_tags(tlv)) move_script_results(set.get());
  }
  check(decision_data(text).size() < 3 * text.size() + 16);
}

void settled(const Answer& a) {
  check((a.result == KD_RESULT_SUCCESS) == a.error.empty());
  if (a.result != KD_RESULT_SUCCESS) check(!a.value.has_value() && !a.again);
}

void prompt_readers(std::string_view text) {
  settled(read_confirm(text));
  const Answer input = read_input(text);
  settled(input);
  if (input.value) check(!input.value->empty() && input.value->size() <= 63);
  const Answer amount = read_input_amount(text);
  settled(amount);
  if (amount.value) check(!amount.value->empty() && amount.value->size() <= 31);
  const std::vector<std::string> values = {"a", "b"};
  settled(read_select(text, values));
  settled(read_signature_part(text));
  settled(read_signature(text));
  std::string ksn;
  const Answer pin = read_pin(text, &ksn);
  settled(pin);
  if (pin.value) check(pin.value->size() == 16 && ksn.size() <= 31);
  Keyed k;
  if (read_keyed(text, &k)) check(k.account.size() <= 31 && k.expdate.size() == 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const std::span<const uint8_t> rest(data + 2, size - 2);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  switch (data[0]) {
    case 0:
      receive(rest, data[1]);
      break;
    case 1:
      device_info(text);
      break;
    case 2:
      enc_data(text);
      break;
    case 3:
      statuses(text);
      break;
    case 4:
      emv_readers(text);
      break;
    case 5:
      prompt_readers(text);
      break;
    default:
      small_readers(rest);
      break;
  }
  return 0;
}
