#pragma once
// Request frames cut from the bytes of one connection: STX (0x02), identifier, FS (0x1C), body,
// ETX (0x03). The identifier is any bytes but FS (possibly none), the body any bytes but STX and
// ETX. Bytes that make no frame are dropped, one report per run of them:
// - bytes before an STX: "Missing STX" (all of them up to the next STX);
// - an STX before the ETX, which cuts the frame short: "Missing ETX" (the frame up to that STX);
// - a frame without FS: "Missing FS";
// - a frame longer than the maximum, STX to ETX: "Message too large" (the frame, through its ETX
//   when it comes later).

#include <cstddef>
#include <string>

namespace paysim {

class RequestReader {
 public:
  explicit RequestReader(size_t max_frame) : max_frame_(max_frame) {}

  void feed(const void* bytes, size_t n);

  enum class Got { kNothing, kFrame, kBad };
  // The next frame (`id` and `body` set) or the next run of dropped bytes (`reason` set) among
  // the bytes fed so far; kNothing once more bytes are needed.
  Got next(std::string* id, std::string* body, const char** reason);

 private:
  std::string bytes_;
  size_t pos_ = 0;         // bytes_ before it are read
  size_t max_frame_;
  bool skipping_ = false;  // inside a frame that was too large, dropping it up to its end
};

}  // namespace paysim
