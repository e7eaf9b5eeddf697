#pragma once
// A simulated ID TECH NEO reader, written from the wire format alone: framed commands
// ("ViVOtech2" 0x00, command, sub-command, length, data, CRC-16) answered with the command,
// a status byte and data. Over USB HID the frames travel in 64-byte reports with a type byte
// (1 single, 2 first, 3 middle, 4 last); over BLE the host subscribes to notifications on
// ...2495CB8, writes to ...2495CBA and gets its replies in notifications of at most 20 bytes.
//
// Transcript: "> 05 01 Cancel Transaction" for each command (command, sub-command and data in
// hex, then its name), "< " and the status and data in the common notation for each reply.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/scenario.h"
#include "common/transcript.h"
#include "kbase/event.h"

namespace devsim::neo {

struct Facts {
  std::string model = "VP5300";
  std::string product_type;  // six hex digits; empty: the model's
  std::string fw = "FW v1.00.064.0338";
  std::string serial = "ABC123";
  std::string kernel = "EMV Common L2 V1.10.037";
  int kernel_type = 1;
  std::string loadid;     // tag 9F4E of the terminal data; empty: none
  std::string key_slots;  // "02,05" (one byte per slot) or "020001" entries; empty: the default
  std::string battery;    // two hex digits; empty: the reply has no data
  bool crc_msb = false;   // replies carry their CRC most significant byte first
  bool card_in = false;
  int remove_after_polls = -1;  // the card leaves after this many status polls; -1 never
  // Payments: the card the start reads (chip, tap, msd, swipe; none: no reply), its AID, the
  // attribution byte (empty: the card's), the DFEE25 codes of start, continue and complete
  // (empty: none), the DFEE02 error code data of a tap, the status of the first start reply,
  // status 0x63 frames before each start reply, display codes (61-01 mode 3) before it, and
  // a chip card's swipe.
  std::string card = "none";
  std::string card_aid = "A0000000031010";
  std::string attribution;
  std::string start_dfee25, continue_dfee25, complete_dfee25;
  std::string dfee02;
  std::string start_status;
  int acks = 0;
  std::string display_codes;
  bool chip_swiped = false;
  // Loads: the reader's contactless AIDs (the 03-05 answer).
  std::string cless_aids = "A0000000031010,A0000000041010";
  // Faults.
  bool silent = false;
  int64_t late_ms = 0;
  bool bad_crc = false;
  bool split = false;       // each reply in two writes
  bool joined = false;      // each reply joined with a display-control frame in one write
  bool garbage = false;     // bytes before each reply's "ViVOtech2"
  std::string unsolicited;  // hex data of a 61-01 message sent before the first reply
  bool drop = false;        // the connection is dropped at the first command
};

// Applies a scenario's [device] facts (model, product_type, fw, serial, kernel, kernel_type,
// loadid, key_slots, battery, crc_order, card_in, remove_after_polls, card, card_aid,
// attribution, start_dfee25, continue_dfee25, complete_dfee25, dfee02, start_status, acks,
// display_codes, chip_swiped, cless_aids, silent, late_ms, bad_crc, split, joined, garbage,
// unsolicited, drop); false with the key in `bad` for an unknown one or a bad value.
bool apply_facts(const Scenario& s, Facts* facts, std::string* bad);

// The CRC of the wire (CCITT polynomial, initial 0xFFFF).
uint16_t crc16(std::span<const uint8_t> bytes);
// A reader's frame: command, status, data and CRC in the reader's byte order.
std::vector<uint8_t> reply_frame(uint8_t command, uint8_t status, std::span<const uint8_t> data,
                                 bool crc_msb);

enum class Wire { kStream, kHid, kBle };

class NeoSim {
 public:
  // `ble` must be the MemoryEndpoint behind `ep` for Wire::kBle. `transcript` null: its own.
  NeoSim(Endpoint* ep, Facts facts, Wire wire, Transcript* transcript = nullptr);
  ~NeoSim();
  NeoSim(const NeoSim&) = delete;
  NeoSim& operator=(const NeoSim&) = delete;

  void set_scenario(Scenario s) { scenario_ = std::move(s); }
  Transcript& transcript() { return *transcript_; }
  Facts& facts() { return facts_; }
  // BLE: the subscription came, and before the first write of a frame.
  bool subscribed() const { return subscribed_; }
  bool subscribed_first() const { return subscribed_first_; }
  // The first HID report of the host, as it came.
  const std::vector<uint8_t>& first_report() const { return first_report_; }
  // Each command the host sent, as "CC SS" (command and sub-command in hex).
  const std::vector<std::string>& commands() const { return commands_; }
  // Sends a reader frame now (an unsolicited message).
  void send_frame(uint8_t command, uint8_t status, std::span<const uint8_t> data);

 private:
  struct Later {
    int64_t due_ms;
    std::vector<uint8_t> bytes;  // empty: drop the connection
  };
  void on_bytes(std::span<const uint8_t> bytes);
  void on_report(std::span<const uint8_t> report);
  void take_frames();
  void on_frame(uint8_t cmd, uint8_t sub, std::span<const uint8_t> data);
  // The start's reply: acks and display messages first; false: none (no card).
  void answer_start(uint8_t cmd);
  std::vector<uint8_t> card_reply(const std::string& dfee25, uint8_t cryptogram) const;
  bool answer(uint8_t cmd, uint8_t sub, std::span<const uint8_t> data, uint8_t* status,
              std::vector<uint8_t>* reply);
  void reply(uint8_t cmd, uint8_t status, std::span<const uint8_t> data, int64_t delay_ms);
  void write(const std::vector<uint8_t>& message);
  void schedule(int64_t delay_ms, std::vector<uint8_t> bytes);
  static void on_timer(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  int64_t now() const;

  Endpoint* ep_;
  Facts facts_;
  Wire wire_;
  Scenario scenario_;
  Transcript own_transcript_;
  Transcript* transcript_;
  std::vector<uint8_t> raw_;       // HID reports not yet taken
  std::vector<uint8_t> assembly_;  // message bytes not yet cut into frames
  uint8_t last_type_ = 0;
  bool subscribed_ = false;
  bool subscribed_first_ = false;
  bool wrote_ = false;
  bool unsolicited_sent_ = false;
  int polls_ = 0;
  int starts_ = 0;
  std::vector<uint8_t> first_report_;
  std::vector<std::string> commands_;
  K_event_timer_t* timer_ = nullptr;
  std::deque<Later> later_;
};

}  // namespace devsim::neo
