#pragma once
// A simulator's transcript: one line per message, "> " for what the host sent, "< " for what
// the device sent. Bytes outside 0x20-0x7E and '<' itself are written in angle brackets: <FS>
// <GS> <ACK> <NAK> by name, any other as two upper-case hex digits (<02>, <FF>, <3C>). Wires of
// raw commands write hex with the command's name instead (host_command).
//
// The simulator program writes the lines to its --transcript file as they come; in-process the
// lines are kept with the loop's time for the test to read.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kbase/status.h"

namespace devsim {

// The notation of one message's bytes.
std::string notation(std::span<const uint8_t> bytes);
std::string notation(std::string_view bytes);
// The bytes that a notation stands for (scenario values are written this way); fails on a '<'
// that opens no known name or two hex digits followed by '>'.
k::Status from_notation(std::string_view text, std::vector<uint8_t>* out);

class Transcript {
 public:
  struct Line {
    int64_t time_ms;
    std::string text;  // without the line end
  };

  // Rewrites each line's text before it is kept or written: a family hides card data here.
  using Mask = std::function<void(std::string* text)>;
  void set_mask(Mask mask) { mask_ = std::move(mask); }
  // Also writes each line to `out` as it comes (not owned; NULL stops it).
  void write_to(std::FILE* out) { out_ = out; }
  // False: lines are only written, never kept (a long-running program).
  void keep_lines(bool keep) { keep_ = keep; }
  void host(int64_t time_ms, std::span<const uint8_t> message);
  void device(int64_t time_ms, std::span<const uint8_t> message);
  // A raw command from the host: "> 10 04 01 Cash drawer status request".
  void host_command(int64_t time_ms, std::span<const uint8_t> bytes, std::string_view name);

  const std::vector<Line>& lines() const { return lines_; }
  // The lines' texts, one per line, each ended by '\n'.
  std::string text() const;
  void clear() { lines_.clear(); }

 private:
  void add(int64_t time_ms, std::string text);

  std::vector<Line> lines_;
  std::FILE* out_ = nullptr;
  Mask mask_;
  bool keep_ = true;
};

}  // namespace devsim
