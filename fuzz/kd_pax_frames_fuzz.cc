// Fuzzes the PAX readers of terminal input. The first byte picks one: the framing layer's
// received-bytes processing (frames, ACK/NAK/EOT runs, multi-frame responses, in chunks the
// next bytes size), the response heading with its code tables, the device information reply,
// the card read (with its track data and keyed account), the authorization and completion
// replies, the PIN reply, a signature chunk, a variable reply, or the signature point text.
// What a reader reports must lie inside the input and its limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../devices/drivers/pax/messages.h"
#include "../devices/drivers/pax/pax_layer.h"
#include "../devices/drivers/pax/signature.h"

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
  switch (data[0] % 10) {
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
    case 2: {
      const kd::pax::DeviceInfoRead r = kd::pax::read_device_info(text, "1234");
      check((r.result == KD_RESULT_SUCCESS) == r.error.empty());
      break;
    }
    case 3: {
      const kd::pax::CardData c = kd::pax::read_card_data(text);
      check(c.track1.size() <= 2047 && c.track2.size() <= 2047 && c.masked.size() <= 127);
      check(c.account.size() <= 255 && c.expiry.size() <= 7 && c.service.size() <= 7);
      check(c.cvv.size() <= 255 && c.zip.size() <= 2047 && c.icc.size() <= 2047);
      const std::string track = kd::pax::e_trackdata(c);
      check(track.empty() == kd::pax::track_text(c).empty());
      const kd::pax::DataField f = kd::pax::data_field(c);
      check(f.field.empty() == c.account.empty());
      break;
    }
    case 4: {
      const kd::pax::AuthReply a = kd::pax::read_auth_reply(text);
      check(a.pin.size() <= 31 && a.ksn.size() <= 31 && a.icc.size() <= text.size());
      break;
    }
    case 5: {
      const kd::pax::CompletionReply r = kd::pax::read_completion_reply(text);
      check(r.icc.size() <= text.size());
      break;
    }
    case 6: {
      const kd::pax::PinReply r = kd::pax::read_pin_reply(text);
      check(r.pin.size() <= 31 && r.ksn.size() <= 31 && (r.has_pin || !r.has_ksn));
      break;
    }
    case 7: {
      const kd::pax::SigChunk c = kd::pax::read_sig_chunk(text, data[0] & 0x80);
      check(c.text.size() <= text.size());
      break;
    }
    case 8: {
      const std::string v = kd::pax::read_variable_reply(text);
      check(v.size() <= 255 && kd::pax::format_loadid_from_read(v).size() <= v.size());
      break;
    }
    default: {
      KD_pax_sigcap_t* d = KD_pax_sigcap_create(text);
      if (d != nullptr) {
        for (const auto& s : d->segments) {
          check(s.x1 <= d->width && s.x2 <= d->width && s.y1 <= d->height && s.y2 <= d->height);
        }
        float x1, y1, x2, y2;
        size_t n = 0;
        while (KD_pax_sig_seg_cb(&x1, &y1, &x2, &y2, d)) {
          check(x1 >= 0 && x1 <= 1 && y2 >= 0 && y2 <= 1);
          ++n;
        }
        check(n == d->segments.size());
      }
      KD_pax_sigcap_destroy(d);
      break;
    }
  }
  return 0;
}
