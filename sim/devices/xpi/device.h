#pragma once
// A simulated XPI PIN pad, written from the wire format alone: STX body ETX LRC frames (LRC the
// exclusive-or of the bytes after STX up to and including ETX), acknowledged with ACK or NAK;
// the requests C30, C32, C34, C36 and D50 carry a 16-bit big-endian length after their command.
//
// It ACKs every good request (NAKs a bad LRC) and answers with a frame "CMD status data" (the
// commands C20, C31, C33, C34, C36, C53, C54 and E02 with a 16-bit big-endian length after the
// status), which it sends again on the host's NAK until the host ACKs it; M42, S00, S01 and S14
// get the ACK alone. An S00 while a request is open (a swipe with no card) is ACKed at once and
// the open request is then ended with EOT, in the same write. A scenario's rules come before its
// own answers; faults are given per command. Everything runs on the endpoint's loop.

#include <cstdint>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/scenario.h"
#include "common/transcript.h"

namespace xpisim {

// The PIN pad's facts (flags or the scenario's [device] section).
struct Facts {
  std::string model = "M400 WIFI/BT PINPAD";
  std::string appver = "019.08";
  std::string kernel = "703";
  std::string serial = "123456789";
  std::string enc = "NOE";  // the three characters of the E01 answer
  std::string keyid;        // E14 and E07
  // The swipe answer: F1,F2,F3,FLAG (the card read); none: the card never comes.
  std::string swipe;
  // The E07 payload items: TAG=VALUE,... (tags as hex, values as text).
  std::string e07;
  std::string loadid;      // the M40 answer's load id, as text
  std::string m43 = "00";  // the M43 status
  // The card a card entry (C30) reads: chip, cless or swipe; none: the card never comes.
  std::string card;
  std::string icc;                   // the C31 TLV as hex (default by card kind)
  std::string pin_ksn;               // KSN,BLOCK: 9FA005 of the C31
  std::string cid = "80";            // 9F27 of the C33
  std::string c36;                   // the TLV inside E2 of the C36 answer, hex
  std::string c34 = "8A023030";      // the C34 answer's TLV, hex
  std::string script_status = "00";  // the C25 status
  std::string upload_status;         // the D50 status of every chunk (none: 00, 04 on a bad digest)
  std::string m44 = "00";            // the M44 status
  std::string confirm = "0";         // the S11 selection
  std::string entry;                 // TEXT[,STATUS...] of S18 and Z56 ("--": no answer)
  std::string select = "10";         // the S13 status
  std::string sig_parts = "1";       // the S22 answers a signature comes in
  std::string z62;                   // 71:S:KSN:BLOCK or Z62:NN, the Z62 answer
  std::string keyed;                 // ACCT,YYMM[,CVV] of S16
  // Faults, KIND:CMD[,KIND:CMD...] (CMD empty: every request): silent (no ACK, no answer),
  // nak (the request is refused once), badlrc (the answer's first copy has a wrong LRC),
  // eot (EOT in place of the answer), split (the answer's first write holds 5 bytes after its
  // STX), garbage (bytes before the ACK), drop (the connection is dropped after the ACK).
  std::string fault;
};

// Applies a scenario's [device] facts (model, appver, kernel, serial, enc, keyid, swipe, e07,
// loadid, m43, fault); false with the key's name in `bad` for an unknown one.
bool apply_facts(const devsim::Scenario& s, Facts* facts, std::string* bad);

class PinPad {
 public:
  // Attaches to `ep`, which must outlive it.
  PinPad(devsim::Endpoint* ep, Facts facts);
  PinPad(const PinPad&) = delete;
  PinPad& operator=(const PinPad&) = delete;

  void set_scenario(devsim::Scenario s) { scenario_ = std::move(s); }
  devsim::Transcript& transcript() { return *transcript_; }
  void use_transcript(devsim::Transcript* t);
  Facts& facts() { return facts_; }
  // Request bodies received in order (good frames only).
  const std::vector<std::string>& requests() const { return requests_; }
  // The loop times of the requests, by index.
  const std::vector<int64_t>& request_times() const { return times_; }
  // The text of the last S14 and the last M43 time.
  const std::string& shown() const { return shown_; }
  const std::string& clock() const { return clock_; }
  // The files a D50 upload completed, in order (device name, text), and the M44 parameter.
  const std::vector<std::pair<std::string, std::string>>& files() const { return files_; }
  const std::string& m44_param() const { return m44_param_; }

 private:
  void on_bytes(std::span<const uint8_t> bytes);
  void handle(const std::string& body);
  std::string answer(const std::string& body);
  bool fault(const char* kind, const std::string& command);
  void send_bytes(const std::vector<uint8_t>& bytes);
  void send_reply(const std::string& reply);
  int64_t now() const;

  devsim::Endpoint* ep_;
  Facts facts_;
  devsim::Scenario scenario_;
  devsim::Transcript own_transcript_;
  devsim::Transcript* transcript_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> in_flight_;  // the reply frame waiting for the host's ACK
  std::string open_;                // the command of a request ACKed and not answered
  std::vector<std::pair<std::string, std::string>> faults_used_;
  std::vector<std::string> requests_;
  std::vector<int64_t> times_;
  std::string shown_;
  std::string clock_;
  std::string upload_name_;
  std::string upload_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::string m44_param_;
  size_t sig_sent_ = 0;
  size_t entries_ = 0;  // S18 and Z56 answers given
  std::string upload_answer(const std::string& body);
  std::string signature_answer();
};

}  // namespace xpisim
