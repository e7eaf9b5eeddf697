#pragma once
// k::sm::Machine: the engine behind K_state_machine_t and K_state_machine_cleanup_t.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/state_machine.h"

namespace k::sm {

class Machine {
 public:
  // A cleanup machine's function states are K_state_machine_cleanup_cb and get the reason.
  enum class Kind { kPlain, kCleanup };

  Machine(Kind kind, uint32_t status, std::string_view description, uint32_t flags);
  // Shares the definition (states, sub-machines, cleanups); whichever of the two is changed
  // afterwards gets a definition of its own first. The copy is at its start, untraced.
  Machine(const Machine& other);
  Machine& operator=(const Machine&) = delete;
  ~Machine();

  // Exactly one of `fn` and `cleanup_fn` is used, as the kind says.
  bool insert_state(uint64_t id, uint32_t status, const char* description,
                    K_state_machine_state_cb fn, K_state_machine_cleanup_cb cleanup_fn,
                    const Machine* cleanup, uint64_t next);
  bool insert_sub(uint64_t id, uint32_t status, const char* description, const Machine& sub,
                  K_state_machine_pre_cb pre, K_state_machine_post_cb post, const Machine* cleanup,
                  uint64_t next);

  int run(void* arg);
  void reset(int reason);
  void enable_trace(K_state_machine_trace_cb cb, void* arg) {
    trace_ = cb;
    trace_arg_ = arg;
  }

  // The deepest state running or waiting; null when the machine is at its start.
  const char* active_descr() const;
  uint32_t active_status() const;

  const std::string& description() const;
  uint32_t status() const;
  Kind kind() const;

 private:
  // A definition is never changed while it is shared: machines are built once per request and
  // copied into each other, so sharing saves copying every nested definition at every level.
  struct Def;
  struct StateDef;
  // A state's progress; its sub-machine and cleanup are made when they first run.
  struct Slot {
    bool armed = false;  // entered since the machine's start: its cleanup is due on an early end
    std::unique_ptr<Machine> sub;
    std::unique_ptr<Machine> cleanup;
  };
  enum class Phase { kEnter, kSub, kPost };
  enum class Link { kNone, kSub, kCleanup };

  Machine(std::shared_ptr<Def> def, Machine* parent, Link link);

  int run_states(void* arg);
  int step(size_t i, void* arg, uint64_t* next_id);
  int step_sub(size_t i, const StateDef& s, void* arg, uint64_t* next_id);
  int run_end(void* arg);
  void begin_end(int status, int reason);
  void restart();
  bool active() const { return cur_ != kNone || ending_; }
  bool stop_requested() const;
  const StateDef* deepest() const;
  void trace(int event, const StateDef& s, int status) const;
  bool id_free(uint64_t id) const;
  Def& own_def();
  Slot& slot(size_t i);
  Machine& sub_of(size_t i);
  Machine& cleanup_of(size_t i);

  static constexpr size_t kNone = static_cast<size_t>(-1);

  std::shared_ptr<Def> def_;
  std::vector<Slot> slots_;  // one per state of the definition, once the machine has run
  Machine* parent_ = nullptr;
  Link link_ = Link::kNone;
  K_state_machine_trace_cb trace_ = nullptr;
  void* trace_arg_ = nullptr;

  // Progress.
  size_t cur_ = kNone;
  Phase phase_ = Phase::kEnter;
  int sub_status_ = 0;
  bool running_ = false;
  bool reset_pending_ = false;
  int reset_reason_ = 0;
  int reason_ = 0;  // what this cleanup machine's functions get
  // Ending: the end status and the reason for the cleanups, then how far they got.
  bool ending_ = false;
  int end_status_ = 0;
  int end_reason_ = 0;
  bool subs_unwound_ = false;
  size_t clean_pos_ = 0;
  Machine* ending_active_ = nullptr;
};

}  // namespace k::sm
