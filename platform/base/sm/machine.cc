/*
 * Runs a list of states and remembers its place, so that a run which returned a wait goes on from
 * there the next time. run_states calls step for the current state and picks the next one from the
 * result; on done, error or reset, begin_end records the outcome and run_end does the cleanups,
 * then restarts the machine. Sub-machines and cleanups are machines too, made on first use and
 * linked to their parent, and resets and tracing are looked up through that link. Definitions are
 * shared between copies, while progress belongs to each machine.
 */
#include "sm/machine.h"

#include <utility>

namespace k::sm {

namespace {

// Returned by a sub-machine to its parent when a machine above it was reset from inside the run:
// the sub-machine stays where it is, so the reset can unwind it with its cleanups.
constexpr int kInterrupted = -1;

bool goes_on(int status) {
  return status == K_STATE_MACHINE_NEXT || status == K_STATE_MACHINE_NEXT_CLEANUP;
}

// What a callback returned, with any value outside the set counted as an error.
int checked(int status) {
  // Besides catching stray values, this keeps a callback from returning -1 and having it taken for
  // kInterrupted.
  switch (status) {
    case K_STATE_MACHINE_NEXT:
    case K_STATE_MACHINE_NEXT_CLEANUP:
    case K_STATE_MACHINE_ERROR:
    case K_STATE_MACHINE_WAIT:
    case K_STATE_MACHINE_DONE:
      return status;
    default:
      return K_STATE_MACHINE_ERROR;
  }
}

}  // namespace

// A state either calls a function (fn, or cleanup_fn in a cleanup machine) or runs sub, with pre
// and post optional around it. A next of 0 means the following state in the list.
struct Machine::StateDef {
  uint64_t id = 0;
  uint32_t status = 0;
  std::string description;
  uint64_t next = 0;
  K_state_machine_state_cb fn = nullptr;
  K_state_machine_cleanup_cb cleanup_fn = nullptr;
  std::shared_ptr<Def> sub;
  K_state_machine_pre_cb pre = nullptr;
  K_state_machine_post_cb post = nullptr;
  std::shared_ptr<Def> cleanup;
};

// Holds what was defined and no progress, so several machines can run from one definition.
struct Machine::Def {
  Kind kind;
  uint32_t status;
  std::string description;
  uint32_t flags;
  // Each state on its own: a reference to one stays good while states are added.
  std::vector<std::shared_ptr<const StateDef>> states;

