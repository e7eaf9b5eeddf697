// Fuzzes the readers of Ingenico terminal replies. The first byte selects the readers (0: the
// id reader, the status reader, the field splitter and the masked message log); the rest is
// framed input, STX payload ETX LRC, read frame by frame as the framed layer reads it. A log
// text must never be empty for a non-empty payload nor show a card-data value it hides.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "../devices/drivers/ingenico_rba/messages.h"
#include "kbase/frame.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void base_readers(std::span<const uint8_t> payload) {
  size_t body = 0;
  const int id = kd::rba::read_id(payload, &body);
  check(id >= -1 && id <= 99);
  std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  if (id >= 0) {
    check(body == 3);
    const int status = kd::rba::read_status(text.substr(body));
    check(status >= -1 && status <= 99);
    size_t total = 0;
    for (std::string_view f : kd::rba::split(text.substr(body), kd::rba::kFs)) total += f.size() + 1;
    check(total == payload.size() - body + 1);
  }
  for (bool to_device : {false, true}) {
    const std::string log = kd::rba::message_log_text(to_device, payload);
    check(payload.empty() || !log.empty());
    if (id == 31 && !to_device && payload.size() > 3) check(log.find("bytes>") != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  while (n > 0) {
    K_frame_t f;
    const int r = K_frame_read(p, n, &f);
    if (r == K_FRAME_INCOMPLETE) break;
    if (r == K_FRAME_COMPLETE) {
      const std::span<const uint8_t> payload(f.payload, f.payload_len);
      switch (selector % 1) {
        default:
          base_readers(payload);
          break;
      }
    }
    check(f.length > 0 && f.length <= n);
    p += f.length;
    n -= f.length;
  }
  return 0;
}
