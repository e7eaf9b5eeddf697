// The dispatcher's machines and steps (the flows', or a test's doubles), and the reports and
// services the composition root installs.

#include <atomic>
#include <mutex>

#include "core/client/comm.h"
#include "core/client/peer.h"
#include "core/dispatch/dispatch.h"
#include "core/results/results.h"
#include "core/vocab/vocab.h"
#include "flows/machines.h"

namespace {

// Written at start-up before any request arrives, read-only afterwards. The machines and steps
// hold the tests' doubles alone.
h_dispatch_hooks_t g_hooks{};
h_dispatch_machine_fn g_machine_doubles[H_DISPATCH_SM_COUNT] = {};
h_verify_step_fn g_step_doubles[H_VERIFY_STEP_COUNT] = {};
h_dispatch_report_fn g_reports[H_DISPATCH_REPORT_COUNT] = {};
std::atomic<uint64_t> g_steps_generation{0};

}  // namespace

void h_dispatch_set_machine(h_dispatch_machine_t kind, h_dispatch_machine_fn fn) {
  if (kind >= 0 && kind < H_DISPATCH_SM_COUNT) g_machine_doubles[kind] = fn;
}

void h_dispatch_set_step(h_verify_step_t step, h_verify_step_fn fn) {
  if (step >= 0 && step < H_VERIFY_STEP_COUNT) g_step_doubles[step] = fn;
  g_steps_generation.fetch_add(1, std::memory_order_release);
}

void h_dispatch_set_report(h_dispatch_report_t report, h_dispatch_report_fn fn) {
  if (report >= 0 && report < H_DISPATCH_REPORT_COUNT) g_reports[report] = fn;
}

void h_dispatch_set_hooks(const h_dispatch_hooks_t* hooks) {
  g_hooks = hooks ? *hooks : h_dispatch_hooks_t{};
}

namespace h::dispatch {

const h_dispatch_hooks_t& hooks() { return g_hooks; }

K_state_machine_t* new_machine(h_dispatch_machine_t kind, h_txn_t* txn) {
  if (kind < 0 || kind >= H_DISPATCH_SM_COUNT) return nullptr;
  if (const h_dispatch_machine_fn fn = g_machine_doubles[kind]) return fn(txn);
  return h::flows::on() ? h::flows::dispatch_machine(kind, txn) : nullptr;
}

K_state_machine_t* new_step(h_verify_step_t s) {
  if (s < 0 || s >= H_VERIFY_STEP_COUNT) return nullptr;
  if (const h_verify_step_fn fn = g_step_doubles[s]) return fn();
  return h::flows::on() ? h::flows::verify_step(s) : nullptr;
}

uint64_t steps_generation() { return g_steps_generation.load(std::memory_order_acquire); }

h_dispatch_report_fn report(h_dispatch_report_t r) {
  return r >= 0 && r < H_DISPATCH_REPORT_COUNT ? g_reports[r] : nullptr;
}

void record_peer_event(h_txn_t* txn, int type, int times) {
  if (!txn->comm || txn->in_process || !txn->comm->conn) return;
  // The deny list only starts a disconnection, whose handling comes later as an event of the
  // connection; it does nothing once the connection has closed.
  h::comm::Connection& c = *txn->comm->conn;
  for (int i = 0; !txn->comm->detached.load() && i < times; ++i)
    h::peer::record_event(c, type, txn->action, true);
}

void set_cannot_process(h_txn_t* txn) {
  h_txn_set_result(txn, H_ERRCODE_INTERNAL_ERROR, "Cannot process");
}

}  // namespace h::dispatch
