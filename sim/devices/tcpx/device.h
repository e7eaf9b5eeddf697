#pragma once
// A simulated Ingenico TCPX terminal, written from the wire format alone: framed messages (STX
// id '.' payload ETX LRC, ACK, NAK) of text and of P1.6-packed binary data ("F0" card messages,
// "F1" VEGA messages) with codecs of its own (codec.h).
//
// It answers the open's requests from its facts (key management "5D.0", serial "51.S",
// contactless "5D.5", load id record "60.0", model "5D.3"), the input cancel "50.", displays
// "58.", bitmaps "6U.", beeps "5B.", the clock "6T." and the reboot "ER." (the connection drops
// after its answer). The customer's side comes from its facts too: menus "6C", confirmations
// "58.A040", input "56"/"68", keyed entry "6K", PIN entry "69" (its cancel "72" is only ACKed),
// key loads "40" and the MAC blocks "6E"/"6G", answered after the last block. The EMV load:
// EMV_INIT chunks (01 more, 00 last) reassembled, each answered with its rcode; the load id
// records "60.2FF" (delete) and "60.1..." (kept, then read back); auto-initialisation (sync 16).
// Card messages: the first card is presented once the entry prompt "58.A040" is shown (a customer
// who presents one presses no key), later ones as soon as a reader waits for them: a swipe wait
// (type 4 or 5, sub-type 3) gets the tracks, an insert wait (type 7, or 5 on the hybrid reader)
// the insertion, the armed reader reports a tap; the contactless start (scode 25) is answered as
// `cless_arm` says, the reload from file (EMV_INIT without data) with OK; a wait cancel (sub-type
// 18) is answered at once; a removal wait (type 7 sub-type 12) at once unless a card is in the
// chip reader, else once it is taken out. The contact engine: EMV_START, then the language,
// application, confirmation and amount requests, the call back with the start tags, then the
// previous amount, the CVM (offline PIN with its result, online PIN) and the go-online request,
// and after its answer the end with the final tags. VEGA: sync messages open and close its
// session; each EMV request gets its VEGA ACK (or a scripted silence or ACK error) and, for the
// version request, an EMV request of its own with the kernel version; its own sequence numbers
// start at 0x01. A scenario's rules come before its own answers.
//
// The transcript writes text messages as the common writer does and "F0"/"F1" messages decoded,
// one line each, with card numbers masked. Everything runs on the endpoint's loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/framed_peer.h"
#include "common/rule_responder.h"
#include "common/scenario.h"
#include "common/transcript.h"

namespace tcpxsim {

struct Facts {
  std::string model = "iPP320";
  std::string appver = "0312";
  std::string keytype = "M";
  std::string serial = "12345678";  // blank-padded to 16
  std::string cless = "yes";        // yes | no | fail (a non-zero status)
  std::string loadid;               // empty: no record ("60.1")
  std::string kernel = "05026";     // the version data's digits
  std::string session_open = "no";  // yes: the first open is answered "already open"
  // The card: out | in (a removal wait answers at once or when taken out), or what the customer
  // presents, comma-separated in turn: the first once the entry prompt is shown, each later one
  // as soon as a reader waits for it. swipe (the tracks below) | chip (inserted; the contact
  // engine runs) | noaid (inserted; no application in common) | tap | tapmsd (the armed reader
  // reports an EMV or a magnetic-stripe tap) | none.
  std::string card = "out";
  std::string card_after_ms;  // the first card comes this long after the entry prompt
  // The insert answer's status: a character (0, 5, 7, G, ...), xHH a byte, or bin:C the status
  // 0 with C as the second data byte.
  std::string insert_status = "0";
  // An inserted card is taken out this long after the host waits for its removal; empty: only
  // when the test takes it out.
  std::string remove_after_ms;
  std::string track1 = "B4111111111111111^TEST/CARD^2512101";
  std::string track2 = "4111111111111111=2512101";
  // The contactless start's answer: ok (armed) | notinit (not initialised until the engine
  // reloads its parameters from file) | fail (refused).
  std::string cless_arm = "ok";
  // The contact engine: the card's language preference (en | fr | de | none), its applications
  // ("LABEL\nAID" entries, ';'-separated) and whether it asks to confirm the application.
  std::string lang_pref = "en";
  std::string apps = "VISA CREDIT\nA0000000031010";
  std::string confirm_app = "no";
  // Hex: the engine ends EMV_START with a STOP of this rcode (A4, not initialised, only until
  // the host reloads the parameters from file).
  std::string start_stop;
  // The continue: after the call back the previous amount (yes) and the CVM (none | offline |
  // online | online-back: PIN entry backed out of once), one wrong offline PIN first (165 | 166 |
  // 167), the transaction ended offline instead of going online (declined | nomatch | blocked),
  // the end after the host's answer (approved | declined).
  std::string prev_amount = "no";
  // yes: the engine passes its CVM list (scode 20) before the language request and again, with
  // a mobile phone message (scode 32), before the CVM.
  std::string engine_notes = "no";
  std::string cvm = "none";
  std::string pin_error;
  std::string offline_end;
  std::string final_result = "approved";
  // The tap's report: VEGA TLV hex in place of the card's own; a phone tapped first (yes) asks
  // its owner to look at it and is tapped again once re-armed.
  std::string tap_result;
  std::string phone_tap = "no";
  std::string bitmap = "yes";      // no: "6U." answers "file not found"
  std::string ack_direct = "yes";  // the link ACK of VEGA EMV requests and ACKs
  std::string no_vega_ack;         // an scode whose EMV requests get no VEGA ACK
  std::string vega_ack_err;        // a status: every EMV request gets an ACK with that error
  std::string closed_tags;         // VEGA TLV hex: a session-closed notice after each close
  // The customer's answers; a list is used in turn, and a prompt without one is not answered.
  std::string menu;            // N | N:ID | back | cancel | timeout, comma-separated
  std::string key;             // keys answering "58.A040": F, D, E or X, comma-separated
  std::string input;           // "68" answers: TEXT | empty | status=N, comma-separated
  std::string keyed;           // ACCOUNT,MMYY | status=N
  std::string pin;             // ok | back | bypass | cancel | timeout | nokek
  std::string key_load = "0";  // the status of every "40" answer
  std::string mac = "ok";      // ok | mismatch | 1 | 2 | 8
  std::string mac_value = "A1B2C3D4";
  std::string init_rcode = "01";  // hex: the rcode answering each EMV_INIT chunk
  std::string init_out;           // a file the reassembled initialisation data is written to
};

// Applies a scenario's [device] facts (the fields above by name: model, card_after_ms,
// final_result, ...); false with the key in `bad` for an unknown one.
bool apply_facts(const devsim::Scenario& s, Facts* facts, std::string* bad);

class Terminal {
 public:
  // Attaches to `ep`, which must outlive it.
  Terminal(devsim::Endpoint* ep, Facts facts);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void set_scenario(devsim::Scenario s) { scenario_ = std::move(s); }
  devsim::Transcript& transcript() { return transcript_; }
  void use_transcript(devsim::Transcript* t);
  devsim::FramedPeer& peer() { return *peer_; }
  const Facts& facts() const { return facts_; }
  // The clock the host set, as sent ("YYYYMMDDhhmmss"); empty until then.
  const std::string& clock() const { return clock_; }
  // The initialisation data of the EMV_INIT chunks so far, reassembled; the last "60.1" payload.
  const std::vector<uint8_t>& init_data() const { return init_; }
  const std::string& saved_loadid_record() const { return loadid_record_; }
  // The customer takes the card out: a pending removal wait is answered.
  void take_card_out();

