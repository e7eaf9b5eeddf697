// XPI prompt payloads.

#include "drivers/xpi/prompt_messages.h"

#include <cstdio>
#include <span>

#include "drivers/xpi/messages.h"

namespace kd::xpi {
namespace {

// Builds the data part of each prompt request and turns the replies into an Answer or a Keyed
// record. The builders join fields with kFs and pass the texts they are given through clean_text.
// Most readers take the status first, map failures through small FailRow tables, and then check
// the length of what follows before they return it. Nothing is sent or kept here, so the caller
// repeats a request when `again` is set, and joins the parts from read_signature_part before it
// calls read_signature.
constexpr size_t kMaxValue = 63;
constexpr size_t kMaxAmount = 31;
constexpr size_t kMaxKeyedPart = 31;
constexpr size_t kListLabel = 9;
constexpr size_t kListFieldsMin = 3;
constexpr size_t kPinBlock = 16;

// The value stays unset on a failure, so a reader of an Answer must look at the result before it
// uses the value.
Answer failed(KD_result_t code, std::string text) {
  Answer a;
  a.result = code;
  a.error = std::move(text);
  return a;
}

Answer unknown_code(int64_t status) {
  char text[64];
  std::snprintf(text, sizeof text, "Unknown response code (%lld)", static_cast<long long>(status));
  return failed(KD_RESULT_DEVICE_ERROR, text);
}

// The result stays SUCCESS and no value is set, so a caller has to test `again` before it takes
// the answer as final.
Answer again() {
  Answer a;
  a.again = true;
  return a;
}

// The failures of a prompt's status table; `other` for a status no row names (null: "Unknown
// response code (%lld)").
struct FailRow {
  int64_t status;
  KD_result_t result;
  const char* error;
};
// The first row that matches wins. With `other` null an unlisted status is put into the text, so
// kMissing against kEntryRows, which has no row for it, gives "Unknown response code (-1)".
Answer failure(std::span<const FailRow> rows, int64_t status, const char* other = nullptr) {
  for (const FailRow& r : rows) {
    if (r.status == status) return failed(r.result, r.error);
  }
  return other != nullptr ? failed(KD_RESULT_DEVICE_ERROR, other) : unknown_code(status);
}

// Status 1 to 3 of the typed and amount entries.
constexpr FailRow kEntryRows[] = {{1, KD_RESULT_DEVICE_ERROR, "Failed"},
                                  {2, KD_RESULT_TIMEOUT, "Timeout"},
                                  {3, KD_RESULT_CANCEL, "Canceled"}};
constexpr FailRow kListRows[] = {{1, KD_RESULT_DEVICE_ERROR, "Could not determine selection"},
                                 {2, KD_RESULT_TIMEOUT, "Timeout"},
                                 {3, KD_RESULT_CANCEL, "Canceled"},
                                 {4, KD_RESULT_CORRECTION, "corection selected"},
                                 {kMissing, KD_RESULT_DEVICE_ERROR, "Missing response code"}};
constexpr FailRow kSignatureRows[] = {
    {1, KD_RESULT_DEVICE_ERROR, "Device does not support signature capture"},
    {2, KD_RESULT_TIMEOUT, "Timeout"},
    {3, KD_RESULT_CANCEL, "Cancel"}};

Answer value_of(std::string v) {
  Answer a;
  a.value = std::move(v);
  return a;
}

std::string fs() { return std::string(1, kFs); }

}  // namespace

std::string confirm_data(std::string_view prompt) {
  std::string out;
  append_display_message(&out, clean_text(prompt), 4, 16, false);
  return out;
}

std::string input_data(std::string_view prompt, bool masked) {
  std::string out;
  append_display_message(&out, clean_text(prompt), 3, 16, false);
  return out + "05" + fs() + "15" + fs() + (masked ? "1" : "0") + fs() + "255";
}

std::string amount_input_data(std::string_view prompt) { return fs() + fs() + clean_text(prompt); }

// Labels are cut after cleaning, so the limit of 9 applies to the characters sent. The second loop
// goes on from the same counter: one label gives its text and FS, then two more FS, three fields
// in all, while four labels get no padding.
std::string list_data(std::string_view title, const std::vector<std::string>& labels) {
  std::string out;
  append_display_message(&out, clean_text(title), 2, kListLabel, false);
  size_t n = 0;
  for (; n < labels.size() && n < kListShown; ++n) {
    out += clean_text(labels[n]).substr(0, kListLabel);
    out.push_back(kFs);
  }
  for (; n < kListFieldsMin; ++n) out.push_back(kFs);
  return out;
}

std::string signature_data(bool more) { return fs() + (more ? "1" : "0") + fs() + "1"; }

std::string pin_data(std::string_view account, std::string_view prompt, std::string_view wait) {
  return "." + clean_text(account) + fs() + "0412" + "N" + clean_text(prompt) + fs() + fs() +
         clean_text(wait);
}

std::string keyed_data(bool cvv) {
  return "0" + fs() + "0101" + fs() + (cvv ? "1" : "0") + "0" + fs() + "999";
}

// The selection is read only after the leading "000". A selection of 2 is a successful answer with
// the value "no", so the result alone does not tell whether the user agreed; selection 1 is a
// failure with KD_RESULT_CORRECTION.
Answer read_confirm(std::string_view answer) {
  if (!answer.starts_with("000")) return failed(KD_RESULT_DEVICE_ERROR, "Unknown return code");
  const int64_t status = read_status(answer.substr(3));
  switch (status) {
    case 0:
      return value_of("yes");
    case 1:
      return failed(KD_RESULT_CORRECTION, "Correction");
    case 2:
      return value_of("no");
    case 4:
      return failed(KD_RESULT_TIMEOUT, "Timeout");
    default: {
      char text[64];
      std::snprintf(text, sizeof text, "Unsupported selection %lld",
                    static_cast<long long>(status));
      return failed(KD_RESULT_DEVICE_ERROR, text);
    }
  }
}

Answer read_input(std::string_view answer) {
  if (answer.empty()) return failed(KD_RESULT_CANCEL, "Canceled");
  const int64_t status = read_status(answer);
  // Status 4 is taken out before the failure lookup, which has no row for it and would report an
  // unknown code.
  if (status == 4) return again();
  if (status != 0) return failure(kEntryRows, status);
  const size_t sep = answer.find(kFs);
  // A reply without a separator is treated like one with an empty value, and both fail below. A
  // value of 63 characters still passes and one of 64 is refused, never shortened.
  const std::string_view v =
      sep == std::string_view::npos ? std::string_view() : answer.substr(sep + 1);
  if (v.empty() || v.size() > kMaxValue)
    return failed(KD_RESULT_DEVICE_ERROR, "Could not read data");
  return value_of(std::string(v));
}

// Status 4 is accepted here like 0, where read_input asks again for it. The amount starts straight
// after the two status characters, with no separator, and an empty or overlong amount becomes "0"
// instead of a failure.
Answer read_input_amount(std::string_view answer) {
  if (answer.empty()) return failed(KD_RESULT_CANCEL, "Canceled");
  const int64_t status = read_status(answer);
  if (status != 0 && status != 4) return failure(kEntryRows, status);
  const std::string_view v = answer.substr(2);
  return value_of(v.empty() || v.size() > kMaxAmount ? "0" : std::string(v));
}

// Statuses 10 to 13 stand for the four entries that list_data can show, so 12 gives values[2]. A
// choice past the end of `values` succeeds with an empty string, for instance 13 with three
// values. Status 0 must be handled before the range check, or it would end as "Unknown return
// code".
Answer read_select(std::string_view answer, const std::vector<std::string>& values) {
  const int64_t status = read_status(answer);
  if (status == 0) return again();
  if (status < 10 || status > 13) return failure(kListRows, status, "Unknown return code");
  const auto i = static_cast<size_t>(status - 10);
  return value_of(i < values.size() ? values[i] : std::string());
}

Answer read_signature_part(std::string_view answer) {
  const int64_t status = read_status(answer);
  if (status != 0 && status != 4) return failure(kSignatureRows, status);
  Answer a = value_of(std::string(answer.substr(2)));
  // Here `again` comes together with a value: the caller has to keep this part before it asks for
  // the next one.
  a.again = status == 4;
  return a;
}

// Only the prefix is checked, without regard to case. The base64 text is passed on undecoded, and
// a text that is nothing but the prefix gives an empty value with SUCCESS.
Answer read_signature(std::string_view text) {
  if (text.size() < kPngPrefix.size() ||
      !equal_nocase(text.substr(0, kPngPrefix.size()), kPngPrefix)) {
    return failed(KD_RESULT_DEVICE_ERROR, "Signature capture failed: error during TIFF conversion");
  }
  return value_of(std::string(text.substr(kPngPrefix.size())));
}

Answer read_pin(std::string_view answer, std::string* ksn) {
  if (answer.starts_with("71")) {
    const std::string_view rest = answer.substr(2);
    if (rest.empty()) {
      return failed(KD_RESULT_DEVICE_ERROR, "PIN failure: code (255)");
    }
    switch (rest[0]) {
      case '0': {
        // The PIN block is the last 16 characters and whatever stands before it is the KSN. With
        // 36 characters the KSN takes the first 20; with exactly 16 it is empty and still
        // accepted. `ksn` is written only once both length checks have passed.
        const std::string_view data = rest.substr(1);
        if (data.size() < kPinBlock) return failed(KD_RESULT_DEVICE_ERROR, "Could not parse pin");
        const std::string_view k = data.substr(0, data.size() - kPinBlock);
        if (k.size() > kMaxKeyedPart) return failed(KD_RESULT_DEVICE_ERROR, "Could not parse ksn");
        *ksn = std::string(k);
        return value_of(std::string(data.substr(data.size() - kPinBlock)));
      }
      case '1':
        return failed(KD_RESULT_DEVICE_ERROR, "No PIN key loaded in device");
      case '2':
        return failed(KD_RESULT_DEVICE_ERROR, "Missing or invalid account number");
      case '3':
        return failed(KD_RESULT_DEVICE_ERROR, "GUI or IPP error");
      case '9':
        return failed(KD_RESULT_DEVICE_ERROR, "Invalid parameter");
      default: {
        // The number shown is the character's code, not its digit: '4' prints as 52.
        char text[64];
        std::snprintf(text, sizeof text, "PIN failure: code (%llu)",
                      static_cast<unsigned long long>(static_cast<uint8_t>(rest[0])));
        return failed(KD_RESULT_DEVICE_ERROR, text);
      }
    }
  }
  if (answer.starts_with("Z6")) {
    // The status follows the three characters of "Z62", but only "Z6" was matched above. The size
    // test keeps substr(3) from throwing on a reply of two characters.
    const int64_t status = read_status(answer.size() >= 3 ? answer.substr(3) : std::string_view());
    if (status == 6) return failed(KD_RESULT_TIMEOUT, "Timeout");
    if (status == 3) return failed(KD_RESULT_CANCEL, "Canceled");
    char text[64];
    std::snprintf(text, sizeof text, "Unknown Z62 response code: %lld",
                  static_cast<long long>(status));
    return failed(KD_RESULT_DEVICE_ERROR, text);
  }
  return failed(KD_RESULT_DEVICE_ERROR, "Unrecognized Z62 response");
}

// For "123" FS "2712" FS "1999" the account is "123", the expiry is swapped to "1227", and after
// the separator and one more byte the cv is "999". Without bytes after the separator, cv is left
// as it was. Fields are stored as they are read, so after a false return `out` may be partly
// filled.
bool read_keyed(std::string_view fields, Keyed* out) {
  const size_t sep = fields.find(kFs);
  if (sep == std::string_view::npos || sep > kMaxKeyedPart) return false;
  out->account = std::string(fields.substr(0, sep));
  std::string_view rest = fields.substr(sep + 1);
  if (rest.size() < 4) return false;
  out->expdate = std::string(rest.substr(2, 2)) + std::string(rest.substr(0, 2));
  rest.remove_prefix(4);
  if (!rest.empty()) rest.remove_prefix(1);
  if (!rest.empty()) {
    rest.remove_prefix(1);
    if (rest.size() > kMaxKeyedPart) return false;
    out->cv = std::string(rest);
  }
  return true;
}

}  // namespace kd::xpi
