// Readers of the device-management replies.

#include "drivers/ingenico_rba/replies.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "drivers/ingenico_rba/messages.h"
#include "kbase/ascii.hpp"

namespace kd::rba {
namespace {

// Reads the bodies of terminal replies and turns them into values, match results or a Failure for
// the calling flow. The functions keep no state between calls: each works on its own string view,
// and the helpers below consume that view from the front, so fields must be taken in reply order.
// Readers that take a Failure fill it at the first problem and return false, and what was written
// to the outputs before that point stays there. The settings check is the one that goes beyond
// parsing: it compares reported values with the profile's rows and decides whether they have to be
// written.
constexpr size_t kMaxText = 127;    // a 07. text field
constexpr size_t kMaxValue = 255;   // a settings value
constexpr size_t kUnitFields = 15;

void set_fault(Failure* f, KD_result_t code, std::string text) {
  f->code = code;
  f->text = std::move(text);
}

// The format must hold exactly one conversion and it must be %lld, because the argument is passed
// as a long long. Text beyond 127 characters is cut.
std::string printf_text(const char* format, long long v) {
  char buf[128];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

// A decimal number at the start of `*text` (consumed); false when no digit is there.
bool take_number(std::string_view* text, int64_t* out) {
  size_t n = 0;
  int64_t v = 0;
  // Stopping at 18 digits keeps the sum inside int64_t. In a longer run the remaining digits stay
  // in the text for whoever reads next.
  while (n < text->size() && n < 18 && std::isdigit(static_cast<unsigned char>((*text)[n]))) {
    v = v * 10 + ((*text)[n] - '0');
    ++n;
  }
  // With no digit, neither the text nor the output is changed.
  if (n == 0) return false;
  text->remove_prefix(n);
  *out = v;
  return true;
}

// Takes a field of fixed width, unlike take_number, which runs to the first non-digit. The view
// moves on only when the digits could be read.
bool take_digits(std::string_view* text, size_t n, int64_t* out) {
  uint64_t v = 0;
  if (!read_digits(*text, n, &v)) return false;
  text->remove_prefix(n);
  *out = static_cast<int64_t>(v);
  return true;
}

// A signed decimal value as the settings compare it: a leading '-' allowed, 0 when none reads.
int64_t to_int(std::string_view text) {
  // The sign is stripped here because take_number accepts digits only: "-5" gives -5, "12ab" gives
  // 12, and both "" and "abc" give 0. A caller therefore cannot tell an unreadable value from a
  // real zero.
  bool neg = !text.empty() && text.front() == '-';
  if (neg) text.remove_prefix(1);
  int64_t v = 0;
  if (!take_number(&text, &v)) return 0;
  return neg ? -v : v;
}

}  // namespace

bool read_unit_data(const Profile& p, std::string_view body, UnitData* out, Failure* fail) {
  const std::vector<std::string_view> f = split(body, kFs);
  // Taking the larger of the two counts guarantees that f[14], the highest index used below,
  // exists even when the profile asks for fewer fields.
  if (f.size() < std::max(kUnitFields, p.unit_fields)) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, "Info parse failed: Not enough data.");
    return false;
  }
  out->enough_fields = true;
  const std::string_view model = f[1].substr(0, kMaxText);
  if (model.empty()) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, "Could not read model");
    return false;
  }
  out->model_text = std::string(trim(model));
  // The parser takes a C string, and a view into the reply is not null-terminated, so the text is
  // copied first. The version field is copied for the same reason.
  const std::string model_text(model);
  out->model = model_from_str(p, model_text.c_str());
  if (out->model == 0) {
    set_fault(fail, KD_RESULT_DEVICE_UNSUPPORTED,
              "Unsupported device model: '" + std::string(model) + "'");
    return false;
  }
  out->serial = std::string(trim(f[2].substr(0, kMaxText)));
  if (f[8].empty()) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR,
              std::string("Could not read ") + p.app_lower + " version");
    return false;
  }
  const std::string field(f[8].substr(0, kMaxText));
  out->version = p.version_parser != nullptr ? p.version_parser(field.c_str())
                                             : parse_version(field.c_str());
  char six[16];
  // Zero padding keeps the text at six digits or more: version 10203 becomes "010203".
  std::snprintf(six, sizeof six, "%06u", out->version);
  out->version_text = six;
  // Zero means a failed parse only for the default parser. With the profile's own parser a zero
  // goes on to the support check, which decides.
  if (out->version == 0 && p.version_parser == nullptr) {
    set_fault(fail, KD_RESULT_DEVICE_UNSUPPORTED, "Could not parse version: " + out->version_text);
    return false;
  }
  if (!version_is_supported(p, out->version)) {
    set_fault(fail, KD_RESULT_DEVICE_UNSUPPORTED,
              std::string(p.app) + " version not supported: " + out->version_text);
    return false;
  }
  if (f[13].empty()) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, "Could not read manufacturing serialnum");
    return false;
  }
  out->mfgsn = std::string(trim(f[13].substr(0, kMaxText)));
  if (f[14].empty()) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, "Could not read kernel version");
    return false;
  }
  out->kernel = std::string(trim(f[14].substr(0, kMaxText)));
  // The fallback needs mfgsn, so it comes last. If an earlier step fails, an empty serial stays
  // empty.
  if (out->serial.empty()) out->serial = out->mfgsn;
  return true;
}

