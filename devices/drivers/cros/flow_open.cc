// "open", "device info" and "device init": leftovers of an earlier connection cleared from the
// reader, its transaction cancelled, its identity, firmware and battery read into the device
// information, and the load identifier and terminal parameters an earlier load left read back.

#include <strings.h>

#include <string>
#include <vector>

#include "drivers/cros/flows.h"
#include "drivers/cros/message_io.h"
#include "drivers/cros/messages.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"

namespace kd::cros {
namespace {

// Brings a reader to a known state and collects what it says about itself. The init machine starts
// a 100 ms window and answers what arrives until it closes; the open machine then cancels, reads
// the identity tags and reads back the EMV settings. Facts land as text in dev->info, and as
// model, firmware flag and terminal parameters in KD_cros_data_t. The order matters: the drain
// tests a timer that the step before it started, and the firmware limits depend on the model.
constexpr int64_t kDrainMs = 100;

// The timer starts here and not in init_drain, which is entered again after each wait and would
// otherwise renew its own window. Without it the drain would end on its first test.
Status init_ack_hanging(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  start_timer(data(dev)->force_timer, kDrainMs);
  return KD_cros_send_hex(dev, kCheckCardResultAck, kCheckCardAckData, 0, nullptr);
}

// Answers what the reader still had to say for 100 ms. A reader that waits for an online result
// ends the sub-flow at once: the cancel that follows declines it.
Status init_drain(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  for (;;) {
    // The window is fixed: no message restarts the timer, so a talkative reader can't hold the
    // flow here. The payment drain differs, as it waits for 100 ms of silence.
    if (!timer_running(d->force_timer)) return K_STATE_MACHINE_DONE;
    uint16_t cmd = 0;
    std::vector<uint8_t> body;
    const Status r = KD_cros_receive(dev, &cmd, &body, true, "message");
    if (r != K_STATE_MACHINE_NEXT) return r;
    Status sent = K_STATE_MACHINE_NEXT;
    switch (cmd) {
      case kDisplayClear:
      case kDisplayMessage:
      case kTransactionResult:
      case kBuggy:
        sent = KD_cros_send(dev, ack_of(cmd), {}, 0);
        break;
      case kCheckCardResult:
        sent = KD_cros_send_hex(dev, kCheckCardResultAck, kCheckCardAckData, 0, nullptr);
        break;
      case kSendingData:
        sent = KD_cros_send(dev, kSendingDataAck, {}, 0);
        if (sent != K_STATE_MACHINE_NEXT) break;
        // Set only once the acknowledgement went out. The timer is stopped because the drain ends
        // before its window does.
        set_bool(dev, kOnlinePending, true);
        K_event_timer_stop(d->force_timer);
        return K_STATE_MACHINE_DONE;
      default:
        break;
    }
    if (sent != K_STATE_MACHINE_NEXT) {
      K_event_timer_stop(d->force_timer);
      return sent;
    }
  }
}

Status info_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // The cancel command is recorded before the request goes out, so it already fits while the
  // answer is pending. The open flow resets it in its last step.
  KD_cros_set_cancel_cmd(dev, kHostDeviceInfo);
  return KD_cros_send(dev, kHostDeviceInfo, tag_list_payload(kDeviceInfoTags), kRequestMs);
}

void put_info(KD_dev_t* dev, const char* key, const std::string& value) {
  K_hash_dict_insert(dev->info, key, value.c_str());
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s: %s", key, value.c_str());
}

// The device information of the reader's answer; the model and firmware checked.
Status evaluate_info(KD_dev_t* dev, std::span<const uint8_t> body) {
  KD_cros_data_t* d = data(dev);
  if (dev->info == nullptr) dev->info = K_hash_dict_create(16, 0);
  K_hash_dict_insert(dev->info, "device_manuf", "BBPos");
  K_hash_dict_insert(dev->info, "device_app", "CrOS");
  K_hash_dict_insert(dev->info, "device_encryption", "Veilstrand");
  KD_dev_log(dev, KD_LOGLEVEL_INFO,
             "device_manuf: BBPos\ndevice_app: CrOS\ndevice_encryption: Veilstrand");
  std::vector<Tlv> tlvs;
  read_tlvs(body, &tlvs);
  // A swap is only noted inside the loop, so the remaining tags are still stored before the error
  // is raised.
  bool swapped = false;
  for (const Tlv& t : tlvs) {
    const char* key = nullptr;
    std::string value;
    if (!info_entry(t.tag, t.value, &key, &value)) continue;
    // The model has to be known before the firmware check below, which takes its limits from the
    // model's row. An unknown model ends the evaluation at once, leaving later tags unread.
    if (t.tag == "D3") {
      const ModelRow* row = model_by_text(value);
      if (row == nullptr) {
        KD_cros_log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported model (%s)",
                          value.c_str());
        return K_STATE_MACHINE_ERROR;
      }
      d->model = row->model;
    }
    if (t.tag == "DF826E") {
      const char* old = K_hash_dict_get(dev->info, "serialnum");
      // A missing or empty old number means there is nothing to compare, and the new one is
      // stored. If info holds "A1" and the reader says "B2", the result gets both, while info
      // keeps "A1".
      if (old != nullptr && old[0] != '\0' && value != old) {
        // The old number stays: every later open of this device reports the swap.
        K_hash_dict_insert(dev->result, "serialnum_previous", old);
        K_hash_dict_insert(dev->result, "serialnum", value.c_str());
        swapped = true;
        continue;
      }
    }
    put_info(dev, key, value);
  }
  if (swapped) {
    KD_cros_log_error(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped!");
    return K_STATE_MACHINE_ERROR;
  }
  const char* fw = K_hash_dict_get(dev->info, "device_fwver");
  // There are two limits. Firmware below the minimum fails the flow; firmware from the minimum up
  // to payments_from passes, but with firmware_ok false. No version in info skips both tests and
  // leaves firmware_ok as it was.
  if (fw != nullptr) {
    const ModelRow& row = model_row(d->model);
    if (version_less(fw, row.minimum)) {
      KD_cros_log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED,
                        "Device firmware version (%s) is older than minimum supported (%s)", fw,
                        row.minimum);
      return K_STATE_MACHINE_ERROR;
    }
    d->firmware_ok = !version_less(fw, row.payments_from);
  }
  return K_STATE_MACHINE_NEXT;
}

