// The transcript's notation and lines.

#include "common/transcript.h"

#include "kbase/codec.hpp"

namespace devsim {
namespace {

struct Named {
  uint8_t byte;
  const char* name;
};
// Read in both directions, by notation() and from_notation(), so a name added here can be written
// and parsed alike.
constexpr Named kNamed[] = {{0x1C, "FS"}, {0x1D, "GS"}, {0x06, "ACK"}, {0x15, "NAK"}};

constexpr char kHex[] = "0123456789ABCDEF";

}  // namespace

// Printable bytes stand for themselves, except '<', which has to be escaped because it opens an
// escape. The bytes 02 31 3C 1C become "<02>1<3C><FS>". '>' needs no escape, since it means
// something only after a '<'.
std::string notation(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) {
    if (b >= 0x20 && b <= 0x7E && b != '<') {
      out.push_back(static_cast<char>(b));
      continue;
    }
    const char* name = nullptr;
    for (const Named& n : kNamed) {
      if (n.byte == b) name = n.name;
    }
    out.push_back('<');
    if (name != nullptr) {
      out += name;
    } else {
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
    out.push_back('>');
  }
  return out;
}

std::string notation(std::string_view bytes) {
  return notation(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// Reverses notation(): "11.<FS>00" gives 31 31 2E 1C 30 30. On failure `out` holds what was
// decoded before the bad '<'.
k::Status from_notation(std::string_view text, std::vector<uint8_t>* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '<') {
      out->push_back(static_cast<uint8_t>(text[i++]));
      continue;
    }
    // Without a closing '>' the inner text is left empty. It then matches neither a name nor two
    // hex digits and ends in the error below, so `close` is npos only on the path that returns.
    const size_t close = text.find('>', i);
    const std::string_view inner =
        close == std::string_view::npos ? std::string_view() : text.substr(i + 1, close - i - 1);
    bool found = false;
    // Names are compared exactly, so "<FS>" is known but "<fs>" is not taken as a name.
    for (const Named& n : kNamed) {
      if (inner == n.name) {
        out->push_back(n.byte);
        found = true;
      }
    }
    std::vector<uint8_t> byte;
    if (!found && inner.size() == 2 && k::hex_decode(inner, &byte).ok()) {
      out->push_back(byte[0]);
      found = true;
    }
    if (!found) {
      return k::Status::Error("'<' at " + std::to_string(i) + " opens no <FS> <GS> <ACK> <NAK> or <xx>");
    }
    i = close + 1;
  }
  return k::Status::OK();
}

// The mask runs first, so neither the file nor the kept lines hold the unmasked text. Flushing
// after each line lets another process follow the file while the simulator runs. The text is moved
// into lines_ last because the write above still needs it.
void Transcript::add(int64_t time_ms, std::string text) {
  if (mask_) mask_(&text);
  if (out_ != nullptr) {
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  if (keep_) lines_.push_back(Line{time_ms, std::move(text)});
}

void Transcript::host(int64_t time_ms, std::span<const uint8_t> message) {
  add(time_ms, "> " + notation(message));
}

void Transcript::device(int64_t time_ms, std::span<const uint8_t> message) {
  add(time_ms, "< " + notation(message));
}

// Each byte is written as a blank and two hex digits, high half first: 0x1B gives " 1B". An empty
// name adds nothing, not even a trailing blank.
void Transcript::host_command(int64_t time_ms, std::span<const uint8_t> bytes,
                              std::string_view name) {
  std::string text = ">";
  for (uint8_t b : bytes) {
    text.push_back(' ');
    text.push_back(kHex[b >> 4]);
    text.push_back(kHex[b & 0xF]);
  }
  if (!name.empty()) {
    text.push_back(' ');
    text += name;
  }
  add(time_ms, std::move(text));
}

std::string Transcript::text() const {
  std::string out;
  for (const Line& l : lines_) {
    out += l.text;
    out += '\n';
  }
  return out;
}

}  // namespace devsim
