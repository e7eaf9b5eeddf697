// The device flows: "Device open" (identify the reader, check its kernel and firmware, read its
// serial number, kernel version, load id, key serial numbers and battery level), "Device ping",
// "Device reboot" and "Remove card".

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/ops/op.h"
#include "drivers/idtech_neo/driver.h"
#include "drivers/idtech_neo/open_replies.h"
#include "kbase/codec.hpp"
#include "kbase/hash_dict.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_msg.h"

namespace kd::neo {
namespace {

// Each flow is a list of steps in which a request step sends one command and the paired receive
// step takes the answer: WAIT keeps the step pending, NEXT moves on, DONE ends the current flow or
// sub-flow early, and ERROR fails it. Findings go into dev->info, while the record behind rec(arg)
// carries what later steps need: model, protocol, the queue of key slots and the card removal
// deadline. The product type must be read first, because the later gates, command choices and
// firmware limits depend on the model and protocol it yields. Two flows loop by writing a step
// number to next_id.
constexpr uint16_t kCmdProductType = 0x0901;
constexpr uint16_t kCmdKernelType = 0x6017;
constexpr uint16_t kCmdSetKernelType = 0x6018;
constexpr uint16_t kCmdFirmwareVersion = 0x2900;
constexpr uint16_t kCmdSerialNumber = 0x1201;
constexpr uint16_t kCmdLoadId = 0x6004;
constexpr uint16_t kCmdKeyInfo = 0x8104;
constexpr uint16_t kCmdBattery = 0xF002;
constexpr uint16_t kCmdPing = 0x1801;
constexpr uint16_t kCmdReboot = 0x7705;
constexpr uint16_t kCmdReaderStatus = 0x6014;

// The pause between card polls; with the limit of 150000 ms below, a card left in place is polled
// at most about 1000 times.
constexpr uint64_t kRemovalPollMs = 150;
constexpr int64_t kRemovalLimitMs = 150000;
// A mask of two bits, either of which counts as a card still present: status 0x02, 0x04 or 0x06
// matches, 0x01 does not.
constexpr uint8_t kCardInSlot = 0x06;

// Receive steps match a reply by the high byte alone, so 0x6017 gives 0x60. The commands 0x6004,
// 0x6014, 0x6017 and 0x6018 all share that value, so their replies can't be told apart by it; each
// must be received before the next of them is sent.
uint8_t command_of(uint16_t word) { return static_cast<uint8_t>(word >> 8); }

// Copies the payload byte for byte, zero bytes included. Passed on through set_info as a C string,
// such text ends at its first zero byte.
std::string text_of(const Frame& f) { return std::string(f.data.begin(), f.data.end()); }

void set_info(KD_dev_t* dev, const char* key, const std::string& value) {
  K_hash_dict_insert(dev->info, key, value.c_str());
}

// ---- Reset EMV status, product type ----

Status request_product_type(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdProductType, {}, "get product type");
}

// Turns the reply into d.model and d.protocol, on which the rest of the open relies. Any failure
// here ends the open, since without a model no later step could choose its command or limits.
Status receive_product_type(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = reply(dev, command_of(kCmdProductType), &f, "get product type");
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to get product type: response was empty");
    return K_STATE_MACHINE_ERROR;
  }
  TlvRead r;
  const bool ok = read_tlvs(f.data, tlv_context(dev), &r);
  // Applied before ok is looked at, so whatever the reader filled in is passed on even when
  // parsing then fails the step.
  apply_tlv_read(dev, r);
  if (!ok) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to read product type TLV data: %s",
              r.error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  // The reader's own tag DFEE60 wins; DF60, which is filed among the card tags, is used only when
  // the first is absent.
  const std::string* hex = r.reader.find("DFEE60");
  if (hex == nullptr) hex = r.card.find("DF60");
  if (hex == nullptr) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Missing product type data (tag DFEE60/DF60)");
    return K_STATE_MACHINE_ERROR;
  }
  std::vector<uint8_t> bytes;
  // product_type() gets a bare pointer with no length, so exactly three bytes must be ensured
  // here. Six hex digits pass; four or eight are refused.
  if (!k::hex_decode(*hex, &bytes).ok() || bytes.size() != 3) {
    log_error(dev, KD_RESULT_GENERICFAIL, "Failed to decode product type data");
    return K_STATE_MACHINE_ERROR;
  }
  const ProductType* pt = product_type(bytes.data());
  if (pt == nullptr) {
    log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Unknown model");
    return K_STATE_MACHINE_ERROR;
  }
  KD_neo_data_t& d = rec(arg);
  d.model = static_cast<Model>(pt->model);
  d.protocol = model_protocol(d.model);
  // Stored before the support check, so dev->info names the model even when the open is then
  // refused.
  set_info(dev, "device_model", model_name(d.model));
  if (d.model == Model::kNone || d.protocol == Protocol::kNone) {
    log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Unsupported device model");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

// ---- Kernel type ----

bool pre_kernel_type(void* arg, Status*, uint64_t*) {
  // Both conditions read what receive_product_type stored, so this gate is meaningful only after
  // that step.
  const KD_neo_data_t& d = rec(arg);
  return d.protocol == Protocol::kNeo2 && has_trait(d.model, kSetsKernelType);
}

// A failing kernel type exchange is forgiven: the open goes on without it.
Status forgiven(KD_dev_t* dev) {
  // The failed reply may have left a result code and an error text; both are cleared so that an
  // open that succeeds later doesn't report them. DONE then leaves the sub-flow, skipping the set
  // command if it was still to come.
  dev->result_code = KD_RESULT_SUCCESS;
  K_hash_dict_remove(dev->result, "error");
  return K_STATE_MACHINE_DONE;
}

Status request_kernel_type(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdKernelType, {}, "kernel type");
}

