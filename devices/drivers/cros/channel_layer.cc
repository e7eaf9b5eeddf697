// The CROS_CHANNEL io layer: handshake, blocks, acknowledgements, resends and reassembly.

#include "drivers/cros/channel_layer.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "drivers/cros/channel_packet.h"
#include "kbase/codec.hpp"
#include "kbase/event.h"

namespace kd::cros {
namespace {

// Carries whole messages over a packet link as a layer in the io stack. Events enter through
// layer_event, which walks the handshake until the reader's reply gives a block size. After that,
// layer_write cuts a message into blocks, each further one sent when the last is acknowledged,
// while incoming blocks are joined until layer_read can hand them up. A single Channel holds all
// of this, and its one timer serves first as the handshake limit and then as the wait for an
// acknowledgement. Any failure ends in the error state until a reset.
enum class ChanState : uint8_t {
  kStart = 0,
  kBleNotify = 1,
  kBtHandshake = 2,
  kFinalInit = 3,
  kConnected = 4,
  kError = 5,
};
// Picks the wording of a write failure and tells send_control whether to count towards the resend
// limit. It has no part in the bytes sent.
enum class PacketKind : uint8_t { kData = 0, kResend = 1, kAck = 2, kNak = 3 };

constexpr int64_t kHandshakeMs = 10000;
constexpr int64_t kAckWaitMs = 2000;
constexpr int kMaxResends = 5;
constexpr size_t kMaxQueued = 32;
constexpr size_t kReadChunk = 128;
constexpr const char* kBleService = "FFA0";
constexpr const char* kBleNotifyChar = "FFA1";
constexpr const char* kBleWriteChar = "FFA3";

struct Channel {
  K_io_t* io = nullptr;
  int index = -1;
  KD_conn_type_t conn = 0;
  // Most data bytes in one block, taken from the reader's init reply; 0 until then and again after
  // a layer reset.
  size_t block = 0;
  // Shared by blocks sent again and NAKs written. A newly sent block or an incoming block in the
  // right order sets it back to 0, so the limit applies to attempts without progress.
  int resends = 0;
  ChanState state = ChanState::kStart;
  std::string error;
  K_event_timer_t* timer = nullptr;
  size_t hid_in = kDefaultReportSize;
  size_t hid_out = kDefaultReportSize;
  K_io_ble_value_meta_t write_meta{};
  std::vector<uint8_t> raw;         // read from below, not yet de-framed
  std::vector<uint8_t> reassembly;  // blocks so far of an incoming message
  uint8_t expected = 0;
  std::vector<uint8_t> messages;    // whole messages for the layer above
  std::vector<uint8_t> packet;      // the packet being written now
  std::vector<uint8_t> outgoing;    // the rest of the message being sent
  uint8_t next_index = 0;
  uint8_t count = 0;
  // Not empty means that a block still waits for its acknowledgement, which makes layer_write hold
  // back the next message. Single-block messages are not stored here.
  std::vector<uint8_t> saved;       // the last data block, resent bit set
  std::deque<std::pair<std::vector<uint8_t>, PacketKind>> queue;

