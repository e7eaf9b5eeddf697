// Readers of the MAC, E2E identifier and credential replies.

#include "drivers/ingenico_rba/security_replies.h"

#include <cstdio>

#include "drivers/ingenico_rba/messages.h"

namespace kd::rba {
namespace {

constexpr size_t kMacChars = 8;
constexpr size_t kKsnChars = 20;

Failure failure(KD_result_t code, const char* format, uint64_t v) {
  char text[96];
  std::snprintf(text, sizeof text, format, static_cast<long long>(v));
  return {code, text};
}

// The terminal's status digit of an 80. or 81. reply other than 0.
Failure status_failure(uint64_t status, const char* own) {
  if (status == 1) return failure(KD_RESULT_DEVICE_ERROR, own, status);
  if (status == 9) return failure(KD_RESULT_DEVICE_ERROR, "Security Application Failure (%lld)", status);
  return failure(KD_RESULT_DEVICE_ERROR, "Invalid response (%lld)", status);
}

uint8_t lower(uint8_t c) {
  // No branch on the byte: the compare must not tell where the MACs differ.
  const uint8_t upper = static_cast<uint8_t>(static_cast<uint8_t>(c - 'A') < 26);
  return static_cast<uint8_t>(c | (upper << 5));
}

// A decimal number at the start of `*text` (consumed); false when no digit is there.
bool take_number(std::string_view* text, uint64_t* out) {
  size_t n = 0;
  uint64_t v = 0;
  while (n < text->size() && n < 18 && (*text)[n] >= '0' && (*text)[n] <= '9') {
    v = v * 10 + static_cast<uint64_t>((*text)[n] - '0');
    ++n;
  }
  if (n == 0) return false;
  text->remove_prefix(n);
  *out = v;
  return true;
}

// The value of a field "14" GS index GS value; empty when the field is another.
std::string_view credential(std::string_view field, char index) {
  const char prefix[] = {'1', '4', kGs, index, kGs};
  const std::string_view p(prefix, sizeof prefix);
  if (field.substr(0, p.size()) != p) return {};
  const std::string_view value = field.substr(p.size());
  return value.substr(0, value.find(kGs));
}

}  // namespace

MacReply read_mac_generate(std::string_view body) {
  MacReply r;
  uint64_t status = 0;
  if (!read_digits(body, 1, &status)) {
    r.fail = {KD_RESULT_DEVICE_ERROR, "Could not parse response"};
    return r;
  }
  if (status != 0) {
    r.fail = status_failure(status, "MAC Generate Failure (%lld)");
    return r;
  }
  const std::string_view rest = body.substr(1);
  // A short MAC would otherwise be reported as success with an empty "mac".
  if (rest.size() < kMacChars) {
    r.fail = {KD_RESULT_DEVICE_ERROR, "Could not parse response"};
    return r;
  }
  r.mac = std::string(rest.substr(0, kMacChars));
  if (rest.size() > kMacChars && rest[kMacChars] == ':') {
    r.ksn = std::string(rest.substr(kMacChars + 1, kKsnChars));
  }
  return r;
}

bool mac_equal(std::string_view a, std::string_view b) {
  uint8_t diff = a.size() == b.size() ? 0 : 1;
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    diff |= static_cast<uint8_t>(lower(static_cast<uint8_t>(a[i])) ^
                                 lower(static_cast<uint8_t>(b[i])));
  }
  return diff == 0;
}

Failure read_mac_verify(std::string_view body, std::string_view expected) {
  uint64_t status = 0;
  if (!read_digits(body, 1, &status)) return {KD_RESULT_DEVICE_ERROR, "Could not parse response"};
  if (status != 0) return status_failure(status, "MAC Verification Failure (%lld)");
  // Fewer than eight characters count as differing.
  const std::string_view mac = body.substr(1, kMacChars);
  if (mac.size() < kMacChars || !mac_equal(mac, expected)) {
    return {KD_RESULT_MACFAILURE, "given MAC did not match given data"};
  }
  return {};
}

bool variable_holds(std::string_view body, uint64_t group, uint64_t index, std::string_view value,
                    bool exact) {
  uint64_t status = 0;
  if (!read_digits(body, 1, &status) || status != 2) return false;
  body.remove_prefix(1);
  uint64_t n = 0;
  if (!take_number(&body, &n) || n != group || body.empty()) return false;
  body.remove_prefix(1);
  if (!take_number(&body, &n) || n != index || body.empty()) return false;
  body.remove_prefix(1);
  if (exact) return body.substr(0, body.find(kFs)) == value;
  return body.substr(0, value.size()) == value;
}

bool read_credentials(std::string_view body, std::string* username, std::string* password,
                      std::string* secret) {
  username->clear();
  password->clear();
  if (secret != nullptr) secret->clear();
  if (body.empty() || body[0] != '2') return false;
  FieldReader fields(body.substr(1), kFs);
  std::string_view field;
  while (fields.next(&field)) {
    if (std::string_view v = credential(field, '4'); !v.empty()) *username = std::string(v);
    if (std::string_view v = credential(field, '5'); !v.empty()) *password = std::string(v);
    if (std::string_view v = credential(field, '6'); secret != nullptr && !v.empty()) {
      *secret = std::string(v);
    }
  }
  return true;
}

}  // namespace kd::rba
