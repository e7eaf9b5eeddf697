#pragma once
// The simulated Spectrum Pro, with an optional PIN pad behind passthrough: what it reports and
// how its card behaves, read from the command's flags (README.md lists them and their defaults).

#include <cstdint>
#include <string>
#include <vector>

#include "nga.h"

namespace ngasim {

struct SpectrumFacts {
  std::string fw = "ID TECH Spectrum Pro Firmware V1.01.095";
  std::string app = "ID TECH SPPro Application V2.00.010";
  std::string model = "ID TECH Spectrum Pro";
  std::string serial = "SP0001";
  std::string kernel = "EMV Common L2 V1.10.037";
  std::vector<uint8_t> status = std::vector<uint8_t>(6, 0);  // 76 46 25's b0-b5
  std::string loadid;  // empty: no terminal data (NAK F201)
  std::string pinpad_fw = "SmartPIN L100 Firmware V1.00.023";
  std::string pinpad_model = "L100";
  std::string pinpad_serial = "L100A0001";
  std::vector<std::string> keys;  // one key message after each listen request
  enum class Card { kNone, kChip, kSwipe } card = Card::kNone;
  int insert_after_polls = 0;   // status polls before the card is in
  int remove_after_polls = -1;  // polls with the card in before it leaves; -1: never
  int mute_status_after_polls = -1;  // status polls answered before the reader stops; -1: all
  std::string start_status = "0010";
  std::string continue_status = "0004";
  std::string complete_status = "0000";
  std::vector<uint8_t> start_output;  // sent in place of the start's reply (an output message)
  bool silent_after_ack = false;  // the EMV steps get no answer
  bool logs_full = false;         // NAK 0100 to the first stop-listening request
  std::string input;              // the digits answered after the input request's ACK
  enum class Pin { kEntered, kCancel, kSilent } pin = Pin::kEntered;  // the PIN entry's answer
  std::vector<uint8_t> pin_ksn = std::vector<uint8_t>{0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10,
                                                      0xE0, 0x00, 0x01};
  std::vector<uint8_t> pin_block = std::vector<uint8_t>{0x1A, 0x2B, 0x3C, 0x4D,
                                                        0x5E, 0x6F, 0x70, 0x81};
  uint32_t block_size = 1024;  // the L100 bootloader's, in its status
};

// What the reader took: the load commands whole, and the data of each firmware request (the
// reader's start, blocks and finish after their command and length; the L100 bootloader's
// blocks after their 42).
struct SpectrumRecord {
  std::vector<std::vector<uint8_t>> loads;
  std::vector<std::vector<uint8_t>> firmware;
};

// Reads the simulator's Spectrum Pro flags; false with `*error` on a bad one. Flags it does not
// know are left to the caller.
bool spectrum_facts_from(const std::vector<std::string>& flags, SpectrumFacts* out,
                         std::string* error);
// With `reader`, messages that follow a reply (the input's answer) are sent through it; with
// `record`, which must outlive the answerer, the loads and firmware go there.
Reader::Answerer spectrum_answerer(const SpectrumFacts& facts, Reader* reader = nullptr,
                                   SpectrumRecord* record = nullptr);

}  // namespace ngasim