std::string serial_store_text(std::string_view serial) {
  // Right-justified: a longer serial keeps its last eight characters.
  if (serial.size() > 8) serial = serial.substr(serial.size() - 8);
  return justify(serial, 8, '0', false);
}

bool read_stored_serial(std::string_view body, bool swap_check, std::string* value) {
  // The literal is split because a hex escape takes every hex digit that follows; written in one
  // piece, the "10" would become part of the \x1d escape.
  constexpr std::string_view kVar = "4\x1d" "10\x1d";
  if (body.size() < 1 || body[0] != '2') return false;
  body.remove_prefix(1);
  if (body.substr(0, kVar.size()) != kVar) return false;
  body.remove_prefix(kVar.size());
  if (!swap_check) {
    if (body.size() < 8) return false;
    *value = std::string(body.substr(0, 8));
    return true;
  }
  // A separator at offset 12 gives 12 characters and one at offset 20 gives 15. Without a
  // separator, fewer than eight characters are accepted here, unlike in the exact read above.
  const size_t fs = body.find(kFs);
  *value = std::string(fs != std::string_view::npos ? body.substr(0, std::min<size_t>(fs, 15))
                                                    : body.substr(0, 8));
  return true;
}

// The view moves through the reply step by step. With four-digit widths, group 7 and index 29, a
// body of "2", "0007", a separator, "0029", a separator and "12" yields 12. The output is written
// only when everything before it matched.
bool read_numeric_variable(std::string_view body, const VariableRead& want, int64_t* value,
                           Failure* fail) {
  int64_t status = 0, group = 0, index = 0;
  if (!take_digits(&body, 1, &status) || status != 2) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, want.status_text);
    return false;
  }
  if (!take_digits(&body, want.group_digits, &group)) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, "Group parse failed");
    return false;
  }
  if (group != want.group) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, printf_text("Incorrect group returned: %lld", group));
    return false;
  }
  // Skips one separator character without checking which it is. The min is needed because removing
  // a prefix from an empty view is undefined behaviour.
  body.remove_prefix(std::min<size_t>(1, body.size()));
  if (!take_digits(&body, want.index_digits, &index)) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, "Index parse failed");
    return false;
  }
  if (index != want.index) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, printf_text("Incorrect index returned: %lld", index));
    return false;
  }
  body.remove_prefix(std::min<size_t>(1, body.size()));
  if (!take_number(&body, value)) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, want.value_text);
    return false;
  }
  return true;
}

bool read_status_digit(std::string_view body, uint64_t* status) {
  return read_digits(body, 1, status);
}

