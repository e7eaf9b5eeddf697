#pragma once
// A simulated Ingenico terminal (RBA application), written from the wire format alone: framed
// text messages (STX payload ETX LRC, ACK, NAK), over a byte stream or, for USB, in fixed-size
// INGENICOHID reports (0x02, a count N, N stream bytes, zero padding) with a codec of its own.
//
// It answers messages by id (the reset "00.0000" with "00.", the status request "11." with "11."
// and its status, the unit data 07. from its facts), keeps the terminal variables that 28.
// writes and the configuration variables of 60. and 61., answers 29. from them, tells by 63.
// whether a file is in its store, stores the files that 62. chunks bring, answers 33.01 card
// polls and 91. print jobs, answers the MAC requests 80. and 81. (security.cc), and drops the
// connection after acknowledging 97. (a reboot). Groups and indexes of configuration variables
// are kept without leading zeros ("0091" is 91). Its customer answers the prompts (24. forms,
// 21. and 27. entries, 35. lists, keyed 23. and 87. card entries) and signs on a 20. prompt, the
// signature kept in variables 700-712 for 29. reads. A scenario's rules come before its own
// answers. Everything runs on the endpoint's loop.

#include <cstdint>
#include <functional>
#include <set>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/framed_peer.h"
#include "common/rule_responder.h"
#include "common/scenario.h"
#include "common/transcript.h"
#include "kbase/event.h"
#include "payment.h"

namespace rbasim {

// The field separator of the messages.
constexpr char kFs = 0x1C;

// The terminal's facts (flags or the scenario's [device] section).
struct Facts {
  // The payment application: "rba", or "upp" (its unit data, settings and forms; the version
  // field then reads "x.y.z-b").
  std::string app = "rba";
  std::string model = "iSC250";
  std::string version = "2305";  // the version field: major, minor, patch characters
  std::string serial = "123-456-789";
  std::string mfgsn = "12345PP12345678";
  std::string kernel = "538";
  std::string enc = "1";
  std::string reboot = "0300";
  std::string status = "00";  // what "11." answers
  // The settings variables: "match" (as the driver keeps them), "differ=G/I:V" (that one holds
  // V), "missing=G/I" (a read does not answer it).
  std::string settings = "match";
  // The forms: "present", or "missing=A,B" (the files A and B are not there).
  std::string forms = "present";
  std::string upload_status = "0";  // the final 62. status of an upload
  std::string card_in = "0";        // 33.01 polls answered "card inserted"
  // The card a card request reads: swipe, debit (a swiped debit card whose customer chooses
  // debit), cless (contactless EMV), chip, chipdecline (a chip card that declines at completion),
  // chipfail, late (the swiped card, two seconds after the prompt), exit=XY (that exit type and
  // entry mode), or amount (chosen by the cents of the amount on the card prompt: .01 chip,
  // .02 cless, .03 debit, .04 chipdecline, .07 no card, .08 late, any other swipe); none when
  // empty.
  std::string card;
  std::string continue_step = "H";  // the kernel's step after its track 2 data; "none": silent
  std::string pin = "ok";           // PIN entry: ok, cancel, nokey, mismatch
  std::string seccode = "1234";     // the keyed security code
  std::string mac = "ok";           // 80. and 81.: "ok", "fail1" or "fail9"
  // Tag items the EMV card's data carries besides its own, ',' between them (D100E:02:afr).
  std::string card_tags;
  // The customer: the key pressed on a 24. form (a letter, "esc" or "cr"; empty: each form's
  // own), the text keyed into the 21. and 27. entries of the prompts 155, 249, 251, 202, 235,
  // 212, 16 and 19 ("cancel"; empty: each prompt's own), the
  // item number chosen on a 35. list ("cancel"), the keyed card data after "0H" ("cancel"),
  // the signature ("cancel" presses cancel) and its number of 29. blocks.
  std::string button;
  // The key pressed on the tip and cash back choice (HVASEL.K3Z) when `button` is empty: N
  // declines both; empty: the form's own.
  std::string choice;
  std::string entry;
  std::string list = "1";
  std::string keyed = "4111111111111111^=2512";
  std::string sign = "ok";
  std::string sig_blocks = "1";
  // How long an approval form (24. of HVAPPR*.K3Z) plays before the terminal answers its 24.
  std::string video_ms = "0";
};

// Applies a scenario's [device] facts (app, model, version, serial, mfgsn, kernel, enc, reboot,
// status, settings, forms, upload_status, card_in, card, continue_step, pin, seccode, mac, button,
// choice, entry, list, keyed, sign, sig_blocks, video_ms, card_tags); false with the key's name in
// `bad` for an unknown one.
bool apply_facts(const devsim::Scenario& s, Facts* facts, std::string* bad);

// The answer to an 80. (MAC generate) or 81. (MAC verify) message; false for other messages.
bool answer_security(const Facts& f, const std::string& message, std::string* reply);

// The INGENICOHID report codec.
std::vector<std::vector<uint8_t>> to_reports(const std::vector<uint8_t>& stream, size_t size);
// Stream bytes of whole reports at the front of `reports` (taken); false for a bad count.
bool from_reports(std::vector<uint8_t>* reports, size_t size, std::vector<uint8_t>* stream);

class Terminal {
 public:
  // Attaches to `ep` (which must outlive it; the terminal detaches when it goes). `hid_report` 0: a byte stream; else reports of
  // that size in both directions.
  Terminal(devsim::Endpoint* ep, Facts facts, size_t hid_report = 0);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  void set_scenario(devsim::Scenario s) { scenario_ = std::move(s); }
  // Every message both ways, ACK and NAK bytes too; use_transcript writes them elsewhere.
  devsim::Transcript& transcript() { return transcript_; }
  // Card data and PIN blocks are masked in either (mask_transcript_line).
  void use_transcript(devsim::Transcript* t);
  devsim::FramedPeer& peer() { return *peer_; }
  const Facts& facts() const { return facts_; }
  // Terminal variables written with 28., by id.
  const std::map<uint32_t, std::string>& variables() const { return variables_; }
  // Configuration variables (60. and 61.) by "group/index".
  const std::map<std::string, std::string>& config() const { return config_; }
  // Sets a configuration variable, as a terminal that kept what an earlier host wrote.
  void preset(const std::string& var, const std::string& value) { config_[var] = value; }
  // A card goes in: the next `polls` card polls find it.
  void insert_card(int polls) { card_polls_left_ = polls; }
  // Files by name: those the facts put there (empty) and those 62. uploaded (their bytes).
  const std::map<std::string, std::vector<uint8_t>>& files() const { return files_; }
  // Called after the terminal acknowledged a reboot and dropped the connection.
  void on_reboot(std::function<void()> fn) { on_reboot_ = std::move(fn); }

