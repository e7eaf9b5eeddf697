#pragma once
// K_state_machine_t: the engine behind every flow. A machine is a list of states kept in insertion
// order under caller-chosen u64 ids; each state is a function or a copied sub-machine, and may
// carry a cleanup machine that runs when the machine is reset or ends with an error after the state
// was entered. A run goes from state to state until one waits (the run answers WAIT and the next
// run resumes in that state) or the machine ends (DONE or ERROR); an ended machine is back at its
// start and may be run again.
//
// Not thread-safe: a machine, its copies and its callbacks belong to whoever holds the lock of the
// object the machine runs for. A machine must not be destroyed from inside its own run; destroying
// a paused machine runs no cleanups (reset and run it first).

#include <stdbool.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  K_STATE_MACHINE_NEXT = 1,          // go on: to `*next_id` when set, else the default successor
  K_STATE_MACHINE_NEXT_CLEANUP = 3,  // go on, exactly as NEXT
  K_STATE_MACHINE_ERROR = 4,         // end with an error (the caller's result is already set)
  K_STATE_MACHINE_WAIT = 5,          // pause; the next run calls the same function again
  K_STATE_MACHINE_DONE = 7,          // end successfully, skipping the remaining states
} K_state_machine_status_t;
// Any other value returned by a callback ends the machine with ERROR.

// Reasons handed to cleanup functions. K_state_machine_reset passes its own value through, so a
// caller may use others.
enum {
  K_STATE_MACHINE_REASON_ABANDON = 0,  // the device is gone; nothing can be said to it
  K_STATE_MACHINE_REASON_DONE = 1,     // the machine ended DONE (only with the flag below)
  K_STATE_MACHINE_REASON_ERROR = 2,    // the machine ended with ERROR
  K_STATE_MACHINE_REASON_CANCEL = 4,   // the machine was reset by a cancel
};

// Machine option bits. Only this one has an effect; the others are accepted and kept.
enum {
  K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE = 0x10,  // run the cleanups also after a DONE end
};

// Trace events.
enum {
  K_STATE_MACHINE_TRACE_ENTER = 3,  // a state is about to be called (also when resumed)
  K_STATE_MACHINE_TRACE_LEAVE = 4,  // a state returned; `status` is what it returned
};

typedef struct K_state_machine_s K_state_machine_t;
typedef struct K_state_machine_cleanup_s K_state_machine_cleanup_t;

// `*next_id` is 0 on entry; a function that goes on may set it to the id of the state to run next
// (0 cannot be named: it means the default successor). An id the machine lacks ends it with ERROR.
typedef K_state_machine_status_t (*K_state_machine_state_cb)(void* arg, uint64_t* next_id);
// Runs before a sub-machine: true runs it. False skips it, and the parent goes on as if the state
// had returned `*status` (NEXT on entry) with `*next_id`.
typedef bool (*K_state_machine_pre_cb)(void* arg, K_state_machine_status_t* status,
                                       uint64_t* next_id);
// Runs after a sub-machine ended with `sub_status` (DONE or ERROR); what it returns stands for the
// state in the parent: NEXT (optionally to `*next_id`, the own id included, which runs the
// sub-machine again), DONE ends the parent done, ERROR ends it with an error, WAIT calls the post
// again on the next run. Without a post, DONE goes on to the next state and ERROR ends the parent.
typedef K_state_machine_status_t (*K_state_machine_post_cb)(void* arg,
                                                            K_state_machine_status_t sub_status,
                                                            uint64_t* next_id);
// A state function of a cleanup machine; `reason` is why the cleanups run.
typedef K_state_machine_status_t (*K_state_machine_cleanup_cb)(void* arg, int reason,
                                                               uint64_t* next_id);
// `machine_descr` is the description of the machine that holds the state (a sub-machine's or a
// cleanup machine's for their states); `status` is 0 on ENTER.
typedef void (*K_state_machine_trace_cb)(void* trace_arg, int event, const char* machine_descr,
                                         const char* state_descr, K_state_machine_status_t status);

// A new empty machine; the caller owns it. `status` is the caller's code for the machine (kept,
// not interpreted). NULL description means "".
K_EXPORT K_state_machine_t* K_state_machine_create(uint32_t status, const char* description,
                                                   uint32_t flags) K_NOEXCEPT;
