/*
 * Turns commands into framed bytes and replies back into frames, and works out the answer to the
 * reader's language menu. The functions work on their arguments alone and keep no state between
 * calls. A menu can run through them in order: read_frame yields the data, read_display cuts them
 * into entries, choose_language picks a line, and menu_answer makes the data for build_frame to
 * wrap. A frame's length is big-endian, while the lengths inside a display message are
 * little-endian.
 */
#include "drivers/idtech_neo/frame.h"

#include <algorithm>
#include <cstring>

#include "kbase/checksum.h"

namespace kd::neo {
namespace {

constexpr uint8_t kFs = 0x1C;
constexpr size_t kLanguageKept = 15;

// A 16-bit length, least significant byte first, and that many bytes after it.
bool read_field(Bytes data, size_t* at, Bytes* out) {
  if (data.size() - *at < 2) return false;
  const size_t n = static_cast<size_t>(data[*at]) | static_cast<size_t>(data[*at + 1]) << 8;
  *at += 2;
  if (data.size() - *at < n) return false;
  *out = data.subspan(*at, n);
  *at += n;
  return true;
}

}  // namespace

// Example: word 0x6101 with data 08 01 00 02 gives the ten prefix bytes, 61 01, 00 04, the data
// and the CRC, 20 bytes in all.
std::vector<uint8_t> build_frame(uint16_t command_word, Bytes data) {
  std::vector<uint8_t> f(std::begin(kPrefix), std::end(kPrefix));
  f.push_back(static_cast<uint8_t>(command_word >> 8));
  f.push_back(static_cast<uint8_t>(command_word & 0xFF));
  f.push_back(static_cast<uint8_t>(data.size() >> 8 & 0xFF));
  f.push_back(static_cast<uint8_t>(data.size() & 0xFF));
  f.insert(f.end(), data.begin(), data.end());
  const uint16_t crc = K_crc16_ccitt(f.data(), f.size());
  f.push_back(static_cast<uint8_t>(crc & 0xFF));
  f.push_back(static_cast<uint8_t>(crc >> 8));
  return f;
}

FrameResult read_frame(Bytes b) {
  FrameResult r;
  if (b.empty()) return r;
  // The frame starts at the first byte, and a header of more than the name follows.
  if (b.size() <= 9 + 5 || std::memcmp(b.data(), kPrefix, 9) != 0) {
    r.state = FrameRead::kMalformed;
    return r;
  }
  // The size check above makes b[12] and b[13] readable and keeps b.size() - kHeaderSize from
  // wrapping below zero.
  const size_t n = static_cast<size_t>(b[12]) << 8 | b[13];
  if (b.size() - kHeaderSize < n + kCrcSize) {
    r.state = FrameRead::kLengthMismatch;
    return r;
  }
  // Read high byte first; build_frame puts the low byte first, so a frame in its order matches
  // `swapped`.
  const uint16_t got = static_cast<uint16_t>(b[kHeaderSize + n] << 8 | b[kHeaderSize + n + 1]);
  const uint16_t want = K_crc16_ccitt(b.data(), kHeaderSize + n);
  const uint16_t swapped = static_cast<uint16_t>(want << 8 | want >> 8);
  if (got != want && got != swapped) {
    r.state = FrameRead::kChecksum;
    r.want_crc = want;
    r.got_crc = got;
    return r;
  }
  r.state = FrameRead::kFrame;
  r.frame.command = b[10];
  r.frame.status = b[11];
  r.frame.data.assign(b.begin() + kHeaderSize, b.begin() + static_cast<long>(kHeaderSize + n));
  r.size = kHeaderSize + n + kCrcSize;
  return r;
}

bool read_display(Bytes data, Display* out) {
  *out = Display{};
  if (data.empty()) return false;
  out->mode = data[0];
  size_t at = 1;
  Bytes first, language, body;
  if (!read_field(data, &at, &first) || !read_field(data, &at, &language)) return false;
  out->language.assign(language.begin(), language.begin() + static_cast<long>(std::min(
                                                                language.size(), kLanguageKept)));
  // A body shorter than its length is taken as far as it goes.
  if (data.size() - at >= 2) {
    const size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    body = data.subspan(at, std::min(n, data.size() - at));
  }
  if (body.empty()) return true;
  std::vector<uint8_t> entry;
  // Separators stand between entries, so n of them make n + 1 entries, and a trailing one leaves
  // an empty last entry.
  for (uint8_t c : body) {
    if (c == kFs) {
      out->entries.push_back(std::move(entry));
      entry.clear();
    } else {
      entry.push_back(c);
    }
  }
  out->entries.push_back(std::move(entry));
  return true;
}

MenuChoice choose_language(const Display& menu, KD_lang_t current, KD_lang_t dflt) {
  MenuChoice c;
  c.language = current;
  bool found = false;
  for (size_t i = 0; i < menu.entries.size(); ++i) {
    const std::vector<uint8_t>& e = menu.entries[i];
    // The first byte of an entry is not part of its code: "1en" gives "en", and a one-byte entry
    // gives an empty code.
    std::string code;
    if (e.size() > 1)
      code.assign(e.begin() + 1, e.begin() + std::min<long>(3, static_cast<long>(e.size())));
    c.codes.push_back(code);
    const KD_lang_t lang = KD_lang_from_string(code.c_str());
    // Current and default language count alike and menu order decides, so an earlier entry in the
    // default language beats a later one in the current.
    if (!found && (lang == current || lang == dflt)) {
      found = true;
      c.line = static_cast<unsigned>(i + 1);
      c.language = lang;
    }
  }
  if (!found && !menu.entries.empty()) {
    c.line = 1;
    c.language = KD_lang_from_string(c.codes[0].c_str());
  }
  c.changed = c.language != current;
  return c;
}

std::vector<uint8_t> menu_answer(unsigned line) {
  return {kModeLanguageMenu, 0x01, 0x00, static_cast<uint8_t>(line)};
}

}  // namespace kd::neo
