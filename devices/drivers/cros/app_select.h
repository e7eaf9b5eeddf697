#pragma once
// The reader's application list, pure: the candidates of the "61" templates inside BF0C, and
// the US common debit rule that drops a global AID offered beside a debit AID of its IIN.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drivers/cros/messages.h"

namespace kd::cros {

struct AppCandidate {
  uint8_t index = 0;  // position among all "61" templates, from 0
  std::string aid;    // 4F, else 84; hex
  std::string iin;    // 42, hex
  bool confirm = false;     // bit 7 of 87
  bool confirm_read = true;  // false: 87 missing or not one byte
  std::string prio;          // 87 as read, hex
  std::string name;   // 9F12, else 50; trimmed
};

// The candidates of the list `data` (templates without an AID make none). False when a "61"
// template is not valid TLV, with `*bad` its hex.
KD_INTERNAL bool app_candidates(std::span<const uint8_t> data, std::vector<AppCandidate>* out,
                                std::string* bad);
// With two or more candidates, drops those whose AID is not US common debit when a US common
// debit candidate with the same non-empty IIN is offered.
KD_INTERNAL void drop_global_beside_debit(std::vector<AppCandidate>* c);
// The candidate chosen without asking: the first that needs no confirmation, else the first.
KD_INTERNAL uint8_t default_candidate(const std::vector<AppCandidate>& c);

}  // namespace kd::cros
