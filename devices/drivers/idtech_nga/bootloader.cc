// The NGA bootloader's file check, status reply and blocks.

#include "drivers/idtech_nga/bootloader.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "kbase/codec.hpp"

namespace kd::idtech {
namespace {

// Checks a firmware file and cuts it into the hex blocks that the bootloader takes.
// check_firmware_file validates the header fields and gives the load address, and
// read_bootloader_status gives the block size. next_firmware_block is then called repeatedly with
// one FirmwareProgress, which carries block number, offset and address from call to call. The
// blocks come in a fixed order: two header blocks, the data blocks, then the footer.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

std::string hex_of(std::span<const uint8_t> bytes) { return k::hex_encode(bytes, true); }

}  // namespace

bool check_firmware_file(std::span<const uint8_t> file, const char* device_name, FirmwareFile* out,
                         std::string* error) noexcept {
  auto refuse = [&](const char* text) {
    *error = text;
    return false;
  };
  // The length must be 192 short of a multiple of 1024: 2880 fits the remainder rule, since 2880 +
  // 192 = 3072.
  if (file.size() < kFwMinSize || (file.size() + 192) % 1024 != 0) {
    return refuse("invalid firmware file, file is truncated or wrong format");
  }
  size_t at = kFwHeaderSize;
  // From here the file holds two fields, each a tag byte, a length byte and the text: 0x01 for the
  // version, 0x02 for the device name.
  if (file[at++] != 0x01) return refuse("invalid firmware file, wrong format for firmware version field");
  // The size rule leaves room for both length bytes and 255-byte texts after the header.
  const size_t lv = file[at++];
  const std::string version(reinterpret_cast<const char*>(&file[at]), lv);
  if (lv == 0 || !starts_with_nocase(version, "Version")) {
    return refuse("invalid firmware file, couldn't read firmware version");
  }
  at += lv;
  if (file[at++] != 0x02) return refuse("invalid firmware file, wrong format for device name field");
  const size_t ln = file[at++];
  if (ln == 0) return refuse("invalid firmware file, couldn't read device name");
  const std::string name(reinterpret_cast<const char*>(&file[at]), ln);
  // Only the start has to match, in any case: an expected "Augusta" also accepts "AUGUSTA S".
  if (!starts_with_nocase(name, device_name)) {
    std::string text = "invalid firmware file, device name was '";
    for (char c : name) text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
    *error = text + "', expected '" + device_name + "'";
    return false;
  }
  // Written only after every check has passed, so a refused file leaves *out unchanged.
  out->address = firmware_address(file);
  out->version.clear();
  for (char c : version) out->version += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
  out->device_name = name;
  return true;
}

uint32_t firmware_address(std::span<const uint8_t> file) noexcept {
  // The address is stored high byte first: 00 01 40 00 gives 0x00014000. There is no bounds check,
  // so the file must have at least 22 bytes.
  return static_cast<uint32_t>(file[18]) << 24 | static_cast<uint32_t>(file[19]) << 16 |
         static_cast<uint32_t>(file[20]) << 8 | file[21];
}

bool read_bootloader_status(std::span<const uint8_t> reply, BootloaderStatus* out,
                            const char** error) noexcept {
  if (reply.size() != kBootloaderStatusSize) {
    *error = "Incorrect bootloader status response (the switch to bootloader mode earlier may have failed).";
    return false;
  }
  const std::string_view text(reinterpret_cast<const char*>(reply.data()), 14);
  if (!starts_with_nocase(text, "Bootloader FW ")) {
    *error = "Incorrect initial string in bootloader status response";
    return false;
  }
  // The block size is stored low byte first: 00 08 gives 2048, while 00 02 gives 512 and is
  // refused.
  const uint32_t b = reply[22] | static_cast<uint32_t>(reply[23]) << 8;
  if (b < 1024 || b % 1024 != 0) {
    *error = "Invalid block size in bootloader status response";
    return false;
  }
  std::string version(reinterpret_cast<const char*>(&reply[15]), 7);
  for (char& c : version) {
    if (!std::isprint(static_cast<unsigned char>(c))) c = '?';
  }
  out->version = version;
  out->block_size = b;
  return true;
}

size_t firmware_data_blocks(size_t size, uint32_t block_size) noexcept {
  // Guards the unsigned subtraction below from wrapping, and the division from a zero block size.
  if (block_size == 0 || size + block_size < kFwMinSize) return 0;
  // Rounds up. The data is what exceeds kFwMinSize - 1, so with 2048-byte blocks 4096 bytes make 2
  // blocks and 5000 make 3.
  return (size + block_size - kFwMinSize) / block_size;
}

// p->block runs from -2: -2 and -1 are the headers, 0 to n - 1 the data, and anything higher the
// footer. False means either a refusal or that nothing is left, and *p moves on only when a block
// is returned.
bool next_firmware_block(std::span<const uint8_t> file, FirmwareProgress* p,
                         FirmwareBlock* out) noexcept {
  const size_t n = firmware_data_blocks(file.size(), p->block_size);
  if (file.size() < kFwMinSize || p->block_size == 0) return false;
  const size_t footer_at = file.size() - kFwFooterSize;
  // Blocks that would not end where the footer begins are refused before the first is sent.
  if (p->block == -2 && (file.size() - (kFwMinSize - 1)) % p->block_size != 0) return false;
  FirmwareBlock b{};
  b.count = static_cast<int>(n);
  size_t len = 0;
  std::string lead;
  if (p->block < 0) {
    b.kind = BlockKind::kHeader;
    b.number = static_cast<int>(p->block + 3);
    len = kFwHeaderBlock;
    lead = p->block == -2 ? "4200000000" : "4201000000";
  } else if (static_cast<size_t>(p->block) < n) {
    b.kind = BlockKind::kData;
    b.number = static_cast<int>(p->block + 1);
    len = p->block_size;
    // The address is sent low byte first, the reverse of its order in the file: 0x00014000 gives
    // the lead "4200400100".
    const uint8_t a[4] = {static_cast<uint8_t>(p->address), static_cast<uint8_t>(p->address >> 8),
                          static_cast<uint8_t>(p->address >> 16),
                          static_cast<uint8_t>(p->address >> 24)};
    lead = "42" + hex_of(a);
  } else {
    b.kind = BlockKind::kFooter;
    b.number = 1;
    len = kFwFooterSize;
    lead = "42FFFFFFFF";
    // The footer is the last 256 bytes: the blocks before it must have ended right there.
    if (p->offset != footer_at) return false;
  }
  // A header or data block may end at the footer but not run into it.
  if (b.kind != BlockKind::kFooter && (p->offset + len > footer_at)) return false;
  b.hex = lead + hex_of(file.subspan(p->offset, len));
  // Moves on only after the lead was built, so each data block carries its own start address.
  if (b.kind == BlockKind::kData) p->address += p->block_size;
  p->offset += len;
  ++p->block;
  *out = std::move(b);
  return true;
}

std::string firmware_block_log_line(const FirmwareBlock& b) {
  // Large enough for the longest line: 28 characters of data text, " of " and two 11-character
  // numbers make 54.
  char line[64];
  switch (b.kind) {
    case BlockKind::kHeader:
      std::snprintf(line, sizeof(line), "Sending firmware header block %d of 2", b.number);
      return line;
    case BlockKind::kData:
      std::snprintf(line, sizeof(line), "Sending firmware data block %d of %d", b.number, b.count);
      return line;
    case BlockKind::kFooter:
      break;
  }
  return "Sending firmware footer block and verifying firmware integrity";
}

}  // namespace kd::idtech
