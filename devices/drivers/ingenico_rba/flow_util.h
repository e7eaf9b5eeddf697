#pragma once
// What the RBA flows share: the request and reply steps over the framed layer, and a machine
// built from a table of states. Event loop only.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"
#include "drivers/ingenico_rba/profile.h"

namespace kd::rba {

using Status = K_state_machine_status_t;
constexpr int64_t kRequestMs = 5000;

inline KD_dev_t* dev_of(void* arg) { return static_cast<KD_dev_t*>(arg); }

// Sends `payload` and starts the operation timer with `ms`.
KD_INTERNAL void request(KD_dev_t* dev, std::string_view payload, int64_t ms = kRequestMs);
// The body of the first queued reply of id `id` (others dropped and logged); the timer is
// stopped when it came. False while none is there.
KD_INTERNAL bool take_reply(KD_dev_t* dev, int id, std::string* body);
// Whether the terminal acknowledged (the queue drained); the timer is stopped when it did.
KD_INTERNAL bool take_ack(KD_dev_t* dev);

// A reply of id `id` whose status digit must be 2: DONE (or NEXT with `next`) when it is,
// otherwise DEVICE_ERROR with `failure` ("...: %llu" of the status, or of the largest unsigned
// value when none can be read); WAIT while none is there.
KD_INTERNAL Status status_two(KD_dev_t* dev, int id, const char* failure, bool next = false);

// Machines built from a table of states (the framework's driver kit).
using kd::build;
using kd::StateRow;

}  // namespace kd::rba
