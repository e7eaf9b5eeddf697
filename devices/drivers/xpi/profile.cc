// The XPI facts.

#include "drivers/xpi/profile.h"

#include <cctype>

namespace kd::xpi {
namespace {

// Holds the fixed data of the XPI protocol and the lookups over it. Command checks compare the
// first three characters of a command with short lists, and model and version checks test one
// value against the constants of the header. Reply statuses go through status_row, which picks a
// table, scans it in order and falls back to its last row. All data is constant and there is no
// state, so the calls need no order and the returned rows stay valid for the life of the program.
constexpr const char* kAckOnlyCmds[] = {"M42", "S00", "S01", "S14"};
constexpr const char* kLenPrefixedCmds[] = {"C20", "C31", "C33", "C34", "C36", "C53", "C54", "E02"};

// Only the first three characters count, so "S00200" matches "S00". A command shorter than three
// characters matches nothing, because equal_nocase refuses texts of different length.
template <size_t N>
bool listed(const char* const (&list)[N], std::string_view command) {
  for (const char* c : list) {
    if (equal_nocase(command.substr(0, 3), c)) return true;
  }
  return false;
}

constexpr KD_result_t kOk = KD_RESULT_SUCCESS;
constexpr KD_result_t kDevErr = KD_RESULT_DEVICE_ERROR;
// A format, unlike the other error texts: whoever shows it has to fill in the status as a long
// long.
constexpr const char* kUnknown = "Unknown response code (%lld)";

// clang-format off
constexpr StatusRow kFileRows[] = {
  {0, kOk, nullptr},
  {2, kDevErr, "Invalid data format"},
  {4, kDevErr, "Error opening file"},
  {5, kDevErr, "Error reading file"},
  {6, kDevErr, "Error writing to file"},
  {7, kDevErr, "Error closing file"},
  {8, kDevErr, "Error in table record"},
  {9, kDevErr, "Table filename duplication"},
  {kMissing, kDevErr, "Missing response code"},
  {kAnyOther, kDevErr, kUnknown},
};

constexpr StatusRow kUploadRows[] = {
  {0, kOk, nullptr},
  {1, kDevErr, "File operation failed"},
  {2, kDevErr, "Invalid format"},
  {3, kDevErr, "File not found"},
  {4, kDevErr, "Checksum error"},
  {kMissing, kDevErr, "Missing response code"},
  {kAnyOther, kDevErr, kUnknown},
};

constexpr StatusRow kMsrKeyedRows[] = {
  {0, kOk, nullptr},
  {1, KD_RESULT_BADREAD, "Bad read"},
  {2, KD_RESULT_TIMEOUT, "Timeout"},
  {3, KD_RESULT_CANCEL, "Canceled"},
  {kMissing, kDevErr, "Missing response code"},
  {kAnyOther, kDevErr, kUnknown},
};

// Two statuses accept, 0 and 21, so a caller has to test the row's result and not compare the
// status with 0. The kAnyOther row must stay last, as in the other tables, because status_row
// returns the last row when nothing matches.
constexpr StatusRow kEmvRows[] = {
  {0, kOk, nullptr},
  {21, kOk, nullptr},  // the card was swiped
  {1, kDevErr, "Invalid command code"},
  {2, kDevErr, "Invalid format"},
  {3, kDevErr, "Response has more packets"},
  {4, kDevErr, "Previous step missing"},
  {5, kDevErr, "Invalid configuration"},
  {6, KD_RESULT_TIMEOUT, "Timeout"},
  {7, KD_RESULT_TIMEOUT, "Timeout"},
  {8, KD_RESULT_CANCEL, "Canceled"},
  {9, kDevErr, "Communication with device failed"},
  {10, kDevErr, "Chip reader failure"},
  {22, KD_RESULT_FAILURE_ICC, "ICC failure"},
  {23, KD_RESULT_CARDREMOVED, "Card removed"},
  {24, KD_RESULT_CARDAPPBLOCKED, "Card blocked"},
  {25, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
  {42, KD_RESULT_UNSUPPORTEDCARD, "Unsupported card"},
  {26, KD_RESULT_BADREAD, "Bad read"},
  {31, KD_RESULT_FAILURE_CLESS, "Contactless failure"},
  {55, KD_RESULT_UNSUPPORTEDCARD, "DECLINE Transaction"},
  {56, KD_RESULT_UNSUPPORTEDCARD, "VAS Fail"},
  {70, KD_RESULT_UNSUPPORTEDCARD, "WIC Card Inserted"},
  {71, KD_RESULT_UNSUPPORTEDCARD, "APM Selection"},
  {72, KD_RESULT_UNSUPPORTEDCARD, "APM Transaction Processed"},
  {81, KD_RESULT_CARDDECLINE, "Too many taps"},
  {91, KD_RESULT_CARDDECLINE, "Declined by card"},
  {kMissing, kDevErr, "Could not parse card entry response"},
  {kAnyOther, kDevErr, kUnknown},
};
// clang-format on

}  // namespace

const char* const kLoaCsv =
    "id,termtype,termcaps,addltermcaps,pinbypass\n"
    "1C,22,E0F8E8,F000F0A001,yes\n"
    "2C,22,E008C8,F000F0A001,no\n"
    "4C,22,E028C8,F000F0A001,yes\n"
    "5C,22,E0F8C8,F000F0A001,yes\n"
    "9C,22,E0F8C8,F000F0A001,yes\n"
    "17C,22,E0D8C8,F000F0A001,yes\n";

bool equal_nocase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: toupper is undefined for a negative char, which a byte above 0x7F can be.
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool ack_only_cmd(std::string_view command) noexcept { return listed(kAckOnlyCmds, command); }
bool len_prefixed_cmd(std::string_view command) noexcept {
  return listed(kLenPrefixedCmds, command);
}

uint32_t model_from_str(std::string_view text) noexcept {
  return equal_nocase(text, kModelText) ? kModelM400 : 0;
}

// The bounds are 1901 and 2004, so 1900 and 2005 are the nearest values refused.
bool version_is_supported(uint32_t hundredths) noexcept {
  return hundredths >= kVersionMin && hundredths <= kVersionMax;
}

std::span<const StatusRow> status_rows(StatusTable table) noexcept {
  switch (table) {
    case StatusTable::kFile:
      return kFileRows;
    case StatusTable::kUpload:
      return kUploadRows;
    case StatusTable::kMsrKeyed:
      return kMsrKeyedRows;
    case StatusTable::kEmv:
      return kEmvRows;
  }
  // Reached only by a value outside the enumeration; it keeps the function from ending without a
  // return.
  return kFileRows;
}

const StatusRow& status_row(StatusTable table, int64_t status) noexcept {
  const std::span<const StatusRow> rows = status_rows(table);
  for (const StatusRow& r : rows) {
    if (r.status == status) return r;
  }
  // For example, status 3 in the kFile table has no row, so the scan ends here and yields the
  // kAnyOther row with KD_RESULT_DEVICE_ERROR.
  return rows.back();
}

}  // namespace kd::xpi
