// PIN entry replies and the host's answer to the kernel.

#include "drivers/ingenico_rba/payment_replies.h"

#include <cstdlib>
#include <memory>
#include <strings.h>

#include "drivers/ingenico_rba/tags.h"
#include "kbase/hash_dict.h"
#include "ktlv/tlv.h"

namespace kd::rba {
namespace {

// Turns the text of a PIN or security code reply into a PinReply, and the host's answer into tag
// text for the terminal. Both readers look at the status digit first and leave through failure()
// on anything but '0', so pin and ksn are filled only on success. The host's data takes a longer
// way: it is parsed into a tag set, its 8A is adjusted there, and the set is written out again for
// tlv_to_rba_tags to convert. No state is kept between calls.
constexpr size_t kKsnChars = 20;
constexpr size_t kMaxField = 31;  // the terminal's PIN block and key serial fit 32-byte texts
constexpr size_t kMaxSeccode = 20;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

PinReply failure(KD_result_t code, std::string text) {
  PinReply r;
  r.code = code;
  r.text = std::move(text);
  return r;
}

}  // namespace

PinReply read_pin_reply(std::string_view body, bool dukpt) {
  if (body.empty() || !is_digit(body[0])) return failure(KD_RESULT_DEVICE_ERROR, "Could not parse response");
  switch (body[0]) {
    case '0':
      break;
    case '1':
      return failure(KD_RESULT_CANCEL, "Canceled");
    case '3':
      return failure(KD_RESULT_GENERICFAIL, "PIN key not loaded");
    case '7':
      return failure(KD_RESULT_DEVICE_ERROR, "Account mismatch");
    default:
      return failure(KD_RESULT_DEVICE_ERROR, std::string("Bad response (") + body[0] + ")");
  }
  const std::string_view rest = body.substr(1);
  // This check must come before the subtractions below, which would wrap on a shorter text. With
  // 36 characters left, the first 16 are the block and the last 20 the key serial.
  if (dukpt && rest.size() < kKsnChars) return failure(KD_RESULT_DEVICE_ERROR, "Could not parse pin");
  const std::string_view block = dukpt ? rest.substr(0, rest.size() - kKsnChars) : rest;
  // A DUKPT reply of exactly 20 characters passes the check above but leaves an empty block, so it
  // is refused here.
  if (block.empty() || block.size() > kMaxField) {
    return failure(KD_RESULT_DEVICE_ERROR, "Could not parse pin");
  }
  PinReply r;
  r.pin = std::string(block);
  if (dukpt) {
    std::string_view ksn = rest.substr(rest.size() - kKsnChars);
    // Case is ignored and one prefix at most is dropped: 20 characters become 16.
    if (strncasecmp(ksn.data(), "FFFF", 4) == 0) ksn.remove_prefix(4);
    r.ksn = std::string(ksn);
  }
  return r;
}

PinReply read_seccode_reply(std::string_view body) {
  if (body.empty()) return failure(KD_RESULT_DEVICE_ERROR, "Could not parse response");
  if (body[0] == '1') return failure(KD_RESULT_CANCEL, "Canceled");
  if (body[0] != '0') return failure(KD_RESULT_DEVICE_ERROR, std::string("Bad response (") + body[0] + ")");
  const std::string_view digits = body.substr(1);
  bool ok = !digits.empty() && digits.size() <= kMaxSeccode;
  for (char c : digits) ok = ok && is_digit(c);
  if (!ok) return failure(KD_RESULT_DEVICE_ERROR, "Could not determine pin");
  PinReply r;
  r.pin = std::string(digits);
  return r;
}

bool host_response_tags(std::string_view host_icc, bool no_host_response, std::string* tags,
                        std::string* err) {
  tags->clear();
  // Empty host data ends the work only when the host did answer; otherwise the 8A below is still
  // needed.
  if (host_icc.empty() && !no_host_response) return true;
  char errbuf[128] = "";
  const std::string hex(host_icc);
  std::unique_ptr<K_hash_dict_t, void (*)(K_hash_dict_t*)> set(
      K_tlv_parse_tlv(hex.c_str(), errbuf, sizeof errbuf), K_hash_dict_destroy);
  if (set == nullptr) {
    *err = errbuf;
    return false;
  }
  const char* code = K_tlv_tag_get_data_raw(set.get(), "8A");
  if (no_host_response) {
    // Values are the hex of ASCII text: 5A33 is "Z3". This replaces an 8A the host may have sent.
    K_tlv_tag_insert_binary(set.get(), "8A", "5A33", nullptr, 0);
  } else if (code != nullptr && std::string_view(code) == "3535") {
    K_tlv_tag_insert_binary(set.get(), "8A", "3035", nullptr, 0);
  }
  char* out = K_tlv_output_tlv(0, set.get(), errbuf, sizeof errbuf);
  if (out == nullptr) {
    *err = errbuf;
    return false;
  }
  std::optional<std::string> text = tlv_to_rba_tags(out, "*8A|91|71|72", err);
  // Freed before the result is tested, so a failed conversion releases it too.
  std::free(out);
  if (!text) return false;
  *tags = std::move(*text);
  return true;
}

}  // namespace kd::rba
