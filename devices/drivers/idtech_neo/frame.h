#pragma once
// NEO frames, pure: "ViVOtech2" 0x00, the command byte, the sub-command (host to reader) or
// status byte (reader to host), the data length (two bytes, most significant first), the data,
// and a CRC-16 over everything before it. The host sends the CRC least significant byte first;
// a reply is taken with its CRC in either order. Also the reader's display-control message
// (command 0x61) and the answer to its language menu.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

using Bytes = std::span<const uint8_t>;

constexpr uint8_t kPrefix[10] = {'V', 'i', 'V', 'O', 't', 'e', 'c', 'h', '2', 0x00};
constexpr size_t kHeaderSize = 14;
constexpr size_t kCrcSize = 2;
constexpr uint8_t kDisplayCommand = 0x61;

// The frame of `command_word` (command << 8 | sub-command) with `data`.
KD_INTERNAL std::vector<uint8_t> build_frame(uint16_t command_word, Bytes data);

enum class FrameRead {
  kEmpty,           // nothing buffered
  kFrame,           // `frame` holds the first frame; `size` bytes are taken
  kMalformed,       // the bytes do not start with a frame, or its header is cut short
  kLengthMismatch,  // fewer bytes than the length announces
  kChecksum,        // the CRC matches in neither byte order
};
struct Frame {
  uint8_t command = 0;
  uint8_t status = 0;
  std::vector<uint8_t> data;
};
struct FrameResult {
  FrameRead state = FrameRead::kEmpty;
  Frame frame;
  size_t size = 0;
  uint16_t want_crc = 0;  // kChecksum: the computed value and the one received
  uint16_t got_crc = 0;
};
// The first frame of `buffered`, which must begin at its first byte.
KD_INTERNAL FrameResult read_frame(Bytes buffered);

// The reader's display-control message, cut into its fields; false when its data are empty or
// its lengths run past the end.
struct Display {
  uint8_t mode = 0;
  std::string language;                       // at most 15 characters kept
  std::vector<std::vector<uint8_t>> entries;  // the body split at FS
};
KD_INTERNAL bool read_display(Bytes data, Display* out);

constexpr uint8_t kModeMessages = 0x03;
constexpr uint8_t kModeLanguageMenu = 0x08;
constexpr uint8_t kModeIgnored = 0x10;

// The line of a language menu to answer: the first entry in the current or the default
// language; else the first entry, whose language becomes the current one.
struct MenuChoice {
  unsigned line = 1;
  KD_lang_t language = 0;  // the current language after the answer
  bool changed = false;
  std::vector<std::string> codes;  // each entry's two-letter code, in order
};
KD_INTERNAL MenuChoice choose_language(const Display& menu, KD_lang_t current, KD_lang_t dflt);
// The data of the answer to the menu (61-01): 0x08, a length of 1 (least significant first)
// and the line.
KD_INTERNAL std::vector<uint8_t> menu_answer(unsigned line);

}  // namespace kd::neo
