#pragma once
// The Augusta's own message readers and request bodies: the card status reply, the output
// message the reader shows during a transaction (49 72 01), the clock request and the EMV
// start, continue and complete requests.

#include <cstdint>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "drivers/idtech_nga/codes.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

// Results of the output message check besides the display mode tags 0-3.
enum OutputMessage : int {
  kOutMenu = 0,
  kOutPromptKey = 1,
  kOutDisplay = 2,
  kOutLanguageMenu = 3,
  kOutClearScreen = 4,
  kOutFailed = 5,  // reported as DEVICE_ERROR under the operation text
  kOutNone = 6,    // not an output message; nothing consumed
};
KD_INTERNAL int KD_augusta_check_for_output_message(K_parser_t* reply, KD_dev_t* dev, const char* op,
                                                    std::vector<KD_idtech_msgtag_t>* tags,
                                                    std::vector<std::string>* texts) noexcept;

// The seated bit of a card status reply (the data after the ACK); false when it is empty.
KD_INTERNAL bool augusta_card_seated(K_parser_t* reply, bool* seated) noexcept;

// The clock request for `t` (seconds since the epoch) in local time, and the time as the log
// shows it. False for no time (`*year` 0) or a year up to 2014 (`*year` the four-digit year).
KD_INTERNAL bool augusta_clock_request(int64_t t, std::string* hex, std::string* shown,
                                       int* year) noexcept;

// The EMV requests with their bodies, as hex text; the start is refused (reported) without
// CONTACT in the parked interfaces.
KD_INTERNAL bool augusta_start_request(KD_dev_t* dev, std::string* hex) noexcept;
KD_INTERNAL std::string augusta_continue_request(KD_dev_t* dev) noexcept;
KD_INTERNAL std::string augusta_complete_request(KD_dev_t* dev) noexcept;

}  // namespace kd::idtech
