#pragma once
// The outcome of a card transaction as a NEO reader reports it, pure: the attribution byte (on
// which interface the card was read) and the reader tags DFEE25 (the EMV result code of swipe
// and contact reads) and DFEE02 or FFEE1F (the error code data of contactless reads), turned
// into whether the transaction goes on, a result code, a payment status and an error text.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drivers/idtech_neo/tlv.h"
#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

constexpr uint32_t kSwipe = 1;  // KD_interface_t values of card_interface
constexpr uint32_t kContact = 2;
constexpr uint32_t kContactless = 4;

struct Attribution {
  uint32_t card_interface = kContact;
  bool msd = false;        // a contactless magnetic-stripe-mode read
  bool tdes_only = false;  // the reader supports TDES encryption only
  const char* text = "";   // the log line of the read's kind
};
KD_INTERNAL Attribution read_attribution(uint8_t attribution);

struct Outcome {
  bool pass = false;
  KD_result_t code = KD_RESULT_NONE;  // NONE: the result code stays as it was
  uint32_t status = 0;                // KD_emvstatus_t to report; 0 none
  std::string error;                  // "error" of a failure
  bool has_emv_code = false;
  uint16_t emv_code = 0;
  bool emv_fallback = false;   // "emv_fallback" = "chipmalfunction"
  bool mc_refund_aac = false;  // a Mastercard refund's card decline that ends the read well
  std::vector<std::pair<int, std::string>> log;  // KD_loglevel_t and text
};
// The transaction's outcome by the reader tags of its reply.
KD_INTERNAL Outcome check_result(uint32_t card_interface, const Tags& reader_tags,
                                 bool card_is_mastercard, uint32_t trantype);

// The rows behind check_result, for tests that check the texts.
struct EmvCode {
  uint32_t code;
  const char* text;
  KD_result_t result;
  uint32_t status;
  const char* error;
};
KD_INTERNAL const EmvCode& emv_code(uint16_t code);
struct ErrorCode {
  uint32_t code;
  const char* text;
  KD_result_t result;
  uint32_t status;
};
KD_INTERNAL const ErrorCode& error_code(uint8_t code);
// The APDU status text of SW1 SW2; null for a pair without one.
KD_INTERNAL const char* apdu_text(uint8_t sw1, uint8_t sw2);

}  // namespace kd::neo
