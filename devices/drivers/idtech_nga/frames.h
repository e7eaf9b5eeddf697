#pragma once
// NGA frames and the little-endian fields inside them, pure (no device I/O).
//
// A frame is STX 0x02, a 16-bit little-endian payload length N, the N payload bytes, the XOR
// (LRC) and the sum modulo 256 (SUM) of the payload, and ETX 0x03. Request bodies are built as
// hex text and decoded when sent, so the length writers append hex text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kbase/buf.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

struct KD_dev_s;

namespace kd::idtech {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kNak = 0x15;
constexpr size_t kFrameOverhead = 6;
constexpr size_t kMaxPayload = 0xFFFF;

// Results of KD_nga_parser_read_message.
enum FrameRead : int {
  kFrameMoved = 0,
  kFrameIncomplete = 1,  // also bad arguments
  kFrameNoStx = 2,
  kFrameNoEtx = 3,
  kFrameBadCheck = 5,  // LRC or SUM
};

// Appends one frame around `data` to `out`. False for a missing buffer or over 65535 bytes;
// true with nothing written for empty data. `dev` is not used beyond the check that it is given.
KD_INTERNAL bool KD_nga_parser_wrap_message(KD_dev_s* dev, K_buf_t* out, const uint8_t* data,
                                            size_t length) noexcept;
// Moves the first frame of `in` to `out` (its payload appended) and consumes it, leaving the
// frames after it. On every failure `in` is emptied; equal or null buffers answer
// kFrameIncomplete with nothing touched.
KD_INTERNAL int KD_nga_parser_read_message(K_buf_t* in, K_buf_t* out) noexcept;

// Little-endian readers; false (0 in `out`) when too short, and for n above 8.
KD_INTERNAL bool KD_nga_read_len(K_parser_t* p, uint16_t* out) noexcept;
KD_INTERNAL bool KD_nga_read_len_ex(K_parser_t* p, uint64_t* out, size_t n) noexcept;
// Appends `value` as n little-endian bytes in hex text (low byte first); false when it does not
// fit (KD_nga_write_len: 2 bytes).
KD_INTERNAL bool KD_nga_write_len(K_buf_t* b, uint64_t value) noexcept;
KD_INTERNAL bool KD_nga_write_len_ex(K_buf_t* b, uint64_t value, size_t n) noexcept;

// The EMV status of a transaction reply: code ((b0 & 0xFC) << 8) | b1 and the two low bits of
// b0. With `search` the two bytes behind DF EE 25 02 are read without moving `p`; else the next
// two bytes are consumed. False when they are missing.
KD_INTERNAL bool KD_nga_read_response_code(K_parser_t* p, bool search, uint16_t* code,
                                           bool* flag0, bool* flag1) noexcept;
// A count byte n, then the rest as hex digits: the first n digits when there are that many and
// none of them is F; the whole parser is consumed then. nullopt (parser unmoved) otherwise, and
// for n 0.
KD_INTERNAL std::optional<std::string> KD_nga_parser_read_numeric(K_parser_t* p) noexcept;
// True for empty text; else true and consumed when `p` starts with the bytes `hex` decodes to.
KD_INTERNAL bool KD_nga_parser_consume_hex(K_parser_t* p, const char* hex) noexcept;
// The 16-bit big-endian code at `p` (consumed), 0 when missing.
KD_INTERNAL uint16_t KD_nga_nak_err_code(K_parser_t* p) noexcept;

}  // namespace kd::idtech
