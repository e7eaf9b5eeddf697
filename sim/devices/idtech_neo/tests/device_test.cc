// The NEO reader simulator's own wire: its CRC, its reply frames and its facts.

#include "idtech_neo/device.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(NeoSimWire, CrcAndReplyFrames) {
  const std::string check = "123456789";
  // 0x29B1 is the published check value of this CRC variant over the digits 1 to 9, so a wrong
  // polynomial, initial value or bit order shows here.
  EXPECT_EQ(devsim::neo::crc16(std::vector<uint8_t>(check.begin(), check.end())), 0x29B1);
  const std::vector<uint8_t> lsb = devsim::neo::reply_frame(0x18, 0x00, {}, false);
  // Ten header bytes, command 0x18, status, a two-byte zero length, then the CRC 0xFA83 at indexes
  // 14 and 15: 83 FA here, swapped when crc_msb is true.
  const std::vector<uint8_t> want = {0x56, 0x69, 0x56, 0x4F, 0x74, 0x65, 0x63, 0x68,
                                     0x32, 0x00, 0x18, 0x00, 0x00, 0x00, 0x83, 0xFA};
  EXPECT_EQ(lsb, want);
  const std::vector<uint8_t> msb = devsim::neo::reply_frame(0x18, 0x00, {}, true);
  EXPECT_EQ(msb[14], 0xFA);
  EXPECT_EQ(msb[15], 0x83);
}

TEST(NeoSimFacts, BadValuesNameTheirKey) {
  struct Case {
    const char* key;
    const char* value;
    bool ok;
  };
  const Case cases[] = {
      {"battery", "C8", true},          {"battery", "C", false},
      {"product_type", "563300", true}, {"product_type", "5633", false},
      {"crc_order", "msb", true},       {"crc_order", "big", false},
      {"late_ms", "-1", false},         {"unsolicited", "0300", true},
      {"unsolicited", "03G0", false},   {"colour", "red", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    devsim::Scenario s;
    s.device.emplace_back(c.key, c.value);
    devsim::neo::Facts f;
    std::string bad;
    // Facts start fresh for each case, so one value cannot mask another. The unknown key "colour"
    // must fail the same way as a malformed value.
    EXPECT_EQ(devsim::neo::apply_facts(s, &f, &bad), c.ok);
    if (!c.ok) EXPECT_EQ(bad, c.key);
  }
}

}  // namespace
