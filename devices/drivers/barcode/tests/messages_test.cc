// The scan reader on the scanner's input as it comes: line ends, report padding, split texts.

#include "drivers/barcode/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kd::barcode::Scan;

// Feeds read_scan a table of raw inputs and checks the state, text and end offset it returns. One
// call yields at most one scan, and the end offset covers whatever that call used up, skipped line
// ends and zero bytes included.
TEST(ScanReader, Cases) {
  struct Case {
    const char* name;
    std::string data;
    bool settled;
    Scan state;
    std::string text;
    size_t end;
  };
  // 64 bytes in all. The CR at offset 10 closes the scan, so the end is 11, with the LF and the 52
  // zeros left over.
  const std::string padded = std::string("0123456789\r\n") + std::string(52, '\0');
  // The text stops at 255 characters, yet the end is 301, so the cut-off digits don't come back as
  // another scan.
  const std::string long_scan = std::string(300, '8') + "\r";
  const Case cases[] = {
      {"digits and CR LF", "0123456789\r\n", false, Scan::kDone, "0123456789", 11},
      {"LF left of an earlier CR LF", "\n4711\r", false, Scan::kDone, "4711", 6},
      {"two scans: one at a time", "12\r34\r", false, Scan::kDone, "12", 3},
      {"no line end yet", "01234", false, Scan::kWait, "", 0},
      {"no line end, quiet", "01234", true, Scan::kDone, "01234", 5},
      {"HID report padding", padded, false, Scan::kDone, "0123456789", 11},
      {"padding after the first part of a split scan", std::string("01234\0\0\0", 8) + "56789\r",
       false, Scan::kDone, "0123456789", 14},
      {"line ends only", "\r\n\r\n", false, Scan::kNothing, "", 4},
      {"zero bytes only", std::string(8, '\0'), true, Scan::kNothing, "", 8},
      {"300 characters: the first 255", long_scan, false, Scan::kDone, std::string(255, '8'), 301},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kd::barcode::ScanRead r = kd::barcode::read_scan(
        kd::barcode::Bytes(reinterpret_cast<const uint8_t*>(c.data.data()), c.data.size()),
        c.settled);
    EXPECT_EQ(r.state, c.state);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.end, c.end);
  }
}

}  // namespace
