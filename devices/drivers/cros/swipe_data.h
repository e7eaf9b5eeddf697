#pragma once
// The reader's swipe data (the value of DF41), pure: the field bitmap, the masked card facts,
// the KSN and the encrypted tracks, closed by a CRC-8 over the bytes before it.

#include <cstdint>
#include <span>
#include <string>

#include "drivers/cros/messages.h"

namespace kd::cros {

struct Swipe {
  std::string track1;  // masked: "%B" PAN "^" name "^" YYMM service "?"; empty without track 1
  std::string track2;  // masked: ";" PAN "=" YYMM service "?"; empty without track 2
  std::string ksn;     // hex digits
  std::string enc_track1;  // hex, 160 digits; empty without track 1
  std::string enc_track2;  // hex, 80 digits; empty without track 2
};

// Decodes `df41`: false with `*error` naming the first fault.
KD_INTERNAL bool decode_swipe(std::span<const uint8_t> df41, Swipe* out, const char** error);
// "e_id" and "e_trackdata" of a decoded swipe.
KD_INTERNAL std::string swipe_e_id(const Swipe& s);
KD_INTERNAL std::string swipe_trackdata(const Swipe& s);

}  // namespace kd::cros
