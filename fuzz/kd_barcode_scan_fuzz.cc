// Fuzzes the scanner's scan reader on input cut into reads as the first byte says, as the scan
// flow sees it: every scan taken is non-empty, at most 255 bytes, without line ends or zero
// bytes, and takes at least one byte. The same bytes as BLE value metas (read type, service,
// characteristic) go through the value filter: only a notification of FEEA/2AA1 passes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../devices/drivers/barcode/messages.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kd::barcode;
  if (size == 0) return 0;
  const size_t cut = 1 + data[0] % 32;
  std::vector<uint8_t> unread;
  for (size_t off = 1; off < size || !unread.empty();) {
    const size_t n = off < size ? std::min(cut, size - off) : 0;
    unread.insert(unread.end(), data + off, data + off + n);
    off += n;
    const bool settled = n == 0;
    const ScanRead r = read_scan(unread, settled);
    if (r.state == Scan::kWait) {
      check(!settled);
      continue;
    }
    check(r.end > 0 && r.end <= unread.size());
    if (r.state == Scan::kDone) {
      check(!r.text.empty() && r.text.size() <= 255);
      check(r.text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos);
    } else {
      check(r.text.empty());
    }
    unread.erase(unread.begin(), unread.begin() + static_cast<long>(r.end));
  }
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t half = (size - 1) / 2;
  const std::string service = text.substr(1, half).c_str();
  const std::string characteristic = text.substr(1 + half).c_str();
  const bool taken =
      is_scan_value(data[0] % 4, service.c_str(), characteristic.c_str(), size, "FEEA", "2AA1");
  if (taken) check(data[0] % 4 == 0 && service.size() == 4 && characteristic.size() == 4);
  return 0;
}
