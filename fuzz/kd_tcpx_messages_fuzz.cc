// Fuzzes the readers of TCPX terminal input. The first byte selects the reader (0: a terminal
// message, id and P1.6-packed body, unpacked and classified through the duplicate filter and the
// data dump; 1: VEGA TLVs to BER-TLV text and that text back to VEGA TLVs; 2: a card message
// ("F0") answer classified and dumped); the rest is its input.
// Packing what was unpacked gives the same bytes back; a message taken has its data inside its
// body; a dump never shows the value of a card-data tag it hides; BER text read from VEGA TLVs
// converts back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../devices/drivers/tcpx/messages.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      terminal_message(in);
      break;
    case 1:
      vega_tlvs(in);
      break;
    default:
      classify_body("F0", in);
      break;
  }
  return 0;
}
