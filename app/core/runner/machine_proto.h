#pragma once
// A machine built once and handed out as copies, which share its definition instead of building
// every nested machine again for each request.

#include <stdint.h>

#include <memory>
#include <mutex>

#include "kbase/state_machine.h"

namespace h::runner {

class MachineProto {
 public:
  using Build = K_state_machine_t* (*)();
  explicit MachineProto(Build build) : build_(build) {}
  MachineProto(const MachineProto&) = delete;
  MachineProto& operator=(const MachineProto&) = delete;

  // A copy of the machine built for `generation` (built anew when that changed since the last
  // call); the caller owns it. Safe from any thread.
  K_state_machine_t* copy(uint64_t generation);

 private:
  Build build_;
  std::mutex mu_;
  std::unique_ptr<K_state_machine_t, decltype(&K_state_machine_destroy)> proto_{
      nullptr, K_state_machine_destroy};
  uint64_t built_for_ = 0;
};

}  // namespace h::runner