Status info_receive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::vector<uint8_t> body;
  const Status r = KD_cros_receive_expected_ex(dev, kDeviceInfoResponse, 1, &body,
                                               command_name(kDeviceInfoResponse));
  if (r != K_STATE_MACHINE_NEXT) return r;
  return evaluate_info(dev, body);
}

Status load_info_request(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_set_cancel_cmd(dev, kHostEmvSetting);
  return KD_cros_send(dev, kHostEmvSetting, tag_list_payload(kEmvSettingTags), kRequestMs);
}

void keep_term_param(KD_dev_t* dev, std::string* field, const char* key, const std::string& hex) {
  // Hex that differs only in letter case is the same value, so the field then keeps its old
  // spelling. The dictionary takes the new text either way.
  if (strcasecmp(field->c_str(), hex.c_str()) != 0) *field = hex;
  K_hash_dict_insert(dev->info, key, hex.c_str());
}

Status load_info_receive(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_cros_data_t* d = data(dev);
  std::vector<uint8_t> body;
  const Status r = KD_cros_receive_expected(dev, kEmvSettingResponse, &body,
                                            command_name(kEmvSettingResponse));
  if (r != K_STATE_MACHINE_NEXT) return r;
  if (dev->info == nullptr) dev->info = K_hash_dict_create(16, 0);
  std::vector<Tlv> tlvs;
  read_tlvs(body, &tlvs);
  // Stays empty unless the first E3 template holds a non-empty 9F4E. Its bytes are taken as text,
  // not as hex: 41 42 becomes "AB". The terminal parameters beside it are kept as hex.
  std::string loadid;
  for (const Tlv& outer : tlvs) {
    if (outer.tag != "E3") continue;
    std::vector<Tlv> inner;
    read_tlvs(outer.value, &inner);
    for (const Tlv& t : inner) {
      const std::string hex = k::hex_encode(t.value, true);
      if (t.tag == "9F4E" && !t.value.empty()) {
        loadid.assign(t.value.begin(), t.value.end());
      } else if (t.tag == "9F33") {
        keep_term_param(dev, &d->termcaps, "termparams_9F33", hex);
      } else if (t.tag == "9F35") {
        keep_term_param(dev, &d->termtype, "termparams_9F35", hex);
      } else if (t.tag == "9F40") {
        keep_term_param(dev, &d->addltermcaps, "termparams_9F40", hex);
      }
    }
    // Only the first E3 counts; later ones are not read.
    break;
  }
  if (loadid.empty()) {
    // An identifier from an earlier read must not outlive a reader that no longer reports one.
    K_hash_dict_remove(dev->info, "loadid");
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "loadid not found on device");
  } else {
    K_hash_dict_insert(dev->info, "loadid", loadid.c_str());
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Retrieved loadid from device: %s", loadid.c_str());
  }
  return K_STATE_MACHINE_NEXT;
}

// A step needs a maker without arguments, so this one fixes no_init to true: the open flow has
// already drained the reader in its first step.
K_state_machine_t* info_without_init() { return KD_cros_flow_info(true); }

}  // namespace

K_state_machine_t* KD_cros_flow_device_init() {
  // The list follows the work and not the ids: step 6 starts the timer that step 2 tests.
  return kd::build("device init", 0,
               {{6, "sending ACK for any hanging message commands from last txn", init_ack_hanging},
                {2, "clearing out any leftover messages from the device", init_drain}});
}

K_state_machine_t* KD_cros_flow_info(bool no_init) {
  // For a caller that has drained the reader itself; a second drain would only cost another
  // window.
  if (no_init) {
    return kd::build("device info", 0, {{4, "requesting device info", info_request},
                                 {5, "receiving device info", info_receive}});
  }
  return kd::build("device info", 0, {{1, "init", nullptr, KD_cros_flow_device_init},
                               {4, "requesting device info", info_request},
                               {5, "receiving device info", info_receive}});
}

K_state_machine_t* KD_cros_flow_open() {
  return kd::build("open", 0, {{1, "init", nullptr, KD_cros_flow_device_init},
                        {3, "cancel any prior txns", nullptr, KD_cros_flow_cancel},
                        {7, "dynamic info", nullptr, info_without_init},
                        {8, "requesting EMV load info", load_info_request},
                        {9, "receiving EMV load info", load_info_receive},
                        {10, "reset cancel command", KD_cros_state_reset_cancel}});
}

}  // namespace kd::cros
