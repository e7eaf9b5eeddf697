// The Augusta's firmware update: the file check and the reboot into the bootloader, the
// bootloader's block size after the reconnect, and the blocks.

#include <span>
#include <string>

#include "core/reconnect/reboot.h"
#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/bootloader.h"
#include "kbase/codec.hpp"
#include "kdevices/kd_log.h"

#include <openssl/sha.h>

namespace kd::idtech {
namespace {

// Runs the firmware update as three flows joined by a reboot. The first checks the file and sends
// the start request; its ack saves the device's location, points it at the bootloader and
// registers two callbacks. The verify callback installs the flow that reads the bootloader's
// status and seeds the block counters in state keys; the resume callback restores the location and
// installs the block loop. That loop alternates between states 5 and 6 until the offset reaches
// the file's end, then marks a last reboot. The file bytes stay in the device record throughout,
// so they must survive the reboot.
constexpr char kBootloaderLocation[] = "Bootloader0001";
constexpr char kDeviceName[] = "Augusta";

// A view into the record's own copy, not a new one: it is valid while fw_data is neither freed nor
// changed. The device must have an Augusta record.
std::span<const uint8_t> file_of(KD_dev_t* dev) { return augusta(dev)->fw_data; }

KD_result_t verify_reboot_cb(KD_dev_t* dev) {
  if (augusta(dev) == nullptr) return KD_RESULT_INVALIDUSE;
  dev->sm = KD_augusta_flow_verify_reboot_update_fw();
  return KD_RESULT_SUCCESS;
}

// Restores the location before the block flow is installed. Ending the pending mark here means a
// later state clear frees the saved location and the firmware copy again.
void resume_cb(KD_dev_t* dev) {
  AugustaData* d = augusta(dev);
  if (d == nullptr) return;
  dev->location = d->saved_location;
  d->update_pending = false;
  dev->sm = KD_augusta_flow_resume_update_fw();
}

// The file is checked before anything is sent, so a bad one ends the flow with the device still in
// its normal mode.
K_state_machine_status_t state_start_update(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  FirmwareFile f;
  std::string error;
  if (!check_firmware_file(file_of(dev), kDeviceName, &f, &error)) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "%s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Loading Augusta firmware: %s", f.version.c_str());
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(file_of(dev).data(), file_of(dev).size(), digest);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Augusta firmware file SHA-256: %s",
             k::hex_encode(digest).c_str());
  augusta_send(dev, augusta_cmd::kStartUpdate);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_start_update_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const K_state_machine_status_t s = augusta_receive_empty(dev, next, "receive start update ack", 2);
  // NEXT with the state's own id means the reader asked to wait, not that it accepted, so the
  // reboot is not prepared yet.
  if (s != K_STATE_MACHINE_NEXT || *next == 2) return s;
  AugustaData* d = augusta(dev);
  // Saved before the next line overwrites it; resume_cb has no other source for the old location.
  d->saved_location = dev->location;
  dev->location = kBootloaderLocation;
  // While this is set, augusta_clear_state keeps the saved location and fw_data, which the flows
  // after the reboot still need.
  d->update_pending = true;
  KD_mark_auto_reboot(dev, verify_reboot_cb, resume_cb);
  return K_STATE_MACHINE_DONE;
}

K_state_machine_status_t state_request_status(void* arg, uint64_t*) {
  augusta_send(dev_of(arg), augusta_cmd::kBootloaderStatus);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_receive_status(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  std::string text;
  const K_state_machine_status_t s = augusta_receive_text(dev, next, "receive bootloader status", 4, &text);
  if (s != K_STATE_MACHINE_NEXT || *next == 4) return s;
  BootloaderStatus st;
  const char* error = nullptr;
  if (!read_bootloader_status(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              &st, &error)) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", error);
    return K_STATE_MACHINE_ERROR;
  }
  // The file (lost meanwhile, or not fitting the block size) is checked by the first block.
  const std::span<const uint8_t> file = file_of(dev);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Loading with Augusta bootloader version %s", st.version.c_str());
  // Starting values for the block loop: state_send_block uses the same -2 and header size as its
  // defaults, so change them together. The offset starts behind the file header.
  set_int(dev, kFwBlock, -2);
  set_uint(dev, kFwAddress, file.empty() ? 0 : firmware_address(file));
  set_uint(dev, kFwOffset, kFwHeaderSize);
  set_uint(dev, kFwBlockSize, st.block_size);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_send_block(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::span<const uint8_t> file = file_of(dev);
  if (file.empty()) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL, "lost firmware file data after reboot");
    return K_STATE_MACHINE_ERROR;
  }
  FirmwareProgress p;
  p.block = get_int(dev, kFwBlock, -2);
  p.offset = get_uint(dev, kFwOffset, kFwHeaderSize);
  p.address = static_cast<uint32_t>(get_uint(dev, kFwAddress));
  p.block_size = static_cast<uint32_t>(get_uint(dev, kFwBlockSize));
  FirmwareBlock b;
  if (!next_firmware_block(file, &p, &b)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "size inconsistency after final firmware block, possible software bug");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s", firmware_block_log_line(b).c_str());
  // The advanced progress is stored before the ack arrives. Resends repeat the same hex without
  // passing here, so a resent block does not move the counters twice.
  set_int(dev, kFwBlock, p.block);
  set_uint(dev, kFwOffset, p.offset);
  set_uint(dev, kFwAddress, p.address);
  // Blocks get longer times than the usual request: 3 resends 3000 ms apart end at 9000 ms, which
  // leaves the last one 3000 ms before the 12000 ms op timer.
  augusta_send(dev, b.hex, 3, 3000, 12000);
  return K_STATE_MACHINE_NEXT;
}

K_state_machine_status_t state_send_block_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const K_state_machine_status_t s = augusta_receive_empty(dev, next, "receive send block ack", 6);
  if (s != K_STATE_MACHINE_NEXT || *next == 6) return s;
  // The stored offset already counts the acknowledged block. In a file of 10000 bytes, offset 9000
  // goes back to state 5, and offset 10000 ends the loop.
  if (get_uint(dev, kFwOffset) < file_of(dev).size()) {
    *next = 5;
    return K_STATE_MACHINE_NEXT;
  }
  // The reboot after the last block needs no follow-up flow, hence no callbacks.
  KD_mark_auto_reboot(dev, nullptr, nullptr);
  return K_STATE_MACHINE_DONE;
}

}  // namespace

K_state_machine_t* KD_augusta_flow_start_update_fw() noexcept {
  return augusta_build("start reboot into bootloader mode",
                       {{1, "Sending start update command", state_start_update},
                        {2, "Receiving start update ack", state_start_update_ack}});
}

K_state_machine_t* KD_augusta_flow_verify_reboot_update_fw() noexcept {
  return augusta_build("verify that reboot into bootloader mode worked",
                       {{3, "Requesting bootloader status", state_request_status},
                        {4, "Receiving bootloader status", state_receive_status}});
}

// The ids are fixed inside the states: the ack passes 6 as its own id and jumps to 5, so
// renumbering a row means changing state_send_block_ack too.
K_state_machine_t* KD_augusta_flow_resume_update_fw() noexcept {
  return augusta_build("update firmware", {{5, "Sending data block", state_send_block},
                                           {6, "Receiving send data block ack", state_send_block_ack}});
}

}  // namespace kd::idtech
