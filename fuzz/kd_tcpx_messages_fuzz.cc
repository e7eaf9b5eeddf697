// Fuzzes the readers of TCPX terminal input. The first byte selects the reader (0: a terminal
// message, id and P1.6-packed body, unpacked and classified through the duplicate filter and the
// data dump; 1: VEGA TLVs to BER-TLV text and that text back to VEGA TLVs; 2: a card message
// ("F0") answer classified and dumped; 3 to 6: the answers after their status of a menu "6C",
// an input "68", a keyed entry "6K" and a PIN entry "69" (with the "6E"/"6G" MAC answers); 7: the
// contactless result over an "icc" of BER-TLV text; 8: a swipe answer after its MSR status
// byte, an insert answer and the service code of what the swipe gave; 9: the VEGA data merges,
// the host's go-online answer with its response code table converted to VEGA tags and the
// engine's VEGA tags merged into an "icc" twice); the rest is its input. Packing what was
// unpacked gives the same bytes back; a message taken has its data inside its body; a dump never
// shows the value of a card-data tag it hides; BER text read from VEGA TLVs converts back; the
// answer readers keep to their field sizes; the contactless result leaves track data only in its
// card-data keys; a swipe gives framed tracks or a failure with its text; the response code table
// is appended only to TLV text it keeps whole, and merged tags merge again into TLV.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../devices/core/dev/device.h"
#include "../devices/drivers/tcpx/emv_params.h"
#include "../devices/drivers/tcpx/messages.h"
#include "../devices/drivers/tcpx/prompt_messages.h"
#include "../devices/drivers/tcpx/swipe.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "ktlv/tlv.h"

namespace {

using namespace kd::tcpx;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void classify_body(std::string_view id, std::span<const uint8_t> body) {
  SeqState seq{static_cast<uint8_t>(body.empty() ? 0 : body[0]), 0x7F};
  const Classified c = classify(id, body, &seq);
  if (c.verdict == Verdict::kTake) {
    check(c.data_at <= body.size());
    DupState dup;
    note_sent(&dup, id, body);
    check(duplicate_check(&dup, c.msg, body.subspan(c.data_at)) == Dup::kNew);
  }
  if (c.verdict == Verdict::kFail) check(!c.reason.empty() && c.code != 0);
  const std::string dump = dump_text("READ", id, body, true);
  check(!dump.empty());
}

void terminal_message(std::span<const uint8_t> in) {
  if (in.size() < 2) return;
  const std::string id(reinterpret_cast<const char*>(in.data()), 2);
  const std::span<const uint8_t> rest = in.subspan(std::min<size_t>(3, in.size()));
  if (is_packed_id(id)) {
    const std::vector<uint8_t> body = p16_unpack(rest);
    const std::string packed = p16_pack(body);
    check(p16_unpack(std::span(reinterpret_cast<const uint8_t*>(packed.data()), packed.size())) ==
          body);
    classify_body(id, body);
  } else {
    classify_body(id, rest);
  }
}

void vega_tlvs(std::span<const uint8_t> in) {
  const std::optional<std::string> text = vega_tlvs_to_ber(in);
  if (!text) return;
  check(text->size() % 2 == 0);
  std::vector<uint8_t> out;
  std::vector<TagText> converted, ignored;
  if (ber_to_vega(*text, &out, &converted, &ignored)) {
    for (const TagText& t : converted) {
      const std::string shown = tag_log_value(t.tag, t.value);
      if (shown.rfind("<", 0) == 0)
        check(shown.find(t.value) == std::string::npos || t.value.empty());
    }
  }
}

void answers(int which, std::span<const uint8_t> in) {
  const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
  switch (which) {
    case 3:
      if (const std::optional<uint64_t> c = read_menu_choice(text)) check(*c <= 0xFFFF);
      break;
    case 4:
      check(input_status(text.empty() ? '0' : text[0]).text != nullptr);
      break;
    case 5: {
      KeyedCard card;
      if (read_keyed_card(text, &card) == KeyedRead::kOk) {
        check(card.expdate.size() == 4 && !card.account.empty() && card.account.size() <= 99);
      }
      check(keyed_status(text.empty() ? '0' : text[0]).text != nullptr);
      break;
    }
    default: {
      if (const std::optional<std::string> pin = read_pin_block(text)) check(pin->size() == 16);
      // The MAC answers: an id, a status, the rest.
      if (text.size() >= 3) {
        const MacAnswer m = read_mac_answer(text.substr(0, 2), text[2], text.substr(3));
        check(m.code == KD_RESULT_SUCCESS ? m.text.empty() && (m.mac.empty() || m.mac.size() == 8)
                                          : !m.text.empty());
      }
      break;
    }
  }
}

void cless_result(std::span<const uint8_t> in) {
  static KD_dev_t* dev =
      KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_TCPX, "127.0.0.1:1", nullptr, 0);
  if (dev == nullptr) return;
  K_hash_dict_destroy(dev->result);
  dev->result = K_hash_dict_create(4, 0);
  const std::string icc(reinterpret_cast<const char*>(in.data()), in.size());
  K_hash_dict_insert(dev->result, "icc", icc.c_str());
  uint32_t type = 0, cvm = 0;
  if (KD_tcpx_cless_process(dev, &type, &cvm) == 1) {
    check(type <= 1 && cvm <= 31);
    if (const char* track = K_hash_dict_get(dev->result, "trackdata")) {
      check(track[0] == ';' && K_hash_dict_get(dev->result, "icc") == nullptr);
    }
  } else {
    check(dev->result_code != KD_RESULT_SUCCESS);
  }
}

