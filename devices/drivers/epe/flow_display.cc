// "display message": a text on the terminal's wait page, or beside the pole display on its
// two-button page.

#include "core/ops/op.h"
#include "drivers/epe/driver.h"
#include "drivers/epe/http.h"
#include "kdevices/kd_log.h"

namespace kd::epe {
namespace {

// Shows a text by filling the terminal's page variables and then opening the page that displays
// them. The texts come from the device's store, where the caller has to put them before the flow
// starts. Each request is followed by a step that reads its reply, and pole_mode decides both the
// variables and the page.
constexpr uint64_t kDisplayDelayMs = 50;
constexpr const char* kWaitPage = "pinpad/EMV_Wait.html";

// Asked once for the variables and again for the page. kPoleActive must not change between the
// two, or the page would not match the variables set for it.
bool pole_mode(KD_dev_t* dev, const KD_epe_data_t& d) {
  return can_pretty_pole(d.pinpad) && get_bool(dev, kPoleActive);
}

K_state_machine_status_t state_delay_display(void* arg, uint64_t*) {
  // The step is entered again while the delay still runs and moves on once KD_op_delay returns
  // false.
  return KD_op_delay(dev_of(arg), kDisplayDelayMs) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_request_vars(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  const char* message = get_str(dev, kMessage);
  const char* pole = get_str(dev, kPoleText);
  // Texts that were not set are sent as empty ones.
  const Pairs vars = display_variables(pole_mode(dev, *d), message != nullptr ? message : "",
                                       pole != nullptr ? pole : "");
  return send_post(dev, "variable/set", vars, {}, kRequestMs, "set vars");
}

K_state_machine_status_t state_receive_vars(void* arg, uint64_t*) {
  return receive_discard(dev_of(arg), true, "set vars response");
}

K_state_machine_status_t state_request_page(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const KD_epe_data_t* d = data(dev);
  if (d == nullptr) return missing_record(dev);
  const bool pole = pole_mode(dev, *d);
  // Recorded before the request is sent, so the flag stands even if the page request then fails.
  if (pole) set_bool(dev, kPolePageShown, true);
  return send_get(dev, "page/show", {{"path", pole ? kPolePage : kWaitPage}}, kRequestMs,
                  "display msg");
}

K_state_machine_status_t state_receive_page(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  ParsedResponse r;
  const K_state_machine_status_t st = receive(&r, dev, true, "display msg response");
  if (st != K_STATE_MACHINE_NEXT) return st;
  const char* code = r.get("response");
  // Only the exact text "0" counts as shown; a reply without the field is a failure too.
  if (code == nullptr || std::string_view(code) != "0") {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "display msg request failed");
    return K_STATE_MACHINE_ERROR;
  }
  return st;
}

// The variables and their reply come before the page, so the page opens with the new text and not
// the previous one.
constexpr StateRow kDisplay[] = {
    {1, "checking app", state_check_stock_app}, {2, "delay before display", state_delay_display},
    {3, "set variables", state_request_vars},   {4, "set variables response", state_receive_vars},
    {5, "display message", state_request_page}, {6, "display message response", state_receive_page},
};

}  // namespace

K_state_machine_t* flow_display_msg() { return build_flow("display message", kDisplay); }

}  // namespace kd::epe
