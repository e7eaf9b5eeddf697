// Machines built from tables of states.

#include "drivers/cros/flows.h"

namespace kd::cros {

K_state_machine_t* build(const char* descr, std::initializer_list<StateRow> rows) {
  K_state_machine_t* m = K_state_machine_create(0, descr, 0);
  if (m == nullptr) return nullptr;
  bool ok = true;
  for (const StateRow& row : rows) {
    K_state_machine_cleanup_t* cleanup = row.cleanup != nullptr ? row.cleanup() : nullptr;
    if (row.sub != nullptr) {
      K_state_machine_t* sub = row.sub();
      ok = sub != nullptr && K_state_machine_insert_sub_state_machine(
                                 m, row.id, 0, row.descr, sub, row.pre, row.post, cleanup, 0);
      K_state_machine_destroy(sub);
    } else {
      ok = K_state_machine_insert_state(m, row.id, 0, row.descr, row.fn, cleanup, 0);
    }
    K_state_machine_cleanup_destroy(cleanup);
    if (!ok) break;
  }
  if (!ok) {
    K_state_machine_destroy(m);
    return nullptr;
  }
  return m;
}

K_state_machine_cleanup_t* cleanup_running(const char* descr, K_state_machine_t* (*sub)()) {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, descr, 0);
  K_state_machine_t* m = sub();
  if (c == nullptr || m == nullptr ||
      !K_state_machine_cleanup_insert_sub_state_machine(c, 1, 0, descr, m, nullptr, nullptr,
                                                         nullptr, 0)) {
    K_state_machine_cleanup_destroy(c);
    c = nullptr;
  }
  K_state_machine_destroy(m);
  return c;
}

}  // namespace kd::cros
