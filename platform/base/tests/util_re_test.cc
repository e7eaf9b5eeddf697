/*
 * Runs the regex wrapper through compiling, matching and capturing, mostly from tables of pattern,
 * flags and text. Valid patterns go through a helper that compiles them into an owning handle and
 * reports the compiler's message on failure; refused patterns call the create function directly to
 * inspect that message. Match and whole-text equality give a plain yes or no, while exec tells no
 * match (0) from failure (-1).
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kbase/handles.hpp"
#include "kbase/re.h"

namespace {

using RePtr = k::RePtr;

RePtr make(const char* pattern, unsigned flags = 0) {
  char err[256] = "";
  RePtr re(K_re_create(pattern, flags, err, sizeof err));
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A caller may
  // therefore get a null handle and has to check it where that matters.
  EXPECT_NE(re.get(), nullptr) << pattern << ": " << err;
  return re;
}

TEST(Regex, MatchesAnywhereOrWholeAsAsked) {
  struct Case {
    const char* pattern;
    unsigned flags;
    std::string text;
    bool match;  // K_re_match
    bool eq;     // K_re_eq
  };
  const Case kCases[] = {
      {"abc", 0, "xabcx", true, false},
      {"abc", 0, "abc", true, true},
      {"abc", K_RE_FULL, "xabcx", false, false},
      {"abc", K_RE_FULL, "abc", true, true},
      {"ABC", K_RE_CASELESS, "abc", true, true},
      {"ABC", 0, "abc", false, false},
      {"^\\d+(\\.\\d{2})?$", 0, "12.34", true, true},
      {"^\\d+(\\.\\d{2})?$", 0, "12.345", false, false},
      // The whole text against the whole pattern: not "^a" or "b$" on their own.
      {"a|b", 0, "ab", true, false},
      {"a|b", 0, "b", true, true},
      {"\\Qa)\\E", 0, "a)", true, true},
      {"^b$", 0, "a\nb\nc", false, false},
      {"^b$", K_RE_MULTILINE, "a\nb\nc", true, false},
      {"a.b", 0, "a\nb", false, false},
      {"a.b", K_RE_DOTALL, "a\nb", true, true},
      {"^.$", K_RE_UTF, "\xc3\xa9", true, true},  // one character in two bytes
      {"^.$", 0, "\xc3\xa9", false, false},
      {"^.$", K_RE_UTF, "\xff", false, false},  // not UTF-8: no match, no error
      {"a\\x00b", 0, std::string("a\0b", 3), true, true},
      {"", 0, "", true, true},
      {"x*", 0, "", true, true},
      {"b", 0, "", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    RePtr re = make(c.pattern, c.flags);
    ASSERT_NE(re.get(), nullptr);
    EXPECT_EQ(K_re_match(re.get(), c.text.data(), c.text.size()), c.match);
    EXPECT_EQ(K_re_eq(re.get(), c.text.data(), c.text.size()), c.eq);
  }
}

TEST(Regex, LengthBoundsTheText) {
  RePtr re = make("^abc$");
  // Three bytes of the longer string are the whole text here, so the end anchor holds after the c.
  // With K_RE_NUL the length comes from the terminator and the same pattern fails on def.
  EXPECT_TRUE(K_re_eq(re.get(), "abcdef", 3));
  EXPECT_FALSE(K_re_eq(re.get(), "abcdef", K_RE_NUL));
  EXPECT_TRUE(K_re_eq(re.get(), "abc", K_RE_NUL));
  RePtr empty = make("^$");
  // A null pointer with length 0 counts as the empty text; with a nonzero length it is refused
  // instead of read.
  EXPECT_TRUE(K_re_eq(empty.get(), nullptr, 0));
  EXPECT_FALSE(K_re_eq(empty.get(), nullptr, 3));
  EXPECT_FALSE(K_re_match(nullptr, "x", 1));
}

TEST(Regex, BadPatternsAreRefusedWithTheReason) {
  struct Case {
    const char* pattern;
    unsigned flags;
    const char* reason;
  };
  constexpr Case kCases[] = {
      {"(", 0, "offset 1"},          {"a{2,1}", 0, "offset"},         {"[z-a]", 0, "offset"},
      {"\\", 0, "offset"},           {"(?<n>a)(?<n>b)", 0, "offset"}, {"\xff", K_RE_UTF, "offset"},
      {"a", 0x100, "unknown flags"}, {nullptr, 0, "no pattern"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pattern ? c.pattern : "(null)");
    char err[256] = "";
    K_re_t* re = K_re_create(c.pattern, c.flags, err, sizeof err);
    EXPECT_EQ(re, nullptr);
    EXPECT_NE(std::string(err).find(c.reason), std::string::npos) << err;
    // Receives null when the refusal worked; it frees the handle only if a bad pattern was
    // compiled after all.
    K_re_destroy(re);
  }
  // The error buffer is optional: a refusal must not write through a null one.
  EXPECT_EQ(K_re_create("(", 0, nullptr, 0), nullptr);
}

TEST(Regex, CaptureGroupsGiveSpansAndUnsetGroups) {
  RePtr re = make("(\\d+)-(\\d+)?-(x)?");
  ASSERT_EQ(K_re_group_count(re.get()), 3u);
  const char* text = "id 12--";
  K_re_span_t g[10];
  // The count is the whole match plus three groups, not the array size of 10, and unset groups are
  // included. In the text, 12 sits at offsets 3 to 5 and the two dashes bring the whole match to
  // 7, as end offsets are exclusive.
  ASSERT_EQ(K_re_exec(re.get(), text, K_RE_NUL, g, 10), 4);
  EXPECT_EQ(g[0].start, 3u);
  EXPECT_EQ(g[0].end, 7u);
  EXPECT_EQ(g[1].start, 3u);
  EXPECT_EQ(g[1].end, 5u);
  EXPECT_EQ(g[2].start, K_RE_UNSET);
  EXPECT_EQ(g[3].start, K_RE_UNSET);
  EXPECT_EQ(g[3].end, K_RE_UNSET);

  K_re_span_t two[2];
  // With room for two spans, only the whole match and group 1 are returned, and the result is 2
  // although the pattern has three groups.
  ASSERT_EQ(K_re_exec(re.get(), "a 7-8-x", K_RE_NUL, two, 2), 2);
  EXPECT_EQ(two[1].start, 2u);
  EXPECT_EQ(two[1].end, 3u);

  EXPECT_EQ(K_re_exec(re.get(), "no digits", K_RE_NUL, g, 10), 0);
  EXPECT_EQ(K_re_exec(re.get(), text, K_RE_NUL, nullptr, 0), -1);
  EXPECT_EQ(K_re_exec(re.get(), text, K_RE_NUL, g, 0), -1);
}

TEST(Regex, FullFlagAppliesToCaptures) {
  RePtr re = make("(\\d+)", K_RE_FULL);
  K_re_span_t g[2];
  // A plain search would find 12 at offset 1; the flag set at compile time rules that out.
  EXPECT_EQ(K_re_exec(re.get(), "a12", K_RE_NUL, g, 2), 0);
  ASSERT_EQ(K_re_exec(re.get(), "12", K_RE_NUL, g, 2), 2);
  EXPECT_EQ(g[1].end, 2u);
}

// Nested repetition on a text that almost matches backtracks without end: the matcher must give
// up with a failure, not hang or crash.
TEST(Regex, RunawayBacktrackingFailsCleanly) {
  RePtr re = make("^(a+)+$");
  std::string text(64, 'a');
  text += '!';
  K_re_span_t g[2];
  // The run of 64 letters can be split among the nested repeats in 2 to the power 63 ways. Exec
  // reports giving up as -1, not as 0, while K_re_match can only say false.
  EXPECT_EQ(K_re_exec(re.get(), text.data(), text.size(), g, 2), -1);
  EXPECT_FALSE(K_re_match(re.get(), text.data(), text.size()));
}

}  // namespace
