#pragma once
// The NEO readers' swipe block (the value of DFEE23), pure: an enhanced encrypted MSR block with
// its envelope (STX, length, body, LRC, checksum, ETX) turned into the track text the payment
// reports: the masked tracks 1 and 2, then "|" and the hex of each encrypted track. Track data
// reach the log as lengths only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

struct MsrBlock {
  std::string tracks;
  std::optional<std::string> e_id;               // the KSN's hex, without a scheme prefix
  std::vector<std::pair<int, std::string>> log;  // KD_loglevel_t and text
  std::string error;                             // why the block was refused
};
// Reads the block's hex text. `serialnum` (empty: not compared) must equal the block's reader
// serial number, ignoring letter case over 10 characters. False with `error` set.
KD_INTERNAL bool read_msr_block(std::string_view hex, std::string_view serialnum, MsrBlock* out);

}  // namespace kd::neo