  // A message of the terminal's own, one in flight at a time.
  void send(const std::string& payload);
  // Faults: a frame outside the one-in-flight order, bytes that are no frame, a frame with a
  // wrong LRC.
  void send_unsolicited(const std::string& payload);
  void send_garbage(const std::vector<uint8_t>& bytes);
  void send_bad_lrc(const std::string& payload);
  // A frame written in two parts, cut after `at` bytes of the frame.
  void send_split(const std::string& payload, size_t at);
  // Reports whose count byte is `count` (HID only).
  void send_bad_report(uint8_t count);

 private:
  class HidWire;
  devsim::FramedPeer::Reply answer(const devsim::FramedPeer::Frame& f);
  void answer_read(const std::string& body);
  void answer_write(const std::string& body);
  void take_chunk(const std::string& body);
  // The customer's answers (prompts.cc); nullopt for a message that asks the customer nothing.
  std::optional<devsim::FramedPeer::Reply> answer_prompt(const std::string& payload);
  static void on_drop(K_event_loop_t* el, int type, K_io_t* io, void* arg);
  static void on_video_end(K_event_loop_t* el, int type, K_io_t* io, void* arg);

  devsim::Endpoint* ep_;
  std::unique_ptr<HidWire> hid_;
  devsim::Endpoint* wire_;  // ep_ or the HID codec over it
  std::unique_ptr<devsim::FramedPeer> peer_;
  Facts facts_;
  devsim::Scenario scenario_;
  devsim::Transcript transcript_;
  std::unique_ptr<devsim::RuleResponder> rules_;
  std::map<uint32_t, std::string> variables_;
  std::map<std::string, std::string> config_;
  std::set<std::string> unanswered_;  // configuration variables a read leaves out
  std::map<std::string, std::vector<uint8_t>> files_;
  std::string upload_name_;
  std::vector<uint8_t> upload_;
  int card_polls_left_ = 0;
  K_event_timer_t* drop_timer_ = nullptr;
  K_event_timer_t* video_timer_ = nullptr;
  std::function<void()> on_reboot_;
  size_t report_;
  std::unique_ptr<Payment> payment_;
};

// A transcript line as the transcript keeps it: the tracks of the terminal's card answers (23.,
// 87.) and the values of its card data tags (33.) hidden by their length as the host's log
// hides track data, other card numbers masked (first six and last four digits) and the name,
// expiry and track digits beside them hidden, the PIN block of a 31. answer and the security
// code of a 21. answer by their length.
void mask_transcript_line(std::string* text);

}  // namespace rbasim