  // A message of the terminal's own (text, or unpacked binary for "F0"/"F1").
  void send(const std::string& id, std::span<const uint8_t> data);
  void send_text(const std::string& message);
  // Faults: a frame outside the one-in-flight order, a frame with a wrong LRC, one frame sent
  // twice, two frames in one write, a frame written in two parts.
  void send_unsolicited(const std::string& message);
  void send_bad_lrc(const std::string& message);
  void send_twice(const std::string& message);
  void send_two_in_one_write(const std::string& first, const std::string& second);
  void send_split(const std::string& message, size_t at);
  // A session-closed notice carrying the VEGA TLVs `tlvs`.
  void send_session_closed(std::span<const uint8_t> tlvs);

 private:
  devsim::FramedPeer::Reply answer(const devsim::FramedPeer::Frame& f);
  devsim::FramedPeer::Reply answer_card(std::span<const uint8_t> b);
  devsim::FramedPeer::Reply answer_vega(std::span<const uint8_t> b);
  void answer_prompt(const std::string& id, const std::string& body);
  // The customer presents the current card to the waits requested; false when it was not.
  bool present_card();
  void tap();
  // The cards in turn and the one the customer holds ("none" after the last).
  std::vector<std::string> cards() const;
  std::string current_card() const;
  // The contact engine's next request after the host answered `scode`.
  void engine_step(uint8_t scode);
  void continue_step();  // the CVM, then going online (or the offline end)
  void go_online();
  std::vector<uint8_t> card_tags(uint8_t cryptogram) const;
  std::vector<uint8_t> tap_tags() const;
  static void on_present(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  static void on_remove(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  // The next of a comma-separated list of answers; empty once all were used.
  std::string next_of(const std::string& list, size_t* used);
  static void on_drop(K_event_loop_t* el, int type, K_io_t* io, void* arg);

  devsim::Endpoint* ep_;
  std::unique_ptr<devsim::FramedPeer> peer_;
  Facts facts_;
  devsim::Scenario scenario_;
  devsim::Transcript transcript_;
  std::unique_ptr<devsim::RuleResponder> rules_;
  bool session_ = false;
  bool first_open_ = true;
  uint8_t seq_ = 1;  // the terminal's next EMV request
  bool removal_pending_ = false;
  uint8_t swipe_wait_ = 0;  // the card type of a pending swipe wait (4, or 5 on the hybrid reader)
  bool armed_ = false;      // the contactless reader waits for a tap
  bool insert_wait_ = false;  // the chip reader waits for a card
  size_t card_at_ = 0;        // the current card of the sequence
  std::string inserted_;      // the inserted card the contact engine reads (chip, noaid)
  bool pin_backed_ = false;   // online-back: the PIN entry was backed out of
  bool pin_error_sent_ = false;
  bool retap_ = false;
  bool continue_ = false;    // the engine's transaction is past the call back
  bool offline_ok_ = false;  // the offline PIN was accepted        // the phone tapped first: the
                             // next arming is tapped at once
  K_event_timer_t* present_timer_ = nullptr;
  K_event_timer_t* remove_timer_ = nullptr;
  std::string clock_;
  size_t keys_used_ = 0;
  size_t inputs_used_ = 0;
  size_t menus_used_ = 0;
  bool mac_verify_ = false;
  std::vector<uint8_t> init_;
  bool init_done_ = false;
  std::string loadid_record_;
  K_event_timer_t* drop_timer_ = nullptr;
};

}  // namespace tcpxsim
