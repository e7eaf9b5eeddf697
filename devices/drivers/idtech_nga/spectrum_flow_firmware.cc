// The Spectrum Pro's firmware updates: the reader's own (K21 hub or MAXQ1050) in 4096-byte
// blocks of standard requests, and the L100's through its bootloader in passthrough. Both read
// the file the slot parked front to back.

#include <openssl/sha.h>

#include <algorithm>
#include <span>
#include <string>

#include "drivers/idtech_nga/bootloader.h"
#include "drivers/idtech_nga/spectrum_driver.h"
#include "drivers/idtech_nga/spectrum_messages.h"
#include "kbase/codec.hpp"
#include "kbase/store.h"
#include "kdevices/kd_log.h"

namespace kd::idtech::sp {
namespace {

// Two state machines load a firmware image into a device, sending the next block after the last
// one is acknowledged. In the reader's flow, start_update checks the image and picks its target,
// steps 3 and 4 alternate until the parked parser is empty, and a finish request and a pause close
// it. The L100's flow turns passthrough on, starts the bootloader, learns the block size from it
// and loops over steps 5 and 6. Progress lives in the device's store and in the parser's read
// position, so nothing else may move that parser during an update.
constexpr size_t kFirstBlock = 256;
// Blocks after the first hold up to 4096 bytes: a 10496-byte file goes out as 256, 4096, 4096 and
// 2048 bytes, numbered 0 to 3.
constexpr size_t kBlock = 4096;

// The parser belongs to the store and is borrowed here, so callers must not destroy it. Null means
// that no upload is stored.
K_parser_t* file_of(KD_dev_t* dev) {
  void* p = nullptr;
  return K_store_get_ptr(dev->state, kUploadData, &p) ? static_cast<K_parser_t*>(p) : nullptr;
}
size_t remaining(KD_dev_t* dev) {
  K_parser_t* f = file_of(dev);
  return f != nullptr ? K_parser_remaining(f) : 0;
}
// The whole file, whatever has been read of it.
std::span<const uint8_t> whole_file(KD_dev_t* dev) {
  K_parser_t* f = file_of(dev);
  if (f == nullptr) return {};
  const size_t at = K_parser_offset(f);
  // Stepping back by the offset finds the start of the file, and offset plus remaining gives its
  // full size: after the first block of 10496 bytes, 256 + 10240.
  return {K_parser_current(f) - at, at + K_parser_remaining(f)};
}

// Signed, unlike kd::get_uint, because the L100's count in kFwBlock starts at -2.
int64_t get_int(KD_dev_t* dev, uint64_t key) {
  int64_t v = 0;
  K_store_get_int(dev->state, key, &v);
  return v;
}
// Puts the target's command byte before the sub-command: with none stored, 4680 becomes 724680.
std::string command(KD_dev_t* dev, const char* sub) {
  const char* c = kd::get_str(dev, kFwCommand);
  return std::string(c != nullptr ? c : "72") + sub;
}
uint8_t reply_byte(KD_dev_t* dev) { return static_cast<uint8_t>(kd::get_uint(dev, kFwReplyByte)); }

// Reader firmware.
Status start_update(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const std::span<const uint8_t> file = whole_file(dev);
  // Size and name are checked before any request goes out, so a rejected file never starts an
  // update.
  if (const char* e = reader_firmware_size_error(file.size())) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "%s", e);
    return K_STATE_MACHINE_ERROR;
  }
  const char* n = kd::get_str(dev, kUploadName);
  const std::string name = n != nullptr ? n : "";
  const ReaderFirmware* target = reader_firmware(name);
  if (target == nullptr) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE,
                        "invalid firmware file name, must look like: SP [targ] APP Vx.xx.xxx.bin, "
                        "where [targ] is K21 or MAX");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s", target->info);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(file.data(), file.size(), digest);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Firmware file SHA-256: %s", k::hex_encode(digest).c_str());
  // command() and reply_byte() read these two values in the later steps, and command() already
  // does so for the start request below.
  kd::set_str(dev, kFwCommand, target->command_hex);
  kd::set_uint(dev, kFwReplyByte, target->reply_byte);
  // A count left from an earlier run would give the first block the wrong number and length.
  K_store_set_int(dev->state, kFwBlock, 0);
  send_standard(dev, command(dev, "4680").c_str(),
                reader_firmware_start_hex(name, static_cast<uint32_t>(file.size())).c_str());
  return K_STATE_MACHINE_NEXT;
}

