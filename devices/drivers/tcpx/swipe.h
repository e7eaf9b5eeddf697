#pragma once
// The card entry's pure readers: a swipe answer to its "trackdata", the insert status of a chip
// card, the prompt for the interfaces a payment may use and the hybrid reader's fallback mark.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::tcpx {

// What a reader found: SUCCESS, or a result code with its text.
struct EntryRead {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string error;
  std::string trackdata;  // a swipe's tracks: "%" track 1 "?" then ";" track 2 "?"
};

// The swipe data after the MSR status byte, read with that status.
KD_INTERNAL EntryRead read_swipe(uint8_t msr_status, std::span<const uint8_t> data);
// The insert answer's status and its data (a status 0 carries the real one in its second byte).
KD_INTERNAL EntryRead read_insert(uint8_t status, std::span<const uint8_t> data);
// The translation table's message for the interface bits (MSR 1, contact 2, contactless 4).
KD_INTERNAL int entry_prompt_message(uint32_t interfaces);
// A swiped card whose service code says it has a chip (first digit 2 or 6).
KD_INTERNAL bool swiped_chip_card(std::string_view trackdata);

}  // namespace kd::tcpx
