// Driver flows built from tables of states.

#include "core/ops/flow_table.h"

namespace kd {

// Builds a state machine from a table, one state or sub-machine per row in order, and returns
// either the complete machine or null.
K_state_machine_t* build_flow(const char* descr, uint32_t flags, std::span<const StateRow> rows) {
  K_state_machine_t* m = K_state_machine_create(0, descr, flags);
  if (m == nullptr) return nullptr;
  bool ok = true;
  for (const StateRow& r : rows) {
    K_state_machine_cleanup_t* c = r.cleanup != nullptr ? r.cleanup() : nullptr;
    if (r.sub != nullptr) {
      K_state_machine_t* sub = r.sub();
      // The insert stands before ok, so it is tried even after an earlier row failed; one failure
      // still discards the machine.
      ok =
          sub != nullptr &&
          K_state_machine_insert_sub_state_machine(m, r.id, 0, r.descr, sub, r.pre, r.post, c, 0) &&
          ok;
      K_state_machine_destroy(sub);
    } else {
      ok = K_state_machine_insert_state(m, r.id, 0, r.descr, r.fn, c, 0) && ok;
    }
    K_state_machine_cleanup_destroy(c);
  }
  if (!ok) {
    K_state_machine_destroy(m);
    return nullptr;
  }
  return m;
}

}  // namespace kd
