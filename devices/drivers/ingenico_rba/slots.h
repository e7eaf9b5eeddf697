#pragma once
// The RBA operations that start a flow, and the flow constructors' shape.

#include <span>

#include "core/dev/device.h"
#include "drivers/ingenico_rba/profile.h"

namespace kd::rba {

enum class Op : uint8_t {
  kSetLang, kOpen, kOpenIpclient, kOpenReboot, kHeartbeat, kClose, kReboot, kPaymentBegin,
  kPaymentStart, kStartCancel, kContinue, kComplete, kKeyed, kPin, kSignature, kInput,
  kCardclass, kSelectAmount, kSelectList, kConfirm, kE2eLoad, kMacGenerate, kMacVerify,
  kDisplayString, kClearScreen, kUploadFile, kPrint, kSetDatetime, kGetLoadid, kLoad,
  kGetCredentials, kRemoveCard, kResetState, kCount
};

// Builds an operation's flow (the caller owns it); null when it cannot be built.
using FlowFn = K_state_machine_t* (*)(KD_dev_t* dev, Op op);
// The flow constructor `Make` as an operation's flow.
template <K_state_machine_t* (*Make)()>
K_state_machine_t* made(KD_dev_t*, Op) {
  return Make();
}

// An operation whose steps differ on a product line: its slot runs the core's checks, clear and
// parking, then this flow in place of the core's.
struct OwnFlow {
  Op op;
  FlowFn flow;
};

KD_INTERNAL const char* op_name(Op op);
// Gives the device the family's record with `profile` and the product line's `own` flows, and
// fills its slots; false when out of memory.
KD_INTERNAL bool install(KD_dev_t* dev, const Profile* profile,
                         std::span<const OwnFlow> own = {}) noexcept;
// The capability bits of the device's model and version by `p` (0 without a record).
KD_INTERNAL uint32_t device_caps(KD_dev_t* dev, const Profile& p) noexcept;
// The levels of assurance of the device's kernel by `p` as the result's "loa"; without rows for
// the kernel DEVICE_UNSUPPORTED "Kernel version is not supported".
KD_INTERNAL KD_result_t device_loas(KD_dev_t* dev, const Profile& p) noexcept;
// For tests: a flow that stands in for every operation's own (null: their own again).
KD_INTERNAL void TEST_set_flow(FlowFn flow) noexcept;

}  // namespace kd::rba
