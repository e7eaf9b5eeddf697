#pragma once
// A simulated ID TECH NGA reader, written from the wire format alone: its own frame codec
// (STX, 16-bit little-endian length, payload, XOR, sum, ETX), its own 65-byte HID report codec
// and serial stream reader, and the reader itself on an Endpoint.
//
// The reader answers each frame by the scenario's rules first (matched against the frame's
// payload): reply sends one frame 06 + reply, ack_only 06, nak 15 + reply (its two code
// bytes), silent nothing, drop the connection; delay_ms and times as in common/scenario.h.
// Without a rule the reader's own answerer (augusta.cc, spectrum.cc) answers, else a NAK 6A00;
// a frame whose LRC, SUM or ETX is wrong gets a NAK 9032.
// Faults apply to the next replies: silent, late, NAK, bad LRC, bad SUM, no ETX, split, two
// frames in one read, garbage before STX, an unsolicited notification first, drop.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/endpoint.h"
#include "common/scenario.h"
#include "common/transcript.h"
#include "kbase/event.h"

#include "common/msr_block.h"

namespace ngasim {

// The whole frame around `payload`.
std::vector<uint8_t> frame(std::span<const uint8_t> payload);
// A frame's bytes as HID reports of `size` bytes: 00, more bit | count, payload, zero padding;
// `per_report` (0: size - 2) caps the payload of each report.
std::vector<std::vector<uint8_t>> hid_reports(std::span<const uint8_t> bytes, size_t size,
                                              size_t per_report = 0);

struct Frame {
  std::vector<uint8_t> payload;
  bool checks_ok = true;  // LRC, SUM and ETX
};

// Cuts a byte stream into frames; bytes that cannot start one are skipped.
class StreamFrames {
 public:
  std::vector<Frame> feed(std::span<const uint8_t> bytes);

 private:
  std::vector<uint8_t> buf_;
};

// Puts HID reports together into messages (the frames' bytes).
class HidMessages {
 public:
  explicit HidMessages(size_t size) : size_(size) {}
  // One report; the message's bytes once its last report came.
  std::optional<std::vector<uint8_t>> feed(std::span<const uint8_t> report);

 private:
  size_t size_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> message_;
};

// The enhanced MSR block builder, shared with the NEO simulator.
using devsim::MsrSpec;
using devsim::msr_body;
using devsim::msr_ksn;

enum class Fault {
  kNone, kSilent, kLate, kNak, kBadLrc, kBadSum, kNoEtx, kSplit, kTwoFrames, kGarbage,
  kUnsolicited, kDrop,
};
// "bad-lrc" ... "drop"; false for an unknown name.
bool fault_from_name(std::string_view name, Fault* out);

// The name of a host command, by its leading bytes; `*len` gets how many bytes name it.
std::string_view command_name(std::span<const uint8_t> payload, size_t* len);

class Reader {
 public:
  enum class Wire { kStream, kHid };
  // The reply payload of the reader's own (ACK first); nullopt: not its command.
  using Answerer = std::function<std::optional<std::vector<uint8_t>>(std::span<const uint8_t>)>;

  // Attaches to `ep` (which must outlive the reader) on its loop.
  Reader(devsim::Endpoint* ep, Wire wire, size_t report_size = 65);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  void set_scenario(devsim::Scenario* s) { scenario_ = s; }
  void use_transcript(devsim::Transcript* t) { transcript_ = t; }
  void set_answerer(Answerer a) { answerer_ = std::move(a); }
  // The next `times` replies (0: all) get `fault`; kLate waits `late_ms` first, kNak answers
  // 15 + `nak_code`.
  void set_fault(Fault fault, int times = 1, int64_t late_ms = 5000, uint16_t nak_code = 0x6A00);
  // Sends a message of the reader's own now, as a frame.
  void send_payload(std::span<const uint8_t> payload);
  // What the host sent, frame by frame.
  const std::vector<Frame>& received() const { return received_; }

 private:
  void on_bytes(std::span<const uint8_t> bytes);
  void on_frame(const Frame& f);
  void reply(std::vector<uint8_t> payload, int64_t delay_ms);
  void write_frame(std::span<const uint8_t> payload, Fault fault);
  void write_raw(std::span<const uint8_t> bytes, bool split);
  void later(int64_t delay_ms, std::vector<uint8_t> payload, bool drop);
  static void on_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  void arm();
  int64_t now() const;

  struct Later {
    int64_t due_ms;
    std::vector<uint8_t> payload;
    bool drop;
    bool raw;  // bytes to write as they are (the second half of a split)
  };

  devsim::Endpoint* ep_;
  Wire wire_;
  size_t report_size_;
  StreamFrames stream_;
  HidMessages hid_;
  devsim::Scenario* scenario_ = nullptr;
  devsim::Transcript* transcript_ = nullptr;
  Answerer answerer_;
  Fault fault_ = Fault::kNone;
  int fault_times_ = 0;
  int64_t late_ms_ = 5000;
  uint16_t nak_code_ = 0x6A00;
  std::vector<Frame> received_;
  std::deque<Later> later_;
  K_event_timer_t* timer_ = nullptr;
};

// The readers' own answerers (empty until their commands are simulated).
Reader::Answerer augusta_answerer(const devsim::Scenario& scenario);
Reader::Answerer spectrum_answerer(const devsim::Scenario& scenario);

}  // namespace ngasim
