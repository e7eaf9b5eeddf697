// Device information (what the terminal is, kept in KD_dev_t.info) and the swap check.

#include <cstdio>
#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/replies.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::rba {
namespace {

// Creates the dictionary on first use, so a step can store a value on a device that has never been
// read. Inserting under a key used before is how a later reading updates it.
void info_set(KD_dev_t* dev, const char* key, const std::string& value) {
  if (dev->info == nullptr) dev->info = K_hash_dict_create(16, 0);
  K_hash_dict_insert(dev->info, key, value.c_str());
}

// A missing dictionary and a missing key both give an empty string, so a caller cannot tell "never
// read" from "not reported".
std::string info_get(KD_dev_t* dev, const char* key) {
  const char* v = dev->info != nullptr ? K_hash_dict_get(dev->info, key) : nullptr;
  return v != nullptr ? v : "";
}

// Lets a step record the failure and leave in one return statement. The text goes through "%s"
// because a percent sign inside it would otherwise be taken as a format directive.
Status fail(KD_dev_t* dev, const Failure& f) {
  KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
  return K_STATE_MACHINE_ERROR;
}

// Shared by the store step and the swap check, so both compare against the same terminal variable.
std::string serial_read() { return variable_read({kSerialVariable}, true); }

// ---- Device information ----

Status di_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Emptied before the request goes out, so no value of an earlier terminal can outlive a reading
  // that fails or reports fewer fields.
  if (dev->info != nullptr) K_hash_dict_clear(dev->info);
  request(dev, kUnitDataRequest);
  return K_STATE_MACHINE_NEXT;
}

// Waits for message 07, then fills both the info dictionary and the driver data. The model is
// taken over even when parsing fails, while the version, the serial number and the transaction
// capability are set only after a full read.
Status di_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_rba_data_t* d = data(dev);
  std::string body;
  if (!take_reply(dev, 7, &body)) return K_STATE_MACHINE_WAIT;
  UnitData u;
  Failure f;
  // The verdict is held back in `ok` so that the fields which did parse can be stored before the
  // failure is returned.
  const bool ok = read_unit_data(*d->profile, body, &u, &f);
  // What was read before a failure stays in the dictionary.
  if (u.enough_fields) {
    info_set(dev, "device_manuf", "Ingenico");
    info_set(dev, "device_app", d->profile->app);
  }
  if (!u.model_text.empty()) info_set(dev, "device_model", u.model_text);
  d->model = u.model;
  if (!ok) return fail(dev, f);
  d->version = u.version;
  d->can_run_trans = version_can_run_trans(*d->profile, u.version);
  info_set(dev, "serialnum", u.serial);
  info_set(dev, "device_appver", u.version_text);
  info_set(dev, "device_manuf_sn", u.mfgsn);
  info_set(dev, "device_kernver", u.kernel);
  // A model without a row, or a row without a line length, leaves these keys unset, so readers of
  // the dictionary must cope with their absence.
  const ModelRow* row = model_row(*d->profile, d->model);
  if (row != nullptr && row->line_len != nullptr) info_set(dev, "line_len", row->line_len);
  if (row != nullptr && row->pole) {
    info_set(dev, "pole_line_len", "25");
    info_set(dev, "pole_lines", "5");
    info_set(dev, "pole_scroll", "yes");
  }
  return K_STATE_MACHINE_NEXT;
}

Status state_check_store_serialnum(void* arg, uint64_t*) {
  request(dev_of(arg), serial_read());
  return K_STATE_MACHINE_NEXT;
}

// When the stored serial matches the one the terminal just reported, the flow jumps to step 8 and
// skips the write and the reset. A failed read is treated like a mismatch: control falls through
// to step 5 and the serial is written.
Status state_check_store_serialnum_process(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  std::string stored;
  if (read_stored_serial(body, false, &stored) &&
      serial_store_text(stored) == serial_store_text(info_get(dev, "serialnum"))) {
    *next = 8;
  }
  return K_STATE_MACHINE_NEXT;
}

// Writes the serial in the form serial_store_text gives it, the same form the comparison in step 4
// uses, so the next run finds a match and does not write and reset again.
Status state_store_serialnum(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  request(dev, variable_write(kSerialVariable,
                              client_text(serial_store_text(info_get(dev, "serialnum")))));
  return K_STATE_MACHINE_NEXT;
}

// Profiles without serial_write_checked go on after any 60 reply, whatever it says. The others
// hand the reply to status_two with the failure text.
Status state_store_serialnum_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (!data(dev)->profile->serial_write_checked) {
    std::string body;
    return take_reply(dev, 60, &body) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
  }
  return status_two(dev, 60, "Storing serial number failure", true);
}

