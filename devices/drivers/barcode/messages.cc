/*
 * Finds one scanned text in raw scanner bytes and tells which BLE values carry such bytes. Neither
 * function keeps state, so the caller passes all unread bytes again after a wait and then drops
 * the first `end` of them.
 */
#include "drivers/barcode/messages.h"

#include <strings.h>

namespace kd::barcode {
namespace {

constexpr size_t kMaxScan = 255;

bool line_end(uint8_t b) { return b == '\r' || b == '\n'; }

}  // namespace

ScanRead read_scan(Bytes data, bool settled) {
  ScanRead r;
  size_t i = 0;
  while (i < data.size() && (line_end(data[i]) || data[i] == 0)) ++i;
  for (; i < data.size() && !line_end(data[i]); ++i) {
    // Past 255 characters the loop still runs to the line end, so the excess is not taken for
    // another scan.
    if (data[i] != 0 && r.text.size() < kMaxScan) r.text.push_back(static_cast<char>(data[i]));
  }
  if (r.text.empty()) {
    r.state = Scan::kNothing;
    r.end = data.size();
    r.text.clear();
    return r;
  }
  if (i < data.size()) {
    r.state = Scan::kDone;
    // For "AB\r\n" this is 3; the LF left over is skipped by the next call.
    r.end = i + 1;
    return r;
  }
  // A fresh result drops the partial text and leaves `end` at 0.
  if (!settled) return ScanRead{};
  r.state = Scan::kDone;
  r.end = data.size();
  return r;
}

bool is_scan_value(int read_type, const char* service, const char* characteristic, size_t len,
                   const char* want_service, const char* want_characteristic) {
  return read_type == 0 && len > 0 && service != nullptr && characteristic != nullptr &&
         want_service != nullptr && want_characteristic != nullptr &&
         strcasecmp(service, want_service) == 0 &&
         strcasecmp(characteristic, want_characteristic) == 0;
}

}  // namespace kd::barcode