// Only a failed exchange is forgiven. A reply that does arrive must be one byte: 1 ends the
// sub-flow with nothing to change, 0 goes on to the set command, and a different value or length
// fails the open.
Status receive_kernel_type(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = reply(dev, command_of(kCmdKernelType), &f, "kernel type");
  if (s == K_STATE_MACHINE_WAIT) return s;
  if (s != K_STATE_MACHINE_NEXT) return forgiven(dev);
  if (f.data.size() != 1) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Invalid kernel type response");
    return K_STATE_MACHINE_ERROR;
  }
  if (f.data[0] == 1) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Using correct kernel");
    return K_STATE_MACHINE_DONE;
  }
  if (f.data[0] == 0) {
    KD_dev_log(dev, KD_LOGLEVEL_WARN, "Using wrong kernel type, correcting issue now");
    return K_STATE_MACHINE_NEXT;
  }
  log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "Invalid kernel type");
  return K_STATE_MACHINE_ERROR;
}

Status request_set_kernel_type(void* arg, uint64_t*) {
  const uint8_t contact_kernel = 0x01;
  return request(dev_of(arg), kCmdSetKernelType, Bytes(&contact_kernel, 1), "set kernel type");
}

Status receive_set_kernel_type(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = reply(dev, command_of(kCmdSetKernelType), nullptr, "set kernel type");
  // WAIT has to be let through before the next test, or a reply that is merely not there yet would
  // be treated as a failure and forgiven.
  if (s == K_STATE_MACHINE_WAIT) return s;
  if (s != K_STATE_MACHINE_NEXT) return forgiven(dev);
  return K_STATE_MACHINE_NEXT;
}

// ---- Static parameters, firmware, serial number ----

Status set_static_params(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  set_info(dev, "device_manuf", "ID Tech");
  // Needs the protocol from receive_product_type, so this step can't move ahead of it.
  set_info(dev, "device_app", protocol_name(rec(arg).protocol));
  return K_STATE_MACHINE_NEXT;
}

Status request_firmware_version(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdFirmwareVersion, {}, "get firmware version");
}

Status receive_firmware_version(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = reply(dev, command_of(kCmdFirmwareVersion), &f, "get firmware version");
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to get firmware version: no response");
    return K_STATE_MACHINE_ERROR;
  }
  const ModelRow* row = model_row(rec(arg).model);
  // The model's row supplies the prefix that firmware_version() works with; a model without a row
  // gets an empty prefix and, further down, no minimum check.
  const std::string version = firmware_version(text_of(f), row != nullptr ? row->fw_prefix : "");
  set_info(dev, "device_fwver", version);
  set_info(dev, "device_appver", version);
  // Tested after the two entries are written, so a reply that yields no version leaves them empty
  // instead of holding values from an earlier open.
  if (version.empty()) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to receive firmware version from device");
    return K_STATE_MACHINE_ERROR;
  }
  if (row == nullptr || row->min_fw == nullptr) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "No minimum version specified for %s",
               model_name(rec(arg).model));
    return K_STATE_MACHINE_NEXT;
  }
  std::string numeric;
  // Only kBelow stops the open; any other outcome of the comparison passes. The call also fills
  // numeric, which the error message shows as the installed version.
  if (check_firmware(row->min_fw, version, &numeric) == FwCheck::kBelow) {
    log_error(dev, KD_RESULT_VERSIONNOTSUPPORTED, "Must use firmware %s or higher but %s installed",
              row->min_fw, numeric.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "Firmware check passed");
  return K_STATE_MACHINE_NEXT;
}