bool check_settings(const Profile& p, const SettingsDevice& dev, std::string_view body,
                    size_t requested, bool* need_write, std::vector<std::string>* warnings,
                    Failure* fail) {
  constexpr const char* kWhy = "Setting need write";
  uint64_t status = 0;
  const bool has_status = read_digits(body, 1, &status);
  if (!has_status || status != 2) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR,
              "Device settings read failure: " + std::to_string(has_status ? status : UINT64_MAX));
    return false;
  }
  body.remove_prefix(1);
  if (body.empty()) {
    set_fault(fail, KD_RESULT_DEVICE_ERROR, "Settings parse failed: No data.");
    return false;
  }
  *need_write = false;
  // Counts matching profile rows, not reply items, for the comparison with `requested` at the end.
  size_t seen = 0;
  char line[512];
  for (std::string_view item : split(body, kFs)) {
    const std::vector<std::string_view> parts = split(item, kGs);
    // Items that are not exactly group, index and value are passed over without an error; they
    // show up only as a shortfall in `seen`.
    if (parts.size() != 3) continue;
    int64_t group = 0, index = 0;
    std::string_view g = parts[0], i = parts[1];
    if (!take_number(&g, &group) || !take_number(&i, &index)) continue;
    for (const SettingRow& row : p.settings) {
      if (row.group != group || row.index != index ||
          !setting_applies(row, dev.model, dev.version, dev.conn)) {
        continue;
      }
      ++seen;
      // The row counts as seen, but its value is neither measured nor compared.
      if (row.kind == SettingKind::kIdleScreen) continue;
      if (parts[2].size() > kMaxValue) {
        std::snprintf(line, sizeof line, "Failed to parse config value (%lld:%lld)",
                      static_cast<long long>(group), static_cast<long long>(index));
        set_fault(fail, KD_RESULT_DEVICE_ERROR, line);
        return false;
      }
      const std::string_view text = parts[2];
      const int64_t v = to_int(text);
      bool write = false;
      // Clearing the buffer keeps an earlier row's message from being reported again. A case that
      // sets `write` but leaves the line empty asks for a write without a warning.
      line[0] = '\0';
      switch (row.kind) {
        case SettingKind::kFixed:
          if (v != row.value) {
            write = true;
            std::snprintf(line, sizeof line, "%s: %d.%d: got %d, expected %d", kWhy,
                          static_cast<int>(group), static_cast<int>(index), static_cast<int>(v),
                          static_cast<int>(row.value));
          }
          break;
        case SettingKind::kAdmsg: {
          // The expected value depends on the version: 1 below the profile's threshold, 0 from the
          // threshold on.
          const int64_t want = dev.version < p.admsg_version ? 1 : 0;
          if (v != want) {
            write = true;
            std::snprintf(line, sizeof line, "%s: admsg got %lld, expected %lld", kWhy,
                          static_cast<long long>(v), static_cast<long long>(want));
          }
          break;
        }
        case SettingKind::kRebootTime:
          // Text that does not read as a number counts as 0 too, so it also asks for a write.
          write = v == 0;
          break;
        case SettingKind::kDebitConfig:
          if (!k::iequals(text, p.debit_config)) {
            write = true;
            std::snprintf(line, sizeof line, "%s: Debit config does not match", kWhy);
          }
          break;
        case SettingKind::kCreditConfig:
          if (!k::iequals(text, p.credit_config)) {
            write = true;
            std::snprintf(line, sizeof line, "%s: Credit config does not match", kWhy);
          }
          break;
        case SettingKind::kAppSelection:
          if (v != row.value) {
            write = true;
            std::snprintf(line, sizeof line, "%s: application selection: got %lld, expected %lld ",
                          kWhy, static_cast<long long>(v), static_cast<long long>(row.value));
          }
          break;
        case SettingKind::kOqcSteps:
          if (!k::iequals(text, p.oqc_steps)) {
            write = true;
            std::snprintf(line, sizeof line, "%s: Optimized Quick Chip Step List does not match",
                          kWhy);
          }
          break;
        case SettingKind::kRemoveCardVolume:
          if (v == 0) {
            write = true;
            std::snprintf(line, sizeof line, "%s: Remove card beep is silenced", kWhy);
          }
          break;
        case SettingKind::kIdleScreen:
          break;
      }
      if (line[0] != '\0') warnings->push_back(line);
      if (write) *need_write = true;
    }
  }
  // Catches rows the terminal left out, such as 11 seen of 12 requested. It is skipped when a
  // mismatch has already asked for the write.
  if (!*need_write && seen != requested) {
    warnings->push_back(std::string(kWhy) + ": Not all settings seen");
    *need_write = true;
  }
  return true;
}

bool read_file_status(std::string_view body, uint64_t* digit) { return read_digits(body, 1, digit); }

std::string upload_status_text(std::string_view body) {
  const char c = body.empty() ? static_cast<char>(255) : body[0];
  switch (c) {
    case '0':
      return {};
    case '1':
      return "Request out of order";
    case '2':
      return "File input/output error";
    case '3':
      return "Data error";
    case '4':
      return "Software activation error. The .OGZ package loaded, but it could not be activated "
             "due to an internal error";
    case '7':
      return "Disallowed while performing transaction";
    case '8':
      return "Error unzipping file";
    case '9':
      return "Abort current file";
    default:
      return std::string("Failed to upload file - ") + c;
  }
}

char language_code(uint32_t lang) {
  switch (lang) {
    case 0:  // EN
    case 3:  // DE
    case 4:  // IT
      return '1';
    case 1:  // FR
      return '3';
    case 2:  // ES
      return '2';
    default:
      // This is the null character, not the digit '0', so a caller can test it as false.
      return 0;
  }
}

bool language_matches(std::string_view body, uint32_t lang) {
  // The code sits at offset 8, so the body needs at least nine characters.
  if (body.size() < 9 || body[0] != '2') return false;
  int64_t read = -1;
  switch (body[8]) {
    case '1':
      read = 0;
      break;
    case '2':
      read = 2;
      break;
    case '3':
      read = 1;
      break;
    default:
      return false;
  }
  return read == static_cast<int64_t>(lang);
}

std::string read_loadid(std::string_view body) {
  constexpr std::string_view kHead = "2" "14\x1d" "3\x1d";
  if (body.substr(0, kHead.size()) != kHead) return {};
  body.remove_prefix(kHead.size());
  // Without a separator, find returns npos and substr takes the whole rest. An empty load id gives
  // the same result as a reply that does not match.
  return std::string(body.substr(0, body.find(kFs)));
}

Failure print_status(std::string_view body) {
  Failure f;
  // An empty body becomes a null character, which falls through to the "Failed to print" case.
  const char c = body.empty() ? '\0' : body[0];
  if (c == '0' || c == '1') return f;
  if (c == '3') {
    set_fault(&f, KD_RESULT_NOPAPER, "No paper");
  } else {
    set_fault(&f, KD_RESULT_DEVICE_ERROR, "Failed to print");
  }
  return f;
}

bool card_inserted(std::string_view body, bool* readable) {
  *readable = body.size() > 10;
  // The size test comes first so that offset 10 is never read from a shorter body. A false result
  // means "no card" only when `readable` is true.
  return *readable && body[10] == 'I';
}

}  // namespace kd::rba
