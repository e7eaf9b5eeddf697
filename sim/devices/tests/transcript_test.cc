// The transcript's notation, both ways, and its lines.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/transcript.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Checks the text form of message bytes in both directions and the lines a transcript builds from
// it. One table serves writing and reading, so each case must survive the round trip. The last
// test compares the text kept in memory with the text written to a file.
struct NotationCase {
  Bytes bytes;
  const char* text;
};
// Space to "~" stays as it is, and so does ">", since only "<" opens an escape. A newline becomes
// <0A>, which keeps a message on one line.
const NotationCase kNotation[] = {
    {{'0', '0', '.', '0', '0', '0', '0'}, "00.0000"},
    {{'1', '1', '.', 0x1C, '0', '0'}, "11.<FS>00"},
    {{'A', 0x1D, 'B'}, "A<GS>B"},
    {{0x06}, "<ACK>"},
    {{0x15}, "<NAK>"},
    {{0xFF}, "<FF>"},
    {{'<'}, "<3C>"},
    {{'a', '<', 'b', '>'}, "a<3C>b>"},
    {{0x02, 0x03, 0x00, 0x0A, 0x7F}, "<02><03><00><0A><7F>"},
    {{' ', '~'}, " ~"},
    {{}, ""},
};

TEST(Transcript, NotationWritesBytesOutsidePrintableAndTheOpeningBracket) {
  for (const NotationCase& c : kNotation) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(devsim::notation(c.bytes), c.text);
    Bytes back;
    ASSERT_TRUE(devsim::from_notation(c.text, &back).ok());
    EXPECT_EQ(back, c.bytes);
  }
}

TEST(Transcript, NotationThatNamesNoByteIsRefused) {
  // An escape takes two hex digits or a known name. <F> has one digit and <FFF> three, and ETX is
  // no name here: 0x03 is written <03>.
  for (const char* bad : {"<", "a<FS", "<Q>", "<F>", "<FFF>", "<ETX>", "<>"}) {
    SCOPED_TRACE(bad);
    Bytes out;
    EXPECT_FALSE(devsim::from_notation(bad, &out).ok());
  }
}

TEST(Transcript, OneLinePerMessageWithItsDirection) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  devsim::Transcript t;
  t.write_to(f);
  const Bytes reset = {'0', '0', '.', '0', '0', '0', '0'};
  const Bytes reply = {'1', '1', '.', 0x1C, 0xFF};
  const Bytes drawer = {0x10, 0x04, 0x01};
  t.host(0, reset);
  t.device(250, reply);
  // A command is logged as spaced hex with its description, unlike the notation used for the other
  // two messages.
  t.host_command(300, drawer, "Cash drawer status request");
  const std::string want =
      "> 00.0000\n< 11.<FS><FF>\n> 10 04 01 Cash drawer status request\n";
  EXPECT_EQ(t.text(), want);
  ASSERT_EQ(t.lines().size(), 3u);
  // The time is kept with the line but does not appear in the text.
  EXPECT_EQ(t.lines()[1].time_ms, 250);
  std::rewind(f);
  char buf[256] = "";
  const size_t n = std::fread(buf, 1, sizeof buf, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), want);
}

}  // namespace
