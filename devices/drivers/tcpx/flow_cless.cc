// Arming the contactless reader: the VEGA session, the contactless start with the amount and the
// parameters, its answer (armed, not initialised, refused), the pause that lets the terminal's
// logo show before the prompt replaces it; and the engine's reload of its saved parameters.

#include <cstdint>
#include <optional>
#include <string>

#include "drivers/tcpx/emv_params.h"
#include "drivers/tcpx/flows.h"
#include "kbase/store.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::tcpx {
namespace {

// Arms the contactless reader, arms it again after a phone asked for a second tap, and reloads the
// parameters stored on the terminal. The start flow opens a session, sends the start request,
// takes the ack and then judges the answer; a "not initialised" answer detours through the reload
// and returns to the start request. The restart flow cancels the running transaction, shows two
// texts and nests the whole start flow. The steps communicate through the device's values and
// timers: the restart sets kSeePhone for the start to read, and op_timer runs from the ack to the
// answer.
constexpr uint8_t kScodeClessStart = 25;
constexpr uint8_t kRcodeFromFile = 8;
constexpr uint8_t kRcodeNotInitialized = 0xA4;
constexpr uint64_t kFlushDelayMs = 20;
constexpr uint64_t kInitResendMs = 4000;
constexpr int64_t kLogoMs = 650;
constexpr uint64_t kSeePhoneMs = 3000;
// Named because init_post jumps back to it, so the table entry and the jump have to share one
// number.
constexpr uint64_t kArmState = 2;

// The brand that gets FF28 on a re-tap after "see phone": the AID of the engine's last data,
// whose VEGA tags are read as BER-TLV text first.
uint8_t see_phone_brand(KD_dev_t* dev) {
  // Outside a re-tap the answer is 0, and the engine's stored data is not looked at.
  if (!get_bool(dev, kSeePhone)) return 0;
  const std::optional<std::string> tlv = vega_tlvs_to_ber(emv_data(dev));
  char aid[40] = "";
  // Data that can't be converted or holds no AID counts as an unknown brand, not as an error, so
  // the re-tap still goes ahead.
  if (!tlv || !KD_icc_get_aid(tlv->c_str(), aid, sizeof aid)) return 0;
  const KD_icc_brand_t brand = KD_icc_brand(aid);
  return brand == KD_ICC_BRAND_AMEX ? 1 : brand == KD_ICC_BRAND_INTERAC ? 2 : 0;
}

Status state_arm(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The step runs again from the top while either condition holds, so nothing with a side effect
  // may stand before this line.
  if (KD_op_delay(dev, kFlushDelayMs) || wait_to_flush_writes(dev)) return K_STATE_MACHINE_WAIT;
  KD_op_delay_reset(dev);
  uint64_t amount = get_uint(dev, kAmount);
  if (amount == 0) amount = KD_icc_gen_qc_placeholder_amount(dev);
  Bytes start;
  cless_start_data(&start, dev, get_uint(dev, kTrantype), amount, see_phone_brand(dev));
  return send_emv(dev, kScodeClessStart, kRcodeNone, start);
}

Status state_arm_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, "start listening for tap");
  // The clock for the answer starts only when the ack is in, so waiting for the ack does not use
  // up kRequestMs. state_armed stops it again on every outcome but a wait.
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kRequestMs);
  return s;
}