Status request_serial_number(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdSerialNumber, {}, "get serial number");
}

Status receive_serial_number(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = reply(dev, command_of(kCmdSerialNumber), &f, "get serial number");
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_DEVICE_ERROR, "Failed to get serial number: response was empty");
    return K_STATE_MACHINE_ERROR;
  }
  const std::string serial = trimmed(text_of(f));
  const char* old = K_hash_dict_get(dev->info, "serialnum");
  // A swap needs a non-empty earlier serial number that differs in more than letter case: "12ab"
  // then "12AB" is the same reader, and a first open with nothing stored never counts as a swap.
  const bool swapped = old != nullptr && old[0] != '\0' && strcasecmp(old, serial.c_str()) != 0;
  // The old number is saved before set_info replaces the entry that old was read from; the other
  // way round, the pointer might no longer hold the previous value.
  if (swapped) K_hash_dict_insert(dev->result, "serialnum_previous", old);
  set_info(dev, "serialnum", serial);
  K_hash_dict_insert(dev->result, "serialnum", serial.c_str());
  // Checked only once the new number is stored, so the caller gets both numbers with the error,
  // and a later comparison is made against the new reader.
  if (swapped) {
    log_error(dev, KD_RESULT_DEVICE_SWAPPED, "Device swapped");
    return K_STATE_MACHINE_ERROR;
  }
  return K_STATE_MACHINE_NEXT;
}

// ---- Kernel version, load id ----

bool pre_contact_kernel(void* arg, Status*, uint64_t*) {
  // Gates both the kernel version and the load id sub-flows, so contactless-only models skip the
  // two together.
  return !has_trait(rec(arg).model, kClessOnly);
}

Status request_kernel_version(void* arg, uint64_t*) {
  return request(dev_of(arg), protocol_row(rec(arg).protocol).kernel_version, {},
                 "get EMV L2 kernel version");
}

Status receive_kernel_version(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  // The command word varies by protocol, so the expected byte comes from the same table row the
  // request used; the two must stay in step.
  const uint8_t cmd = command_of(protocol_row(rec(arg).protocol).kernel_version);
  const Status s = reply(dev, cmd, &f, "get EMV L2 kernel version");
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (f.data.empty()) {
    log_error(dev, KD_RESULT_DEVICE_ERROR,
              "Failed to get EMV L2 kernel version: response was empty");
    return K_STATE_MACHINE_ERROR;
  }
  set_info(dev, "device_kernver", kernel_version(text_of(f)));
  return K_STATE_MACHINE_NEXT;
}

Status request_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Models with this trait fail the open here with an error, before anything is sent, unlike
  // contactless-only models, whose gate skips the step.
  if (has_trait(rec(arg).model, kLoadIdRefused)) {
    log_error(dev, KD_RESULT_DEVICE_UNSUPPORTED, "%s not supported yet",
              model_name(rec(arg).model));
    return K_STATE_MACHINE_ERROR;
  }
  return request(dev, kCmdLoadId, {}, "get load ID");
}

Status receive_loadid(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = receive(dev, command_of(kCmdLoadId), &f, "get load ID");
  if (s == K_STATE_MACHINE_WAIT) return s;
  // This step uses receive() and stops the operation timer itself, on success and failure alike.
  // It comes after the WAIT return because the timer must keep running while the reply is
  // outstanding.
  K_event_timer_stop(dev->op_timer);
  if (s != K_STATE_MACHINE_NEXT) return s;
  // A missing load id is no reason to refuse the reader: an empty reply, like unreadable TLV data
  // below, is only logged and the open goes on.
  if (f.data.empty()) {
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "load id not found on device: %s", "no data");
    return K_STATE_MACHINE_NEXT;
  }
  TlvRead r;
  // The TLV data starts after two leading bytes: a 10-byte payload leaves 8 to parse. With two
  // bytes or fewer an empty span is used, since subspan(2) on a shorter one would be out of range.
  const Bytes tlvs = f.data.size() > 2 ? Bytes(f.data).subspan(2) : Bytes();
  const bool ok = read_tlvs(tlvs, tlv_context(dev), &r);
  apply_tlv_read(dev, r);
  if (!ok) KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "load id not found on device: %s", r.error.c_str());
  return K_STATE_MACHINE_NEXT;
}

