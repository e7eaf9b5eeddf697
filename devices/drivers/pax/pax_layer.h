#pragma once
// The received-bytes half of the "PAX" io layer, pure: it takes the terminal's bytes, tells the
// layer what they were (NAKs, an answer, an EOT, a frame to acknowledge or refuse) and
// reassembles each response, handed up whole. The layer (pax_layer.cc) adds the writing, the
// resends and the reconnects.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::pax {

constexpr size_t kMaxFramePayload = 65536;  // a frame this long without its ETX is garbage
constexpr size_t kMaxResponse = 1 << 20;    // a response this long is dropped

// What one pass over the received bytes found.
struct Pass {
  enum class Kind {
    kNothing,    // no bytes, or a frame still incomplete
    kNak,        // the terminal refused the request: send it again
    kEot,        // the terminal ended the exchange
    kFrame,      // a frame was taken (or held back behind an unread response)
    kBadFrame,   // a frame with a bad LRC, status or command: refused with NAK
    kOversized,  // a response passed its limit and was dropped
  };
  Kind kind = Kind::kNothing;
  bool answered = false;           // anything but a NAK: the terminal answered the request
  size_t dropped = 0;              // garbage bytes dropped before a STX or EOT
  size_t bad_len = 0;              // the refused frame's length
  const char* bad_what = nullptr;  // its log text ("%s: ... (%zu bytes)")
  char reply = 0;                  // ACK or NAK to write, or 0
  bool pass_up = false;            // the layer above should read
};

class KD_INTERNAL FrameReader {
 public:
  void append(const uint8_t* bytes, size_t n) { input_.insert(input_.end(), bytes, bytes + n); }
  // One pass: leading NAKs, or ACKs with a following EOT, or garbage and one frame.
  Pass process();
  // A whole response waits to be read.
  bool ready() const { return ready_ && !response_.empty(); }
  // Copies up to `n` bytes of the waiting response; once all of it was read, the next
  // response starts empty and is handed up only when it is whole.
  size_t take(uint8_t* out, size_t n);
  bool has_input() const { return !input_.empty(); }
  size_t input_size() const { return input_.size(); }
  // Marks the response in the buffer whole (an EOT ends it).
  void end_response() { ready_ = true; }
  // Drops the unread bytes and the response.
  void clear();
  const std::string& response_command() const { return command_; }

 private:
  std::vector<uint8_t> input_;
  std::vector<uint8_t> response_;
  std::string command_;  // of the response in the buffer; empty when none
  bool ready_ = false;
  bool oversized_ = false;  // frames of the command in `command_` are dropped until its end
};

}  // namespace kd::pax
