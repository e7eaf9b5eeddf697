// The RBA flows' shared steps.

#include "drivers/ingenico_rba/flow_util.h"

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/replies.h"
#include "kbase/parser.h"

namespace kd::rba {

// Ties messages to the operation timer: request sends and arms it, and take_reply and take_ack
// stop it only once the awaited message has arrived, so a step that must wait leaves it running.
void request(KD_dev_t* dev, std::string_view payload, int64_t ms) {
  send(dev, payload);
  K_event_timer_start(dev->op_timer, ms);
}

bool take_reply(KD_dev_t* dev, int id, std::string* body) {
  K_parser_t* p = get_response(dev, id, nullptr);
  if (p == nullptr) return false;
  K_event_timer_stop(dev->op_timer);
  // The bytes are copied because the parser is destroyed before returning.
  body->assign(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
  K_parser_destroy(p);
  return true;
}

bool take_ack(KD_dev_t* dev) {
  if (!get_ack(dev)) return false;
  K_event_timer_stop(dev->op_timer);
  return true;
}

Status status_two(KD_dev_t* dev, int id, const char* failure, bool next) {
  std::string body;
  if (!take_reply(dev, id, &body)) return K_STATE_MACHINE_WAIT;
  uint64_t status = 0;
  const bool read = read_status_digit(body, &status);
  // Only a readable 2 is success.
  if (read && status == 2) return next ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
  // An unreadable status is reported as 18446744073709551615, which no single digit can be.
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "%s: %llu", failure,
                        static_cast<unsigned long long>(read ? status : UINT64_MAX));
  return K_STATE_MACHINE_ERROR;
}

}  // namespace kd::rba
