#pragma once
// A scriptable peer of the framed ACK/NAK protocol (STX payload ETX LRC; ACK 0x06, NAK 0x15),
// on an Endpoint. It reads frames with its own parser, answers each data frame as its script
// says (ACK, NAK, or nothing), and can send frames of its own. It records every frame and every
// ACK or NAK byte it receives with the loop's time.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "common/endpoint.h"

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

  // Attaches to `ep` as its handler. The endpoint must outlive the peer.
  explicit FramedPeer(Endpoint* ep);

  // Replies used for the next data frames, in order; once they are used up, `fallback`.
  void script(std::initializer_list<Reply> replies) { script_.assign(replies); }
  void set_fallback(Reply r) { fallback_ = r; }
  // Frames with a bad LRC are answered with NAK unless this is cleared.
  void set_nak_bad_lrc(bool on) { nak_bad_lrc_ = on; }

  // Sends STX payload ETX LRC.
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
  Reply next_reply();

  Endpoint* ep_;
  std::vector<uint8_t> pending_;
  std::deque<Reply> script_;
  Reply fallback_ = Reply::kAck;
  bool nak_bad_lrc_ = true;
  std::vector<Frame> frames_;
  std::vector<int64_t> acks_;
  std::vector<int64_t> naks_;
  size_t stray_ = 0;
};

}  // namespace devsim
