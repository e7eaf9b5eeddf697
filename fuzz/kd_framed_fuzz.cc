// Fuzzes the framed ACK/NAK layer's reader: the input arrives in reads of varying size (the
// first byte seeds the cut), with messages sent, taken, resent and cleared in between. Every
// payload handed out must be non-empty and hold no ETX, and while nothing was dropped unread
// the layer must have acknowledged each payload exactly once.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../devices/core/msg/message_layer.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

class Link final : public kd::LayerLink {
 public:
  bool write(const uint8_t* data, size_t len) override {
    if (len == 1 && data[0] == kd::FanLayer::kAck) ++acks;
    return true;
  }
  bool has_write_data() override { return false; }
  void clear_write_data() override {}
  K_buf_t* unread() override { return in; }
  void start_op_timer(int64_t) override {}
  void log(KD_loglevel_t, const char*) override {}

  K_buf_t* in = K_buf_create(256);
  size_t acks = 0;
};

size_t drain(kd::FanLayer& fan) {
  size_t payloads = 0;
  for (;;) {
    bool acked = false;
    K_parser_t* p = fan.get_message(&acked);
    if (p == nullptr) {
      if (!acked) return payloads;
      continue;
    }
    const uint8_t* b = K_parser_current(p);
    for (size_t i = 0; i < K_parser_remaining(p); ++i) check(b[i] != 0x03);
    check(K_parser_remaining(p) > 0);
    ++payloads;
    K_parser_destroy(p);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Link link;
  size_t payloads = 0;
  bool counted = true;  // no payload was dropped unread
  {
    kd::FanLayer fan(&link);
    unsigned seed = data[0];
    size_t pos = 1;
    while (pos < size) {
      seed = seed * 1103515245u + 12345u;
      const size_t cut = 1 + (seed >> 16) % 16;
      const size_t n = cut < size - pos ? cut : size - pos;
      K_buf_add(link.in, data + pos, n);
      pos += n;
      fan.record_message();
      switch ((seed >> 8) % 8) {
        case 0:
          fan.add_message(data + pos - n, n);
          break;
        case 1:
          payloads += drain(fan);
          break;
        case 2:
          fan.get_ack();
          counted = false;
          break;
        case 3:
          fan.write_message(true);
          break;
        case 4:
          if ((seed >> 20) % 4 == 0) {
            fan.clear_pending();
            counted = false;
          }
          break;
        default:
          break;
      }
    }
    fan.record_message();
    payloads += drain(fan);
  }
  if (counted) check(payloads == link.acks);
  K_buf_destroy(link.in);
  return 0;
}