Status start_update_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  return receive_ignore_body(dev, next, reply_byte(dev), 0x80, "receive start update ack", {}, 2);
}

Status send_data_block(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* f = file_of(dev);
  const int64_t block = get_int(dev, kFwBlock);
  const size_t left = remaining(dev);
  // Block 0 has a fixed length, so it needs 256 bytes; later blocks may be short but not empty.
  if (f == nullptr || left == 0 || (block == 0 && left < kFirstBlock)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "File upload ended unexpectedly (probable bug in lkd)");
    return K_STATE_MACHINE_ERROR;
  }
  const size_t len = block == 0 ? kFirstBlock : std::min(kBlock, left);
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Sending firmware data block %d of %d", static_cast<int>(block),
             static_cast<int>(reader_firmware_blocks(whole_file(dev).size())));
  const std::string data = reader_firmware_block_hex(
      static_cast<uint16_t>(block), K_parser_current(f), static_cast<uint16_t>(len));
  send_standard(dev, command(dev, "4681").c_str(), data.c_str(), kResends, 1500, 6000);
  // The hex text was built from the current position, so the parser may move only now. Moving it
  // at send time lets data_block_ack see what is still unsent.
  K_parser_skip(f, len);
  K_store_set_int(dev->state, kFwBlock, block + 1);
  return K_STATE_MACHINE_NEXT;
}

Status data_block_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_empty(dev, next, reply_byte(dev), 0x81, "receive send block ack", {}, 4);
  // Unsent bytes lead back to step 3; otherwise the table goes on to the finish request. A *next
  // already set by receive_empty is kept.
  if (s == K_STATE_MACHINE_NEXT && *next == 0 && remaining(dev) > 0) *next = 3;
  return s;
}

Status finish_update(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  send_standard(dev, command(dev, "4682").c_str(), "", kResends, 60000, 240000);
  return K_STATE_MACHINE_NEXT;
}

Status finish_update_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status s =
      receive_empty(dev, next, reply_byte(dev), 0x82, "receive finish update ack", {}, 6);
  if (s == K_STATE_MACHINE_NEXT && *next == 0) {
    // The pause begins once the finish request is acknowledged, and wait_processing lets it run
    // out before the flow ends.
    if (SpectrumData* d = sdata(dev)) start_timer(d->delay_timer, 1500);
  }
  return s;
}

Status wait_processing(void* arg, uint64_t*) {
  SpectrumData* d = sdata(dev_of(arg));
  return d != nullptr && timer_running(d->delay_timer) ? K_STATE_MACHINE_WAIT
                                                       : K_STATE_MACHINE_DONE;
}

// L100 firmware.
constexpr char kPinpadDevice[] = "SmartPIN L100";

Status pinpad_start_update(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  FirmwareFile f;
  std::string error;
  if (!check_firmware_file(whole_file(dev), kPinpadDevice, &f, &error)) {
    KD_idtech_log_error(dev, KD_RESULT_INVALIDUSE, "%s", error.c_str());
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Loading SmartPIN L100 firmware: %s", f.version.c_str());
  // The L100 restarts into its bootloader.
  send_raw(dev, "78467A495246570000000000000000", kResends, kResendMs, kStepMs);
  return K_STATE_MACHINE_NEXT;
}

Status pinpad_start_update_ack(void* arg, uint64_t* next) {
  return receive_ack(dev_of(arg), "receiving start update ack", 2, next);
}

Status request_bootloader_status(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  send_raw(dev, "784601", KD_messaging_idtech_get_max_resends(messenger(dev)), 0, kStepMs);
  return K_STATE_MACHINE_NEXT;
}

Status receive_bootloader_status(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* r = nullptr;
  const int s = take_reply(dev, "receive bootloader status", {}, 4, next, &r, nullptr);
  // Anything but kTaken is a status to hand on. After kTaken this step must destroy the reply,
  // whether or not it can be read.
  if (s != kTaken) return static_cast<Status>(s);
  BootloaderStatus st;
  const char* error = nullptr;
  const bool ok = read_pinpad_bootloader_status(r, &st, &error);
  K_parser_destroy(r);
  if (!ok) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s", error);
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "Loading SmartPIN L100 using bootloader version %s",
             st.version.c_str());
  // These are the starting values for next_firmware_block. They are set here because the block
  // size comes from this reply, and the seek makes reading begin behind the file header.
  K_store_set_int(dev->state, kFwBlock, -2);
  kd::set_uint(dev, kFwAddress, firmware_address(whole_file(dev)));
  kd::set_uint(dev, kFwBlockSize, st.block_size);
  K_parser_seek(file_of(dev), kFwHeaderSize);
  return K_STATE_MACHINE_NEXT;
}

