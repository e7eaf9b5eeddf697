#pragma once
// Readers of the terminal's replies that the device-management flows act on: pure functions over
// a payload's body (what follows the id and full stop), for the flows, the tests and the fuzz
// target. A failure carries the result code and the "error" text the flow reports.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/ingenico_rba/profile.h"
#include "kdevices/kd_enums.h"

namespace kd::rba {

struct Failure {
  KD_result_t code = KD_RESULT_SUCCESS;
  std::string text;
};

// The unit data of a 07. reply. Fields are set in reply order as far as the reading got.
struct UnitData {
  bool enough_fields = false;
  std::string model_text;   // trimmed
  uint32_t model = 0;
  std::string serial;       // trimmed; the manufacturing serial number when the field is empty
  uint32_t version = 0;     // MMmmpp
  std::string version_text; // six digits
  std::string mfgsn;
  std::string kernel;
};
// False with `*fail` set on the first failure.
KD_INTERNAL bool read_unit_data(const Profile& p, std::string_view body, UnitData* out,
                                Failure* fail);

// The serial number store, variable 4/10, as both sides of a comparison see it: right-justified
// in eight characters, "0" on the left.
KD_INTERNAL std::string serial_store_text(std::string_view serial);
// A 61. reply of variable 4/10: false unless the status is "2" and it names the variable. The
// device-information read takes exactly eight characters (false when fewer remain); the swap
// check reads up to the next FS (at most 15 characters), else the first eight.
KD_INTERNAL bool read_stored_serial(std::string_view body, bool swap_check, std::string* value);

// A 61. reply of one numeric variable: status digit 2, the group in `group_digits` digits, one
// separator, the index in `index_digits` digits, one separator, a decimal value. `status_text`
// and `value_text` are the failures of the status and of the value.
struct VariableRead {
  size_t group_digits;
  int64_t group;
  size_t index_digits;
  int64_t index;
  const char* status_text;
  const char* value_text;
};
KD_INTERNAL bool read_numeric_variable(std::string_view body, const VariableRead& want,
                                       int64_t* value, Failure* fail);

// The first status digit of a 60. or 61. reply; false when there is none.
KD_INTERNAL bool read_status_digit(std::string_view body, uint64_t* status);

// The 61. settings reply against the profile's rows for this device. `requested` is the number
// of rows the read asked for. Answers false with `*fail` on a reply that cannot be read;
// otherwise `*need_write` tells whether the settings must be written, with the reasons (the
// WARN lines) in `warnings`.
struct SettingsDevice {
  uint32_t model;
  uint32_t version;
  uint32_t conn;
};
KD_INTERNAL bool check_settings(const Profile& p, const SettingsDevice& dev, std::string_view body,
                                size_t requested, bool* need_write,
                                std::vector<std::string>* warnings, Failure* fail);

// A 63. reply: its digit (0: the file is there); false when no digit can be read.
KD_INTERNAL bool read_file_status(std::string_view body, uint64_t* digit);
// The "error" text of a 62. final status character (the first of the body); empty for "0".
KD_INTERNAL std::string upload_status_text(std::string_view body);
// Whether a 29. reply names the terminal language that maps to `lang` (KD_lang_t).
KD_INTERNAL bool language_matches(std::string_view body, uint32_t lang);
// The terminal's code of a KD_lang_t ('1' English, '2' Spanish, '3' French); 0 for a language
// outside the table.
KD_INTERNAL char language_code(uint32_t lang);
// The load id of a 61. reply of variable 14/3; "" for any other reply.
KD_INTERNAL std::string read_loadid(std::string_view body);
// A 91. final print reply: SUCCESS, NOPAPER "No paper" or DEVICE_ERROR "Failed to print".
KD_INTERNAL Failure print_status(std::string_view body);
// Whether a 33. reply says a card is inserted ("I" after its first ten characters); `readable`
// tells whether there was such a character.
KD_INTERNAL bool card_inserted(std::string_view body, bool* readable);

}  // namespace kd::rba
