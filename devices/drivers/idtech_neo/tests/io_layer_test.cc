// The NEO layer's pure parts: HID reports out, HID reports reassembled, frames split from the
// bytes that came.

#include "drivers/idtech_neo/io_layer.h"

#include <gtest/gtest.h>

#include <vector>

#include "drivers/idtech_neo/frame.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The data is filled with one byte value because only sizes matter here. A built frame is 16 bytes
// longer than its data: a ten-byte name, two bytes each of command, length and CRC. So frame(4) is
// 20 bytes and frame(1500) is 1516.
Bytes frame(size_t data_size) { return kd::neo::build_frame(0x6000, Bytes(data_size, 0x5A)); }

// A 64-byte report spends its first byte on the type (1 single, 2 first, 3 middle, 4 last), which
// leaves 63 for the message. 200 bytes thus fill three reports (189) and leave 11 for the last.
TEST(NeoLayer, MessagesGoOutInReportsOfTheirSize) {
  struct Case {
    const char* name;
    size_t message;
    std::vector<uint8_t> types;
    size_t last_data;  // message bytes in the last report
  };
  const Case cases[] = {
      {"40 bytes: one single report", 40, {1}, 40},
      {"63 bytes: one single report", 63, {1}, 63},
      {"64 bytes: a first and a last", 64, {2, 4}, 1},
      {"100 bytes", 100, {2, 4}, 37},
      {"200 bytes", 200, {2, 3, 3, 4}, 11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes m(c.message, 0x77);
    const auto reports = kd::neo::hid_reports(m, 64);
    // Fatal on a mismatch, because the loop indexes the types by report and back() needs at least
    // one report.
    ASSERT_EQ(reports.size(), c.types.size());
    for (size_t i = 0; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].size(), 64u);
      EXPECT_EQ(reports[i][0], c.types[i]);
    }
    const Bytes& last = reports.back();
    // The padding is checked too: for 100 bytes the last report holds 0x77 at 1 to 37 and zeros at
    // 38 to 63.
    for (size_t i = 1; i < 64; ++i) EXPECT_EQ(last[i], i <= c.last_data ? 0x77 : 0x00) << i;
  }
}

TEST(NeoLayer, ReportsReassembleIntoFrames) {
  const Bytes big = frame(100);  // 116 bytes: a first and a last report
  auto reports = kd::neo::hid_reports(big, 64);
  struct Case {
    const char* name;
    std::vector<Bytes> in;
    size_t frames;  // bytes of whole frames found
  };
  Bytes orphan = reports[1];  // a last report without its first
  // 26 bytes fit in one report, so element 0 is the whole message.
  Bytes single = kd::neo::hid_reports(frame(10), 64)[0];
  const Case cases[] = {
      {"first and last", {reports[0], reports[1]}, big.size()},
      {"a last without a first is dropped", {orphan}, 0},
      {"a new first drops the unfinished message",
       {reports[0], reports[0], reports[1]},
       big.size()},
      {"a single after an unfinished message", {reports[0], single}, 26},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh assembler per case keeps an unfinished message from leaking into the next case.
    kd::neo::HidAssembler a;
    Bytes assembly, frames;
    for (const Bytes& r : c.in) {
      // The assembly is split only once add reports a complete message.
      if (a.add(r, &assembly)) kd::neo::split_frames(&assembly, &frames);
    }
    // Two reports carry 126 payload bytes for the 116-byte frame, so padding counted as frame data
    // would show up here.
    EXPECT_EQ(frames.size(), c.frames);
  }
}

TEST(NeoLayer, FramesAreSplitFromWhatCame) {
  const Bytes one = frame(4);
  Bytes two = one;
  two.insert(two.end(), one.begin(), one.end());
  Bytes garbage = {'x', 'y'};
  garbage.insert(garbage.end(), one.begin(), one.end());
  // A false start: a prefix whose length field is above 1500, then a real frame.
  Bytes false_start(kd::neo::kPrefix, kd::neo::kPrefix + 10);
  false_start.insert(false_start.end(), {0x60, 0x00, 0x05, 0xDD});
  false_start.insert(false_start.end(), one.begin(), one.end());
  Bytes longest = frame(1500);
  Bytes too_long = longest;
  // The length sits at offsets 12 and 13, high byte first, after the name and the command. 1500 is
  // 0x05DC, so raising the low byte by one is enough.
  too_long[13] = 0xDD;  // 1501
  too_long[12] = 0x05;
  struct Case {
    const char* name;
    Bytes in;
    size_t count;
    // Without a name in sight at most 9 bytes stay, one less than the ten-byte name, because a
    // name cut off at the end may be completed by the next message.
    size_t left;  // bytes kept for more
  };
  const Case cases[] = {
      {"two frames in one message", two, 2, 0},
      {"garbage before the name", garbage, 1, 0},
      {"a false start is skipped", false_start, 1, 0},
      {"length 1500 is taken", longest, 1, 0},
      {"length 1501 is a false start", too_long, 0, 9},
      {"part of a frame waits", Bytes(one.begin(), one.begin() + 15), 0, 15},
      {"bytes without a name wait", Bytes{'a', 'b'}, 0, 2},
      {"a long run without a name keeps only where one may begin", Bytes(5000, 'a'), 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes assembly = c.in, frames;
    EXPECT_EQ(kd::neo::split_frames(&assembly, &frames), c.count);
    EXPECT_EQ(assembly.size(), c.left);
  }
}

}  // namespace
