// The load id on the terminal: "Set load id" stores the load record's id in the terminal's
// "Trailer" variable, "Get load id" reads it back.

#include <string>

#include "drivers/pax/driver.h"
#include "drivers/pax/messages.h"
#include "kdevices/kd_load.h"

namespace kd::pax {
namespace {

using Status = K_state_machine_status_t;
constexpr const char* kLoadidVariable = "Trailer";

Status send_set_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* id = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOADID, false);
  request(dev, "A04",
          set_variable_data(kLoadidVariable, format_loadid_for_save(id != nullptr ? id : "")));
  return K_STATE_MACHINE_NEXT;
}

Status receive_set_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A05");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  const int ok = KD_dev_pax_process_generic_response(dev, p, "Set loadid");
  K_parser_destroy(p);
  return ok ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_ERROR;
}

Status send_get_loadid(void* arg, uint64_t*) {
  request(dev_of(arg), "A02", get_variable_data(kLoadidVariable));
  return K_STATE_MACHINE_NEXT;
}

Status receive_get_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* p = take_response(dev, "A03");
  if (p == nullptr) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (!KD_dev_pax_process_generic_response(dev, p, "Get loadid")) {
    K_parser_destroy(p);
    return K_STATE_MACHINE_ERROR;
  }
  const std::string id = format_loadid_from_read(read_variable_reply(rest_of(p)));
  K_parser_destroy(p);
  put(dev, "loadid", id.c_str());
  return K_STATE_MACHINE_DONE;
}

}  // namespace
}  // namespace kd::pax

extern "C" {

K_state_machine_t* KD_dev_pax_flow_set_loadid(void) noexcept {
  return kd::build("Set load id", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_set_loadid},
                    {2, "Processing response", kd::pax::receive_set_loadid}});
}

K_state_machine_t* KD_dev_pax_flow_get_loadid(void) noexcept {
  return kd::build("Get load id", kd::pax::kMachineFlags,
                   {{1, "Sending request", kd::pax::send_get_loadid},
                    {2, "Processing response", kd::pax::receive_get_loadid}});
}

}  // extern "C"
