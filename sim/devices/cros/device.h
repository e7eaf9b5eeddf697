#pragma once
// A simulated CROS card reader, written from the reader's wire format alone: the channel
// packets (blocks, ACKs, NAKs, resends), each transport's start-up handshake, and the command
// messages of an open (device information, EMV settings, cancel, online result).
//
// Transcript: one line per whole message ("> 8103 00 DE0100 Device Return Check Card Result
// ACK"), handshake lines ("> init HEX", "< init HEX") and channel lines ("> ACK blk=I/N",
// "< NAK R blk=I/N").

#include <cstdint>
#include <deque>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/transcript.h"
#include "kbase/event.h"
#include "kbase/status.h"

namespace devsim::cros {

enum class Wire { kHid, kSerial, kBluetooth, kBle };

enum class CancelMode { kAnswer, kSilent, kSilentAfter, kBusy };

struct Facts {
  std::string model = "WPC2";
  std::string fw = "0.04.11.93";
  std::string hw = "1.0";
  std::string fwconf = "CFG1";
  std::string battery = "80";
  bool charging = false;
  std::string kernel = "1.2";
  std::string serial = "SN1";
  std::string ksn_pin = "FFFF9876543210E00001";
  std::string ksn_emv = "FFFF9876543210E00002";
  std::string ksn_msr = "FFFF9876543210E00003";
  std::string termcaps = "6008C8";
  std::string termtype = "22";
  std::string addltermcaps = "F000F0A001";
  std::string loadid;  // empty: the reader has none
  size_t block = 100;
  size_t report = 128;  // HID report size
  CancelMode cancel = CancelMode::kAnswer;
  int cancel_n = 0;     // silent-after=N, busy=N
  bool pending_online = false;  // waits for an online result from before the open
  bool withhold_ack = false;    // never acknowledges the host's blocks
  // Faults.
  bool bad_packet_crc = false;   // the first packet it sends after the handshake
  bool bad_message_crc = false;  // the first message it sends
  bool split = false;            // each packet written in two halves (streams)
  bool two_in_one = false;       // messages that go out together share one write
  bool bt_noise = false;         // a stray FF55 block before the Bluetooth reply
  bool bt_zero_block = false;    // 78 zero bytes before the Bluetooth reply
  // The card of a payment: swipe, chip, tap, tapmsd (a tap read as a stripe), keyed, badtap
  // (the reader asks for the card twice) or none (it asks and waits).
  std::string card = "none";
  std::string pan = "4111111111111111";
  std::string name = "TEST/CARD";
  std::string exp = "2512";  // YYMM
  std::string svc = "101";
  std::string ksn = "FFFF9876543210E00004";
  std::string df50;                // hex byte: check card result sent with the card data
  std::string result = "00";       // DF2A of the final Transaction Result
  std::string apps = "A0000000031010:414243:VISA CREDIT";  // AID:IIN:NAME,...
  std::string online_end = "batch";  // batch, reversal or result after the online result
  std::string removal_code = "51";   // display code after a chip payment's final result
  // Prompts: the confirmation's answer (0 yes, 1 no, 2 timeout, 3 shown; none sends no
  // answer; auto: 0 to a question, 3 to a plain display), the keyed amount and the selected
  // tip in cents, or cancel or timeout.
  // EMV slots, from INI files ([slot N] sections: aid= and tags= hex TLVs; rid=, index=,
  // exponent=, modulus=, checksum=), kept and changed by the load's writes.
  std::string aid_slots_file;
  std::string capk_slots_file;
  std::string set_status = "0";  // DE of every set's answer
  bool capk_no_page = false;     // CAPK lists without a page
  std::string confirm = "auto";
  std::string input = "250";
  std::string select = "150";
};

// The simulator's flags: a text flag sets a fact's text, a plain flag turns a fact on. The
// texts of --block, --charging and --cancel are read into their facts by read_flag_texts().
struct FlagText {
  std::string block = "100";
  std::string charging = "no";
  std::string cancel = "answer";
};
struct Flag {
  const char* name;
  const char* help;
  std::string Facts::*text = nullptr;
  std::string FlagText::*flag_text = nullptr;
  bool Facts::*on = nullptr;
};
extern const Flag kFlags[];
extern const size_t kFlagCount;
k::Status read_flag_texts(const FlagText& texts, Facts* facts);
// The facts of a command line's flags ("--model", "WPC2", "--pending-online" ...).
k::Status facts_from_flags(const std::vector<std::string>& args, Facts* facts);

// Reads "--cancel" words: answer, silent, silent-after=N, busy=N.
k::Status parse_cancel(const std::string& word, Facts* facts);

class CrosSim {
 public:
  // `transcript` null: the simulator keeps its own. BLE wires need use_ble().
  CrosSim(Endpoint* ep, Wire wire, Facts facts, Transcript* transcript = nullptr);
  ~CrosSim();
  CrosSim(const CrosSim&) = delete;
  CrosSim& operator=(const CrosSim&) = delete;

