#pragma once
// A scriptable peer of the framed ACK/NAK protocol (STX payload ETX LRC; ACK 0x06, NAK 0x15),
// on an Endpoint. It reads frames with its own parser and answers each data frame: a scripted
// fault (NAK, silence) first, else its frame handler's answer, else the fallback. Messages of
// its own go one at a time, as the protocol wants: the next leaves once the host ACKed the one
// in flight, and a host NAK brings the one in flight again. It records every frame and every
// ACK or NAK byte it receives with the loop's time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/transcript.h"

namespace devsim {

class FramedPeer {
 public:
  enum class Reply { kAck, kNak, kSilent };
  struct Frame {
    int64_t time_ms;
    std::vector<uint8_t> payload;
    bool lrc_ok;
    std::vector<uint8_t> raw;  // STX through LRC, as received
  };

  // Called for each good data frame that no scripted fault answers; its answer goes out, then
  // the messages it queued with send_message.
  using FrameHandler = std::function<Reply(const Frame& frame)>;

  // Attaches to `ep` as its handler. The endpoint must outlive the peer.
  explicit FramedPeer(Endpoint* ep);

  void set_frame_handler(FrameHandler h) { handler_ = std::move(h); }
  // Replies used for the next data frames, in order; a scripted ACK still hands the frame to
  // the handler (its answer is then not used), a scripted NAK or silence does not.
  void script(std::initializer_list<Reply> replies) { script_.assign(replies); }
  // The next data frame is answered with NAK and not taken.
  void nak_next() { script_.push_front(Reply::kNak); }
  // The answer to frames when there is no handler.
  void set_fallback(Reply r) { fallback_ = r; }
  // Writes every message both ways into `t` (not owned; NULL stops it): data frames by their
  // payload, ACK and NAK bytes as <ACK> and <NAK>.
  void set_transcript(Transcript* t) { transcript_ = t; }
  // Frames with a bad LRC are answered with NAK unless this is cleared.
  void set_nak_bad_lrc(bool on) { nak_bad_lrc_ = on; }

  // Queues a message of the device's own: framed, it leaves at once when no earlier one waits
  // for the host's ACK, else after that ACK.
  void send_message(std::span<const uint8_t> payload);
  void send_message(const std::string& payload);
  // True while a message waits for the host's ACK.
  bool in_flight() const { return !outbox_.empty() && outbox_sent_; }
  // ACKs that came with no message in flight (ignored).
  size_t lone_acks() const { return lone_acks_; }

  // Sends STX payload ETX LRC at once, outside the one-in-flight order (unsolicited frames).
  bool send_frame(std::span<const uint8_t> payload);
  bool send_frame(const std::string& payload);
  bool send_ack();
  bool send_nak();
  // The frame bytes of a payload, as the protocol writes them.
  static std::vector<uint8_t> frame_of(std::span<const uint8_t> payload);

  const std::vector<Frame>& frames() const { return frames_; }
  // Times of the ACK and NAK bytes received from the code under test.
  const std::vector<int64_t>& acks() const { return acks_; }
  const std::vector<int64_t>& naks() const { return naks_; }
  // Bytes outside frames that were neither ACK nor NAK.
  size_t stray_bytes() const { return stray_; }

 private:
  void on_bytes(std::span<const uint8_t> bytes);
  void parse();
  void answer(const Frame& f);
  void on_host_ack();
  void flush();
  bool send_byte(uint8_t b);
  bool send_framed(const std::vector<uint8_t>& frame);

  Endpoint* ep_;
  FrameHandler handler_;
  std::vector<uint8_t> pending_;
  std::deque<Reply> script_;
  std::deque<std::vector<uint8_t>> outbox_;  // framed; the front one is in flight once sent
  bool outbox_sent_ = false;
  bool holding_ = false;  // a frame's answer is being made: queued messages wait for it
  size_t lone_acks_ = 0;
  Transcript* transcript_ = nullptr;
  Reply fallback_ = Reply::kAck;
  bool nak_bad_lrc_ = true;
  std::vector<Frame> frames_;
  std::vector<int64_t> acks_;
  std::vector<int64_t> naks_;
  size_t stray_ = 0;
};

}  // namespace devsim
