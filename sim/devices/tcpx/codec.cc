// The simulated terminal's codecs.

#include "codec.h"

#include <algorithm>
#include <cstdio>

namespace tcpxsim {
namespace {

constexpr uint8_t kVersion = 1;
constexpr size_t kNameSize = 12;

// High byte first; a value above 65535 loses its upper bits.
void be16(std::vector<uint8_t>* out, size_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v));
}

std::string num(const char* fmt, unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

// Six bits go into each character with 0x40 set, so the text stays within 0x40 to 0x7F. Three
// bytes make four characters and the tail adds one to three more: 00 02 05 becomes "@@HE@".
std::string pack(std::span<const uint8_t> b) {
  std::string out;
  auto put = [&](unsigned v) { out += static_cast<char>((v & 0x3F) | 0x40); };
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    const unsigned v = (unsigned{b[i]} << 16) | (unsigned{b[i + 1]} << 8) | b[i + 2];
    put(v >> 18);
    put(v >> 12);
    put(v >> 6);
    put(v);
  }
  if (b.size() - i == 1) {
    put(b[i] >> 2);
    put((b[i] & 0x03) << 4);
  } else if (b.size() - i == 2) {
    const unsigned v = (unsigned{b[i]} << 8) | b[i + 1];
    put(v >> 10);
    put(v >> 4);
    put((v & 0x0F) << 2);
  } else {
    // A length that is a multiple of three, zero included, still gets a closing "@". unpack()
    // drops it, since six bits do not complete a byte.
    put(0);
  }
  return out;
}

// Reverses pack() by collecting six bits per character and emitting a byte once eight are there.
// The 2, 4 or 6 bits left at the end are padding and are dropped. Characters are not checked;
// their two top bits are ignored.
std::vector<uint8_t> unpack(std::span<const uint8_t> t) {
  std::vector<uint8_t> out;
  unsigned acc = 0;
  int bits = 0;
  for (uint8_t c : t) {
    acc = (acc << 6) | (c & 0x3F);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
      // Clears the bits already emitted, so acc stays small however long the input is.
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

std::vector<uint8_t> card_answer(uint8_t type, uint8_t status, std::span<const uint8_t> data) {
  std::vector<uint8_t> out;
  out.reserve(4 + data.size());
  // The length counts type and status but not its own two bytes: without data it is 2.
  be16(&out, data.size() + 2);
  out.push_back(type);
  out.push_back(status);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

namespace {

// A message of `size` bytes after its length: type, then `fields`, then the two names.
std::vector<uint8_t> with_names(size_t size, std::initializer_list<uint8_t> fields) {
  // The zero fill pads both names to kNameSize, so size must be at least the number of fields plus
  // 24.
  std::vector<uint8_t> out(2 + size, 0);
  out[0] = static_cast<uint8_t>(size >> 8);
  out[1] = static_cast<uint8_t>(size);
  size_t at = 2;
  for (uint8_t f : fields) out[at++] = f;
  const std::string from = "VEGA", to = "HOST";
  std::copy(from.begin(), from.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(to.begin(), to.end(), out.begin() + static_cast<std::ptrdiff_t>(at + kNameSize));
  return out;
}

}  // namespace

std::vector<uint8_t> sync_answer(uint8_t type, uint8_t status) {
  // 27 is three fields plus two names of 12 bytes.
  return with_names(27, {type, status, kVersion});
}

std::vector<uint8_t> vega_ack(uint8_t seq) { return {0, 2, kAck, seq}; }

std::vector<uint8_t> vega_ack_error(uint8_t seq, uint8_t status) {
  return with_names(28, {kAckErr, seq, status, kVersion});
}

std::vector<uint8_t> emv_request(uint8_t seq, uint8_t status, uint8_t scode, uint8_t rcode,
                                 std::span<const uint8_t> data) {
  // Four fields, 24 bytes of names and the four bytes set below make 32. After the two length
  // bytes, scode therefore lands at 30 and the data at 34.
  std::vector<uint8_t> out = with_names(32 + data.size(), {kEmv, seq, status, kVersion});
  out[30] = scode;
  out[31] = rcode;
  // Low byte first, unlike the message length at the front: 300 bytes of data give 2C 01.
  out[32] = static_cast<uint8_t>(data.size() & 0xFF);
  out[33] = static_cast<uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), out.begin() + 34);
  return out;
}

std::optional<EmvRequest> read_emv(std::span<const uint8_t> v) {
  if (v.size() < 34 || v[2] != kEmv) return std::nullopt;
  EmvRequest r;
  r.seq = v[3];
  r.scode = v[30];
  r.rcode = v[31];
  const size_t n = v[32] | (size_t{v[33]} << 8);
  // The size check above keeps this subtraction from wrapping. A count beyond the bytes received
  // rejects the message, while surplus bytes after the data are ignored.
  if (v.size() - 34 < n) return std::nullopt;
  r.data.assign(v.begin() + 34, v.begin() + 34 + static_cast<std::ptrdiff_t>(n));
  return r;
}

std::string describe(const std::string& id, std::span<const uint8_t> b, bool from_host) {
  if (id == "F0") {
    if (from_host && b.size() >= 6) {
      std::string line = "F0 card type=" + std::to_string(b[2]) + " sub=" + std::to_string(b[5]);
      if (b.size() > 6) line += " data=" + hex(b.subspan(6));
      return line;
    }
    if (!from_host && b.size() >= 4) {
      std::string line = "F0 card type=" + std::to_string(b[2]) + " status=" + std::to_string(b[3]);
      // Just the byte count is printed, so the tracks of a swipe stay out of the line.
      if (b.size() > 4) line += " data=<" + std::to_string(b.size() - 4) + " bytes>";
      return line;
    }
    return "F0 " + hex(b);
  }
  if (b.size() < 4) return "F1 " + hex(b);
  switch (b[2]) {
    case kOpen:
    case kClose:
    case kAutoInit:
      return "F1 sync type=" + std::to_string(b[2]) + " status=" + std::to_string(b[3]);
    case kAck:
      return "F1 ack seq=" + num("%02X", b[3]);
    case kAckErr:
      return "F1 ackerr seq=" + num("%02X", b[3]) +
             (b.size() > 4 ? " status=" + std::to_string(b[4]) : std::string());
    case kEmv: {
      std::string line = "F1 emv seq=" + num("%02X", b[3]);
      // A shorter message has no scode or data to read, so its line ends after the sequence
      // number.
      if (b.size() >= 34) {
        if (b[4] != 0) line += " status=" + std::to_string(b[4]);
        line += " scode=" + std::to_string(b[30]) + " rcode=" + num("%02X", b[31]);
        if (b.size() > 34) line += " data=" + hex(b.subspan(34));
      }
      return line;
    }
    default:
      return "F1 " + hex(b);
  }
}

std::string hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

std::vector<uint8_t> unhex(const std::string& text) {
  std::vector<uint8_t> out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = val(text[i]), lo = val(text[i + 1]);
    // The first pair with a non-hex character ends the conversion and the bytes before it are
    // kept. An odd last digit is ignored: "A1B" gives A1.
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
}

}  // namespace tcpxsim
