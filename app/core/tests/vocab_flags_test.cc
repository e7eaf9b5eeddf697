/*
 * Pins the flag vocabulary in both directions and the parsers built on it: one name against one
 * bit, lists split at '|' with their error text, lists read through a caller's own table, and flow
 * flags joined to text and read back. Most cases are rows of a table, and SCOPED_TRACE names the
 * row that failed. The strict parser gives up a whole list for one unknown name while the generic
 * one skips it, and both behaviours are fixed here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/vocab/vocab.h"

namespace {

TEST(VocabFlags, EveryNameHasItsBit) {
  struct Case {
    const char* name;
    h_flag_t bit;
  };
  const Case cases[] = {
      {"deviceonly", 0x4},
      {"guionly", 0x8},
      {"key", 0x10},
      {"avs", 0x20},
      {"cvv", 0x40},
      {"noexpdate", 0x80},
      {"giftpin", 0x100},
      {"notip", 0x200},
      {"nocashback", 0x400},
      {"noconfirm", 0x800},
      {"nosignature", 0x1000},
      {"delayresponse", 0x2000},
      {"cardmeta", 0x4000},
      {"nostandin", 0x8000},
      {"persistdevice", 0x10000},
      {"externalselect", 0x20000},
      {"denylistqueue", 0x40000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(h_flag_from_str(c.name), c.bit);
    EXPECT_STREQ(h_flag_to_str(c.bit), c.name);
    EXPECT_EQ(h_parse_flags(c.name, nullptr, 0), c.bit);
  }
  EXPECT_EQ(h_flag_from_str(""), 0u);
  EXPECT_EQ(h_flag_from_str(nullptr), 0u);
  EXPECT_EQ(h_flag_from_str("nokey"), 0u);
  // Named flags start at 0x4, so the two bits below it have no text and the lookup answers NULL.
  EXPECT_EQ(h_flag_to_str(0x1), nullptr);
  EXPECT_EQ(h_flag_to_str(0x2), nullptr);
}

TEST(VocabFlags, ParseListsGivesBitsNoneOrAnError) {
  struct Case {
    const char* text;
    h_flag_t flags;
    const char* error;  // message left in the buffer
  };
  // Names combine by OR: key|avs is 0x10 | 0x20 = 0x30, and a repeated key stays 0x10. An unknown
  // name gives 0 instead of the bits around it, and the message names the first one only.
  const Case cases[] = {
      {"key|avs", 0x30, ""},
      {"KEY|Avs", 0x30, ""},
      {"key|key", 0x10, ""},
      {"key||avs", 0x30, ""},  // empty parts are not parts
      {"|key|", 0x10, ""},
      {"", H_FLAGS_NONE, ""},
      {"|", H_FLAGS_NONE, ""},
      {"||", H_FLAGS_NONE, ""},
      {"key|bogus|avs", 0, "unrecognized flag: bogus"},
      {"bogus|alsobad", 0, "unrecognized flag: bogus"},
      {" key | avs ", 0x30, ""},  // blanks around parts are trimmed, as the validator does
      {"key| ", 0, "unrecognized flag: "},
      {"key,avs", 0, "unrecognized flag: key,avs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with old text, so a successful parse must also empty the buffer to pass.
    char err[64] = "stale";
    EXPECT_EQ(h_parse_flags(c.text, err, sizeof err), c.flags);
    EXPECT_STREQ(err, c.error);
    EXPECT_EQ(h_parse_flags(c.text, nullptr, 0), c.flags);
  }
  EXPECT_EQ(h_parse_flags(nullptr, nullptr, 0), H_FLAGS_NONE);
}

TEST(VocabFlags, ErrorTextIsTruncatedToTheBuffer) {
  // Eight bytes hold seven characters and the terminator; a buffer of one byte has room for the
  // terminator alone.
  char err[8];
  EXPECT_EQ(h_parse_flags("averylongunknownflag", err, sizeof err), 0u);
  EXPECT_STREQ(err, "unrecog");
  char one[1] = {'x'};
  EXPECT_EQ(h_parse_flags("bad", one, sizeof one), 0u);
  EXPECT_EQ(one[0], '\0');
}

TEST(VocabGenericFlags, OrsKnownNamesAndSkipsUnknownOnes) {
  const h_code_t table[] = {{"file", 0x1}, {"console", 0x2}, {"syslog", 0x4}, {nullptr, 0}};
  struct Case {
    const char* text;
    uint64_t flags;
  };
  const Case cases[] = {
      {"file|console", 0x3}, {"FILE|nosuch|syslog", 0x5}, {"nosuch", 0}, {"", 0}, {"|", 0},
      {"console||", 0x2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(h_parse_generic_flags(c.text, table), c.flags);
  }
  EXPECT_EQ(h_parse_generic_flags(nullptr, table), 0u);
}

TEST(VocabFlowFlags, NamesJoinedInTableOrderOrNothing) {
  EXPECT_EQ(h_flowflags_to_str(0), "");
  EXPECT_EQ(h_flowflags_to_str(H_FLOWFLAG_SIGCAPTURED), "SIGCAPTURED");
  EXPECT_EQ(h_flowflags_to_str(H_FLOWFLAG_REVERSED), "REVERSED");
  EXPECT_EQ(h_flowflags_to_str(0x3), "SIGCAPTURED|REVERSED");
  EXPECT_EQ(h_flowflags_to_str(0x4), "");
  EXPECT_EQ(h_flowflags_from_str("reversed|SIGCAPTURED"), 0x3u);
  EXPECT_EQ(h_flowflags_from_str(nullptr), 0u);
}

}  // namespace
