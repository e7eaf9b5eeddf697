// The Augusta's message readers and request bodies.

#include "drivers/idtech_nga/augusta_messages.h"

#include <cstdio>
#include <ctime>

#include "drivers/idtech_nga/augusta_driver.h"
#include "drivers/idtech_nga/augusta_profile.h"
#include "drivers/idtech_nga/frames.h"
#include "drivers/idtech_nga/message_io.h"
#include "drivers/idtech_nga/payment.h"
#include "drivers/idtech_nga/replies.h"
#include "kbase/buf.h"

namespace kd::idtech {

// Reads the reader's on-screen message and its card status byte, and writes the clock and EMV
// requests as hex text. The message check looks at its three marker bytes before it consumes
// anything, so after kOutNone the caller can still parse the same reply as something else. The EMV
// builders start from a command prefix and append fields kept under state keys such as kAmount, so
// those values must be parked before a builder runs. Each finished buffer goes through body_hex,
// which also frees it.
int KD_augusta_check_for_output_message(K_parser_t* reply, KD_dev_t* dev, const char* op,
                                        std::vector<KD_idtech_msgtag_t>* tags,
                                        std::vector<std::string>* texts) noexcept {
  const uint8_t* b = K_parser_current(reply);
  if (K_parser_remaining(reply) < 3 || b[0] != 0x49 || b[1] != 0x72 || b[2] != 0x01) return kOutNone;
  K_parser_skip(reply, 3);
  auto fail = [&](const char* format) {
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, format, op);
    return kOutFailed;
  };
  uint16_t overall = 0;
  if (!KD_nga_read_len(reply, &overall)) {
    return fail("%s: couldn't read overall length of output message");
  }
  // The stated length has to match what is left exactly, so a cut-off message and one with extra
  // bytes are both refused.
  if (overall != K_parser_remaining(reply)) return fail("%s: length of output message is inconsistent");
  uint8_t mode = 0;
  if (!K_parser_read_byte(reply, &mode)) {
    return fail("%s: couldn't read display mode from output message");
  }
  const int tag = KD_idtech_display_mode_to_tag(dev, mode);
  // Clear screen ends here, before the keypad field and the texts are read. Both lists are
  // optional.
  if (tag == kOutClearScreen) {
    if (tags != nullptr) tags->clear();
    if (texts != nullptr) texts->clear();
    return kOutClearScreen;
  }
  if (tag == kOutFailed) {
    // Logged directly because fail passes only op, and this format also needs the mode byte.
    KD_idtech_log_error(dev, KD_RESULT_DEVICE_ERROR, "%s: unrecognized message display code 0x%02X",
                        op, mode);
    return kOutFailed;
  }
  uint16_t keypad = 0;
  if (!KD_nga_read_len(reply, &keypad)) {
    return fail("%s: output message is missing keypad entry timeout field length");
  }
  if (!K_parser_skip(reply, keypad)) {
    return fail("%s: output message is missing keypad entry timeout field");
  }
  if (!KD_nga_parse_output_message(reply, dev, op, tags, texts)) return kOutFailed;
  return tag;
}

// Only bit 0x02 counts: status 0x03 means seated, 0x01 does not. An empty reply leaves *seated as
// it was.
bool augusta_card_seated(K_parser_t* reply, bool* seated) noexcept {
  uint8_t status = 0;
  if (!K_parser_read_byte(reply, &status)) return false;
  *seated = (status & 0x02) != 0;
  return true;
}

bool augusta_clock_request(int64_t t, std::string* hex, std::string* shown, int* year) noexcept {
  *year = 0;
  if (t == 0) return false;
  const std::time_t when = static_cast<std::time_t>(t);
  std::tm local{};
  if (localtime_r(&when, &local) == nullptr) return false;
  *year = local.tm_year + 1900;
  // The request carries a two-digit year, so the century must be 20xx. 2014 is refused and 2015
  // passes.
  if (*year % 100 <= 14 || *year < 2000 || *year > 2099) return false;
  char buf[64];
  // tm_year counts from 1900, so 2025 is 125 and is written as 25; tm_mon counts from 0.
  std::snprintf(buf, sizeof buf, "%s%02d%02d%02d%02d%02d%02d00", augusta_cmd::kSetDatetime,
                local.tm_year % 100, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec);
  *hex = buf;
  std::strftime(buf, sizeof buf, "%m-%d-%Y %H:%M:%S", &local);
  *shown = buf;
  return true;
}

namespace {

// Takes ownership of b: the text is copied out first, and b is gone afterwards.
std::string body_hex(K_buf_t* b) {
  std::string out(reinterpret_cast<const char*>(K_buf_data(b)), K_buf_len(b));
  K_buf_destroy(b);
  return out;
}

}  // namespace

bool augusta_start_request(KD_dev_t* dev, std::string* hex) noexcept {
  K_buf_t* b = K_buf_create(256);
  K_buf_add_str(b, augusta_cmd::kStartEmv);
  if (!KD_idtech_write_start_payment(dev, b, 0x00, kInterfaces, kAmount, kTrantype)) {
    // This path never reaches body_hex, so the buffer is freed here.
    K_buf_destroy(b);
    return false;
  }
  *hex = body_hex(b);
  return true;
}

std::string augusta_continue_request(KD_dev_t* dev) noexcept {
  K_buf_t* b = K_buf_create(128);
  K_buf_add_str(b, augusta_cmd::kContinueEmv);
  KD_idtech_write_continue_payment(dev, b, kAmount);
  return body_hex(b);
}

std::string augusta_complete_request(KD_dev_t* dev) noexcept {
  K_buf_t* b = K_buf_create(256);
  K_buf_add_str(b, augusta_cmd::kCompleteEmv);
  KD_idtech_write_complete_payment(dev, b, kHostIcc, kNoHostResponse);
  return body_hex(b);
}

}  // namespace kd::idtech