K_EXPORT void K_state_machine_destroy(K_state_machine_t* m) K_NOEXCEPT;  // NULL does nothing
// A copy of the states, sub-machines and cleanups, at its start and without trace; NULL for NULL.
K_EXPORT K_state_machine_t* K_state_machine_duplicate(const K_state_machine_t* m) K_NOEXCEPT;

// Appends a state. `status` and `description` are what K_state_machine_active_state_* report
// while it runs. `cleanup` (NULL for none) is copied. `next` is the default successor's id, 0 for
// the state inserted after this one. False when `m` or `fn` is NULL or `id` is already in use.
K_EXPORT bool K_state_machine_insert_state(K_state_machine_t* m, uint64_t id, uint32_t status,
                                           const char* description, K_state_machine_state_cb fn,
                                           const K_state_machine_cleanup_t* cleanup,
                                           uint64_t next) K_NOEXCEPT;
// Appends a state that runs a copy of `sub` (taken before inserting, so `sub` may be `m` itself);
// `pre`, `post` and `cleanup` may be NULL. False as above or when `sub` is NULL.
K_EXPORT bool K_state_machine_insert_sub_state_machine(
    K_state_machine_t* m, uint64_t id, uint32_t status, const char* description,
    const K_state_machine_t* sub, K_state_machine_pre_cb pre, K_state_machine_post_cb post,
    const K_state_machine_cleanup_t* cleanup, uint64_t next) K_NOEXCEPT;

// Runs `m` with `arg` handed to every callback: WAIT (paused), DONE or ERROR (ended; `m` is back
// at its start). A run of `m` from inside its own run answers ERROR and changes nothing.
K_EXPORT K_state_machine_status_t K_state_machine_run(K_state_machine_t* m, void* arg) K_NOEXCEPT;
// Ends `m` early. From inside one of `m`'s callbacks (at any depth) the current run stops when the
// callback returns; otherwise the next run stops at once. That run first runs the cleanups of the
// active sub-machines (deepest first), then those of every state of `m` entered since its start,
// in insertion order, each once and with `reason`; a cleanup that waits pauses the run, and the run
// that finishes them answers ERROR. A reset while cleanups run already changes nothing.
K_EXPORT void K_state_machine_reset(K_state_machine_t* m, int reason) K_NOEXCEPT;
// Calls `cb` for the states of `m`, of its sub-machines and of its cleanups. NULL `cb` turns
// tracing off.
K_EXPORT void K_state_machine_enable_trace(K_state_machine_t* m, K_state_machine_trace_cb cb,
                                           void* trace_arg) K_NOEXCEPT;

// The description and status of the deepest active state (inside sub-machines and running
// cleanups): the state running now or the one the machine waits in. "" and 0 when none; never NULL.
// The text stays valid while the machine exists.
K_EXPORT const char* K_state_machine_active_state_descr(const K_state_machine_t* m) K_NOEXCEPT;
K_EXPORT uint32_t K_state_machine_active_state_ndescr(const K_state_machine_t* m) K_NOEXCEPT;
// The values given to K_state_machine_create ("" and 0 for NULL).
K_EXPORT const char* K_state_machine_get_description(const K_state_machine_t* m) K_NOEXCEPT;
K_EXPORT uint32_t K_state_machine_get_status(const K_state_machine_t* m) K_NOEXCEPT;

// A cleanup machine: a machine whose state functions also get the reason. Attached to a state by
// copy, so the caller destroys its own after inserting it.
K_EXPORT K_state_machine_cleanup_t* K_state_machine_cleanup_create(uint32_t status,
                                                                   const char* description,
                                                                   uint32_t flags) K_NOEXCEPT;
K_EXPORT void K_state_machine_cleanup_destroy(K_state_machine_cleanup_t* c)
    K_NOEXCEPT;  // NULL does nothing
K_EXPORT bool K_state_machine_cleanup_insert_state(K_state_machine_cleanup_t* c, uint64_t id,
                                                   uint32_t status, const char* description,
                                                   K_state_machine_cleanup_cb fn,
                                                   const K_state_machine_cleanup_t* cleanup,
                                                   uint64_t next) K_NOEXCEPT;
K_EXPORT bool K_state_machine_cleanup_insert_sub_state_machine(
    K_state_machine_cleanup_t* c, uint64_t id, uint32_t status, const char* description,
    const K_state_machine_t* sub, K_state_machine_pre_cb pre, K_state_machine_post_cb post,
    const K_state_machine_cleanup_t* cleanup, uint64_t next) K_NOEXCEPT;

#ifdef __cplusplus
}
#endif
