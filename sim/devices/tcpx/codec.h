#pragma once
// The simulated TCPX terminal's own codecs, written from the wire format: the P1.6 packing of
// the binary message ids, card messages, the VEGA EMV message set, and the transcript's one-line
// form of "F0" and "F1" messages.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tcpxsim {

std::string pack(std::span<const uint8_t> bytes);
std::vector<uint8_t> unpack(std::span<const uint8_t> text);

// VEGA message types.
constexpr uint8_t kOpen = 2;
constexpr uint8_t kClose = 3;
constexpr uint8_t kEmv = 4;
constexpr uint8_t kAck = 5;
constexpr uint8_t kAckErr = 6;
constexpr uint8_t kAutoInit = 16;  // a sync message: VEGA auto-initialisation on

// The terminal's messages, before packing.
std::vector<uint8_t> card_answer(uint8_t type, uint8_t status, std::span<const uint8_t> data = {});
std::vector<uint8_t> sync_answer(uint8_t type, uint8_t status);
std::vector<uint8_t> vega_ack(uint8_t seq);
std::vector<uint8_t> vega_ack_error(uint8_t seq, uint8_t status);
std::vector<uint8_t> emv_request(uint8_t seq, uint8_t status, uint8_t scode, uint8_t rcode,
                                 std::span<const uint8_t> data);

// A host EMV request's fields.
struct EmvRequest {
  uint8_t seq = 0;
  uint8_t scode = 0;
  uint8_t rcode = 0;
  std::vector<uint8_t> data;
};
std::optional<EmvRequest> read_emv(std::span<const uint8_t> vega);

// The transcript line of a binary message's unpacked bytes ("F0 card type=7 sub=18",
// "F1 emv seq=00 scode=17 rcode=00 data=HEX", "F1 ack seq=01"); `from_host` picks the host's
// or the terminal's layout of card messages.
std::string describe(const std::string& id, std::span<const uint8_t> bytes, bool from_host);

std::string hex(std::span<const uint8_t> bytes);
std::vector<uint8_t> unhex(const std::string& text);

}  // namespace tcpxsim
