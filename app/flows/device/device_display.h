#pragma once
// The small device machines the flows share: the closing display of a device transaction, the
// "please wait" text, waiting for the card to leave the reader, clearing the screen, fixed
// delays, and the resets before a new card entry and before a device is kept open.
//
// Every machine runs under the transaction's lock on its event loop and uses txn->dev. None but
// the device state reset fails a transaction: an operation that does not start is skipped.

#include <stdint.h>

#include "core/txn/txn.h"
#include "kbase/state_machine.h"

// Device capability bit of the text display (KD_dev_display_string); it has no name in the
// capability table.
inline constexpr uint32_t H_DEV_CAP_TEXT_DISPLAY = 0x40000;

// "Transaction done" (status 0): approval display, MAC keys the device confirmed saved, the
// final message, a delay and the card removal; it always ends done unless a state fails to run.
K_state_machine_t* h_create_state_machine_txndone();
// "Wait message": "PLEASE WAIT" in the customer's language; ends done.
K_state_machine_t* h_create_state_machine_waitmessage();
// "Transaction reset": card removal, clear screen and h_txn_restart_start; nothing on the first
// pass (no card read yet).
K_state_machine_t* h_create_state_machine_txnreset();
// "Remove card" (status 24): waits for the card to leave the reader when one may be in it.
K_state_machine_t* h_create_state_machine_removecard();
// "Clear screen": an empty text on a device with the text display.
K_state_machine_t* h_create_state_machine_clearscreen();
// "Delay" 2 s, "Delay - Medium" 6 s, "Delay - Long" 30 s, "Delay - V Long" 2 min.
K_state_machine_t* h_create_state_machine_delay_2s();
K_state_machine_t* h_create_state_machine_delay_6s();
K_state_machine_t* h_create_state_machine_delay_30s();
K_state_machine_t* h_create_state_machine_delay_2m();
// "Clearing Device State": the merchant's languages, then KD_dev_reset_state; fails with
// DEVICE_ERROR when the device refuses.
K_state_machine_t* h_create_state_machine_reset_device();

namespace h::display {
// Sets the device's default and current language to the merchant's display language.
void set_merch_languages(h_txn_t* txn);
// The KD_cardtype_t shown for a card type of the card library (0 for none of the table).
uint32_t approval_cardtype(uint32_t kc_cardtype);
}  // namespace h::display
