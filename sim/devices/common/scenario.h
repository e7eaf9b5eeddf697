#pragma once
// A simulator's scenario file: its facts and the rules by which it answers messages, as INI
// (';' or '#' comment lines, values may be double-quoted):
//
//   [device]                 ; facts, read by the family's simulator (model = ..., serial = ...)
//   model = iSC250
//
//   [rule slow-reset]        ; every section "rule NAME" is one rule, tried in file order;
//   on = 00.                 ; the message prefix it answers (empty: every message)
//   act = reply              ; reply: ACK, then `reply`; ack_only: ACK alone; silent: nothing;
//                            ; nak: NAK; drop: the connection is dropped
//   reply = 00.0000          ; the device's message
//   delay_ms = 200           ; the reply waits this long
//   raw = yes                ; the reply's bytes go out as they stand, without a frame
//   times = 1                ; 0: for ever; n: the next n matching messages
//
// on= and reply= are written in the transcript's notation (common/transcript.h): 11.<FS>00.
// Section and key names match without regard to case.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kbase/status.h"

namespace devsim {

enum class Act { kReply, kAckOnly, kSilent, kNak, kDrop };

struct Rule {
  std::string name;
  std::vector<uint8_t> on;
  Act act = Act::kReply;
  std::vector<uint8_t> reply;
  int64_t delay_ms = 0;
  bool raw = false;
  int times = 0;
  int used = 0;
};

struct Scenario {
  // The [device] section's keys (in lower case) and values, in file order.
  std::vector<std::pair<std::string, std::string>> device;
  std::vector<Rule> rules;

  // The [device] value of `key`; null when absent.
  const std::string* fact(std::string_view key) const;
  // The first rule, in file order, whose `on` begins `message` and whose times are not used up;
  // counts the use. Null when none.
  Rule* match(std::span<const uint8_t> message);
};

// Reads scenario text; on failure the text names the section and key.
k::Status read_scenario(std::string_view text, Scenario* out);
k::Status read_scenario_file(const std::string& path, Scenario* out);

}  // namespace devsim
