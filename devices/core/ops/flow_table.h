#pragma once
// A driver flow built from a table of states: each row a state function, or a sub-machine made
// by its constructor with its pre and post callbacks; a row's cleanup, when given, is made for
// its state.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/dev/device.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd {

struct StateRow {
  uint64_t id;
  const char* descr;
  K_state_machine_state_cb fn = nullptr;
  K_state_machine_t* (*sub)() = nullptr;
  K_state_machine_pre_cb pre = nullptr;
  K_state_machine_post_cb post = nullptr;
  K_state_machine_cleanup_t* (*cleanup)() = nullptr;
};

// A new machine of the rows in order (the caller owns it); null when one cannot be made.
KD_INTERNAL K_state_machine_t* build_flow(const char* descr, uint32_t flags,
                                          std::span<const StateRow> rows);
inline K_state_machine_t* build_flow(const char* descr, uint32_t flags,
                                     std::initializer_list<StateRow> rows) {
  return build_flow(descr, flags, std::span<const StateRow>(rows.begin(), rows.size()));
}

}  // namespace kd