// ---- Key slots and key serial numbers ----

Status request_key_slots(void* arg, uint64_t*) {
  const uint16_t cmd = protocol_row(rec(arg).protocol).key_slots;
  // A zero in the protocol table means there is no key slot command, and DONE ends the whole key
  // sub-flow without an error.
  if (cmd == 0) return K_STATE_MACHINE_DONE;
  return request(dev_of(arg), cmd, {}, "get key slots");
}

Status receive_key_slots(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_neo_data_t& d = rec(arg);
  Frame f;
  const Status s = reply(dev, command_of(protocol_row(d.protocol).key_slots), &f, "get key slots");
  if (s != K_STATE_MACHINE_NEXT) return s;
  // Fills the queue that drives steps 23 to 26. Each entry is a slot in hex, the front one is the
  // slot being worked on, and an entry is removed only once its slot is finished.
  d.work_queue = key_slots(d.protocol, f.data);
  return d.work_queue.empty() ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_NEXT;
}

// Shared by the KSN and key info requests. It reads the front slot without removing it, so both
// requests can address the same slot.
Status request_slot(void* arg, uint16_t cmd, const char* what) {
  KD_dev_t* dev = dev_of(arg);
  const KD_neo_data_t& d = rec(arg);
  if (d.work_queue.empty()) return K_STATE_MACHINE_DONE;
  std::vector<uint8_t> slot;
  // A slot that isn't valid hex is sent as an empty payload instead of stopping the flow.
  if (!k::hex_decode(d.work_queue.front(), &slot).ok()) slot.clear();
  return request(dev, cmd, slot, what);
}

Status request_ksn(void* arg, uint64_t*) {
  return request_slot(arg, protocol_row(rec(arg).protocol).ksn, "get KSN");
}

// The slot is done: the next one's KSN, or the end of the key steps.
Status next_slot(KD_neo_data_t& d, uint64_t* next_id) {
  // The number written to next_id is the "Request KSN" step in sub_key_info and must change with
  // it. With two slots queued, the first call leaves one and loops back; the second empties the
  // queue and ends the sub-flow.
  if (!d.work_queue.empty()) d.work_queue.erase(d.work_queue.begin());
  if (d.work_queue.empty()) return K_STATE_MACHINE_DONE;
  *next_id = 23;
  return K_STATE_MACHINE_NEXT;
}

Status receive_ksn(void* arg, uint64_t* next_id) {
  KD_dev_t* dev = dev_of(arg);
  KD_neo_data_t& d = rec(arg);
  Frame f;
  const Status s = reply(dev, command_of(protocol_row(d.protocol).ksn), &f, "get KSN");
  if (s != K_STATE_MACHINE_NEXT) return s;
  // Guards front() below, which is undefined on an empty queue.
  if (d.work_queue.empty()) return K_STATE_MACHINE_DONE;
  // A reference into the queue, so it must not be used after next_slot(), which erases that entry.
  const std::string& slot = d.work_queue.front();
  std::string value = d.protocol == Protocol::kNeo1 ? text_of(f) : ksn_value_neo2(slot, f.data);
  // Gives each queued slot an entry in dev->info, even when the reader returned no serial number
  // for it.
  if (value.empty()) value = "Missing";
  set_info(dev, ksn_key(d.protocol, slot).c_str(), value);
  // Neo1 goes on to the key info steps for this same slot, so the queue is left alone and
  // receive_key_info removes the entry. Other protocols finish the slot here and jump past those
  // steps.
  if (d.protocol == Protocol::kNeo1) return K_STATE_MACHINE_NEXT;
  return next_slot(d, next_id);
}

Status request_key_info(void* arg, uint64_t*) {
  return request_slot(arg, kCmdKeyInfo, "get key info");
}