Status enc_start(void* arg, uint64_t*) {
  request(dev_of(arg), variable_read({kEncryptionVariable}));
  return K_STATE_MACHINE_NEXT;
}

Status enc_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_rba_data_t* d = data(dev);
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  int64_t value = 0;
  Failure f;
  if (!read_numeric_variable(body, {2, 91, 1, 1, "Encryption type lookup failed",
                                    "Encryption value parse failed"},
                             &value, &f)) {
    return fail(dev, f);
  }
  // The name is stored and `encryption` is set before the kind is tested, so after an unsupported
  // type the info still shows what was found. Kind 0 marks a type the driver cannot work with, and
  // it ends the flow with a device error.
  const EncryptionRow& row = encryption_row(*d->profile, value);
  info_set(dev, "device_encryption", row.name);
  d->encryption = row.kind;
  if (row.kind != 0) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Encryption type: %s", row.name);
    return K_STATE_MACHINE_NEXT;
  }
  KD_dev_log(dev, KD_LOGLEVEL_WARN, "Encryption type (%lld): %s UNSUPPORTED",
             static_cast<long long>(value), row.name);
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_ERROR, "Unsupported encryption type (%lld): %s",
                        static_cast<long long>(value), row.name);
  return K_STATE_MACHINE_ERROR;
}

Status rtime_start(void* arg, uint64_t*) {
  request(dev_of(arg), variable_read({kRebootTimeVariable}));
  return K_STATE_MACHINE_NEXT;
}

Status rtime_end(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  int64_t value = 0;
  Failure f;
  if (!read_numeric_variable(body, {1, 7, 2, 46, "Retboot time lookup failed",
                                    "Reboot time value parse failed"},
                             &value, &f)) {
    return fail(dev, f);
  }
  // The value holds hours and minutes as one number: 1530 gives "15:30" and 5 gives "00:05". The
  // buffer also fits the widest output of the casts, 20 digits on both sides of the colon.
  char text[48];
  std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(value / 100),
                static_cast<unsigned long long>(value % 100));
  info_set(dev, "device_reboot_time", text);
  return K_STATE_MACHINE_DONE;
}

// ---- Swap check ----

Status state_check(void* arg, uint64_t*) {
  request(dev_of(arg), serial_read());
  return K_STATE_MACHINE_NEXT;
}

// A match ends the flow with DONE, so the steps that read the device again run only for a swap.
Status state_check_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  // Copied out here because step 3 runs the device information flow, which clears dev->info and
  // with it the old serial.
  const std::string previous = info_get(dev, "serialnum");
  std::string stored;
  const bool read = read_stored_serial(body, true, &stored);
  if (read && serial_store_text(stored) == serial_store_text(previous)) return K_STATE_MACHINE_DONE;
  // A read that fails cannot show that the same terminal is attached: it counts as a swap.
  K_hash_dict_insert(dev->result, "serialnum_previous", previous.c_str());
  KD_dev_rba_set_result(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped");
  return K_STATE_MACHINE_NEXT;
}

// Runs after the info has been read again, so "serialnum" is now the attached terminal's serial,
// next to the "serialnum_previous" stored in step 2. It ends in an error because a swap must not
// look like a passed check.
Status state_error(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_hash_dict_insert(dev->result, "serialnum", info_get(dev, "serialnum").c_str());
  return K_STATE_MACHINE_ERROR;
}

}  // namespace
}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

// Unit data comes first because steps 4 and 5 need the reported serial. The reset in step 7 is
// reached only after a write. The jump in state_check_store_serialnum_process names step 8 by
// number, so renumbering this table means changing it too.
KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_deviceinfo(void) noexcept {
  return build("Device information", 0,
               {{1, "Requesting general device information", di_start},
                {2, "Parsing general device information", di_end},
                {3, "Requesting stored serial number", state_check_store_serialnum},
                {4, "Processing response", state_check_store_serialnum_process},
                {5, "Storing serial number", state_store_serialnum},
                {6, "Processing response", state_store_serialnum_process},
                {7, "Issuing reset", nullptr, KD_dev_rba_flow_reset},
                {8, "Requesting device encryption type", enc_start},
                {9, "Determining device encryption type", enc_end},
                {10, "Requesting reboot time", rtime_start},
                {11, "Determining reboot time", rtime_end}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_check_swapped(void) noexcept {
  return build("Checking for device swapped", 0,
               {{1, "Checking serial number", state_check},
                {2, "Processing response", state_check_process},
                {3, "Getting device info", nullptr, KD_dev_rba_flow_deviceinfo},
                {4, "Processing response", state_error}});
}

}  // extern "C"
