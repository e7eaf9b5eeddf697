#pragma once
// Sending XPI requests and taking their answers out of the device's unread bytes, with the
// message log (IO level, card data hidden). Event loop only.

#include <cstdint>
#include <string_view>

#include "core/dev/device.h"
#include "drivers/xpi/profile.h"
#include "kbase/parser.h"

namespace kd::xpi {

// Sends command [16-bit length] data (logged) and starts the operation timer with `ms` (0:
// the timer is left alone).
KD_INTERNAL void add_message(KD_dev_t* dev, std::string_view command, std::string_view data,
                             bool with_length, int64_t ms);

// True when the unread bytes start with one or more ACKs (consumed).
KD_INTERNAL bool get_ack(KD_dev_t* dev);

// The next message whose command is `command` (without regard to case; "" takes any), as a new
// parser after the command (the caller destroys it). Messages of other commands are dropped and
// logged. Null while none is there; a lone EOT (the PIN pad ended the request) sets `*eot`.
KD_INTERNAL K_parser_t* get_response(KD_dev_t* dev, std::string_view command, bool* eot);

// Outcome of the status readers.
enum class Read { kWait, kAccepted, kFailed };
// Takes the answer of `command`, stops the operation timer and reads its status by `table`:
// kAccepted with the parser after the status (and the status), kFailed with the result set
// (CANCEL "Canceled" for a lone EOT). The caller destroys `*rest` (may be null: dropped).
KD_INTERNAL Read read_status_reply(KD_dev_t* dev, std::string_view command, StatusTable table,
                                   K_parser_t** rest, int64_t* status);

}  // namespace kd::xpi

extern "C" {
// The four status readers: 5 wait, 1 accepted, 4 failed (result set).
KD_INTERNAL int KD_dev_xpi_response_file(KD_dev_t* dev, const char* command) noexcept;
KD_INTERNAL int KD_dev_xpi_response_upload(KD_dev_t* dev, const char* command) noexcept;
KD_INTERNAL int KD_dev_xpi_response_msr_keyed(KD_dev_t* dev, K_parser_t** response,
                                              const char* command) noexcept;
KD_INTERNAL int KD_dev_xpi_response_emv(KD_dev_t* dev, int64_t* status, K_parser_t** response,
                                        const char* command) noexcept;
}
