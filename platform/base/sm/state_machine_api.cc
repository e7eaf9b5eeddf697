/*
 * Wraps the C++ Machine in opaque handles for C callers. Plain and cleanup machines hold the same
 * Machine class but have separate handle types, so neither can be passed for the other unnoticed.
 * A caller creates a handle, inserts states or whole sub-machines, runs it and destroys it; the
 * functions check their pointers and forward to rep. A null handle gives a plain answer: false, 0,
 * an empty string, nullptr or the error status. In the calls that create, copy or insert, running
 * out of memory becomes nullptr or false, because no exception may cross into C.
 */
#include <new>

#include "kbase/state_machine.h"
#include "sm/machine.h"

using k::sm::Machine;

struct K_state_machine_s {
  // A null description is stored as "", so Machine is not handed a null string here.
  K_state_machine_s(uint32_t status, const char* description, uint32_t flags)
      : rep(Machine::Kind::kPlain, status, description ? description : "", flags) {}
  explicit K_state_machine_s(const Machine& other) : rep(other) {}
  Machine rep;
};

struct K_state_machine_cleanup_s {
  K_state_machine_cleanup_s(uint32_t status, const char* description, uint32_t flags)
      : rep(Machine::Kind::kCleanup, status, description ? description : "", flags) {}
  Machine rep;
};

namespace {

// Keeps cleanup optional: a null handle becomes a null Machine pointer, where taking &c->rep
// directly would be undefined.
const Machine* rep_of(const K_state_machine_cleanup_t* c) { return c ? &c->rep : nullptr; }

}  // namespace

extern "C" {

K_EXPORT K_state_machine_t* K_state_machine_create(uint32_t status, const char* description,
                                                   uint32_t flags) noexcept {
  try {
    return new K_state_machine_s(status, description, flags);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Deleting null does nothing, so no check is needed here or in the cleanup variant.
K_EXPORT void K_state_machine_destroy(K_state_machine_t* m) noexcept { delete m; }

K_EXPORT K_state_machine_t* K_state_machine_duplicate(const K_state_machine_t* m) noexcept {
  if (!m) return nullptr;
  try {
    return new K_state_machine_s(m->rep);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

K_EXPORT bool K_state_machine_insert_state(K_state_machine_t* m, uint64_t id, uint32_t status,
                                           const char* description, K_state_machine_state_cb fn,
                                           const K_state_machine_cleanup_t* cleanup,
                                           uint64_t next) noexcept {
  // The callback is required, while cleanup may be null and goes through rep_of.
  if (!m || !fn) return false;
  try {
    // insert_state has one place for a run callback and one for a cleanup callback. A plain
    // machine fills the first and leaves the second null. False can thus mean a null argument, a
    // refusal by Machine or lack of memory.
    return m->rep.insert_state(id, status, description, fn, nullptr, rep_of(cleanup), next);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

K_EXPORT bool K_state_machine_insert_sub_state_machine(
    K_state_machine_t* m, uint64_t id, uint32_t status, const char* description,
    const K_state_machine_t* sub, K_state_machine_pre_cb pre, K_state_machine_post_cb post,
    const K_state_machine_cleanup_t* cleanup, uint64_t next) noexcept {
  // Only the machine and sub are checked; pre and post are passed on as given, null included.
  if (!m || !sub) return false;
  try {
    return m->rep.insert_sub(id, status, description, sub->rep, pre, post, rep_of(cleanup), next);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

K_EXPORT K_state_machine_status_t K_state_machine_run(K_state_machine_t* m, void* arg) noexcept {
  if (!m) return K_STATE_MACHINE_ERROR;
  // The cast does not translate anything, so the values returned by Machine::run must stay equal
  // to those of K_state_machine_status_t.
  return static_cast<K_state_machine_status_t>(m->rep.run(arg));
}

K_EXPORT void K_state_machine_reset(K_state_machine_t* m, int reason) noexcept {
  if (m) m->rep.reset(reason);
}

K_EXPORT void K_state_machine_enable_trace(K_state_machine_t* m, K_state_machine_trace_cb cb,
                                           void* trace_arg) noexcept {
  if (m) m->rep.enable_trace(cb, trace_arg);
}

K_EXPORT const char* K_state_machine_active_state_descr(const K_state_machine_t* m) noexcept {
  // Two cases end in "": a null handle and a machine that gives no active description. Callers can
  // print the result without a check.
  const char* d = m ? m->rep.active_descr() : nullptr;
  return d ? d : "";
}

K_EXPORT uint32_t K_state_machine_active_state_ndescr(const K_state_machine_t* m) noexcept {
  // The 0 for a null handle looks the same as a real status of 0.
  return m ? m->rep.active_status() : 0;
}

K_EXPORT const char* K_state_machine_get_description(const K_state_machine_t* m) noexcept {
  return m ? m->rep.description().c_str() : "";
}

K_EXPORT uint32_t K_state_machine_get_status(const K_state_machine_t* m) noexcept {
  return m ? m->rep.status() : 0;
}

K_EXPORT K_state_machine_cleanup_t* K_state_machine_cleanup_create(uint32_t status,
                                                                   const char* description,
                                                                   uint32_t flags) noexcept {
  try {
    return new K_state_machine_cleanup_s(status, description, flags);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

K_EXPORT void K_state_machine_cleanup_destroy(K_state_machine_cleanup_t* c) noexcept { delete c; }

K_EXPORT bool K_state_machine_cleanup_insert_state(K_state_machine_cleanup_t* c, uint64_t id,
                                                   uint32_t status, const char* description,
                                                   K_state_machine_cleanup_cb fn,
                                                   const K_state_machine_cleanup_t* cleanup,
                                                   uint64_t next) noexcept {
  if (!c || !fn) return false;
  try {
    // Mirror image of the plain insert: the run callback is null and fn takes the cleanup place.
    // Swapping the two would still be a call with one null, so keep the order in step with
    // insert_state.
    return c->rep.insert_state(id, status, description, nullptr, fn, rep_of(cleanup), next);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

K_EXPORT bool K_state_machine_cleanup_insert_sub_state_machine(
    K_state_machine_cleanup_t* c, uint64_t id, uint32_t status, const char* description,
    const K_state_machine_t* sub, K_state_machine_pre_cb pre, K_state_machine_post_cb post,
    const K_state_machine_cleanup_t* cleanup, uint64_t next) noexcept {
  if (!c || !sub) return false;
  try {
    // The nested machine is a plain one even here; only the outer handle is of the cleanup kind.
    return c->rep.insert_sub(id, status, description, sub->rep, pre, post, rep_of(cleanup), next);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // extern "C"
