#pragma once
// The XPI family's facts in one place: the model it accepts, the application versions, the
// capabilities, the levels of assurance by kernel, the commands that the PIN pad answers with
// ACK alone or with a length-prefixed reply, and the tables that turn a reply's status into a
// result.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::xpi {

inline constexpr std::string_view kModelText = "M400 WIFI/BT PINPAD";
inline constexpr uint32_t kModelM400 = 1;

// Application versions in hundredths, both ends accepted.
inline constexpr uint32_t kVersionMin = 1901;
inline constexpr uint32_t kVersionMax = 2004;

// The descriptor's capabilities plus signature capture, once the model was accepted.
inline constexpr uint32_t kCaps = 0x67FF07 | KD_CAP_SIGNATURE;

// Card data encryption the open found.
enum class Encryption : uint32_t { kUnknown = 0, kNone = 1, kTra = 2 };

// The kernel whose levels of assurance are known, and their CSV (each line ended by LF).
inline constexpr uint32_t kLoaKernel = 703;
KD_INTERNAL extern const char* const kLoaCsv;

// Commands answered by ACK alone; commands whose reply carries a 16-bit data length after its
// status (compared without regard to case).
KD_INTERNAL bool ack_only_cmd(std::string_view command) noexcept;
KD_INTERNAL bool len_prefixed_cmd(std::string_view command) noexcept;

// Whether two texts are equal without regard to ASCII case.
KD_INTERNAL bool equal_nocase(std::string_view a, std::string_view b) noexcept;

// 1 for the model text accepted (without regard to case), else 0.
KD_INTERNAL uint32_t model_from_str(std::string_view text) noexcept;
KD_INTERNAL bool version_is_supported(uint32_t hundredths) noexcept;

// One row of a status table: the status (kMissing for none), the result and its "error" text
// ("%lld" of the status for the row of every other status). SUCCESS rows accept.
inline constexpr int64_t kMissing = -1;
inline constexpr int64_t kAnyOther = -2;
struct StatusRow {
  int64_t status;
  KD_result_t result;
  const char* error;
};
enum class StatusTable { kFile, kUpload, kMsrKeyed, kEmv };
// The row of `status` in `table` (its "any other" row when none names it).
KD_INTERNAL const StatusRow& status_row(StatusTable table, int64_t status) noexcept;
// For tests: the rows of a table.
KD_INTERNAL std::span<const StatusRow> status_rows(StatusTable table) noexcept;

}  // namespace kd::xpi
