// The endpoint's log, shared by every transport.

#include "common/endpoint.h"

#include <cstdio>

namespace devsim {
namespace {

// Time, then each byte in hex: bytes 02 41 at 120 ms give "120 02 41" and a newline.
std::string line_of(const Endpoint::Chunk& c) {
  std::string out = std::to_string(c.time_ms);
  // Space, two digits and the terminating NUL.
  char hex[4];
  for (uint8_t b : c.bytes) {
    std::snprintf(hex, sizeof hex, " %02x", b);
    out += hex;
  }
  out += '\n';
  return out;
}

}  // namespace

void Endpoint::deliver(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Logged before the handler runs, so the handler already finds the chunk in the log.
  log_.push_back(Chunk{K_event_loop_now_ms(el_), std::vector<uint8_t>(bytes.begin(), bytes.end())});
  if (echo_ != nullptr) {
    const std::string line = line_of(log_.back());
    std::fwrite(line.data(), 1, line.size(), echo_);
    std::fflush(echo_);
  }
  // A silent endpoint still logs and echoes; only the handler is skipped.
  if (handler_ && !silent_) handler_(*this, bytes);
}

std::vector<uint8_t> Endpoint::received_bytes() const {
  std::vector<uint8_t> all;
  for (const Chunk& c : log_) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
  return all;
}

std::string Endpoint::dump() const {
  std::string out;
  for (const Chunk& c : log_) out += line_of(c);
  return out;
}

}  // namespace devsim
