// The EMV complete flow: the host's answer goes to the terminal's kernel (33.04), which ends
// the transaction and reports its final data.

#include <string>

#include "core/ops/op.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/payment_replies.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::rba {
namespace {

using namespace pay;

// Jump targets that handlers store in *next. They must stay equal to the step numbers in the table
// at the end, where steps 1 and 2 are reached by order alone.
enum : uint64_t { kAuthRespProcess = 3, kAuthResume = 4, kSkipScreen = 5 };
constexpr char kQuickRemoveStep = 0x55;

// Removal is a normal end only if the result already holds an "icc" entry. Without one the card
// left too early and the flow fails.
Status process_09(KD_dev_t* dev) {
  if (K_hash_dict_get(dev->result, "icc") != nullptr) return K_STATE_MACHINE_DONE;
  KD_dev_rba_set_result(dev, KD_RESULT_CARDREMOVED, "Card removed");
  return K_STATE_MACHINE_ERROR;
}

// Takes the body after "33." and picks the next step from its two-digit sub type. An unreadable or
// unknown sub type means keep waiting; a status other than 0 in 33.09 or 33.01 is an error.
Status handle_33(KD_dev_t* dev, std::string_view body, uint64_t* next) {
  size_t at = 0;
  uint64_t sub = 0;
  if (!read_two(body, &at, &sub)) return K_STATE_MACHINE_WAIT;
  ++at;
  uint64_t status = 0;
  switch (sub) {
    case 9:
      if (!read_two(body, &at, &status) || status != 0) {
        KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not get resume transaction");
        return K_STATE_MACHINE_ERROR;
      }
      *next = kAuthRespProcess;
      return K_STATE_MACHINE_NEXT;
    case 5:
      if (!get_bool(dev, kQuickRemove)) {
        // The length test is needed because substr throws when its start lies beyond the end. A
        // short body is converted as empty text.
        convert_tags(dev, body.size() > 8 ? body.substr(8) : std::string_view(), false, false);
      }
      return K_STATE_MACHINE_NEXT;
    case 1: {
      if (!read_two(body, &at, &status) || status != 0) {
        KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Could not get EMV transaction status");
        return K_STATE_MACHINE_ERROR;
      }
      // A body too short to hold the step letter gives '\0', which takes the resume branch like
      // any other unexpected step.
      const char step = at + 32 < body.size() ? body[at + 32] : '\0';
      if (step == kQuickRemoveStep) {
        *next = kSkipScreen;
        // A contactless card is not in the reader, so there is no removal to ask for.
        if (!get_bool(dev, kEmvCless)) KD_emvstatus_update(dev, KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL);
      } else {
        KD_dev_log(dev, KD_LOGLEVEL_WARN,
                   "EMV transaction stopped on incorrect step (%c)... resuming", step);
        *next = kAuthResume;
      }
      return K_STATE_MACHINE_NEXT;
    }
    default:
      KD_dev_log(dev, KD_LOGLEVEL_TRACE, "Unexpected 33 sub type %lld", static_cast<long long>(sub));
      return K_STATE_MACHINE_WAIT;
  }
}

// A contactless completion ends at the first 33. message after the 33.04.
Status process_33(KD_dev_t* dev, std::string_view body, uint64_t* next) {
  // For contactless even WAIT becomes DONE, so an unknown sub type ends the flow as well; errors
  // still pass through.
  const Status s = handle_33(dev, body, next);
  if (get_bool(dev, kEmvCless) && (s == K_STATE_MACHINE_NEXT || s == K_STATE_MACHINE_WAIT)) {
    return K_STATE_MACHINE_DONE;
  }
  return s;
}

// Works off the messages already queued before anything is sent. With an empty queue the initial
// status leads on to step 2. Otherwise the last message that sets a status decides, unless DONE or
// ERROR ends the loop sooner; message 11 leaves the status as it was.
Status state_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Status status = K_STATE_MACHINE_NEXT_CLEANUP;
  int id = -1;
  std::string body;
  while (status != K_STATE_MACHINE_DONE && status != K_STATE_MACHINE_ERROR &&
         next_message(dev, &id, &body)) {
    switch (id) {
      case 33:
        status = process_33(dev, body, next);
        break;
      case 11:
        break;
      case 9:
        status = process_09(dev);
        break;
      default:
        log_unexpected(dev, id, body.size() + 3, false);
        status = K_STATE_MACHINE_WAIT;
        break;
    }
  }
  return status;
}

Status state_auth_resp(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* host = get_str(dev, kHostIcc);
  std::string tags;
  std::string err;
  // The tags are built before the request, so a host answer that cannot be used fails here without
  // anything reaching the terminal.
  if (!host_response_tags(host != nullptr ? host : "", get_bool(dev, kNoHostResponse), &tags, &err)) {
    KD_dev_rba_set_result(dev, KD_RESULT_GENERICFAIL, "%s", err.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  request(dev, emv_complete_request(tags));
  return K_STATE_MACHINE_NEXT;
}

// Comes back to itself by default, and 33.01 redirects it to resume or skip the screen. After a
// contact 33.05 it therefore keeps listening until message 09 lets process_09 decide the outcome.
// The timer is stopped for every message and restarted here only when the step goes on waiting.
Status state_auth_resp_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  int id = -1;
  std::string body;
  if (!next_message(dev, &id, &body)) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  *next = kAuthRespProcess;
  Status s = K_STATE_MACHINE_WAIT;
  if (id == 33) {
    s = process_33(dev, body, next);
  } else if (id == 9) {
    return process_09(dev);
  } else {
    log_unexpected(dev, id, body.size() + 3, false);
  }
  if (s == K_STATE_MACHINE_WAIT) K_event_timer_start(dev->op_timer, kLongWaitMs);
  return s;
}

// The explicit jump back to step 3 is needed because step 5, the next one in the table, would send
// the quick remove request.
Status state_auth_resume(void* arg, uint64_t* next) {
  request(dev_of(arg), resume_message('R'));
  *next = kAuthRespProcess;
  return K_STATE_MACHINE_NEXT;
}

Status state_skip_screen(void* arg, uint64_t* next) {
  request(dev_of(arg), resume_message('J'));
  *next = kAuthRespProcess;
  return K_STATE_MACHINE_NEXT;
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// The usual path is 1, 2, 3, with step 3 repeating until the end. Steps 4 and 5 are entered only
// by a jump and both return to 3.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_emv_complete(void) noexcept {
  return build("EMV complete", K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
               {{1, "Checking if authorization response needs to be sent", state_start, nullptr,
                 nullptr, nullptr, KD_dev_rba_cleanup_emv_state},
                {2, "Sending authorization response request", state_auth_resp},
                {kAuthRespProcess, "Processing response", state_auth_resp_process},
                {kAuthResume, "Resuming processing", state_auth_resume},
                {kSkipScreen, "Sending quick remove request", state_skip_screen}});
}

}  // extern "C"
