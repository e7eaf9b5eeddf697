// The Spectrum Pro's open, close, session, reader-status and reboot flows.

#include <string>

#include "core/ops/op.h"
#include "drivers/idtech_nga/emv_config.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/replies.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_messages.h"
#include "kbase/hash_dict.h"
#include "kbase/store.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::idtech::sp {
namespace {

// Gives null both when no info exists yet and when the key is absent, so the caller must test
// before reading the text.
const char* info_get(KD_dev_t* dev, const char* key) {
  return dev->info != nullptr ? K_hash_dict_get(dev->info, key) : nullptr;
}
// The result dictionary is created on first use, so a caller can store a value without checking
// for it.
void result_set(KD_dev_t* dev, const char* key, const char* value) {
  if (dev->result == nullptr) dev->result = K_hash_dict_create(8, 0);
  K_hash_dict_insert(dev->result, key, value);
}

// Session start and end.
Status request_session_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // These values are set before the reader has answered. device_app is provisional: apply_versions
  // replaces it when the reply can be read, and otherwise it stays.
  set_info(dev, "device_manuf", "ID TECH");
  set_info(dev, "device_app", "NGA - Low Level");
  set_info(dev, "device_encryption", "Veilstrand");
  send_standard(dev, "764621", "080000010203040506070200FFFF");
  return K_STATE_MACHINE_NEXT;
}
// The same command as the session start, with a body that differs in its last two bytes: FFFF
// starts, 0000 ends. That is why flow_end_session can take the reply with receive_session_start.
Status request_session_end(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "764621", "0800000102030405060702000000");
  return K_STATE_MACHINE_NEXT;
}

void apply_versions(KD_dev_t* dev, const DeviceFields& f) {
  set_info(dev, "device_fwver", f.fwver);
  set_info(dev, "device_appver", f.appver);
  set_info(dev, "device_app", f.app);
  set_info(dev, "device_model", f.model);
}

// Shared by the session reply and the extended version reply. A reply that cannot be read is
// logged as a device error, yet the state returns NEXT, so missing version data does not stop the
// flow. Failures from take_reply do come back as the state's answer.
Status receive_device_fields(KD_dev_t* dev, uint64_t own_id, uint64_t* next, bool extended) {
  const char* op = extended ? "extended version response" : "session_response";
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, op, {}, own_id, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  DeviceFields f;
  const char* error = nullptr;
  if (!read_device_fields(r, extended, &f, &error)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: %s", op, error);
  } else {
    apply_versions(dev, f);
    const char* old = info_get(dev, "serialnum");
    // Compares the serial number with the one kept in the info. With A1 kept and B2 received, the
    // result gets serialnum_previous A1 and serialnum B2, DEVICE_SWAPPED is reported, and the info
    // still says A1. With nothing kept, or the same number, the info is simply set.
    if (!extended && old != nullptr && *old != '\0' && f.serial != old) {
      const std::string previous = old;
      result_set(dev, "serialnum_previous", previous.c_str());
      result_set(dev, "serialnum", f.serial.c_str());
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_SWAPPED, "%s failed: %s", op, "Device swapped!");
    } else if (!extended) {
      set_info(dev, "serialnum", f.serial);
    }
  }
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}
// The 3 is the id of this state in both flow_start_session and flow_end_session, so the two tables
// must agree on it.
Status receive_session_start(void* arg, uint64_t* next) {
  return receive_device_fields(dev_of(arg), 3, next, false);
}
Status receive_extended(void* arg, uint64_t* next) {
  return receive_device_fields(dev_of(arg), 9, next, true);
}