// Sorts the engine's answer: armed goes on to the logo pause, not initialised goes to the reload,
// another stop gives up contactless, and any other code is an error.
Status state_armed(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  Received r;
  if (const Status s = receive_emv(dev, "start listening for tap", &r); s != K_STATE_MACHINE_NEXT) {
    if (s != K_STATE_MACHINE_WAIT) K_event_timer_stop(dev->op_timer);
    return s;
  }
  K_event_timer_stop(dev->op_timer);
  const uint8_t scode = r.msg.code, rcode = r.msg.status;
  if (scode == kScodeClessStart) {
    // Marks the engine's transaction as open. The continue and complete flows remove the flag when
    // the engine's stop arrives.
    set_bool(dev, kEmvActive, true);
    if (!is_hybrid(dev)) K_event_timer_start(data(dev)->delay_timer, kLogoMs);
    return K_STATE_MACHINE_NEXT;
  }
  // Has to be tested before the general stop case below, which would treat this status as a
  // refusal and drop the contactless interface. State 6 reloads the parameters while the session
  // stays open.
  if (scode == kScodeStop && rcode == kRcodeNotInitialized) {
    *next = 6;
    return K_STATE_MACHINE_NEXT;
  }
  if (scode == kScodeStop) {
    // Contactless leaves the set before the outcome is chosen. If contact was enabled too, its bit
    // remains and the flow can end well; if contactless stood alone, left is 0 and the flow fails.
    const uint64_t left =
        get_uint(dev, kInterfaces) & ~static_cast<uint64_t>(KD_INTERFACE_CONTACTLESS);
    set_uint(dev, kInterfaces, left);
    put_result(dev, "interface_disabled", std::to_string(KD_INTERFACE_CONTACTLESS));
    // During a re-tap the refusal ends the flow with an error even when other interfaces are left.
    if (get_bool(dev, kSeePhone)) {
      KD_tcpx_log_error(dev, KD_RESULT_FAILURE_CLESS,
                        "failed to reinitialize device for mobile re-tap (rcode = 0x%02X)", rcode);
      return K_STATE_MACHINE_ERROR;
    }
    // State 7 closes the session and state 8 ends the flow successfully, so the caller learns of
    // the loss only from kInterfaces and "interface_disabled".
    if (left != 0) {
      KD_dev_log(dev, KD_LOGLEVEL_WARN,
                 "device claims to support contactless, but activation of contactless reader "
                 "failed (rcode = 0x%02X)",
                 rcode);
      *next = 7;
      return K_STATE_MACHINE_NEXT;
    }
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "device claims to support contactless, but activation of contactless reader "
                      "failed (rcode = 0x%02X)",
                      rcode);
    return K_STATE_MACHINE_ERROR;
  }
  KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                    "unexpected response to START_CONTACTLESS: %s (0x%02X)", scode_text(scode),
                    scode);
  return K_STATE_MACHINE_ERROR;
}

Status state_logo(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // What comes meanwhile (link ACKs, a tap) is taken and kept for the card entry.
  if (get_ack(dev) < 0) return K_STATE_MACHINE_ERROR;
  if (K_event_timer_get_status(data(dev)->delay_timer) || wait_to_flush_writes(dev)) {
    return K_STATE_MACHINE_WAIT;
  }
  KD_op_delay_reset(dev);
  // DONE and not NEXT, because the entry that follows in the table is the parameter reload, which
  // is meant to be reached only by a jump.
  return K_STATE_MACHINE_DONE;
}

// Success of the nested reload leads back to state_arm, which sends the start request afresh in
// the same session. Any other end of the reload fails the whole start.
Status init_post(void*, Status sub, uint64_t* next) {
  if (sub != K_STATE_MACHINE_DONE) return K_STATE_MACHINE_ERROR;
  *next = kArmState;
  return K_STATE_MACHINE_NEXT;
}

// Gives a successful end to the path on which contactless was refused but other interfaces remain.
Status state_session_closed(void*, uint64_t*) { return K_STATE_MACHINE_DONE; }

// ---- Init from file ----

Status state_request_init(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_op_delay(dev, kFlushDelayMs)) return K_STATE_MACHINE_WAIT;
  // The request carries no data: the status byte alone asks for the file. It also passes a resend
  // time of its own, 4000 ms.
  return send_emv(dev, kScodeInit, kRcodeFromFile, {}, kInitResendMs);
}

Status state_init_ack(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, "request init from file");
  if (s == K_STATE_MACHINE_NEXT) K_event_timer_start(dev->op_timer, kRequestMs);
  return s;
}

