#pragma once
// The card-payment flows: payment begin, start, start cancel, continue and complete, their
// preparation steps, the EMV start, continue and complete flows and the PIN entry; and what
// these flows share (the 33. data conversion, the card-wait helpers). Event loop only.

#include <span>
#include <string>
#include <string_view>

#include "core/dev/device.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/profile.h"

extern "C" {
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_begin(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_continue(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_complete(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_trantype(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_amount(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_emv_cless_config(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_configure_cless(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_start(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_start_cancel(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_continue(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_complete(void) noexcept;
KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_emv_state(void) noexcept;
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_pin(void) noexcept;
}

namespace kd::rba::pay {

constexpr int64_t kCardWaitMs = 150000;
constexpr int64_t kLongWaitMs = 90000;

// The EMV load has contactless data and the version can run contactless EMV.
KD_INTERNAL bool can_emv_cless(KD_dev_t* dev);

// Whether the terminal's version reaches `gate`, a version of its profile.
KD_INTERNAL bool version_from(KD_dev_t* dev, uint32_t Profile::*gate);

// The tag text of a 33. message (after its header) into the result: the TLV goes into "icc"
// (merged or replacing), the card's language, its result keys and log lines are applied. On
// failure the conversion's code and text are set as the result and its code answered.
// `cvm_flags` (may be null) gets the CVM flags.
KD_INTERNAL KD_result_t convert_tags(KD_dev_t* dev, std::string_view text, bool cless_completion,
                                     bool merge, uint32_t* cvm_flags = nullptr);

// A text of the card naming its language: when it names another language than the device's
// current one, that language becomes current, result key "language" gets the text and the
// "Setting language" step of the completion will run.
KD_INTERNAL void set_card_language(KD_dev_t* dev, std::string_view text);

// Reads two decimal digits at `*at` of `body` (moving past them); false when there are none.
KD_INTERNAL bool read_two(std::string_view body, size_t* at, uint64_t* out);

// The next queued message: its id and what follows the id and full stop; false when none is
// queued (an ACK alone is taken).
KD_INTERNAL bool next_message(KD_dev_t* dev, int* id, std::string* body);

// The "Setting language" step: true when the card changed the language (the mark is removed).
KD_INTERNAL bool update_lang_pre(void* arg, Status* status, uint64_t* next);

}  // namespace kd::rba::pay

namespace kd::rba {
// The states of payment start, in order; the first sends the transaction type ahead of the
// amount, which a product line's own start may leave out.
KD_INTERNAL std::span<const kd::StateRow> payment_start_rows() noexcept;
// The payment begin machine: `start`, then the continue when the card asks for one.
KD_INTERNAL K_state_machine_t* payment_begin_flow(K_state_machine_t* (*start)()) noexcept;
}  // namespace kd::rba