// A transaction an earlier session left open would make every start fail: the open ends it.
// Its answer is only waited for (on delay_timer): none, or a refusal, leaves the result as it
// was.
constexpr uint16_t kOpenCancelAccepted[] = {0x9061, 0xF209};
// A copy of the operation's outcome. had_error tells an absent error text from an empty one, so
// that restoring can remove the key instead of leaving an empty entry.
struct Saved {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string error;
  bool had_error = false;
};
Saved save_result(KD_dev_t* dev) {
  Saved s;
  s.code = dev->result_code;
  const char* e = dev->result != nullptr ? K_hash_dict_get(dev->result, "error") : nullptr;
  s.had_error = e != nullptr;
  // The text is copied, since handling the cancel reply may replace the dictionary's error entry
  // before it is restored.
  if (e != nullptr) s.error = e;
  return s;
}
void restore_result(KD_dev_t* dev, const Saved& s) {
  dev->result_code = s.code;
  // Without a result dictionary there is no error text to put back, and the code alone is
  // restored.
  if (dev->result == nullptr) return;
  if (s.had_error) {
    K_hash_dict_insert(dev->result, "error", s.error.c_str());
  } else {
    K_hash_dict_remove(dev->result, "error");
  }
}
Status request_open_cancel(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The step time is 0 here. The 4000 ms on delay_timer bound the wait instead, so a reader that
  // stays silent costs four seconds and does not fail the session start.
  send_standard(dev, "724606", "", kResends, kResendMs, 0);
  SpectrumData* d = sdata(dev);
  if (d != nullptr) start_timer(d->delay_timer, 4000);
  return K_STATE_MACHINE_NEXT;
}
Status receive_open_cancel(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  SpectrumData* d = sdata(dev);
  // Taken before the reply is handled, because a refusal can write an error into the result that
  // must be undone further down.
  const Saved before = save_result(dev);
  K_parser_t* f = KD_idtech_read_message(dev);
  if (f == nullptr) {
    // Silence counts as finished once delay_timer has run out, or at once when the device has no
    // record to hold the timer.
    if (d != nullptr && timer_running(d->delay_timer)) return K_STATE_MACHINE_WAIT;
    // Without this the cancel could be sent again in the middle of the states that follow.
    KD_messaging_idtech_stop_resending(messenger(dev));
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "emv cancel at open: no response, going on");
    return K_STATE_MACHINE_NEXT;
  }
  uint16_t code = 0;
  const Status s = KD_nga_handle_acknak_byte_ext(f, dev, "emv cancel response", messenger(dev),
                                                 kOpenCancelAccepted, 2, nullptr, 0, &code);
  K_parser_destroy(f);
  // The message did not settle the request. Going back to this state's own id, 31, reads the next
  // one while delay_timer keeps running, so the four seconds are not extended.
  if (s == K_STATE_MACHINE_WAIT) {
    *next = 31;
    return K_STATE_MACHINE_NEXT;
  }
  KD_messaging_idtech_stop_resending(messenger(dev));
  if (d != nullptr) K_event_timer_stop(d->delay_timer);
  // A refusal most likely means that nothing was open. The result is put back as it was and the
  // session start continues.
  if (s != K_STATE_MACHINE_NEXT) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "emv cancel at open refused, going on");
    restore_result(dev, before);
  }
  return K_STATE_MACHINE_NEXT;
}

Status request_expdate(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "734644", "53500131");
  return K_STATE_MACHINE_NEXT;
}
// The ids at the end of the two display replies, 5 here and 7 for the first six digits, are those
// of their rows in flow_start_session.
Status receive_expdate(void* arg, uint64_t* next) {
  return receive_empty(dev_of(arg), next, 0x37, 0x44, "config expdate display response", {}, 5);
}
Status request_first6(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "734644", "53490106");
  return K_STATE_MACHINE_NEXT;
}
Status receive_first6(void* arg, uint64_t* next) {
  return receive_empty(dev_of(arg), next, 0x37, 0x44, "config display first 6 response", {}, 7);
}

