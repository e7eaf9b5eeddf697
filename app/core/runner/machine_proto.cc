/*
 * Hands out duplicates of one machine, rebuilding it when the generation changes.
 */
#include "core/runner/machine_proto.h"

namespace h::runner {

K_state_machine_t* MachineProto::copy(uint64_t generation) {
  std::lock_guard lk(mu_);
  // The null check makes a first call with generation 0 build too.
  if (!proto_ || built_for_ != generation) {
    proto_.reset(build_());
    built_for_ = generation;
  }
  return K_state_machine_duplicate(proto_.get());
}

}  // namespace h::runner
