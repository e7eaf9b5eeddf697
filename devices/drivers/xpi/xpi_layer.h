#pragma once
// The "XPI" io layer: frames each request (STX body ETX LRC), keeps one request outstanding,
// resends it when no ACK comes, lets the cancel "S00" overtake it, collects and checks the
// reply frame, acknowledges it and hands the layers above one message per read (a reply body,
// a lone ACK or a lone EOT). A TCP or TLS link dropped by the peer is reconnected before the
// next write.
//
// The receive machine is the Receiver below, pure, so that tests and the fuzz target drive it
// with bytes alone. Everything runs on the connection's lane.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/io.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

typedef struct KD_dev_s KD_dev_t;

namespace kd::xpi {

inline constexpr const char* kLayerName = "XPI";
inline constexpr int64_t kResendMs = 3000;
inline constexpr uint64_t kResendLimit = 5;

enum class MsgState { kNone, kRequestSent, kAckRcvd, kPartial, kEtxRcvd, kComplete };
enum class OobState { kNone, kQueued, kWritten, kAcked };
KD_INTERNAL const char* msg_state_name(MsgState s) noexcept;

// What one pass of the receive machine found, in order.
struct RxEvent {
  enum class Kind {
    kOobAck,     // the ACK of the out-of-band cancel (bytes before it dropped: count)
    kIdle,       // bytes while no request waits (kept for later: count)
    kDropped,    // bytes dropped in `state` (count)
    kEot,        // the request ended with EOT: a message of the one byte 0x04
    kNak,        // the request was refused: resend it
    kAck,        // the request was acknowledged
    kAckOnly,    // ... and its command is answered by ACK alone: a message of the byte 0x06
    kComplete,   // a good reply frame: acknowledge it, hand it up
    kBadFrame,   // a reply frame with a wrong LRC (expected, received; count): NAK it
    kOversize,   // a reply frame past the largest message, dropped (count)
  };
  Kind kind;
  MsgState state = MsgState::kNone;
  size_t count = 0;
  uint8_t expected = 0;
  uint8_t received = 0;
};

class KD_INTERNAL Receiver {
 public:
  void add(std::span<const uint8_t> bytes) { in_.insert(in_.end(), bytes.begin(), bytes.end()); }
  // Runs the receive steps over the bytes held, appending what happened to `events`.
  void process(std::vector<RxEvent>* events);

  // A request with this body went out (the first three characters are its command).
  void request_sent(std::string_view body);
  void oob_queued() { oob_ = OobState::kQueued; }
  void oob_written() {
    if (oob_ == OobState::kQueued) oob_ = OobState::kWritten;
  }
  // Takes the out-of-band ACK for handing up; false when there is none.
  bool take_oob_ack();
  // Copies up to `n` bytes of the complete message into `out`; the message is handed up whole
  // when nothing of it is left, and the machine is back at NONE. 0 when none is complete.
  size_t take(uint8_t* out, size_t n);
  // Gives up the outstanding request: nothing waits any more.
  void abandon();
  // A new connection: nothing received, nothing outstanding.
  void reset();

  MsgState state() const { return state_; }
  OobState oob() const { return oob_; }
  bool has_input() const { return !in_.empty(); }
  const std::vector<uint8_t>& message() const { return msg_; }

 private:
  enum class Mode { kCommand, kHeader, kLength, kEtx };
  // Steps of the reply frame after its STX; true when the machine should look further.
  bool collect(std::vector<RxEvent>* events);
  void drop_front(size_t n, MsgState in, std::vector<RxEvent>* events);

  std::vector<uint8_t> in_;
  std::vector<uint8_t> msg_;
  MsgState state_ = MsgState::kNone;
  OobState oob_ = OobState::kNone;
  Mode mode_ = Mode::kCommand;
  size_t expected_len_ = 0;  // bytes between STX and ETX of a length-prefixed reply
  std::string command_;
};

// Adds the layer on top of `io` for `dev`; false when it cannot be added.
KD_INTERNAL bool add_layer(KD_dev_t* dev, K_io_t* io) noexcept;
// True while the layer of `io` has a request outstanding; false without the layer.
KD_INTERNAL bool waiting_for_response(K_io_t* io) noexcept;
// The step time of the running request, which a resend starts the operation timer with again.
KD_INTERNAL void set_step_ms(K_io_t* io, int64_t ms) noexcept;

}  // namespace kd::xpi