Status request_kernel(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "72460802", "");
  return K_STATE_MACHINE_NEXT;
}
// Returns null on success and otherwise the reason as text, which receive_kernel logs. kernver is
// meaningful only after a null return.
const char* read_kernel(K_parser_t* r, std::string* kernver) {
  if (!consume_header(r, 0x27, 0x0802)) return "unexpected/malformed message header";
  uint16_t len = 0;
  // The stated length must equal what is left in the message, so a shortened reply and one with
  // extra bytes are both refused before the field is read.
  if (!KD_nga_read_len(r, &len) || len != K_parser_remaining(r)) {
    return "missing or inconsistent length";
  }
  std::string field;
  if (!parse_field(r, &field)) return "device kernel field missing";
  *kernver = text_after(field, " L2 V");
  // A field ending in " L2 V2.0" gives 2.0. An empty version is reported as an error, so
  // device_kernver is not overwritten with nothing.
  if (kernver->empty()) return "device kernel field present, but empty";
  return nullptr;
}
Status receive_kernel(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, "receive_kernel_info", {}, 11, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  std::string kernver;
  // As with the device fields, a malformed kernel reply is logged and the session start goes on
  // without a new device_kernver.
  if (const char* error = read_kernel(r, &kernver)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "receive_kernel_info failed: %s", error);
  } else {
    set_info(dev, "device_kernver", kernver);
  }
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}

Status request_extended(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "764623", "");
  return K_STATE_MACHINE_NEXT;
}

Status request_loadid(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "72460201", "");
  return K_STATE_MACHINE_NEXT;
}
constexpr uint16_t kNoTerminalData[] = {0xF201};
Status receive_loadid(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* r = nullptr;
  uint16_t code = 0;
  const int s = take_reply(dev, "response to loadid request", {kNoTerminalData, 1}, 14, next, &r,
                           &code);
  if (s != kTaken) return static_cast<Status>(s);
  Status out = K_STATE_MACHINE_NEXT;
  std::string loadid;
  // This code has to be tested before the header, because a reader without terminal data answers
  // with a NAK that take_reply was told to accept and there is no data to parse. The info entry is
  // overwritten so that an id from earlier does not survive.
  if (code == 0xF201) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Saving loadid from device: <no terminal data loaded>");
    set_info(dev, "loadid", "");
  } else if (!consume_header(r, 0x27, 0x0201)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR,
                        "loadid request failed: unexpected/malformed response message header");
    out = K_STATE_MACHINE_ERROR;
  } else if (!consume_field(r) || !consume_field(r) ||
             !KD_idtech_get_loadid_from_terminal_tags(dev, r, &loadid) || loadid.empty()) {
    // The tag search may already have reported a more exact error, so the general one is logged
    // only while the result is still a success. Unlike the version replies, a missing load id does
    // end the session start.
    if (dev->result_code == KD_RESULT_SUCCESS) {
      KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "loadid request failed: no loadid in terminal data");
    }
    out = K_STATE_MACHINE_ERROR;
  } else {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Saving loadid from device: %s", loadid.c_str());
    set_info(dev, "loadid", loadid);
  }
  K_parser_destroy(r);
  return out;
}

Status check_pinpad(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  SpectrumData* d = sdata(dev);
  // DONE ends the session start here, so states 16 to 24 and the closing 17, which all concern the
  // PIN pad, do not run. The reader status of state 12 must come earlier, as it fills in both
  // flags.
  if (d == nullptr || !d->pinpad_present) {
    set_info(dev, "pinpad_status", "not connected");
    return K_STATE_MACHINE_DONE;
  }
  set_info(dev, "pinpad_status", d->pinpad_paired ? "connected and paired" : "connected, but not paired");
  return K_STATE_MACHINE_NEXT;
}
// A request for user input may be left from before this session, which has not set the flag
// itself. Setting it lets the stop flow treat the PIN pad as listening.
bool pre_force_listening(void* arg, Status*, uint64_t*) noexcept {
  kd::set_bool(dev_of(arg), kFkeyListening, true);
  return true;
}