  // The position of the state `id`, or kNone. Machines have a few dozen states at most.
  size_t find(uint64_t id) const {
    for (size_t i = 0; i < states.size(); ++i) {
      if (states[i]->id == id) return i;
    }
    return kNone;
  }
};

Machine::Machine(Kind kind, uint32_t status, std::string_view description, uint32_t flags)
    : def_(std::make_shared<Def>(Def{kind, status, std::string(description), flags, {}})) {}

Machine::Machine(const Machine& other) : def_(other.def_) {}

Machine::Machine(std::shared_ptr<Def> def, Machine* parent, Link link)
    : def_(std::move(def)), parent_(parent), link_(link) {}

Machine::~Machine() = default;

const std::string& Machine::description() const { return def_->description; }
uint32_t Machine::status() const { return def_->status; }
Machine::Kind Machine::kind() const { return def_->kind; }

bool Machine::id_free(uint64_t id) const { return def_->find(id) == kNone; }

// Copies on write. If B was copied from A, their definition has two users, so inserting into B
// first gives B its own list and A keeps the old one. Just the pointers to the states are copied.
Machine::Def& Machine::own_def() {
  if (def_.use_count() > 1) def_ = std::make_shared<Def>(*def_);
  return *def_;
}

// Growing the vector can move the slots, so a reference should not be kept across inserts. The
// machines inside are held by pointer and stay where they are.
Machine::Slot& Machine::slot(size_t i) {
  if (i >= slots_.size()) slots_.resize(def_->states.size());
  return slots_[i];
}

// The machine is kept for later runs. The kSub link lets a reset of the parent reach it;
// cleanup_of uses kCleanup, which does not.
Machine& Machine::sub_of(size_t i) {
  Slot& sl = slot(i);
  if (!sl.sub) sl.sub.reset(new Machine(def_->states[i]->sub, this, Link::kSub));
  return *sl.sub;
}

Machine& Machine::cleanup_of(size_t i) {
  Slot& sl = slot(i);
  if (!sl.cleanup) sl.cleanup.reset(new Machine(def_->states[i]->cleanup, this, Link::kCleanup));
  return *sl.cleanup;
}

// Refuses an id already in use or a missing callback of the machine's kind. An id of 0 is
// accepted, but since 0 as a target means none, such a state can be reached by position alone.
bool Machine::insert_state(uint64_t id, uint32_t status, const char* description,
                           K_state_machine_state_cb fn, K_state_machine_cleanup_cb cleanup_fn,
                           const Machine* cleanup, uint64_t next) {
  if ((def_->kind == Kind::kCleanup ? cleanup_fn == nullptr : fn == nullptr) || !id_free(id))
    return false;
  auto s = std::make_shared<StateDef>();
  s->id = id;
  s->status = status;
  s->description = description ? description : "";
  s->next = next;
  s->fn = fn;
  s->cleanup_fn = cleanup_fn;
  // Taken before this machine changes: `cleanup` may be this machine.
  if (cleanup) s->cleanup = cleanup->def_;
  own_def().states.push_back(std::move(s));
  return true;
}

bool Machine::insert_sub(uint64_t id, uint32_t status, const char* description, const Machine& sub,
                         K_state_machine_pre_cb pre, K_state_machine_post_cb post,
                         const Machine* cleanup, uint64_t next) {
  if (!id_free(id)) return false;
  auto s = std::make_shared<StateDef>();
  // Taken before this machine changes: `sub` may be this machine or hold `cleanup`.
  s->sub = sub.def_;
  if (cleanup) s->cleanup = cleanup->def_;
  s->id = id;
  s->status = status;
  s->description = description ? description : "";
  s->next = next;
  s->pre = pre;
  s->post = post;
  // If sub is this machine, s->sub has raised the use count, so own_def makes a copy and the state
  // goes there. Otherwise the definition would contain itself.
  own_def().states.push_back(std::move(s));
  return true;
}

int Machine::run(void* arg) {
  // Keeps a callback from running the machine it is called from.
  if (running_) return K_STATE_MACHINE_ERROR;
  running_ = true;
  int r = run_states(arg);
  running_ = false;
  // Only a sub-machine is interrupted; a top machine handles its own reset.
  return r == kInterrupted ? K_STATE_MACHINE_WAIT : r;
}

// Just leaves a mark, which run_states acts on after the current callback returns, or at the next
// run. The first reason wins until then, and a reset during an ending is ignored.
void Machine::reset(int reason) {
  if (ending_ || reset_pending_) return;
  reset_pending_ = true;
  reset_reason_ = reason;
}

bool Machine::stop_requested() const {
  // A reset reaches down through sub-machines, not into cleanups: those run to their end.
  for (const Machine* m = this; m; m = m->link_ == Link::kSub ? m->parent_ : nullptr) {
    if (m->reset_pending_) return true;
  }
  return false;
}

// Does no cleanup itself. These fields let run_end be called repeatedly and continue after a wait.
void Machine::begin_end(int status, int reason) {
  ending_ = true;
  end_status_ = status;
  end_reason_ = reason;
  subs_unwound_ = false;
  clean_pos_ = 0;
  ending_active_ = nullptr;
}

void Machine::restart() {
  cur_ = kNone;
  phase_ = Phase::kEnter;
  sub_status_ = 0;
  reset_pending_ = false;
  ending_ = false;
  subs_unwound_ = false;
  clean_pos_ = 0;
  ending_active_ = nullptr;
  // The sub-machines stay for reuse; disarming makes the next run clean up just the states it
  // enters itself.
  for (Slot& sl : slots_) sl.armed = false;
}

int Machine::run_states(void* arg) {
  for (;;) {
    // Comes first so that a run after a wait inside a cleanup continues the ending instead of
    // calling states.
    if (ending_) return run_end(arg);
    if (reset_pending_) {
      reset_pending_ = false;
      begin_end(K_STATE_MACHINE_ERROR, reset_reason_);
      continue;
    }
    if (cur_ == kNone) {
      if (def_->states.empty()) {
        begin_end(K_STATE_MACHINE_DONE, K_STATE_MACHINE_REASON_DONE);
        continue;
      }
      cur_ = 0;
      phase_ = Phase::kEnter;
    }
    const size_t at = cur_;
    uint64_t next_id = 0;
    int r = step(at, arg, &next_id);
    // The machine's own reset overrides whatever the callback returned, even done. It must be
    // tested before stop_requested, which sees the same mark and would send this machine back to
    // its parent.
    if (reset_pending_) continue;
    // The reset is for a machine above, so position and phase stay untouched for its run_end to
    // unwind.
    if (r == kInterrupted || stop_requested()) return kInterrupted;

    // The position is kept, so the next run calls the same state again.
    if (r == K_STATE_MACHINE_WAIT) return r;
    if (r == K_STATE_MACHINE_DONE) {
      begin_end(K_STATE_MACHINE_DONE, K_STATE_MACHINE_REASON_DONE);
      continue;
    }
    if (!goes_on(r)) {
      begin_end(K_STATE_MACHINE_ERROR, K_STATE_MACHINE_REASON_ERROR);
      continue;
    }
    // The callback's choice comes first, then the state's own next, then list order: at position 0
    // with both 0, position 1 follows. An unknown id is an error, while passing the last state
    // means done.
    uint64_t target = next_id ? next_id : def_->states[at]->next;
    size_t pos = cur_ + 1;
    if (target) {
      pos = def_->find(target);
      if (pos == kNone) {
        begin_end(K_STATE_MACHINE_ERROR, K_STATE_MACHINE_REASON_ERROR);
        continue;
      }
    }
    if (pos >= def_->states.size()) {
      begin_end(K_STATE_MACHINE_DONE, K_STATE_MACHINE_REASON_DONE);
      continue;
    }
    cur_ = pos;
    phase_ = Phase::kEnter;
  }
}

int Machine::step(size_t i, void* arg, uint64_t* next_id) {
  const StateDef& s = *def_->states[i];
  // Armed before the callback runs, so a state that fails is cleaned up as well.
  slot(i).armed = true;
  trace(K_STATE_MACHINE_TRACE_ENTER, s, 0);
  int r;
  if (s.sub)
    r = step_sub(i, s, arg, next_id);
  else if (def_->kind == Kind::kCleanup)
    r = checked(s.cleanup_fn(arg, reason_, next_id));
  else
    r = checked(s.fn(arg, next_id));
  trace(K_STATE_MACHINE_TRACE_LEAVE, s, r == kInterrupted ? K_STATE_MACHINE_ERROR : r);
  return r;
}

// The phase tells how far the state got: after a wait in the sub-machine pre is not called again,
// and after a wait in post just post is repeated, with the saved sub-machine status.
int Machine::step_sub(size_t i, const StateDef& s, void* arg, uint64_t* next_id) {
  if (phase_ == Phase::kEnter) {
    if (s.pre) {
      K_state_machine_status_t status = K_STATE_MACHINE_NEXT;
      uint64_t pre_next = 0;
      bool go = s.pre(arg, &status, &pre_next);
      if (stop_requested()) return kInterrupted;
      if (!go) {
        *next_id = pre_next;
        // When pre returns false the sub-machine is skipped, and pre's status and target become
        // the state's result.
        return checked(status);
      }
    }
    phase_ = Phase::kSub;
  }
  if (phase_ == Phase::kSub) {
    // Calls run_states and not run, which would turn kInterrupted into a wait.
    int r = sub_of(i).run_states(arg);
    if (r == kInterrupted || r == K_STATE_MACHINE_WAIT) return r;
    sub_status_ = r;
    phase_ = Phase::kPost;
    if (stop_requested()) return kInterrupted;
  }
  if (s.post)
    return checked(s.post(arg, static_cast<K_state_machine_status_t>(sub_status_), next_id));
  // Without post, a finished sub-machine moves this machine on, and a failed one fails it too.
  return sub_status_ == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : sub_status_;
}

// Unwinds an active sub-machine, runs the cleanups, then returns to the start. subs_unwound_ and
// clean_pos_ keep the place when a wait interrupts this.
int Machine::run_end(void* arg) {
  if (!subs_unwound_) {
    // Reset while inside a sub-machine: unwind it (and whatever it runs) first, so that inner
    // steps are cleaned up before the states that led to them.
    if (cur_ != kNone && phase_ == Phase::kSub) {
      Machine& sub = sub_of(cur_);
      if (sub.active()) {
        // A sub-machine already ending keeps its own status and reason.
        if (!sub.ending_) sub.begin_end(K_STATE_MACHINE_ERROR, end_reason_);
        ending_active_ = &sub;
        if (sub.run_end(arg) == K_STATE_MACHINE_WAIT) return K_STATE_MACHINE_WAIT;
        ending_active_ = nullptr;
      }
    }
    subs_unwound_ = true;
  }
  if (end_status_ != K_STATE_MACHINE_DONE || (def_->flags & K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE)) {
    // Cleanups run in list order, not in the order of entry: if the states at 2 and then 0 were
    // entered, 0 is cleaned up first. A wait returns before the increment, so the same cleanup
    // resumes.
    for (; clean_pos_ < def_->states.size(); ++clean_pos_) {
      if (clean_pos_ >= slots_.size() || !slots_[clean_pos_].armed ||
          !def_->states[clean_pos_]->cleanup)
        continue;
      Machine& c = cleanup_of(clean_pos_);
      if (!c.active()) c.reason_ = end_reason_;
      ending_active_ = &c;
      // Whatever the cleanup ends with, the others still run; only a wait holds them up.
      if (c.run_states(arg) == K_STATE_MACHINE_WAIT) return K_STATE_MACHINE_WAIT;
      ending_active_ = nullptr;
    }
  }
  int status = end_status_;
  restart();
  return status;
}

// During an ending this looks just at the sub-machine or cleanup being run. It reads slots_
// directly, so asking never creates a machine.
const Machine::StateDef* Machine::deepest() const {
  if (ending_) return ending_active_ ? ending_active_->deepest() : nullptr;
  if (cur_ == kNone) return nullptr;
  const StateDef& s = *def_->states[cur_];
  const Machine* sub = cur_ < slots_.size() ? slots_[cur_].sub.get() : nullptr;
  if (phase_ == Phase::kSub && sub && sub->active()) {
    if (const StateDef* d = sub->deepest()) return d;
  }
  return &s;
}

const char* Machine::active_descr() const {
  const StateDef* s = deepest();
  return s ? s->description.c_str() : nullptr;
}

uint32_t Machine::active_status() const {
  const StateDef* s = deepest();
  return s ? s->status : 0;
}

// The nearest machine upwards with a callback gets the event. Unlike stop_requested, this also
// climbs out of cleanups, so their steps are traced too.
void Machine::trace(int event, const StateDef& s, int status) const {
  const Machine* t = this;
  while (t && !t->trace_) t = t->parent_;
  if (!t) return;
  t->trace_(t->trace_arg_, event, def_->description.c_str(), s.description.c_str(),
            static_cast<K_state_machine_status_t>(status));
}

}  // namespace k::sm