  void use_ble(MemoryEndpoint* ep);
  // Sends a reader message now (status byte included), in blocks as the link asks.
  void send(uint16_t cmd, std::span<const uint8_t> data, uint8_t status = 0);
  // After the host's next message of `host_cmd` (and the answer to it), sends this one.
  void after(uint16_t host_cmd, uint16_t cmd, std::vector<uint8_t> data);
  // The next host message of `host_cmd` gets these messages in place of the usual answer.
  void answer_next(uint16_t host_cmd, std::vector<std::pair<uint16_t, std::vector<uint8_t>>> replies);
  // The slot models as the load left them.
  std::string aid_of_slot(uint32_t slot) const;
  std::string term_tag(const std::string& tag) const;
  // Every whole host message so far, as hex (header and data, no CRC).
  const std::vector<std::string>& host_messages() const { return host_messages_; }
  bool connected() const { return phase_ == Phase::kConnected; }
  Transcript& transcript() { return *transcript_; }

 private:
  enum class Phase { kInit, kBtConfirm, kConnected };
  struct Block {
    std::vector<uint8_t> packet;  // as written (no report id)
    uint8_t index = 0;
    uint8_t count = 1;
  };

  void on_bytes(std::span<const uint8_t> bytes);
  void on_ble(const K_io_ble_value_meta_t& meta, std::span<const uint8_t> value);
  void take_packets();
  void on_packet(std::span<const uint8_t> packet);
  void on_init(std::span<const uint8_t> packet);
  void on_message(std::span<const uint8_t> msg);
  void answer(uint16_t cmd, std::span<const uint8_t> data);
  // The reader's side of a payment; false for a message that is not part of one.
  bool answer_payment(uint16_t cmd, std::span<const uint8_t> data);
  void send_card();
  void send_online_request(const char* cvm);
  bool answer_prompt(uint16_t cmd, std::span<const uint8_t> data);
  bool answer_load(uint16_t cmd, std::span<const uint8_t> data);
  void load_slot_files();
  void queue_message(std::vector<uint8_t> msg);
  void pump();
  void write_packet(std::vector<uint8_t> packet, bool alone = true);
  void write_raw(std::span<const uint8_t> bytes);
  void flush_joined();
  void channel_line(bool host, const std::string& text);
  int64_t now() const;

  Endpoint* ep_;
  MemoryEndpoint* ble_ep_ = nullptr;
  Wire wire_;
  Facts facts_;
  Transcript own_transcript_;
  Transcript* transcript_;
  Phase phase_ = Phase::kInit;
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> reassembly_;
  uint8_t expected_ = 0;
  std::deque<std::vector<uint8_t>> out_;  // whole messages waiting
  std::deque<Block> blocks_;              // blocks of the message being sent
  bool awaiting_ack_ = false;
  std::vector<uint8_t> last_sent_;  // the last data packet written, for a NAK
  std::vector<uint8_t> joined_;  // packets of one write (two_in_one)
  std::multimap<uint16_t, std::pair<uint16_t, std::vector<uint8_t>>> after_;
  std::multimap<uint16_t, std::vector<std::pair<uint16_t, std::vector<uint8_t>>>> replaced_;
  std::vector<std::string> host_messages_;
  int cancels_ = 0;
  bool pending_sent_ = false;
  bool in_payment_ = false;
  bool completing_ = false;
  int card_requests_ = 0;
  struct AidModel {
    std::map<std::string, std::vector<uint8_t>> tags;  // 9F06 is the slot's AID
  };
  struct CapkModel {
    std::string rid, index, exponent, modulus, checksum;
  };
  std::map<uint32_t, AidModel> aid_slots_;
  std::map<uint32_t, CapkModel> capk_slots_;
  std::map<std::string, std::vector<uint8_t>> term_tags_;
  bool slots_loaded_ = false;
  bool packet_fault_done_ = false;
  bool message_fault_done_ = false;
};

}  // namespace devsim::cros
