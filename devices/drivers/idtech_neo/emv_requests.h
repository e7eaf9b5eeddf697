#pragma once
// The data of the NEO payment requests, pure: the start (contact form 60-10 or contactless form
// 02-40, with its head and the tags the payment's interfaces ask for), the complete (the host's
// answer) and the values the start reply's card tags are completed with.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/idtech_neo/outcomes.h"
#include "drivers/idtech_neo/profile.h"
#include "drivers/idtech_neo/tlv.h"

namespace kd::neo {

constexpr uint16_t kCmdStartContact = 0x6010;
constexpr uint16_t kCmdStartCless = 0x0240;
constexpr uint16_t kCmdContinue = 0x6011;
constexpr uint16_t kCmdComplete = 0x6012;

struct StartParams {
  Model model = Model::kNone;
  Protocol protocol = Protocol::kNone;
  uint32_t interfaces = 0;           // KD_interface_t bits
  std::optional<uint64_t> trantype;  // absent: not given
  std::optional<uint64_t> amount;    // cents; absent: 0 with quick chip on
  bool quick_remove = false;
  uint64_t timeout_ms = 0;          // 0: the reader's 150 seconds
  uint64_t placeholder_amount = 0;  // a quick chip payment of 0 sends this
  std::tm local{};                  // the local date and time
};

struct StartRequest {
  uint16_t command_word = 0;
  std::vector<uint8_t> data;
  std::string failed_tag;  // the tag whose builder failed ("9C")
  std::string error;       // its reason
};
// False with `failed_tag` and `error` set when a tag cannot be built.
KD_INTERNAL bool build_start(const StartParams& p, StartRequest* out);

// The complete's data: 0x00 without a host response, else 0x01 and the host's 71, 72, 8A and 91.
// False with the reason (the TLV functions') in `error`.
KD_INTERNAL bool build_complete(const Tags& host, bool no_host_response, std::vector<uint8_t>* out,
                                std::string* error);

// A start, continue or complete reply's data: the attribution byte, then the TLV list; the card
// tags of a non-empty E1 wrapper are read again and merged in place of it.
struct ChipReply {
  Attribution attribution;
  TlvRead read;   // the list's facts and log lines
  TlvRead inner;  // the wrapper's
  Tags card, reader;
  bool e1_failed = false;  // the wrapper could not be read (else the list, when `error` is set)
  std::string error;
};
// `ctx.swiped` is set from the attribution. False with `error` set.
KD_INTERNAL bool read_chip_reply(Bytes data, TlvContext ctx, ChipReply* out);

// 9F34 (CVM results) from the card's DF52.
KD_INTERNAL const char* cvm_results(const std::string* df52);
// A currency code left-padded with '0' to an even length.
KD_INTERNAL std::string even_digits(std::string_view code);

}  // namespace kd::neo
