// "reset" (close, reset_state, after info, and the first step of every open), "Heartbeat", the
// "cancel" of a hanging payment and the "display idle screen".

#include "core/ops/op.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "drivers/epe/replies.h"
#include "kdevices/kd_log.h"

namespace kd::epe {
namespace {

// ---- cancel ----

K_state_machine_status_t state_check_payment_app(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  // DONE ends this flow early without an error, so a reset skips both cancel steps when the
  // payment app was not found. The test looks at one bit of apps_found, so other apps being
  // present makes no difference.
  if ((d->apps_found & kAppPayment) == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Missing \"payment\" app, not running cancel flow");
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_NEXT;
}

// The kPaymentActive flag goes before the request is sent, so it stays cleared even if sending
// fails. If send_get returns WAIT for an older response, this step is entered again and repeats
// the removal.
K_state_machine_status_t state_request_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  remove(dev, kPaymentActive);
  return send_get(dev, "payment/clear", {}, kRequestMs, "EMV cancel");
}

// The body is dropped unread and only the status counts. receive_discard treats 404 and 408 as
// failures too, unlike receive_raw.
K_state_machine_status_t state_receive_cancel(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "EMV cancel response");
}

constexpr StateRow kCancel[] = {
    {1, "checking app", state_check_payment_app},
    {2, "requesting cancel", state_request_cancel},
    {3, "receiving cancel", state_receive_cancel},
};

// ---- display idle screen ----

K_state_machine_status_t state_request_idle(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  // The page path depends on new_layout and model, so both must be set in the record before this
  // step runs.
  return send_get(dev, "page/show", {{"path", page_path(d->new_layout, d->model, "Welcome")}},
                  kRequestMs, "display idle request");
}

K_state_machine_status_t state_receive_idle(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "display idle response");
}

constexpr StateRow kIdle[] = {
    {1, "checking app", state_check_stock_app},
    {7, "requesting idle screen display", state_request_idle},
    {8, "receiving idle screen display", state_receive_idle},
};

// ---- reset ----

K_state_machine_status_t state_request_old_events(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "page/event", {{"timeout", "0"}}, kRequestMs,
                  "get old events request");
}

// The events themselves are thrown away unread; a status from 400 to 599 fails the step.
K_state_machine_status_t state_receive_old_events(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "get old events response");
}

K_state_machine_status_t state_request_delete(void* arg, uint64_t*) {
  return send_raw(dev_of(arg), K_HTTP_GET, delete_vars_path(), kPlain, {}, kRequestMs,
                  "delete vars request");
}

K_state_machine_status_t state_receive_delete(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "delete vars response");
}

// Ids run from 2 to 5 because flow_reset() gives 1 to the cancel flow and 6 to the idle screen
// flow in the same machine. A row added here must not reuse either.
constexpr StateRow kReset[] = {
    {2, "requesting any old events", state_request_old_events},
    {3, "receiving any old events", state_receive_old_events},
    {4, "requesting variable delete", state_request_delete},
    {5, "receiving variable delete", state_receive_delete},
};

// ---- Heartbeat ----

K_state_machine_status_t state_request_heartbeat(void* arg, uint64_t*) {
  return send_get(dev_of(arg), "platform/date/get", {}, kRequestMs, "date/time request");
}

// receive_raw lets 404 and 408 through, so a terminal that answers the date request with 404 still
// passes the heartbeat, while 401 or 500 fails it. The date is not used and goes away with r, but
// an XML or JSON body must still parse.
K_state_machine_status_t state_receive_heartbeat(void* arg, uint64_t*) {
  RawResponse r;
  return receive_raw(&r, dev_of(arg), true, "receive date/time");
}

constexpr StateRow kHeartbeat[] = {
    {1, "Sending request", state_request_heartbeat},
    {2, "Waiting for response", state_receive_heartbeat},
};

}  // namespace

K_state_machine_status_t state_check_stock_app(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  // The Stock bit matters only for the old layout. With new_layout set the flow goes on even if
  // the bit is missing; without it, a missing bit ends the flow with DONE and no error.
  if (!d->new_layout && (d->apps_found & kAppStock) == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Missing \"Stock\" app, not displaying screen");
    return K_STATE_MACHINE_DONE;
  }
  return K_STATE_MACHINE_NEXT;
}

// The pause requested by poll_later() is served here, before the request goes out. While
// KD_op_delay reports time left the step returns WAIT and keeps the flag; afterwards the flag is
// removed, so a later WAIT from send_get does not start the pause again.
K_state_machine_status_t send_poll(KD_dev_t* dev, std::string_view path, const char* timeout,
                                   const char* descr) {
  if (get_bool(dev, kPollPause)) {
    if (KD_op_delay(dev, kPollPauseMs)) return K_STATE_MACHINE_WAIT;
    remove(dev, kPollPause);
  }
  return send_get(dev, path, {{"timeout", timeout}}, kRequestMs, descr);
}

// Nothing is delayed here: the flag is set and the machine jumps to the given state. The pause
// takes effect only when that state sends through send_poll().
K_state_machine_status_t poll_later(KD_dev_t* dev, uint64_t state, uint64_t* next) {
  set_bool(dev, kPollPause, true);
  *next = state;
  return K_STATE_MACHINE_NEXT;
}

// The caller owns the returned machine and must destroy it or hand it to add_sub().
K_state_machine_t* build_flow(const char* name, std::span<const StateRow> rows) {
  K_state_machine_t* sm = K_state_machine_create(0, name, 0);
  for (const StateRow& r : rows)
    K_state_machine_insert_state(sm, r.id, 0, r.descr, r.fn, nullptr, 0);
  return sm;
}

// Takes over sub: it is destroyed once inserted, so the caller must not use or destroy it
// afterwards. This is why flow_reset() can pass a freshly built flow straight in.
void add_sub(K_state_machine_t* sm, uint64_t id, const char* descr, K_state_machine_t* sub,
             K_state_machine_pre_cb pre, K_state_machine_post_cb post) {
  K_state_machine_insert_sub_state_machine(sm, id, 0, descr, sub, pre, post, nullptr, 0);
  K_state_machine_destroy(sub);
}

K_state_machine_t* flow_cancel() { return build_flow("cancel", kCancel); }

K_state_machine_cleanup_t* cleanup_cancel() {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "cleanup", 0);
  K_state_machine_t* cancel = flow_cancel();
  K_state_machine_cleanup_insert_sub_state_machine(c, 1, 0, "cleanup cancel", cancel, nullptr,
                                                   nullptr, nullptr, 0);
  K_state_machine_destroy(cancel);
  return c;
}

K_state_machine_t* flow_display_idle() { return build_flow("display idle screen", kIdle); }

// Built by hand rather than with build_flow() because sub flows stand on both sides of the kReset
// rows.
K_state_machine_t* flow_reset() {
  K_state_machine_t* sm = K_state_machine_create(0, "reset", 0);
  add_sub(sm, 1, "cancel hanging EMV txn", flow_cancel());
  for (const StateRow& r : kReset)
    K_state_machine_insert_state(sm, r.id, 0, r.descr, r.fn, nullptr, 0);
  add_sub(sm, 6, "display idle screen", flow_display_idle());
  return sm;
}

K_state_machine_t* flow_heartbeat() { return build_flow("Heartbeat", kHeartbeat); }

}  // namespace kd::epe
