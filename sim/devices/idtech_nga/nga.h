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
  // The same `delay_ms` from now, after any reply being written (0: on the next loop turn).
  void send_later(int64_t delay_ms, std::vector<uint8_t> payload) {
    later(delay_ms, std::move(payload), false);
  }
  // Drops the connection `delay_ms` from now, after what is already on its way.
  void drop_later(int64_t delay_ms) { later(delay_ms, {}, true); }
  // What the host sent, frame by frame, and the loop's time of each.
  const std::vector<Frame>& received() const { return received_; }
  const std::vector<int64_t>& received_times() const { return received_times_; }
  void clear_received() {
    received_.clear();
    received_times_.clear();
  }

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
  std::vector<int64_t> received_times_;
  std::deque<Later> later_;
  K_event_timer_t* timer_ = nullptr;
};

// The Augusta's facts, from its flags (augusta.cc):
//   --fw TEXT  --model TEXT  --kernel TEXT  --serial TEXT (also the MSR block's)
//   --no-terminal-data (NAK F201 to the terminal data request) | --loadid TEXT
//   --emv-open (NAK 6A01 to the first serial number request: an EMV transaction is open)
//   --card none|chip|swipe  --remove-after-polls N  --swipe-after-polls N
//   --start-status HEX4  --continue-status HEX4  --complete-status HEX4
//   --output-message HEX (sent after the start's ACK)  --block-size N (the bootloader's)
struct AugustaFacts {
  enum class Card { kNone, kChip, kSwipe };
  std::string fw = "ID TECH Augusta USB-HID V1.02.003";
  std::string model = "IDT-AUGUSTA";
  std::string kernel = "EMV Common L2 V1.10.037";
  std::string serial = "0123456789";
  bool terminal_data = true;
  std::string loadid;
  bool emv_open = false;
  Card card = Card::kNone;
  int remove_after_polls = -1;  // status polls before the card is out; -1: never
  int swipe_after_polls = 0;    // swipe polls that find nothing first
  int start_status = -1;        // -1: by the card (chip 0010, swipe 0011)
  uint16_t continue_status = 0x0004;
  uint16_t complete_status = 0x0000;
  std::vector<uint8_t> output_message;
  uint32_t block_size = 1024;
};
// The flag names the facts take (each followed by its value, but the two switches).
extern const char* const kAugustaFlags[14];
extern const char* const kAugustaSwitches[3];
// Reads "--name value" pairs and switches; false with the reason.
bool augusta_facts(const std::vector<std::string>& args, AugustaFacts* out, std::string* error);

// The Augusta: its own commands, the bootloader it restarts into for a firmware update (the
// link drops after the update's start and after the last block) and the card it holds. One
// object lives across the connections; attach() serves a reader on each.
class Augusta {
 public:
  explicit Augusta(AugustaFacts facts) : facts_(std::move(facts)) {}
  void attach(Reader* reader);
  bool in_bootloader() const { return bootloader_; }
  // The firmware blocks the bootloader took, each without its 42.
  const std::vector<std::vector<uint8_t>>& blocks() const { return blocks_; }

 private:
  std::optional<std::vector<uint8_t>> answer(std::span<const uint8_t> payload);
  std::optional<std::vector<uint8_t>> answer_bootloader(std::span<const uint8_t> payload);
  std::vector<uint8_t> start_reply() const;

  AugustaFacts facts_;
  Reader* reader_ = nullptr;
  bool bootloader_ = false;
  bool emv_open_reported_ = false;
  int status_polls_ = 0;
  int swipe_polls_ = 0;
  std::vector<std::vector<uint8_t>> blocks_;
};

// The readers' own answerers (empty until their commands are simulated).
Reader::Answerer spectrum_answerer(const devsim::Scenario& scenario);

}  // namespace ngasim