// The PIN pad's text replies, sent raw with the resends the stop request left.
Status request_pinpad(KD_dev_t* dev, const char* hex) {
  send_raw(dev, hex, KD_messaging_idtech_get_max_resends(messenger(dev)), 0, kStepMs);
  return K_STATE_MACHINE_NEXT;
}
Status receive_pinpad_text(KD_dev_t* dev, const char* op, const char* key, const char* marker,
                           uint64_t own_id, uint64_t* next) {
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, op, {}, own_id, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  // Built from pointer and length, as the reply carries no terminating zero to rely on. With a
  // null marker the whole remainder is the value; with " Firmware V" a reply of "X Firmware V1.02"
  // gives 1.02.
  std::string text(reinterpret_cast<const char*>(K_parser_current(r)), K_parser_remaining(r));
  if (marker != nullptr) text = text_after(text, marker);
  if (text.empty()) {
    // Two of the callers pass an operation text that ends in a closing bracket. It goes to
    // take_reply unchanged and is trimmed for this message, so receive_pinpad_modelnum) is logged
    // as receive_pinpad_modelnum failed.
    std::string name = op;
    if (!name.empty() && name.back() == ')') name.pop_back();
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s failed: couldn't parse response", name.c_str());
  } else {
    set_info(dev, key, text);
  }
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}
Status request_pinpad_fw(void* arg, uint64_t*) { return request_pinpad(dev_of(arg), "784601"); }
Status receive_pinpad_fw(void* arg, uint64_t* next) {
  return receive_pinpad_text(dev_of(arg), "receive_pinpad_fwver", "pinpad_fwver", " Firmware V", 20,
                             next);
}
Status request_pinpad_model(void* arg, uint64_t*) { return request_pinpad(dev_of(arg), "784620"); }
Status receive_pinpad_model(void* arg, uint64_t* next) {
  return receive_pinpad_text(dev_of(arg), "receive_pinpad_modelnum)", "pinpad_modelnum", nullptr,
                             22, next);
}
Status request_pinpad_serial(void* arg, uint64_t*) { return request_pinpad(dev_of(arg), "784602"); }
Status receive_pinpad_serial(void* arg, uint64_t* next) {
  return receive_pinpad_text(dev_of(arg), "receive_pinpad_serialnum)", "pinpad_serialnum", nullptr,
                             24, next);
}

// Reader status.
Status request_reader_status(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "764625", "");
  return K_STATE_MACHINE_NEXT;
}

// Reboot.
Status check_pinpad_reboot(void* arg, uint64_t* next) {
  // Without a PIN pad the flow goes straight to state 8 and reboots the reader, passing over the
  // passthrough, the message and the PIN pad's own reboot.
  if (!pinpad_present(dev_of(arg))) *next = 8;
  return K_STATE_MACHINE_NEXT;
}
bool pre_reboot_message(void* arg, Status* status, uint64_t*) noexcept {
  KD_dev_t* dev = dev_of(arg);
  // A plain false skips the message and lets the flow continue; false together with an ERROR
  // status, as below, fails it.
  if (!pinpad_present(dev)) return false;
  if (!prepare_message_lines(dev, KD_MSG_REBOOTING, "MSG_REBOOTING")) {
    *status = K_STATE_MACHINE_ERROR;
    return false;
  }
  // The two seconds start before the message is shown, so they include the time the display flow
  // takes. request_pinpad_reboot waits for them, which keeps the text readable before the PIN pad
  // restarts.
  start_overall(dev, 2000);
  return true;
}
Status request_pinpad_reboot(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  SpectrumData* d = sdata(dev);
  if (d != nullptr && timer_running(d->overall_timer)) return K_STATE_MACHINE_WAIT;
  send_raw(dev, "784649", 3, 750, 3000);
  return K_STATE_MACHINE_NEXT;
}
Status receive_pinpad_reboot(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* r = nullptr;
  // The acknowledgement is enough here: the body is not looked at, and the parser is just
  // released.
  const int s = take_reply(dev, "receive pinpad reboot ack", {}, 5, next, &r, nullptr);
  if (s != kTaken) return static_cast<Status>(s);
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}
// Comes after the PIN pad's reboot and the end of the passthrough, since those steps need a reader
// that is still running.
Status request_reader_reboot(void* arg, uint64_t*) {
  send_standard(dev_of(arg), "76462E", "", 3, 750, 3000);
  return K_STATE_MACHINE_NEXT;
}
Status receive_reader_reboot(void* arg, uint64_t* next) {
  return receive_empty(dev_of(arg), next, 0x67, 0x2E, "warm reset", {}, 9);
}

}  // namespace

