#pragma once
// What the driver families share above the operation mechanism: shorthands of the device's
// state store, the failure reporter's text, machines built from a table of states, and the
// slots that answer the same way in every family. Event loop only, like the drivers.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "core/dev/device.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd {

// State store shorthands; reads give the default when the key is absent.
KD_INTERNAL bool get_bool(KD_dev_t* dev, uint64_t key);
KD_INTERNAL uint64_t get_uint(KD_dev_t* dev, uint64_t key);
KD_INTERNAL const char* get_str(KD_dev_t* dev, uint64_t key);  // null when absent
KD_INTERNAL void set_bool(KD_dev_t* dev, uint64_t key, bool value);
KD_INTERNAL void set_uint(KD_dev_t* dev, uint64_t key, uint64_t value);
KD_INTERNAL void set_str(KD_dev_t* dev, uint64_t key, const char* value);  // null stores ""
KD_INTERNAL void remove(KD_dev_t* dev, uint64_t key);

// A family's failure reporter: sets the result code and, for a non-empty format, the result's
// "error" text, logged at INFO as "<app> error message: <text>".
KD_INTERNAL void set_result_v(KD_dev_t* dev, const char* app, KD_result_t code, const char* format,
                              va_list ap) noexcept;

// One state of a table: a function, or a sub-machine made by `sub` with its pre and post. The
// cleanup, when given, is made for the state.
struct StateRow {
  uint64_t id;
  const char* descr;
  K_state_machine_state_cb fn = nullptr;
  K_state_machine_t* (*sub)() = nullptr;
  K_state_machine_pre_cb pre = nullptr;
  K_state_machine_post_cb post = nullptr;
  K_state_machine_cleanup_t* (*cleanup)() = nullptr;
};
// A new machine of the rows in order; null when one cannot be made.
KD_INTERNAL K_state_machine_t* build(const char* descr, uint32_t flags,
                                     std::span<const StateRow> rows);
inline K_state_machine_t* build(const char* descr, uint32_t flags,
                                std::initializer_list<StateRow> rows) {
  return build(descr, flags, std::span<const StateRow>(rows.begin(), rows.size()));
}

// The info slot of a family that keeps the device information in `info`: the result becomes a
// copy of it, SUCCESS.
KD_INTERNAL void result_from_info(KD_dev_t* dev) noexcept;
// The connection trace of a family that logs its messages itself: direction and size only.
KD_INTERNAL void trace_sizes(KD_dev_t* dev, int kind, const void* data, size_t len) noexcept;

}  // namespace kd
