#pragma once
// The run-length codes of two-dimensional fax coding: terminating codes (runs 0-63) and make-up
// codes (multiples of 64 up to 2560) of each colour, as bit texts, and the tables built from them.

#include <cstdint>

namespace kd::fax {

struct RunCode {
  const char* bits;  // "0" and "1", most significant first
  uint16_t run;
};

// White codes, then black codes: terminating codes first, then make-up codes; the make-up codes
// from 1792 up are the same for both colours.
extern const RunCode kWhiteCodes[];
extern const int kWhiteCodeCount;
extern const RunCode kBlackCodes[];
extern const int kBlackCodeCount;

struct Code {
  uint16_t bits;  // right-aligned
  uint8_t len;
};

// Codes indexed by colour (0 white, 1 black): terminating by run, make-up by run / 64 - 1.
struct EncodeTables {
  Code term[2][64];
  Code makeup[2][40];
};

// Entries of the decoding tables: indexed by the next kWhiteBits (white) or kBlackBits (black)
// bits; len 0 marks bits that start no code of that colour.
struct DecodeEntry {
  uint16_t run;
  uint8_t len;
};
inline constexpr int kWhiteBits = 12;
inline constexpr int kBlackBits = 13;

struct DecodeTables {
  DecodeEntry white[1 << kWhiteBits];
  DecodeEntry black[1 << kBlackBits];
};

const EncodeTables& encode_tables();
const DecodeTables& decode_tables();

}  // namespace kd::fax
