// Fuzzes the CROS message readers: messages taken one after another from a read buffer, their
// TLV data walked, the result byte, display code and device-info entries read; the input's two
// halves compared as firmware versions and read as an online result's hex.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../devices/drivers/cros/messages.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void walk(std::span<const uint8_t> data) {
  std::vector<kd::cros::Tlv> tlvs;
  kd::cros::read_tlvs(data, &tlvs);
  size_t total = 0;
  for (const kd::cros::Tlv& t : tlvs) {
    check(!t.tag.empty() && t.tag.size() <= 6);
    total += t.value.size();
    const char* key = nullptr;
    std::string text;
    if (kd::cros::info_entry(t.tag, t.value, &key, &text)) check(key != nullptr);
    (void)kd::cros::masked_tag(t.tag);
  }
  check(total <= data.size());
  (void)kd::cros::result_byte(data);
  if (auto code = kd::cros::display_code_of(data)) (void)kd::cros::display_code(*code);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> buf(data, size);
  for (;;) {
    kd::cros::Message m;
    const kd::cros::Framing f = kd::cros::parse_message(buf, &m);
    if (f != kd::cros::Framing::kOk) break;
    check(m.size >= kd::cros::kMinMessage && m.size <= buf.size());
    check(m.data.size() + kd::cros::kMinMessage == m.size);
    (void)kd::cros::command_name(m.cmd);
    (void)kd::cros::reader_result_text(kd::cros::reader_result(m.status));
    walk(m.data);
    buf = buf.subspan(m.size);
  }
  walk(std::span(data, size));
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string_view a = text.substr(0, size / 2);
  const std::string_view b = text.substr(size / 2);
  if (kd::cros::version_less(a, b)) check(!kd::cros::version_less(b, a));
  check(!kd::cros::version_less(a, a));
  std::vector<uint8_t> payload;
  if (kd::cros::online_result_payload(text, &payload)) check(payload.size() >= 2);
  return 0;
}
