// Fuzzes the PAX readers of terminal input. The first byte picks one: the framing layer's
// received-bytes processing (frames, ACK/NAK/EOT runs, multi-frame responses, in chunks the
// next bytes size), the response heading with its code tables, or the device information reply.
// What a reader reports must lie inside the input and its limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "../devices/drivers/pax/messages.h"
#include "../devices/drivers/pax/pax_layer.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void frames(const uint8_t* data, size_t size) {
  kd::pax::FrameReader reader;
  size_t at = 0;
  while (at < size) {
    const size_t chunk = 1 + data[at] % 64;
    const size_t n = std::min(chunk, size - at - 1);
    reader.append(data + at + 1, n);
    at += n + 1;
    for (int pass = 0; pass < 64 && reader.has_input(); ++pass) {
      const size_t before = reader.input_size();
      const kd::pax::Pass p = reader.process();
      check(p.dropped <= before);
      check(p.reply == 0 || p.reply == kd::pax::kAck || p.reply == kd::pax::kNak);
      uint8_t out[4096];
      size_t total = 0;
      while (reader.ready()) {
        const size_t got = reader.take(out, sizeof out);
        check(got > 0 && got <= sizeof out);
        total += got;
      }
      check(total <= kd::pax::kMaxResponse + 8);
      if (reader.input_size() == before) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      frames(data + 1, size - 1);
      break;
    case 1: {
      const kd::pax::Heading h = kd::pax::read_heading(text);
      check(h.data <= text.size());
      if (h.has_code && h.code != 0) {
        check(!h.message.empty() && h.message.size() <= kd::pax::kFieldMax);
        const kd::pax::Outcome o = kd::pax::code_outcome("Fuzz", h.code, h.message);
        check(o.result != KD_RESULT_SUCCESS && !o.error.empty());
      }
      break;
    }
    default: {
      const kd::pax::DeviceInfoRead r = kd::pax::read_device_info(text, "1234");
      check((r.result == KD_RESULT_SUCCESS) == r.error.empty());
      break;
    }
  }
  return 0;
}
