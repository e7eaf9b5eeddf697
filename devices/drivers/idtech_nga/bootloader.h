#pragma once
// The NGA readers' bootloader: the firmware file it takes (a 64-byte header, the version and
// device name fields, data blocks, a 256-byte footer), its 28-byte status reply and the blocks
// it is sent. Pure: no device, no I/O.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

inline constexpr size_t kFwHeaderSize = 64;
inline constexpr size_t kFwHeaderBlock = 256;
inline constexpr size_t kFwFooterSize = 256;
inline constexpr size_t kFwMinSize = 833;
inline constexpr size_t kBootloaderStatusSize = 28;

struct FirmwareFile {
  uint32_t address = 0;  // load address of the first data block
  std::string version;
  std::string device_name;
};

// Checks a firmware file for a device whose name begins with `device_name` (any letter case).
// False with the refusal's text in `*error` ("... device name was '%s' ..." filled in).
KD_INTERNAL bool check_firmware_file(std::span<const uint8_t> file, const char* device_name,
                                     FirmwareFile* out, std::string* error) noexcept;

// The load address in the header of a file of at least kFwHeaderSize bytes.
KD_INTERNAL uint32_t firmware_address(std::span<const uint8_t> file) noexcept;

struct BootloaderStatus {
  std::string version;
  uint32_t block_size = 0;
};
// The data after the ACK of the status request; false with the refusal's text.
KD_INTERNAL bool read_bootloader_status(std::span<const uint8_t> reply, BootloaderStatus* out,
                                        const char** error) noexcept;

// Where a firmware update stands: the next block to send.
struct FirmwareProgress {
  int64_t block = -2;  // -2 and -1 the header blocks, then the data blocks from 0
  size_t offset = kFwHeaderSize;
  uint32_t address = 0;
  uint32_t block_size = 0;
};

enum class BlockKind { kHeader, kData, kFooter };
struct FirmwareBlock {
  BlockKind kind;
  int number;  // header 1-2, data from 1
  int count;   // data blocks in the file
  std::string hex;  // the request, hex text
};
// The number of data blocks of a file of `size` bytes with blocks of `block_size`.
KD_INTERNAL size_t firmware_data_blocks(size_t size, uint32_t block_size) noexcept;
// The next block's request; `*p` moves past it. False (nothing moved) when the blocks would not
// end exactly at the end of the file, which the first header block already checks.
KD_INTERNAL bool next_firmware_block(std::span<const uint8_t> file, FirmwareProgress* p,
                                     FirmwareBlock* out) noexcept;
// The INFO line that goes with sending `b`.
KD_INTERNAL std::string firmware_block_log_line(const FirmwareBlock& b);

}  // namespace kd::idtech