  bool ble() const { return conn == KD_CONN_BLE || conn == KD_CONN_BLESRV; }
  bool hid() const { return conn == KD_CONN_HID; }
  // The queue counts too, so a new packet can't overtake those already waiting.
  bool busy() const { return !packet.empty() || !queue.empty(); }
};

std::string io_error(K_io_t* io) {
  char text[200] = "";
  K_io_errormsg(io, text, sizeof text);
  return text;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  return text;
}

// The state and text are set before the event is raised, so whoever handles it can already read
// them through layer_state and layer_errormsg.
void fail(Channel* ch, std::string text) {
  ch->state = ChanState::kError;
  ch->error = std::move(text);
  if (ch->timer != nullptr) K_event_timer_stop(ch->timer);
  K_io_layer_soft_event(ch->io, ch->index, K_EVENT_ERROR);
}

// The target stays in write_meta, and flush_packet uses it for every BLE write until it is set
// again. The handshake first points it at the notify characteristic, then at the write one.
void set_ble_meta(Channel* ch, const char* characteristic, int write_type) {
  std::snprintf(ch->write_meta.service, sizeof ch->write_meta.service, "%s", kBleService);
  std::snprintf(ch->write_meta.characteristic, sizeof ch->write_meta.characteristic, "%s",
                characteristic);
  ch->write_meta.write_type = write_type;
  ch->write_meta.read_type = K_IO_BLE_READ_NOTIFY;
}

// Writes the packet buffer below: OK when it all went, WOULDBLOCK with the rest kept, else the
// io error.
int flush_packet(Channel* ch) {
  while (!ch->packet.empty()) {
    if (ch->ble()) {
      // A BLE value goes out whole or not at all, so nothing is erased piece by piece and a
      // refused write leaves the packet complete for the next try.
      const int r = K_io_ble_write_value(ch->io, ch->packet.data(), ch->packet.size(),
                                         &ch->write_meta);
      if (r != K_IO_OK) return r;
      ch->packet.clear();
      break;
    }
    size_t n = ch->packet.size();
    const int r = K_io_layer_write(ch->io, ch->index - 1, ch->packet.data(), &n);
    // An OK that took no bytes is treated like a full link; otherwise this loop would spin on the
    // same data.
    if (r == K_IO_WOULDBLOCK || (r == K_IO_OK && n == 0)) return K_IO_WOULDBLOCK;
    if (r != K_IO_OK) return r;
    ch->packet.erase(ch->packet.begin(), ch->packet.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return K_IO_OK;
}

// Applied before a packet is written, saved or queued, so that partial writes and resends go on
// with bytes that are already in their final form.
std::vector<uint8_t> framed(const Channel* ch, std::vector<uint8_t> p) {
  return ch->hid() ? hid_report(p, ch->hid_out) : p;
}

// Reads every byte waiting below into `raw` (HID: whole reports; BLE: data values only).
int read_below(Channel* ch) {
  uint8_t buf[kReadChunk > kDefaultReportSize ? kReadChunk : kDefaultReportSize];
  for (;;) {
    if (ch->ble()) {
      uint8_t value[512];
      size_t n = sizeof value;
      K_io_ble_value_meta_t meta{};
      const int r = K_io_ble_read_value(ch->io, value, &n, &meta);
      // A closed link also ends the reading without an error, so that bytes collected before it
      // are still parsed by the caller.
      if (r == K_IO_WOULDBLOCK || r == K_IO_CLOSED) return K_IO_OK;
      if (r != K_IO_OK) return r;
      ch->raw.insert(ch->raw.end(), value, value + n);
      continue;
    }
    if (ch->hid()) {
      std::vector<uint8_t> report(ch->hid_in, 0);
      size_t n = report.size();
      const int r = K_io_layer_read(ch->io, ch->index - 1, report.data(), &n);
      if (r == K_IO_WOULDBLOCK || r == K_IO_CLOSED) return K_IO_OK;
      if (r != K_IO_OK) return r;
      if (n == 0) return K_IO_OK;
      // Appends the full report size even when fewer bytes were read, the rest being zeros.
      // take_packet cuts `raw` at multiples of hid_in, and a short piece would shift every later
      // report.
      ch->raw.insert(ch->raw.end(), report.begin(), report.end());
      continue;
    }
    size_t n = kReadChunk;
    const int r = K_io_layer_read(ch->io, ch->index - 1, buf, &n);
    if (r == K_IO_WOULDBLOCK || r == K_IO_CLOSED) return K_IO_OK;
    if (r != K_IO_OK) return r;
    if (n == 0) return K_IO_OK;
    ch->raw.insert(ch->raw.end(), buf, buf + n);
  }
}

// The next whole packet in `raw`, moved into `out`; false while none is there. A stream packet
// announcing more than any reader block is garbage: everything read is dropped and `*garbage`
// set.
bool take_packet(Channel* ch, std::vector<uint8_t>* out, bool* garbage) {
  *garbage = false;
  if (ch->hid()) {
    if (ch->raw.size() < ch->hid_in) return false;
    const std::span<const uint8_t> report(ch->raw.data(), ch->hid_in);
    const std::span<const uint8_t> p = hid_packet(report);
    out->assign(p.begin(), p.end());
    // Only this report is lost, as the next one starts at a known place. The stream case below has
    // no such boundary and drops everything.
    if (p.empty()) *garbage = true;
    ch->raw.erase(ch->raw.begin(), ch->raw.begin() + static_cast<std::ptrdiff_t>(ch->hid_in));
    return true;
  }
  if (ch->raw.size() >= kPacketHeader) {
    // The length is big-endian: bytes 01 02 announce 258 data bytes. It is checked before waiting
    // for the packet, as a false huge length would otherwise hold up the channel until that much
    // had come.
    const size_t n = static_cast<size_t>(ch->raw[2]) << 8 | ch->raw[3];
    if (n > kMaxPacketData) {
      ch->raw.clear();
      out->clear();
      *garbage = true;
      return true;
    }
  }
  const size_t size = stream_packet_size(ch->raw);
  if (size == 0) return false;
  out->assign(ch->raw.begin(), ch->raw.begin() + static_cast<std::ptrdiff_t>(size));
  ch->raw.erase(ch->raw.begin(), ch->raw.begin() + static_cast<std::ptrdiff_t>(size));
  return true;
}

// ---- Handshake ----

bool write_init(Channel* ch, std::string_view hex) {
  std::vector<uint8_t> scratch(kDefaultReportSize);
  for (;;) {  // what the reader had to say before the init is stale
    size_t n = scratch.size();
    if (ch->ble() || K_io_layer_read(ch->io, ch->index - 1, scratch.data(), &n) != K_IO_OK ||
        n == 0) {
      break;
    }
  }
  std::vector<uint8_t> bytes;
  if (!k::hex_decode(hex, &bytes).ok()) {
    fail(ch, "Error writing init message: could not convert hex to binary");
    return false;
  }
  ch->packet = framed(ch, bytes);
  // A blocked write is no failure: the rest stays in `packet` and on_write_ready sends it when the
  // link has room.
  const int r = flush_packet(ch);
  if (r != K_IO_OK && r != K_IO_WOULDBLOCK) {
    fail(ch, "Error writing init message: " + io_error(ch->io));
    return false;
  }
  return true;
}

void on_timer(K_event_loop_t*, int, K_io_t*, void* arg);

// Sends the first message the connection type needs and chooses the state that waits for its
// answer. HID and serial go straight to the final reply, Bluetooth and MFI have a reply and a
// confirmation before it, and BLE must subscribe to notifications ahead of the Bluetooth steps.
void start_handshake(Channel* ch) {
  if (ch->timer == nullptr) {
    ch->timer = K_io_timer_add(ch->io, on_timer, ch);
    K_event_timer_set_firecount(ch->timer, 1);
  }
  ChanState next = ChanState::kFinalInit;
  switch (ch->conn) {
    case KD_CONN_HID: {
      const size_t in = K_io_hid_max_input_report_size(ch->io);
      const size_t out = K_io_hid_max_output_report_size(ch->io);
      // A size of 0 from the io means none is known here, so the default is used. This has to
      // precede write_init, which frames with hid_out.
      ch->hid_in = in != 0 ? in : kDefaultReportSize;
      ch->hid_out = out != 0 ? out : kDefaultReportSize;
      if (!write_init(ch, kHidInit)) return;
      break;
    }
    case KD_CONN_SERIAL:
      if (!write_init(ch, kSerialInit)) return;
      break;
    case KD_CONN_BLUETOOTH:
    case KD_CONN_MFI:
      if (!write_init(ch, kBluetoothInit)) return;
      next = ChanState::kBtHandshake;
      break;
    case KD_CONN_BLE:
    case KD_CONN_BLESRV: {
      set_ble_meta(ch, kBleNotifyChar, K_IO_BLE_WRITE_SUBSCRIBE);
      const int r = K_io_ble_write_value(ch->io, nullptr, 0, &ch->write_meta);
      if (r != K_IO_OK && r != K_IO_WOULDBLOCK) {
        fail(ch, "Error writing meta-only message: " + io_error(ch->io));
        return;
      }
      next = ChanState::kBleNotify;
      break;
    }
    default:
      // With an empty text, layer_errormsg returns null and so adds no message of its own.
      fail(ch, "");
      return;
  }
  if (ch->timer != nullptr && !K_event_timer_get_status(ch->timer)) {
    // The 10 seconds cover the handshake as a whole: later steps don't restart the timer, and
    // on_final_packet stops it.
    K_event_timer_start(ch->timer, kHandshakeMs);
  }
  ch->state = next;
}

// Waits for the empty value that answers the subscription, then starts the Bluetooth handshake.
// Values that carry data are thrown away, and when nothing more is waiting the state stays as it
// is for the next read event.
void on_ble_notify(Channel* ch) {
  for (;;) {
    uint8_t value[512];
    size_t n = sizeof value;
    K_io_ble_value_meta_t meta{};
    const int r = K_io_ble_read_value(ch->io, value, &n, &meta);
    if (r == K_IO_WOULDBLOCK || r == K_IO_CLOSED) return;
    if (r != K_IO_OK) {
      fail(ch, "Error reading response to set_notify: " + io_error(ch->io));
      return;
    }
    if (n != 0) continue;
    if (meta.read_type != K_IO_BLE_READ_VALUE) {
      fail(ch, "Received wrong response to first BT BLE init message");
      return;
    }
    // Must come before write_init, or the init message would go to the notify characteristic.
    set_ble_meta(ch, kBleWriteChar, K_IO_BLE_WRITE_NO_RESPONSE);
    if (!write_init(ch, kBluetoothInit)) return;
    ch->state = ChanState::kBtHandshake;
    return;
  }
}

bool starts_with(const std::vector<uint8_t>& raw, std::string_view hex) {
  std::vector<uint8_t> b;
  (void)k::hex_decode(hex, &b);
  return raw.size() >= b.size() && std::equal(b.begin(), b.end(), raw.begin());
}

void on_final_packet(Channel* ch);

// Works through the input in steps of one handshake block: noise, zeros and unknown blocks are
// dropped until the expected reply is found. An incomplete block stays in `raw` for the next read
// event.
void on_bt_handshake(Channel* ch) {
  if (read_below(ch) != K_IO_OK) {
    fail(ch, "Error reading init message (all): " + io_error(ch->io));
    return;
  }
  while (ch->raw.size() >= kHandshakeBlock) {
    const auto drop = [ch](size_t n) {
      ch->raw.erase(ch->raw.begin(), ch->raw.begin() + static_cast<std::ptrdiff_t>(n));
    };
    if (starts_with(ch->raw, kBluetoothNoise)) {
      drop(kHandshakeBlock);
      continue;
    }
    if (std::all_of(ch->raw.begin(), ch->raw.begin() + kHandshakeBlock,
                    [](uint8_t b) { return b == 0; })) {
      // A run of zeros is removed only as a whole. Dropping the part that has arrived would leave
      // the remaining zeros to be taken for the start of something else.
      if (ch->raw.size() < kZeroBlock) return;
      drop(kZeroBlock);
      continue;
    }
    if (starts_with(ch->raw, kBluetoothReply)) {
      drop(kHandshakeBlock);
      if (!write_init(ch, kBluetoothConfirm)) return;
      ch->state = ChanState::kFinalInit;
      // The final reply may have arrived in the same read, and with its bytes already taken from
      // below, no further read event need follow for them.
      if (!ch->raw.empty()) on_final_packet(ch);
      return;
    }
    drop(kHandshakeBlock);
  }
}

// Checks the reader's last init reply and opens the channel. While the packet is incomplete it
// returns with nothing changed, so it can be called again after each read; the handshake timer
// limits that wait.
void on_final_packet(Channel* ch) {
  const char* name = KD_conn_to_string(ch->conn);
  std::vector<uint8_t> bytes;
  bool garbage = false;
  if (!take_packet(ch, &bytes, &garbage)) return;
  Packet p;
  const int err = garbage ? kBadLength : unwrap_packet(bytes, &p);
  if (err != kPacketOk) {
    fail(ch, format("Error reading final %s channel init response: %s", name,
                    packet_error_text(err)));
    return;
  }
  size_t block = 0;
  switch (read_init_reply(p.data, &block)) {
    case InitReply::kWrongDevice:
      fail(ch, format("Final %s channel init response didn't match (wrong device?)", name));
      return;
    case InitReply::kNoBlockSize:
      fail(ch, format("Error reading final %s channel init response: couldn't find max receive "
                      "block size (wrong device?)",
                      name));
      return;
    case InitReply::kOk:
      break;
  }
  ch->block = block;
  ch->state = ChanState::kConnected;
  ch->packet.clear();
  if (ch->timer != nullptr) K_event_timer_stop(ch->timer);
  // Raised last, because a layer above may write as soon as it hears of the connection, and
  // layer_write refuses until the state and block size are in place.
  K_io_layer_soft_event(ch->io, ch->index, K_EVENT_CONNECTED);
}

void on_final_init(Channel* ch) {
  if (read_below(ch) != K_IO_OK) {
    fail(ch, format("Error reading final %s channel init response: %s",
                    KD_conn_to_string(ch->conn), io_error(ch->io).c_str()));
    return;
  }
  on_final_packet(ch);
}

// ---- Connected ----

// Writes `p` now, or queues it behind the packet being written; false after a failure.
bool put_packet(Channel* ch, std::vector<uint8_t> p, PacketKind kind, const char* what) {
  if (ch->busy()) {
    if (ch->queue.size() >= kMaxQueued) {
      fail(ch, kind == PacketKind::kData
                   ? std::string("Error writing channel packet: write queue full")
                   : format("Error writing %s packet: write queue full", what));
      return false;
    }
    ch->queue.emplace_back(std::move(p), kind);
    return true;
  }
  ch->packet = std::move(p);
  const int r = flush_packet(ch);
  if (r == K_IO_OK || r == K_IO_WOULDBLOCK) return true;
  fail(ch, kind == PacketKind::kAck || kind == PacketKind::kNak
               ? format("Error writing channel %s packet: %s", what, io_error(ch->io).c_str())
               : "Error writing channel packet: " + io_error(ch->io));
  return false;
}

// Sends the next block of the current message. With a block size of 100, a message of 250 bytes
// goes as 100, 100 and 50, each call taking its part off the front of `outgoing`.
bool send_block(Channel* ch) {
  if (ch->next_index >= ch->count) {
    fail(ch, "Error writing channel packet: invalid params in function call");
    return false;
  }
  const size_t n = std::min(ch->block, ch->outgoing.size());
  const std::span<const uint8_t> slice(ch->outgoing.data(), n);
  if (!put_packet(ch, framed(ch, build_packet(0, ch->count, ch->next_index, slice)),
                  PacketKind::kData, "data")) {
    return false;
  }
  ch->resends = 0;
  // Only messages of two or more blocks are acknowledged. The saved copy differs from the first
  // sending by its resent bit, so it is built anew here rather than copied.
  if (ch->count >= 2) {
    ch->saved = framed(ch, build_packet(kResentBit, ch->count, ch->next_index, slice));
    K_event_timer_start(ch->timer, kAckWaitMs);
  }
  // `slice` points into this buffer, so both packets must be built before the erase.
  ch->outgoing.erase(ch->outgoing.begin(), ch->outgoing.begin() + static_cast<std::ptrdiff_t>(n));
  ++ch->next_index;
  return true;
}

// Resends the saved block; the reason when it cannot.
bool resend(Channel* ch, std::string* why) {
  if (ch->saved.empty()) {
    *why = "no saved message available to resend";
    return false;
  }
  if (ch->resends >= kMaxResends) {
    *why = "max resend attempts reached";
    return false;
  }
  if (ch->busy()) {
    // Queued behind the packet being written, since replacing a half-written one would garble the
    // stream. The acknowledgement wait below starts now in either case.
    ch->queue.emplace_back(ch->saved, PacketKind::kResend);
  } else {
    ch->packet = ch->saved;
    const int r = flush_packet(ch);
    if (r != K_IO_OK && r != K_IO_WOULDBLOCK) {
      *why = io_error(ch->io);
      return false;
    }
  }
  K_event_timer_start(ch->timer, kAckWaitMs);
  ++ch->resends;
  return true;
}

bool send_control(Channel* ch, PacketKind kind, uint8_t status, uint8_t count, uint8_t index) {
  const char* what = kind == PacketKind::kAck ? "ACK" : "NAK";
  // Five NAKs may go out without progress; the sixth fails the connection instead. ACKs are not
  // limited, as they are sent only for blocks that were accepted.
  if (kind == PacketKind::kNak && ch->resends > kMaxResends - 1) {
    fail(ch, format("Error reading channel packet: bad packet (code %d), reached max resend "
                    "attempts",
                    ch->busy() ? -1 : static_cast<int>(status)));
    return false;
  }
  if (!put_packet(ch, framed(ch, build_packet(status, count, index, {})), kind, what)) return false;
  if (kind == PacketKind::kNak) ++ch->resends;
  return true;
}

// The message being sent has gone: messages the connection kept back may follow.
void outgoing_done(Channel* ch) {
  ch->count = 0;
  ch->next_index = 0;
  K_io_layer_soft_event(ch->io, ch->index, K_EVENT_WRITE_READY);
}

// Sorts an incoming packet three ways: a damaged one is answered with a NAK, one with data is a
// block of an incoming message, and one without data is the reader's answer to a block sent from
// here.
void on_packet(Channel* ch, const std::vector<uint8_t>& bytes, bool garbage) {
  Packet p;
  const int err = garbage ? kBadLength : unwrap_packet(bytes, &p);
  if (err != kPacketOk) {
    // A damaged packet yields no usable count or index, so the answer carries 1 and 0.
    send_control(ch, PacketKind::kNak, static_cast<uint8_t>(err), 1, 0);
    return;
  }
  if (!p.data.empty()) {
    // The NAK names the block wanted, not the one received: if 1 arrives while 2 is expected, it
    // asks for 2. The blocks gathered so far are kept, so the message can go on from there.
    if (p.index != ch->expected) {
      K_event_timer_stop(ch->timer);
      send_control(ch, PacketKind::kNak, kBadBlockIndex, p.count, ch->expected);
      return;
    }
    ch->resends = 0;
    K_event_timer_stop(ch->timer);
    ch->reassembly.insert(ch->reassembly.end(), p.data.begin(), p.data.end());
    // Indexes start at 0, so with a count of 3 the block with index 2 is the last. Only then do
    // the bytes reach `messages`, which keeps half a message from the layer above.
    if (p.index == p.count - 1) {
      ch->messages.insert(ch->messages.end(), ch->reassembly.begin(), ch->reassembly.end());
      ch->reassembly.clear();
      ch->expected = 0;
    } else {
      ch->expected = static_cast<uint8_t>(p.index + 1);
    }
    // Follows the same rule as send_block: a message of one block gets no acknowledgement.
    if (p.count > 1) send_control(ch, PacketKind::kAck, 0, p.count, p.index);
    return;
  }
  K_event_timer_stop(ch->timer);
  if (p.status != 0) {
    std::string why;
    // A refusal with no saved block has nothing to repeat and is ignored.
    if (!ch->saved.empty() && !resend(ch, &why)) {
      fail(ch, format("Error writing channel packet: resend #%d failed, %s", ch->resends + 1,
                      why.c_str()));
    }
    return;
  }
  if (ch->saved.empty()) return;
  // Cleared before going on: send_block stores the next block here, and after the last one
  // layer_write needs it empty to accept another message.
  ch->saved.clear();
  if (!ch->outgoing.empty()) {
    send_block(ch);
  } else {
    outgoing_done(ch);
  }
}

void on_connected_read(Channel* ch) {
  if (read_below(ch) != K_IO_OK) {
    fail(ch, "Error reading channel packet: " + io_error(ch->io));
    return;
  }
  std::vector<uint8_t> bytes;
  bool garbage = false;
  // The state is tested each round because on_packet can fail the channel, and packets still in
  // `raw` must then be left alone.
  while (ch->state == ChanState::kConnected && take_packet(ch, &bytes, &garbage)) {
    on_packet(ch, bytes, garbage);
  }
}

void on_write_ready(Channel* ch) {
  // Finishes a partly written packet before taking the next from the queue, and carries on until
  // the link is full or nothing is left.
  for (;;) {
    if (ch->packet.empty()) {
      if (ch->queue.empty()) return;
      auto [bytes, kind] = std::move(ch->queue.front());
      ch->queue.pop_front();
      if (bytes.size() < 2) continue;
      ch->packet = std::move(bytes);
    }
    const int r = flush_packet(ch);
    if (r == K_IO_WOULDBLOCK) return;
    if (r != K_IO_OK) {
      fail(ch, "Error writing channel packet: " + io_error(ch->io));
      return;
    }
  }
}

// Ends a handshake that took too long or, once connected, repeats an unacknowledged block. A block
// that gets no answer is sent again after 2, 4, 6, 8 and 10 seconds, and the connection fails at
// 12.
void on_timer(K_event_loop_t*, int, K_io_t*, void* arg) {
  auto* ch = static_cast<Channel*>(arg);
  K_event_timer_stop(ch->timer);
  if (ch->state == ChanState::kError) return;
  if (ch->state != ChanState::kConnected) {
    fail(ch, format("Channel: timeout while initializing %s connection",
                    KD_conn_to_string(ch->conn)));
    return;
  }
  if (ch->resends > kMaxResends - 1) {
    fail(ch, "Error during channel packet send: retry (timeout) failed, hit resend limit");
    return;
  }
  std::string why;
  if (!resend(ch, &why)) {
    fail(ch, "Error during channel packet send: retry (timeout) failed, " + why);
  }
}

// ---- Layer callbacks ----

bool layer_init(K_io_t*, int, void*) { return true; }

// Hands up the received bytes as a stream. A small buffer gets the first part and the rest waits
// for the next call; two messages that are both waiting are not kept apart.
int layer_read(K_io_t*, int, void* handle, void* buf, size_t* len) {
  auto* ch = static_cast<Channel*>(handle);
  if (buf == nullptr || len == nullptr || *len == 0) return K_IO_INVALID;
  if (ch->messages.empty()) {
    *len = 0;
    return K_IO_WOULDBLOCK;
  }
  const size_t n = std::min(*len, ch->messages.size());
  std::memcpy(buf, ch->messages.data(), n);
  ch->messages.erase(ch->messages.begin(), ch->messages.begin() + static_cast<std::ptrdiff_t>(n));
  *len = n;
  return K_IO_OK;
}

// Takes a message whole or not at all: on success `*len` is left as given, even though later
// blocks may still be waiting in `outgoing`.
int layer_write(K_io_t*, int, void* handle, const void* data, size_t* len) {
  auto* ch = static_cast<Channel*>(handle);
  if (len == nullptr || (data == nullptr && *len != 0)) return K_IO_INVALID;
  if (*len == 0) return K_IO_OK;
  // One message at a time: a second one would mix with the blocks still to come. outgoing_done
  // raises the write event when the caller may try again.
  if (ch->state != ChanState::kConnected || !ch->outgoing.empty() || !ch->saved.empty()) {
    return K_IO_WOULDBLOCK;
  }
  const size_t blocks = block_count(*len, ch->block);
  // Must come before the narrowing to uint8_t below, where a larger count would lose its upper
  // bits.
  if (blocks == 0 || blocks > kMaxBlocks) return K_IO_INVALID;
  const auto* bytes = static_cast<const uint8_t*>(data);
  ch->outgoing.assign(bytes, bytes + *len);
  ch->count = static_cast<uint8_t>(blocks);
  ch->next_index = 0;
  if (!send_block(ch)) {
    // The failed block is still in the buffer and would keep later writes blocked.
    ch->outgoing.clear();
    return K_IO_ERR;
  }
  // No acknowledgement will come for a single block, so outgoing_done won't run to reset the
  // count.
  if (ch->count == 1) ch->count = 0;
  return K_IO_OK;
}

// Returns true while an event concerns this layer alone, such as handshake traffic or a block that
// completes no message. False lets the layer above act: there is a message to read, or room for
// the next one.
bool layer_event(K_io_t*, int, void* handle, int event) {
  auto* ch = static_cast<Channel*>(handle);
  switch (event) {
    case K_EVENT_CONNECTED:
      if (ch->state == ChanState::kStart) start_handshake(ch);
      return ch->state != ChanState::kConnected;
    case K_EVENT_WRITE_READY:
      // The handshake starts on whichever comes first, the connected or the write-ready event; the
      // state check keeps the other from starting it again.
      if (ch->state == ChanState::kStart) {
        start_handshake(ch);
        return true;
      }
      on_write_ready(ch);
      return ch->state != ChanState::kConnected || !ch->outgoing.empty() || !ch->saved.empty();
    case K_EVENT_READ:
      switch (ch->state) {
        case ChanState::kBleNotify:
          on_ble_notify(ch);
          return true;
        case ChanState::kBtHandshake:
          on_bt_handshake(ch);
          return true;
        case ChanState::kFinalInit:
          on_final_init(ch);
          return true;
        case ChanState::kConnected:
          on_connected_read(ch);
          return ch->messages.empty();
        default:
          return true;
      }
    case K_EVENT_DISCONNECTED:
    case K_EVENT_ERROR:
      if (ch->timer != nullptr) K_event_timer_stop(ch->timer);
      return false;
    default:
      return false;
  }
}

// Drops all data in transit but leaves the state, the block size and the timer object, so a
// connected channel stays connected and needs no new handshake.
void clear_buffers(Channel* ch) {
  ch->error.clear();
  if (ch->timer != nullptr) K_event_timer_stop(ch->timer);
  ch->resends = 0;
  ch->raw.clear();
  ch->reassembly.clear();
  ch->messages.clear();
  ch->packet.clear();
  ch->outgoing.clear();
  ch->saved.clear();
  ch->queue.clear();
  ch->expected = 0;
  ch->next_index = 0;
  ch->count = 0;
}

// Goes further than clear_buffers: back at kStart, the next connected or write-ready event runs
// the whole handshake again and the block size is learned anew.
void layer_reset(K_io_t*, int, void* handle) {
  auto* ch = static_cast<Channel*>(handle);
  clear_buffers(ch);
  ch->state = ChanState::kStart;
  ch->block = 0;
}

void layer_unregister(K_io_t*, int, void* handle) {
  auto* ch = static_cast<Channel*>(handle);
  K_event_timer_remove(ch->timer);
  ch->timer = nullptr;
}

void layer_destroy(K_io_t* io, int index, void* handle) {
  // The timer holds a pointer to the Channel as its argument, so it has to go before the object
  // does.
  layer_unregister(io, index, handle);
  delete static_cast<Channel*>(handle);
}

int layer_state(K_io_t*, int, void* handle) {
  switch (static_cast<Channel*>(handle)->state) {
    case ChanState::kStart:
      return K_IO_STATE_NONE;
    case ChanState::kConnected:
      return K_IO_STATE_CONNECTED;
    case ChanState::kError:
      return K_IO_STATE_ERROR;
    default:
      return K_IO_STATE_NEGOTIATING;
  }
}

// The text belongs to the Channel, so the pointer is good only until the error is replaced or
// cleared or the layer is destroyed.
const char* layer_errormsg(K_io_t*, int, void* handle) {
  auto* ch = static_cast<Channel*>(handle);
  return ch->state == ChanState::kError && !ch->error.empty() ? ch->error.c_str() : nullptr;
}

}  // namespace

bool add_channel_layer(K_io_t* io, KD_conn_type_t conn) noexcept {
  if (io == nullptr) return false;
  auto* ch = new (std::nothrow) Channel;
  if (ch == nullptr) return false;
  ch->io = io;
  ch->conn = conn;
  K_io_layer_cbs_t cbs{};
  cbs.init = layer_init;
  cbs.read = layer_read;
  cbs.write = layer_write;
  cbs.processevent = layer_event;
  cbs.unregister = layer_unregister;
  cbs.reset = layer_reset;
  cbs.destroy = layer_destroy;
  cbs.state = layer_state;
  cbs.errormsg = layer_errormsg;
  // From here the io holds the Channel and layer_destroy frees it; only when adding fails is it
  // freed in this function.
  ch->index = K_io_layer_add(io, kChannelLayer, ch, &cbs);
  if (ch->index < 0) {
    delete ch;
    return false;
  }
  return true;
}

// The longest message layer_write will accept, the block size times the most blocks. It is 0
// before the channel is connected, after a failure and when the io has no such layer.
size_t channel_message_limit(const K_io_t* io) noexcept {
  const int index = K_io_layer_find(io, kChannelLayer);
  if (index < 0) return 0;
  const auto* ch = static_cast<const Channel*>(K_io_layer_handle(io, index));
  return ch != nullptr && ch->state == ChanState::kConnected ? ch->block * kMaxBlocks : 0;
}

}  // namespace kd::cros

extern "C" {

// Clears the buffers of each channel layer found on the io without touching its state, so an
// unfinished message is dropped in both directions while the connection is kept.
KD_EXPORT void KD_cros_channel_layer_reset(K_io_t* io) KD_NOEXCEPT {
  for (int i = 0; i < K_io_num_layers(io); ++i) {
    const char* name = K_io_layer_name(io, i);
    if (name == nullptr || std::strcmp(name, kd::cros::kChannelLayer) != 0) continue;
    auto* ch = static_cast<kd::cros::Channel*>(K_io_layer_handle(io, i));
    if (ch != nullptr) kd::cros::clear_buffers(ch);
  }
}

}  // extern "C"
