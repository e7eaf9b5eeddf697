// "Open Cash Drawer": a check before, the open command, and checks after it until the drawer
// reads open or a second has passed.

#include "core/ops/op.h"
#include "drivers/printer/driver.h"
#include "kdevices/kd_log.h"

namespace kd::esc {
namespace {

// The comparison is strict and is made only when a check finishes. If checks took no time and came
// 100 ms apart, the one at 900 ms would ask for another and the one at 1000 ms would end the wait.
constexpr int64_t kWindowMs = 999;    // longer than this since the first check: NOTOPEN
constexpr uint64_t kRecheckMs = 100;  // the pause before each check again
// This id and kPause are named because the handlers jump to them; they have to match the rows in
// kCashSteps.
constexpr uint64_t kPostOpen = 4;
constexpr uint64_t kPause = 5;

// Reads the value the last status check left in the result. A missing value counts as not open.
bool drawer_open(KD_dev_t* dev) {
  const char* v = K_hash_dict_get(dev->result, "cashdrawer");
  return v != nullptr && std::string_view(v) == "open";
}

K_state_machine_status_t post_pre_open(void* arg, K_state_machine_status_t sub, uint64_t*) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  auto* dev = static_cast<KD_dev_t*>(arg);
  if (drawer_open(dev)) {
    // The flow still goes on to send the open command. This code survives if the drawer reads open
    // afterwards, since only NOTOPEN is turned into SUCCESS there.
    dev->result_code = KD_RESULT_ALREADYOPEN;
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Cash drawer appears to be already open");
  }
  return K_STATE_MACHINE_NEXT;
}

// Runs after each status check and either ends the flow or sends it to the pause. NOTOPEN is set
// before the waiting starts, so it is already in place if the time runs out.
K_state_machine_status_t post_post_open(void* arg, K_state_machine_status_t sub, uint64_t* next) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  auto* dev = static_cast<KD_dev_t*>(arg);
  KD_esc_data_t* d = data(dev);
  if (drawer_open(dev)) {
    if (dev->result_code == KD_RESULT_NOTOPEN) dev->result_code = KD_RESULT_SUCCESS;
    d->window_active = 0;
    return K_STATE_MACHINE_DONE;
  }
  dev->result_code = KD_RESULT_NOTOPEN;
  // The first closed reading only starts the clock. Both ways of finishing reset window_active, so
  // the next operation starts a window of its own.
  if (!d->window_active) {
    d->window_active = 1;
    d->window_start_ms = now_ms(dev);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Checking drawer status for 1s");
  } else {
    const int64_t elapsed = now_ms(dev) - d->window_start_ms;
    if (elapsed > kWindowMs) {
      d->window_active = 0;
      return K_STATE_MACHINE_DONE;
    }
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Checking drawer status again (%llu ms elapsed)",
               static_cast<unsigned long long>(elapsed));
  }
  *next = kPause;
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_pause(void* arg, uint64_t* next) {
  // While the delay is running the state waits and is entered again; once it is over, control
  // jumps back to the check.
  if (KD_op_delay(static_cast<KD_dev_t*>(arg), kRecheckMs)) return K_STATE_MACHINE_WAIT;
  *next = kPostOpen;
  return K_STATE_MACHINE_NEXT;
}

// Rows 4 and 5 form a loop that only post_post_open ends.
constexpr Step kCashSteps[] = {
    {.id = 1,
     .descr = "Check pre-open drawer status",
     .vendors = kAllVendors,
     .kind = Kind::kSub,
     .sub = flow_drawer,
     .post = post_pre_open},
    {.id = 2,
     .descr = "Request open cash drawer",
     .vendors = kAllVendors,
     .kind = Kind::kSend,
     .cmd = Cmd::kOpenDrawer},
    {.id = 3, .descr = "Receive open cash drawer", .vendors = kAllVendors, .kind = Kind::kDiscard},
    {.id = kPostOpen,
     .descr = "Check post-open drawer status",
     .vendors = kAllVendors,
     .kind = Kind::kSub,
     .sub = flow_drawer,
     .post = post_post_open},
    {.id = kPause,
     .descr = "Pause before checking again",
     .vendors = kAllVendors,
     .fn = state_pause},
};

}  // namespace

std::span<const Step> cash_steps() { return kCashSteps; }

K_state_machine_t* flow_cashdrawer(KD_dev_t* dev) {
  return build_flow(dev, "Open Cash Drawer", kCashTable);
}

}  // namespace kd::esc
