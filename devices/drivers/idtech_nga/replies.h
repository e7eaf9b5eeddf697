#pragma once
// Reading the reader's replies: ACK or NAK with its code, unsolicited notifications, swipe poll
// replies and the display lines of an output message. Each gives a machine status
// (K_state_machine_status_t): 1 go on, 4 failed (result set), 5 wait; the swipe poll also 7,
// card data present.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dev/device.h"
#include "drivers/idtech_nga/codes.h"
#include "drivers/idtech_nga/message_io.h"
#include "kbase/event.h"
#include "kbase/parser.h"
#include "kbase/state_machine.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

constexpr int kSwipeCardData = 7;

// On 1 the parser stands behind the ACK byte (or behind the NAK code of an accepted NAK, whose
// code is in `*code`). A NAK neither accepted nor fatal is resent at once while resends remain.
KD_INTERNAL K_state_machine_status_t KD_nga_handle_acknak_byte_ext(
    K_parser_t* reply, KD_dev_t* dev, const char* op, KD_messaging_idtech_t* m,
    const uint16_t* accepted, size_t n_accepted, const uint16_t* fatal, size_t n_fatal,
    uint16_t* code) noexcept;
KD_INTERNAL K_state_machine_status_t KD_nga_handle_acknak_byte(K_parser_t* reply, KD_dev_t* dev,
                                                               const char* op,
                                                               KD_messaging_idtech_t* m) noexcept;

// The Spectrum Pro's swipe replies.
KD_INTERNAL K_state_machine_status_t KD_nga_handle_swipe_response(
    K_parser_t* reply, KD_dev_t* dev, const char* op, KD_messaging_idtech_t* m) noexcept;
KD_INTERNAL K_state_machine_status_t KD_nga_ignore_swipe_response(
    K_parser_t* reply, KD_dev_t* dev, const char* op, KD_messaging_idtech_t* m) noexcept;
// The Augusta's swipe poll replies: 1 poll again, 4, 5 or 7 (the parser behind the format
// byte). `counter` counts the failures in a row, tolerated up to `max`.
KD_INTERNAL int KD_nga_handle_acknak_byte_swipe(K_parser_t* reply, KD_dev_t* dev, const char* op,
                                                K_event_timer_t* poll_timer, uint32_t* counter,
                                                uint32_t max) noexcept;

// Reads the language and display fields of an output message (the part after the reader's own
// header), filling the tag and text lists when given; false with DEVICE_ERROR on a bad message.
KD_INTERNAL bool KD_nga_parse_output_message(K_parser_t* p, KD_dev_t* dev, const char* op,
                                             std::vector<KD_idtech_msgtag_t>* tags,
                                             std::vector<std::string>* texts) noexcept;

}  // namespace kd::idtech