// The reader-status reply; key messages before it are consumed.
Status receive_reader_status(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* r = nullptr;
  // Key messages can be queued ahead of the reply, because a PIN pad may still be listening. They
  // are recorded, logged and dropped until another frame turns up; if the queue empties first, the
  // state waits and is entered again.
  for (;;) {
    K_parser_t* f = KD_idtech_read_message(dev);
    if (f == nullptr) return K_STATE_MACHINE_WAIT;
    // The frame is classified before it is consumed, because one that is not a key message must
    // reach the reply handling below unread.
    const int b = button_from_peek(f);
    if (b == kNone) {
      r = f;  // the first frame that is not a key message is the reply
      break;
    }
    note_key(dev, f);
    K_parser_destroy(f);
    if (b == kHeader) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press header received (<ACK><W><F><P>)");
    } else if (b == kTimeout) {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Button press timeout received, restarting fkey listening.");
    } else {
      KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Ignoring button press (\"%s\")", button_to_string(b));
    }
  }
  uint16_t code = 0;
  const Status h = KD_nga_handle_acknak_byte_ext(r, dev, "reader_status", messenger(dev), nullptr,
                                                 0, nullptr, 0, &code);
  // Not the final reply yet: state 2, the id of this state in flow_reader_status, is entered again
  // for the next frame. That table must keep the id.
  if (h == K_STATE_MACHINE_WAIT) {
    K_parser_destroy(r);
    *next = 2;
    return K_STATE_MACHINE_NEXT;
  }
  // Resending and the step timer are stopped before the outcome is judged, so a refusal leaves
  // neither of them running.
  KD_messaging_idtech_stop_resending(messenger(dev));
  stop_op_timer(dev);
  if (h != K_STATE_MACHINE_NEXT) {
    K_parser_destroy(r);
    return K_STATE_MACHINE_ERROR;
  }
  apply_reader_status(dev, r);
  K_parser_destroy(r);
  return K_STATE_MACHINE_NEXT;
}

// Used by the status flow and by receive_insert_status. If the reply cannot be read, an error is
// logged and the stored flags keep their earlier values, because nothing is written before the
// whole reply has been parsed.
KD_result_t apply_reader_status(KD_dev_t* dev, K_parser_t* r) noexcept {
  ReaderStatus st;
  const char* error = nullptr;
  if (!read_reader_status(r, &st, &error)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "reader_status failed: %s", error);
    return KD_RESULT_DEVICE_ERROR;
  }
  // The card flags go into the device's store, where the insert and removal waits read them. The
  // PIN pad and magdata flags go into the driver's record, and are skipped when there is none. The
  // full-log flag is only logged.
  kd::set_bool(dev, kCardSeated, st.card_seated);
  kd::set_bool(dev, kCardInserted, st.card_inserted);
  if (SpectrumData* d = sdata(dev)) {
    d->magdata_present = st.magdata_present;
    d->pinpad_present = st.pinpad_present;
    d->pinpad_paired = st.pinpad_paired;
  }
  const auto yn = [](bool b) { return b ? "yes" : "no"; };
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG,
             "reader_status update:\n  card seated:      %s\n  card inserted:    %s\n  pinpad "
             "connected: %s\n  pinpad paired:    %s\n  magdata present:  %s\n  log full:         "
             "%s\n",
             yn(st.card_seated), yn(st.card_inserted), yn(st.pinpad_present),
             yn(st.pinpad_paired), yn(st.magdata_present), yn(st.logs_full));
  return KD_RESULT_SUCCESS;
}

K_state_machine_t* flow_reader_status() {
  return kd::build("reader_status", kFlow,
                   {{1, "Requesting card reader/peripheral status", request_reader_status},
                    {2, "Receiving card reader/peripheral status", receive_reader_status}});
}