Status receive_key_info(void* arg, uint64_t* next_id) {
  KD_dev_t* dev = dev_of(arg);
  KD_neo_data_t& d = rec(arg);
  Frame f;
  const Status s = reply(dev, command_of(kCmdKeyInfo), &f, "get key info");
  if (s != K_STATE_MACHINE_NEXT) return s;
  if (d.work_queue.empty()) return K_STATE_MACHINE_DONE;
  const std::string key = ksn_key(d.protocol, d.work_queue.front());
  const std::string suffix = key_info_suffix(f.data);
  if (!suffix.empty()) {
    const char* old = K_hash_dict_get(dev->info, key.c_str());
    // Appends to the KSN text that receive_ksn stored under the same key, so that step must come
    // first. As it rewrites the entry on each pass, suffixes don't pile up over repeated opens.
    // The joined string is built before the entry is replaced, while old is still valid.
    set_info(dev, key.c_str(), std::string(old != nullptr ? old : "") + suffix);
  }
  return next_slot(d, next_id);
}

// ---- Battery ----

bool pre_battery(void* arg, Status*, uint64_t*) { return has_trait(rec(arg).model, kBattery); }

Status request_battery(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdBattery, {}, "get battery level");
}

Status receive_battery(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = reply(dev, command_of(kCmdBattery), &f, "get battery level");
  if (s != K_STATE_MACHINE_NEXT) return s;
  // Only the first byte is used. An empty reply leaves the stored level as it was and isn't an
  // error.
  if (!f.data.empty()) set_info(dev, "battery_level", battery_level(f.data[0]));
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_t* sub_kernel_type() {
  return build("Set kernel type", kFlowFlags,
               {{10, "Request kernel type", request_kernel_type},
                {11, "Receive kernel type", receive_kernel_type},
                {12, "Set kernel type", request_set_kernel_type},
                {13, "Receive set response", receive_set_kernel_type}});
}

K_state_machine_t* sub_kernel_version() {
  return build("Get kernel version", kFlowFlags,
               {{15, "Request EMV L2 kernel version", request_kernel_version},
                {16, "Receive EMV L2 kernel version", receive_kernel_version}});
}

K_state_machine_t* sub_loadid() {
  return build("Get load id", kFlowFlags,
               {{18, "Request load id", request_loadid}, {19, "Receive load id", receive_loadid}});
}

// Steps 23 to 26 form a loop over the slots, closed by next_slot(). Steps 25 and 26 are reached
// only for Neo1.
K_state_machine_t* sub_key_info() {
  return build("Get key info", kPaymentFlowFlags,
               {{21, "Request key slots", request_key_slots},
                {22, "Receive key slots", receive_key_slots},
                {23, "Request KSN", request_ksn},
                {24, "Receive KSN", receive_ksn},
                {25, "Request key info", request_key_info},
                {26, "Receive key info", receive_key_info}});
}

K_state_machine_t* sub_battery() {
  return build("Get battery level", kFlowFlags,
               {{28, "Request battery level", request_battery},
                {29, "Receive battery level", receive_battery}});
}

// ---- Ping, reboot ----

Status request_ping(void* arg, uint64_t*) {
  return request(dev_of(arg), kCmdPing, {}, "ping device");
}

Status receive_ping(void* arg, uint64_t*) {
  return reply(dev_of(arg), command_of(kCmdPing), nullptr, "ping device");
}

Status request_reboot(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // For other protocols the flow ends without an error and without sending anything, so success
  // alone doesn't prove that a reboot took place.
  if (rec(arg).protocol != Protocol::kAr3) {
    KD_dev_log(dev, KD_LOGLEVEL_INFO, "Reboot only allowed on AR3 devices");
    return K_STATE_MACHINE_DONE;
  }
  return request(dev, kCmdReboot, {}, "reboot device");
}

Status receive_reboot(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Cleared before the reply is read, so kEmvOpen is dropped whether the reader answers, fails or
  // stays silent.
  remove(dev, kEmvOpen);
  return reply(dev, 0, nullptr, "reboot device");
}

// ---- Remove card ----

int64_t now_ms(KD_dev_t* dev) {
  K_event_loop_t* el = dev->io != nullptr ? K_io_loop(dev->io) : dev->el;
  return el != nullptr ? K_event_loop_now_ms(el) : 0;
}

Status check_device(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  if (has_trait(rec(arg).model, kClessOnly)) return K_STATE_MACHINE_DONE;
  // Set once, ahead of the polling loop, so the limit of 150 seconds covers the whole wait and not
  // each poll.
  rec(arg).removal_deadline_ms = now_ms(dev) + kRemovalLimitMs;
  return K_STATE_MACHINE_NEXT;
}

// The card wait stops at its limit: polls are paced so that the limit falls on a poll.
Status pause(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const int64_t left = rec(arg).removal_deadline_ms - now_ms(dev);
  // Must precede the cast below: a negative remainder turned into an unsigned number would be
  // huge, and the full poll interval would be chosen instead of a timeout.
  if (left <= 0) {
    KD_op_delay_reset(dev);
    log_error(dev, KD_RESULT_TIMEOUT, "timeout");
    return K_STATE_MACHINE_ERROR;
  }
  // Normally 150 ms, but shorter near the end: with 40 ms left the delay is 40 ms, so the wait
  // doesn't overrun the deadline.
  const uint64_t ms = std::min<uint64_t>(kRemovalPollMs, static_cast<uint64_t>(left));
  return KD_op_delay(dev, ms) != 0 ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

Status request_reader_status(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  KD_emvstatus_update(dev, kWaitingForRemoval);
  const uint8_t all = 0x20;
  return request(dev, kCmdReaderStatus, Bytes(&all, 1), "get reader status");
}

Status receive_reader_status(void* arg, uint64_t* next_id) {
  KD_dev_t* dev = dev_of(arg);
  Frame f;
  const Status s = receive_strict(dev, command_of(kCmdReaderStatus), &f, "get reader status");
  if (s == K_STATE_MACHINE_WAIT) return s;
  // A frame of the wrong length is passed over and the step keeps waiting. The timer is
  // deliberately still running at this point, so it goes on bounding the wait; past this line a
  // successful reply holds exactly one byte.
  if (s == K_STATE_MACHINE_NEXT && f.data.size() != 1) return K_STATE_MACHINE_WAIT;
  K_event_timer_stop(dev->op_timer);
  if (s != K_STATE_MACHINE_NEXT) return s;
  // While the card is present the flow returns to step 2, the pause, and not to step 1, which
  // would renew the deadline. Once both bits are clear the status is reset to 0 and the flow ends.
  if (f.data[0] & kCardInSlot) {
    const char* text = KD_msg_to_string(0, kRemoveCardMsg);
    KD_dev_log(dev, KD_LOGLEVEL_DEBUG, "%s", text != nullptr ? text : "");
    KD_emvstatus_update(dev, kWaitingForRemoval);
    *next_id = 2;
    return K_STATE_MACHINE_NEXT;
  }
  KD_emvstatus_update(dev, 0);
  return K_STATE_MACHINE_DONE;
}

}  // namespace

// Kernel type, number 9, stands right after step 3 because its gate needs the model and protocol,
// and it comes before the firmware and serial number steps. Numbers aren't reused between this
// list and its sub-flows 10 to 29 shown above.
K_state_machine_t* flow_open() {
  return build("Device open", kFlowFlags,
               {{1, "Reset EMV status", nullptr, flow_emv_cancel},
                {2, "Request product type", request_product_type},
                {3, "Receive product type", receive_product_type},
                {9, "Kernel type", nullptr, sub_kernel_type, pre_kernel_type},
                {4, "Set static parameters", set_static_params},
                {5, "Request firmware version", request_firmware_version},
                {6, "Receive firmware version", receive_firmware_version},
                {7, "Request serial number", request_serial_number},
                {8, "Receive serial number", receive_serial_number},
                {14, "Kernel version", nullptr, sub_kernel_version, pre_contact_kernel},
                {17, "Load ID", nullptr, sub_loadid, pre_contact_kernel},
                {20, "Key info", nullptr, sub_key_info},
                {27, "Battery level", nullptr, sub_battery, pre_battery}});
}

K_state_machine_t* flow_ping() {
  return build("Device ping", kFlowFlags,
               {{1, "Ping device", request_ping}, {2, "Receive ping response", receive_ping}});
}

K_state_machine_t* flow_reboot() {
  return build(
      "Device reboot", kFlowFlags,
      {{2, "Request reboot", request_reboot}, {3, "Receive reboot response", receive_reboot}});
}

// Step 4 loops back to step 2 by number, so renumbering the pause means changing
// receive_reader_status too. The pause comes before the first status request, so even an empty
// slot is reported only after one interval.
K_state_machine_t* flow_remove_card() {
  return build("Remove card", kPaymentFlowFlags,
               {{1, "Check device", check_device},
                {2, "Pause", pause},
                {3, "Request reader status", request_reader_status},
                {4, "Receive reader status response", receive_reader_status}});
}

}  // namespace kd::neo