void card_entry(std::span<const uint8_t> in) {
  if (in.empty()) return;
  const EntryRead swipe = read_swipe(in[0], in.subspan(1));
  if (swipe.code == KD_RESULT_SUCCESS) {
    check(swipe.error.empty() && swipe.trackdata.size() <= 2 * 255 + 4);
    const std::string& t = swipe.trackdata;
    check(t.empty() || ((t[0] == '%' || t[0] == ';') && t.back() == '?'));
    (void)swiped_chip_card(t);
  } else {
    check(!swipe.error.empty() && swipe.trackdata.empty());
  }
  const EntryRead insert = read_insert(in[0], in.subspan(1));
  check((insert.code == KD_RESULT_SUCCESS) == insert.error.empty());
}

void data_merges(std::span<const uint8_t> in) {
  const std::string host(reinterpret_cast<const char*>(in.data()), in.size());
  const std::string answer = with_response_codes(host);
  check(answer.rfind(host, 0) == 0);
  std::vector<uint8_t> tags;
  const bool host_ok = ber_to_vega(host, &tags, nullptr, nullptr);
  if (answer != host) {
    check(host_ok && answer.size() == host.size() + 46);
    tags.clear();
    check(ber_to_vega(answer, &tags, nullptr, nullptr));
  }
  static KD_dev_t* dev =
      KD_create(KD_CONN_IP, KD_DEV_TYPE_INGENICO_TCPX, "127.0.0.1:1", nullptr, 0);
  const std::optional<std::string> text = vega_tlvs_to_ber(in);
  if (dev == nullptr || !text) return;
  K_hash_dict_destroy(dev->result);
  dev->result = K_hash_dict_create(4, 0);
  // Tags read as BER-TLV (a VEGA tag need not be a BER one) that merged once merge again, and
  // the "icc" stays TLV.
  K_hash_dict_t* read = K_tlv_parse_tlv(text->c_str(), nullptr, 0);
  if (read == nullptr) return;
  K_hash_dict_destroy(read);
  if (!KD_icc_set(dev, text->c_str(), true)) return;
  check(KD_icc_set(dev, text->c_str(), true));
  const char* merged = K_hash_dict_get(dev->result, "icc");
  check(merged != nullptr);
  K_hash_dict_t* set = K_tlv_parse_tlv(merged, nullptr, 0);
  check(set != nullptr);
  K_hash_dict_destroy(set);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 10) {
    case 0:
      terminal_message(in);
      break;
    case 1:
      vega_tlvs(in);
      break;
    case 2:
      classify_body("F0", in);
      break;
    case 7:
      cless_result(in);
      break;
    case 8:
      card_entry(in);
      break;
    case 9:
      data_merges(in);
      break;
    default:
      answers(data[0] % 10, in);
      break;
  }
  return 0;
}