Status pinpad_send_block(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  K_parser_t* f = file_of(dev);
  FirmwareProgress p;
  p.block = get_int(dev, kFwBlock);
  p.offset = f != nullptr ? K_parser_offset(f) : 0;
  p.address = static_cast<uint32_t>(kd::get_uint(dev, kFwAddress));
  p.block_size = static_cast<uint32_t>(kd::get_uint(dev, kFwBlockSize));
  FirmwareBlock b;
  // The progress is a local copy, so a failure leaves the stored count, address and read position
  // as they were.
  if (f == nullptr || !next_firmware_block(whole_file(dev), &p, &b)) {
    KD_idtech_log_error(dev, KD_RESULT_GENERICFAIL,
                        "size inconsistency after final firmware block, possible software bug");
    return K_STATE_MACHINE_ERROR;
  }
  KD_dev_log(dev, KD_LOGLEVEL_INFO, "%s", firmware_block_log_line(b).c_str());
  K_store_set_int(dev->state, kFwBlock, p.block);
  kd::set_uint(dev, kFwAddress, p.address);
  // The parser's position doubles as the stored offset: the next send resumes from it, and
  // pinpad_block_ack recognises the end of the file by it.
  K_parser_seek(f, p.offset);
  send_raw(dev, b.hex.c_str(), kResends, 3000, 12000);
  return K_STATE_MACHINE_NEXT;
}

Status pinpad_block_ack(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const Status s = receive_ack(dev, "receiving send block ack", 6, next);
  if (s != K_STATE_MACHINE_NEXT || *next != 0) return s;
  if (remaining(dev) == 0) return K_STATE_MACHINE_DONE;
  *next = 5;
  return K_STATE_MACHINE_NEXT;
}

// The step table takes a function without arguments, so the cleanup's id is bound here; no step of
// the flow below uses 8.
K_state_machine_cleanup_t* cleanup_passthrough_8() { return cleanup_passthrough(8); }

}  // namespace

// The receiving steps pass their own ids, 2, 4 and 6, as literals, and data_block_ack jumps to 3,
// so renumbering the table means changing them too.
K_state_machine_t* flow_update_fw() {
  return kd::build("update firmware", kFlow,
                   {{1, "Sending start update command", start_update},
                    {2, "Receiving start update ack", start_update_ack},
                    {3, "Sending data block", send_data_block},
                    {4, "Receiving send data block ack", data_block_ack},
                    {5, "Sending finish update command", finish_update},
                    {6, "Receiving finish update command ack", finish_update_ack},
                    {7, "Waiting for update to finish processing", wait_processing}});
}

// The order of the table, not the ids, sets the sequence: step 7 comes first because the raw
// commands after it need passthrough. Its cleanup turns passthrough off however the flow ends.
K_state_machine_t* flow_pinpad_update_fw() {
  return kd::build("update pinpad firmware", kFlowCleanupAlways,
                   {{7, "Enable command passthrough", nullptr, flow_enable_passthrough, nullptr,
                     nullptr, cleanup_passthrough_8},
                    {1, "sending start update command", pinpad_start_update},
                    {2, "receiving start update ack", pinpad_start_update_ack},
                    {3, "requesting bootloader status", request_bootloader_status},
                    {4, "receiving bootloader status", receive_bootloader_status},
                    {5, "sending data block", pinpad_send_block},
                    {6, "receiving data block ack", pinpad_block_ack}});
}

}  // namespace kd::idtech::sp