// Rows run in the order listed, not by id: 3 is followed by 30 and 31, and 10 and 11 run before 8
// and 9. The ids are jump targets for the states, so a new step needs an unused id and the right
// place in the list. The reader status, 12, must stay ahead of the PIN pad check, 15.
K_state_machine_t* flow_start_session() {
  return kd::build(
      "session_start", kFlow,
      {{1, "Requesting session start", request_session_start},
       {3, "Receiving session start response", receive_session_start},
       {30, "Cancelling any open EMV transaction", request_open_cancel},
       {31, "Receiving EMV cancel acknowledgement", receive_open_cancel},
       {4, "Requesting that expdate be unmasked", request_expdate},
       {5, "Receiving ack for expdate display", receive_expdate},
       {6, "Requesting that first 6 PAN digits be unmasked", request_first6},
       {7, "Receiving ack for first 6 PAN digits display", receive_first6},
       {10, "Requesting EMV kernel information", request_kernel},
       {11, "Receiving EMV kernel information", receive_kernel},
       {8, "Requesting extended version info", request_extended},
       {9, "Receiving extended version info", receive_extended},
       {13, "Requesting loadid from device", request_loadid},
       {14, "Receiving loadid from device", receive_loadid},
       {12, "Getting card reader/peripheral status", nullptr, flow_reader_status},
       {15, "Checking whether or not pinpad is connected", check_pinpad},
       {16, "Enable command passthrough", nullptr, flow_enable_passthrough, nullptr, nullptr,
        cleanup_passthrough_25},
       {18, "Stopping any open request for user input", nullptr,
        flow_stop_listening_in_passthrough, pre_force_listening},
       {19, "Requesting pinpad firmware version", request_pinpad_fw},
       {20, "Receiving pinpad firmware version", receive_pinpad_fw},
       {21, "Requesting pinpad model number", request_pinpad_model},
       {22, "Receiving pinpad model number", receive_pinpad_model},
       {23, "Requesting pinpad serial number", request_pinpad_serial},
       {24, "Receiving pinpad serial number", receive_pinpad_serial},
       {17, "Disabling L100 passthrough", nullptr, flow_disable_passthrough}});
}

K_state_machine_t* flow_end_session() {
  return kd::build("session_end", kFlow,
                   {{2, "Requesting session end", request_session_end},
                    {3, "Receiving session end response", receive_session_start}});
}

// Passthrough may still be on from earlier use, and the session commands are meant for the reader
// itself, so it is switched off first.
K_state_machine_t* flow_open() {
  return kd::build("Device open", kFlow,
                   {{2, "Disable command passthrough", nullptr, flow_disable_passthrough},
                    {1, "Starting session", nullptr, flow_start_session}});
}

// The shorter open: passthrough off and a fresh status, without the session start or the version
// queries.
K_state_machine_t* flow_open_reboot() {
  return kd::build("Device open - reboot", kFlow,
                   {{2, "Disable command passthrough", nullptr, flow_disable_passthrough},
                    {3, "Getting card reader/peripheral status", nullptr, flow_reader_status}});
}

// The transaction is cancelled before the session ends. With none in progress flow_emv_cancel
// still runs its removal wait, so a close can last until the card is out or that wait expires.
K_state_machine_t* flow_close() {
  return kd::build("Device close", kFlow,
                   {{1, "Cleaning up session", nullptr, flow_emv_cancel},
                    {2, "Ending session", nullptr, flow_end_session}});
}

// The passthrough, state 3, is listed before the message, state 2, because the message is
// displayed through it. State 6 switches it off again before the reader gets its own reboot
// command in state 8.
K_state_machine_t* flow_reboot() {
  return kd::build(
      "reboot", kFlow,
      {{1, "Checking pinpad connected status", check_pinpad_reboot},
       {3, "Enabling pinpad command passthrough", nullptr, flow_enable_passthrough, nullptr,
        nullptr, [] { return cleanup_passthrough(7); }},
       {2, "Displaying reboot message", nullptr, flow_message_display_in_passthrough,
        pre_reboot_message},
       {4, "Requesting pinpad reboot", request_pinpad_reboot},
       {5, "Receiving pinpad reboot ack", receive_pinpad_reboot},
       {6, "Disabling pinpad command passthrough", nullptr, flow_disable_passthrough},
       {8, "Requesting reader reboot", request_reader_reboot},
       {9, "Receiving reader reboot ack", receive_reader_reboot}});
}

}  // namespace kd::idtech::sp