Status state_init_answer(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* label = "response to init from file";
  Received r;
  if (const Status s = receive_emv(dev, label, &r); s != K_STATE_MACHINE_NEXT) {
    if (s != K_STATE_MACHINE_WAIT) K_event_timer_stop(dev->op_timer);
    return s;
  }
  K_event_timer_stop(dev->op_timer);
  // The command is checked before the status, because the meanings below hold only for an answer
  // to the init.
  if (r.msg.code != kScodeInit) {
    KD_tcpx_log_error(dev, KD_RESULT_DEVICE_ERROR,
                      "%s failed: received response to wrong command %s (0x%02X)", label,
                      scode_text(r.msg.code), r.msg.code);
    return K_STATE_MACHINE_ERROR;
  }
  // A refusal of the contactless parameters is reported as FUNCNOTSUPPORTED and the other failures
  // as DEVICENOTLOADED, so a caller can tell the two apart.
  switch (r.msg.status) {
    case kRcodeOk:
    case kRcodeOkNoMac:
    case kRcodeAck:
      return K_STATE_MACHINE_DONE;
    case kRcodeClessFail:
    case kRcodeClessFailNoMac:
      KD_tcpx_log_error(dev, KD_RESULT_FUNCNOTSUPPORTED,
                        "%s failed (vega): contactless enabled, but contactless EMV parameters "
                        "weren't accepted during initialization",
                        label);
      return K_STATE_MACHINE_ERROR;
    case kRcodeFail:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (init file invalid)");
      return K_STATE_MACHINE_ERROR;
    // The same status that sends state_armed into this flow. Here it means that there was no file
    // to load, so it ends in an error and not in another reload.
    case kRcodeNotInitialized:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (no init file found)");
      return K_STATE_MACHINE_ERROR;
    default:
      KD_tcpx_log_error(dev, KD_RESULT_DEVICENOTLOADED, "device not loaded (rcode: 0x%02X)",
                        r.msg.status);
      return K_STATE_MACHINE_ERROR;
  }
}

// ---- Re-arming after "see phone" ----

bool see_phone_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Must be set before the nested start flow runs, since see_phone_brand and the refusal branch of
  // state_armed both read it.
  set_bool(dev, kSeePhone, true);
  set_str(dev, kDisplayText, msg_text(dev, KD_MSG_PLEASE_SEE_PHONE).c_str());
  return true;
}

// Keeps the "see phone" text up for three seconds before the next step replaces it with the tap
// prompt.
Status state_see_phone_pause(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (KD_op_delay(dev, kSeePhoneMs)) return K_STATE_MACHINE_WAIT;
  return K_STATE_MACHINE_NEXT;
}

bool tap_text_pre(void* arg, Status*, uint64_t*) {
  set_str(dev_of(arg), kDisplayText, msg_text(dev_of(arg), KD_MSG_TAP_CARD).c_str());
  return true;
}

K_state_machine_t* session_open() { return KD_tcpx_flow_session_open(); }
K_state_machine_t* session_close() { return KD_tcpx_flow_session_close(); }
K_state_machine_t* emv_init() { return KD_tcpx_flow_emv_init(); }
// The wrapper is needed because this flow takes an argument, which a table entry has no place for.
K_state_machine_t* emv_cancel() { return KD_tcpx_flow_emv_cancel(false); }
K_state_machine_t* display() { return KD_tcpx_flow_display_message(); }
K_state_machine_t* cless_start() { return KD_tcpx_flow_emv_cless_start(); }

}  // namespace
}  // namespace kd::tcpx

extern "C" {

using namespace kd::tcpx;

// The usual path is 1 to 5 and ends there. States 6 and 7 are entered by jumps from state_armed,
// which uses the bare numbers, so renumbering the table means changing them there as well.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_cless_start(void) noexcept {
  return build("wait for tap",
               {{1, "open emv session", nullptr, session_open},
                {kArmState, "requesting wait for tap", state_arm, nullptr, nullptr, nullptr,
                 close_session_cleanup},
                {3, "waiting for ack", state_arm_ack},
                {4, "receiving wait for tap confirmation", state_armed},
                {5, "waiting for contactless logo to display, so we can overwrite it", state_logo},
                {6, "init emv params", nullptr, emv_init, nullptr, init_post},
                {7, "close emv session", nullptr, session_close},
                {8, "done", state_session_closed}});
}

// The old transaction is cancelled before a new one is armed, and step 2 has set kSeePhone by the
// time step 5 nests the start flow.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_cless_restart(void) noexcept {
  return build("emv contacltess restart",
               {{1, "cancel EMV txn", nullptr, emv_cancel},
                {2, "displaying see phone message", nullptr, display, see_phone_pre},
                {3, "displaying see phone message", state_see_phone_pause},
                {4, "displaying see phone message", nullptr, display, tap_text_pre},
                {5, "restart EMV txn", nullptr, cless_start}});
}

// Opens no session of its own; the start flow nests it while its session is open.
KD_INTERNAL K_state_machine_t* KD_tcpx_flow_emv_init(void) noexcept {
  return build("emv init from file", {{1, "request init from file", state_request_init},
                                      {2, "receive ack", state_init_ack},
                                      {3, "receive init from file", state_init_answer}});
}

}  // extern "C"
