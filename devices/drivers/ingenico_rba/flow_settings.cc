// The device settings: the terminal variables of the profile's settings rows, read and compared,
// and written as one message (then the terminal reset) when any differs or a full load asks.

#include <cstdio>
#include <string>
#include <vector>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_reset.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/replies.h"
#include "kbase/hash_dict.h"
#include "kbase/rand.h"
#include "kdevices/kd_log.h"

namespace kd::rba {
namespace {

SettingsDevice device_of(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  return {d->model, d->version, dev->conn_type};
}

// The rows that apply to the device, in table order.
std::vector<const SettingRow*> rows_of(KD_dev_t* dev) {
  // The read request and the write request are both built from this list, so the two cover the
  // same settings in the same order. The pointers refer to the profile's own table and are not
  // owned.
  const SettingsDevice s = device_of(dev);
  std::vector<const SettingRow*> rows;
  for (const SettingRow& row : data(dev)->profile->settings) {
    if (setting_applies(row, s.model, s.version, s.conn)) rows.push_back(&row);
  }
  return rows;
}

// A new daily reboot time between 03:30 and 04:30, HHMM; the device information shows it.
std::string reboot_time(KD_dev_t* dev) {
  K_rand_t* r = K_rand_create();
  const int64_t hour = K_rand_range(r, 3, 5);  // upper bounds exclusive
  // Hour 4 allows minutes 0 to 30 and hour 3 allows 30 to 59, so 03:30 and 04:30 are both
  // possible. A draw of 4 and 5 is returned as "0405" and shown as "04:05".
  const int64_t minute = hour == 4 ? K_rand_range(r, 0, 31) : K_rand_range(r, 30, 60);
  K_rand_destroy(r);
  char hhmm[16];
  std::snprintf(hhmm, sizeof hhmm, "%02lld%02lld", static_cast<long long>(hour),
                static_cast<long long>(minute));
  char shown[16];
  std::snprintf(shown, sizeof shown, "%02lld:%02lld", static_cast<long long>(hour),
                static_cast<long long>(minute));
  // The information dictionary may not exist yet, so it is created on first use. Each call draws a
  // new time and replaces the one shown, so it should be called only when the value is about to be
  // written.
  if (dev->info == nullptr) dev->info = K_hash_dict_create(16, 0);
  K_hash_dict_insert(dev->info, "device_reboot_time", shown);
  return hhmm;
}

std::string value_of(KD_dev_t* dev, const SettingRow& row) {
  const Profile& p = *data(dev)->profile;
  switch (row.kind) {
    case SettingKind::kAdmsg:
      // Versions below the profile's admsg_version get "1"; that version and later ones get "0".
      return data(dev)->version < p.admsg_version ? "1" : "0";
    case SettingKind::kRebootTime:
      return reboot_time(dev);
    case SettingKind::kDebitConfig:
      return p.debit_config;
    case SettingKind::kCreditConfig:
      return p.credit_config;
    case SettingKind::kOqcSteps:
      return p.oqc_steps;
    // These kinds have no computed text and use the number in their row, so a value of 5 becomes
    // "5". The idle screen is listed for completeness, as state_write_start does not ask for its
    // value here.
    case SettingKind::kAppSelection:
    case SettingKind::kRemoveCardVolume:
    case SettingKind::kFixed:
    case SettingKind::kIdleScreen:
      break;
  }
  return std::to_string(row.value);
}

Status state_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  set_uint(dev, kSettingsCount, 0);
  // A full load goes straight to the write in state 4, so nothing is read or compared.
  if (get_bool(dev, kFull)) *next = 4;
  return K_STATE_MACHINE_NEXT;
}

Status state_read_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::vector<const SettingRow*> rows = rows_of(dev);
  // The number of settings asked for is kept for state_read_process, which hands it to
  // check_settings along with the reply.
  set_uint(dev, kSettingsCount, rows.size());
  request(dev, settings_read_request(rows));
  return K_STATE_MACHINE_NEXT;
}

Status state_read_process(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string body;
  if (!take_reply(dev, 61, &body)) return K_STATE_MACHINE_WAIT;
  bool need_write = false;
  std::vector<std::string> warnings;
  Failure f;
  const bool ok = check_settings(*data(dev)->profile, device_of(dev), body,
                                 get_uint(dev, kSettingsCount), &need_write, &warnings, &f);
  // Warnings are logged before the outcome is tested, so they are not lost when the check fails.
  for (const std::string& w : warnings) KD_dev_log(dev, KD_LOGLEVEL_WARN, "%s", w.c_str());
  if (!ok) {
    KD_dev_rba_set_result(dev, f.code, "%s", f.text.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // When nothing differs the flow ends here, before the write state is entered, and so without
  // that state's reset.
  return need_write ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_DONE;
}

Status state_write_start(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Profile& p = *data(dev)->profile;
  const std::vector<const SettingRow*> rows = rows_of(dev);
  std::vector<std::string> values;
  for (const SettingRow* row : rows) {
    // One value is added per row, even for the idle screen, to keep values and rows aligned by
    // index. The idle form is passed to the builder separately. All applicable rows are written,
    // not just those that differed.
    values.push_back(row->kind == SettingKind::kIdleScreen ? std::string() : value_of(dev, *row));
  }
  request(dev, settings_write_request(rows, values, *p.idle_form));
  return K_STATE_MACHINE_NEXT;
}

Status state_write_process(void* arg, uint64_t*) {
  return status_two(dev_of(arg), 60, "Device settings write failure");
}

}  // namespace
}  // namespace kd::rba

extern "C" KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_configure_settings(void) noexcept {
  using namespace kd::rba;
  // The write's reset cleanup runs whatever the end, once the write was sent.
  return build("Configure device settings", K_STATE_MACHINE_FLAG_CLEANUP_ON_DONE,
               {{1, "Starting device settings configuration", state_start},
                {2, "Requesting device settings", state_read_start},
                {3, "Parsing response", state_read_process},
                {4, "Writing device settings", state_write_start, nullptr, nullptr, nullptr,
                 KD_dev_rba_cleanup_reset_always},
                {5, "Parsing response", state_write_process}});
}
