#pragma once
// Reboot and reconnect: the framework steps that follow a reboot (KD_dev_reboot, or a device
// that restarts by itself after its operation) through the disconnect into the reconnect loop,
// paced and bounded by the record's reboot fields (reboot_first_delay_ms, reboot_retry_ms,
// reboot_retry_max, reboot_keep_retrying). Everything after the driver's reboot slot runs on the
// device's event loop.

#include "core/dev/device.h"

extern "C" {

// For drivers, while their operation runs: the device restarts by itself when the operation
// ends. The coming disconnect is expected and leads into the reconnect loop, which calls
// `verify_reboot` (slot 6; NULL: open_reboot) on the new connection and then `resume` (slot 7;
// NULL: the operation completes) to continue the interrupted work. An operation that ends
// without SUCCESS withdraws the mark.
KD_EXPORT void KD_mark_auto_reboot(KD_dev_t* dev, KD_slot_fn verify_reboot,
                                   void (*resume)(KD_dev_t* dev)) noexcept;
// Withdraws the mark: clears the reboot flags and slots 6 and 7 and takes the reboot steps off
// the callback stack.
KD_EXPORT void KD_unmark_auto_reboot(KD_dev_t* dev) noexcept;

// The reconnect timer's handler (reboot_timer): the next reconnect attempt, or the end of the
// loop at its limit.
KD_EXPORT void KD_event_reboot_delay_cb(K_event_loop_t* el, int type, K_io_t* io,
                                        void* arg) noexcept;

}  // extern "C"
