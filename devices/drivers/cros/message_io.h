#pragma once
// Sending and receiving CROS messages on the device, the automatic answers to reader messages,
// the bookkeeping of the awaited acknowledgement and of the cancel command, the evaluation of
// display codes and transaction results, and the tag log. Event loop only.
//
// Results are machine statuses: NEXT done, ERROR failed (result code and "error" set), WAIT for
// more data.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/cros/driver.h"
#include "kbase/state_machine.h"

namespace kd::cros {

using Status = K_state_machine_status_t;
constexpr int64_t kRequestMs = 5000;

inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// Sends `cmd` with `data`; starts the operation timer with `timeout_ms` unless 0.
KD_INTERNAL Status KD_cros_send(KD_dev_t* dev, uint16_t cmd, std::span<const uint8_t> data,
                                int64_t timeout_ms);
// The same with the data as hex ("" for none); undecodable hex fails with INVALIDUSE.
KD_INTERNAL Status KD_cros_send_hex(KD_dev_t* dev, uint16_t cmd, std::string_view hex,
                                    int64_t timeout_ms, const char* desc);
// Takes one message from the read buffer: NEXT with `*cmd` and `*data`, WAIT when none is
// whole, ERROR for framing faults and reader errors. With `stop_timer` the operation timer
// stops unless the answer is WAIT.
KD_INTERNAL Status KD_cros_receive(KD_dev_t* dev, uint16_t* cmd, std::vector<uint8_t>* data,
                                   bool stop_timer, const char* desc);
// Receives until `expected` comes. Mode 1 skips any other message; mode 2 skips Cancel
// Process Result and 0x030A; mode 3 also the command of kExpectIgnore; anything else fails.
KD_INTERNAL Status KD_cros_receive_expected_ex(KD_dev_t* dev, uint16_t expected, int mode,
                                               std::vector<uint8_t>* data, const char* desc);
KD_INTERNAL Status KD_cros_receive_expected(KD_dev_t* dev, uint16_t expected,
                                            std::vector<uint8_t>* data, const char* desc);
// Waits for the acknowledgement of kExpectAck, answering what the reader sends first; a
// Transaction Result that ends the payment on the reader goes to `end_state` when it succeeded.
KD_INTERNAL Status KD_cros_receive_payment_ack(KD_dev_t* dev, uint64_t* next, uint64_t end_state,
                                               bool auto_ack);
KD_INTERNAL void KD_cros_expect_ack(KD_dev_t* dev, uint16_t cmd, const char* desc);
KD_INTERNAL void KD_cros_expect_ack_ignore(KD_dev_t* dev, uint16_t cmd, const char* desc,
                                           uint16_t ignore_cmd);
KD_INTERNAL void KD_cros_set_cancel_cmd(KD_dev_t* dev, uint16_t cmd);
// A state: forgets the cancel command.
KD_INTERNAL Status KD_cros_state_reset_cancel(void* arg, uint64_t* next);
KD_INTERNAL bool KD_cros_in_cancel(KD_dev_t* dev);
// Evaluates the display code of the last display message (kLastData).
KD_INTERNAL void KD_cros_process_status(KD_dev_t* dev);
// Evaluates the last Transaction Result (kLastData): DONE for success, ERROR otherwise.
KD_INTERNAL Status KD_cros_process_transaction_result(KD_dev_t* dev);
// Logs `title` and one line per TLV of `data`; card data shows by length only.
KD_INTERNAL void KD_cros_log_tags(KD_dev_t* dev, KD_loglevel_t level, const char* title,
                                  std::span<const uint8_t> data);

// Sets `key` of the operation's result.
KD_INTERNAL void put_result(KD_dev_t* dev, const char* key, const std::string& value);

// Keeps `data` as the last message's data.
KD_INTERNAL void keep_last_data(KD_dev_t* dev, std::vector<uint8_t> data);
KD_INTERNAL std::span<const uint8_t> last_data(KD_dev_t* dev);

// The answer of both cleanup flows to a reader message (Display Message evaluated too): NEXT
// answered or ignored, ERROR when the answer cannot be sent.
KD_INTERNAL Status answer_reader(KD_dev_t* dev, uint16_t cmd);

}  // namespace kd::cros
