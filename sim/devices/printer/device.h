#pragma once
// A simulated receipt printer (Epson ESC/POS, Star Line mode or Seiko), written from the wire
// format: it reads the host's byte stream as the commands of its vendor's table and text runs,
// answers the requests that have a reply, and keeps a transcript.
//
// Its condition is set by the facts: drawer, paper, cover, offline and error states, the Star
// automatic status and status bits, a drawer that opens on the n-th check after an open command
// or never, and the mPOP's scanner with its queued scans.

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "common/endpoint.h"
#include "common/transcript.h"
#include "kbase/status.h"

namespace devsim::printer {

enum class Vendor { kEpson, kStar, kSeiko };

struct Facts {
  Vendor vendor = Vendor::kEpson;
  std::string model;   // Epson and Seiko "Get model"
  std::string fw;      // "Get firmware version" (Star: the model is read from it)
  std::string serial;  // Epson "Get serial number"
  std::string manuf;   // "Get manufacturer"
  bool drawer_open = false;
  int drawer_opens_on = 1;  // the n-th drawer check after an open command reads open; 0: never
  bool paper_low = false;
  bool paper_out = false;
  bool paper_out_after_print = false;
  bool cover_open = false;
  bool offline = false;
  bool jam = false;
  // Epson: "unrecoverable", "recoverable", "fixing", "offline"; Seiko: "voltage", "hardware",
  // "head".
  std::string error;
  bool asb = false;  // Star: automatic status on (a message follows the firmware reply)
  std::vector<std::pair<int, int>> asb_bits;  // Star: byte.bit set in every status message
  bool reader = false;                        // Star mPOP: a scanner is connected
  std::deque<std::string> scans;
};

// Reads a vendor word: epson, star, seiko.
k::Status parse_vendor(const std::string& word, Vendor* out);
// Reads one flag of the simulator's command line (argv[i], argv[i + 1] ...); advances *i past
// what it took. False with the text when the flag is unknown or its value bad.
bool parse_flag(int argc, char** argv, int* i, Facts* facts, std::string* error);
std::string flags_usage();

class PrinterSim {
 public:
  // `transcript` null: the simulator keeps its own.
  PrinterSim(Endpoint* ep, Facts facts, Transcript* transcript = nullptr);
  PrinterSim(const PrinterSim&) = delete;
  PrinterSim& operator=(const PrinterSim&) = delete;

  Transcript& transcript() { return *transcript_; }
  Facts& facts() { return facts_; }
  bool drawer_open() const { return facts_.drawer_open; }
  // The scanner takes a scan now (in-process, on demand).
  void scan(const std::string& text) { facts_.scans.push_back(text); }

  // One command of the table.
  struct Row;

 private:
  void on_bytes(std::span<const uint8_t> bytes);
  void handle(const Row& row);
  void reply(std::vector<uint8_t> bytes);
  int64_t now() const;
  uint8_t epson_status(int which) const;
  std::vector<uint8_t> star_status() const;
  void drawer_checked();

  Endpoint* ep_;
  Facts facts_;
  Transcript own_transcript_;
  Transcript* transcript_;
  std::vector<uint8_t> pending_;
  int checks_to_open_ = -1;  // after an open command: drawer checks left until it opens
  bool asb_on_ = false;
  std::string reader_buffer_;
  bool reader_has_scan_ = false;
};

}  // namespace devsim::printer
