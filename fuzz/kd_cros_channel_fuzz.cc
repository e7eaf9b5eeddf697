// Fuzzes the CROS_CHANNEL layer and its packet codec. The first byte picks the transport (HID,
// serial or Bluetooth) and, with bit 0x80, skips the reader's proper handshake answers, so the
// handshake readers get the bytes; the second cuts the rest into writes. The rest arrives from
// the reader as packets (HID: reports) while the host sends a message of two blocks, and the
// clock runs past every ACK and handshake limit. Whole messages handed up never exceed what
// 16 reassembled blocks hold.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../devices/drivers/cros/channel_layer.h"
#include "../devices/drivers/cros/channel_packet.h"
#include "kbase/buf.h"
#include "kbase/codec.hpp"
#include "kbase/event.h"
#include "kbase/io.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

struct Host {
  size_t got = 0;
};

void on_host(K_event_loop_t*, int type, K_io_t* io, void* arg) {
  auto* h = static_cast<Host*>(arg);
  if (type != K_EVENT_READ) return;
  K_buf_t* b = K_buf_create(64);
  while (K_io_read(io, b) == K_IO_OK) {
  }
  h->got += K_buf_len(b);
  K_buf_destroy(b);
}

void send_hex(K_io_t* io, std::string_view hex, bool hid) {
  std::vector<uint8_t> b;
  (void)k::hex_decode(hex, &b);
  if (hid) b = kd::cros::hid_report(b, 128);
  K_io_write(io, b.data(), b.size());
}

void pure(std::span<const uint8_t> p) {
  kd::cros::Packet pkt;
  if (kd::cros::unwrap_packet(p, &pkt) == kd::cros::kPacketOk) {
    check(pkt.index < pkt.count && pkt.data.size() + 5 == p.size());
  }
  const size_t n = kd::cros::stream_packet_size(p);
  check(n == 0 || n <= p.size());
  check(kd::cros::hid_packet(p).size() <= p.size());
  size_t block = 0;
  if (kd::cros::read_init_reply(p, &block) == kd::cros::InitReply::kOk) {
    check(block >= 1 && block <= 9999);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  pure(std::span(data, size));
  const unsigned pick = data[0] & 0x03;
  const bool raw_handshake = (data[0] & 0x80) != 0;
  const KD_conn_type_t conn =
      pick == 0 ? KD_CONN_HID : pick == 1 ? KD_CONN_SERIAL : KD_CONN_BLUETOOTH;
  const bool hid = conn == KD_CONN_HID;
  const size_t cut = data[1] % 97 + 1;
  K_event_loop_t* el = K_event_loop_create_virtual(1);
  K_io_memory_opts_t o{};
  o.flavour = hid ? K_IO_MEMORY_HID : K_IO_MEMORY_STREAM;
  o.hid_input_report_size = 128;
  o.hid_output_report_size = 128;
  K_io_t* host = nullptr;
  K_io_t* reader = nullptr;
  char err[64];
  check(K_io_memory_pair(&o, &host, &reader, err, sizeof err) == K_IO_OK);
  check(kd::cros::add_channel_layer(host, conn));
  Host h;
  K_io_add_to_loop(host, el, on_host, &h);
  K_io_add_to_loop(reader, el, [](K_event_loop_t*, int, K_io_t*, void*) {}, nullptr);
  K_event_loop_run_until_idle(el);
  if (!raw_handshake) {
    if (conn == KD_CONN_BLUETOOTH) {
      send_hex(reader, kd::cros::kBluetoothReply, false);
      K_event_loop_run_until_idle(el);
    }
    // Block size 16.
    send_hex(reader, "0000000B5001000005DF3A020016FC01", hid);
    K_event_loop_run_until_idle(el);
    const std::vector<uint8_t> msg(30, 0x5A);
    K_io_write(host, msg.data(), msg.size());
    K_event_loop_run_until_idle(el);
  }
  const uint8_t* p = data + 2;
  const size_t n = size - 2;
  for (size_t at = 0; at < n; at += cut) {
    const size_t len = n - at < cut ? n - at : cut;
    if (hid) {
      std::vector<uint8_t> report(p + at, p + at + len);
      report.resize(128, 0);
      K_io_write(reader, report.data(), report.size());
    } else {
      K_io_write(reader, p + at, len);
    }
    K_event_loop_run_until_idle(el);
  }
  K_event_loop_advance_ms(el, 30000);
  check(h.got <= n);
  K_io_destroy(host);
  K_io_destroy(reader);
  K_event_loop_run_until_idle(el);
  K_event_loop_destroy(el);
  return 0;
}
