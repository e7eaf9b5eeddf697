/*
 * Runs the line splitter over a table of texts, widths and line limits and compares the complete
 * list of lines, so a wrong break, a kept blank or a surplus line fails under the row's name.
 */
#include "kbase/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

struct Case {
  const char* name;
  const char* text;
  size_t width;
  size_t max_lines;
  bool truncate;
  // Empty both when there is nothing to show and when the text does not fit with truncate off:
  // five words at width 2 need five lines, one over the limit of 4.
  Lines want;
};

const Case kCases[] = {
    {"OneLine", "PURCHASE $12.34", 20, 4, false, {"PURCHASE $12.34"}},
    {"GreedyAtBlanks", "PLEASE REMOVE THE CARD NOW", 10, 4, false,
     {"PLEASE", "REMOVE THE", "CARD NOW"}},
    {"BlanksCollapsedAndDropped", "  A   B  ", 20, 4, false, {"A B"}},
    {"ExactWidthFits", "ABCDEFGHIJKLMNOPQRST", 20, 4, false, {"ABCDEFGHIJKLMNOPQRST"}},
    {"LongWordWithoutTruncation", "ABCDEFGHIJKLMNOPQRSTU", 20, 4, false, {}},
    {"LongWordCutWithTruncation", "ABCDEFGHIJKLMNOPQRSTU X", 20, 4, true,
     {"ABCDEFGHIJKLMNOPQRST", "X"}},
    {"FiveLinesWithoutTruncation", "L1 L2 L3 L4 L5", 2, 4, false, {}},
    {"FiveLinesTruncatedToFour", "L1 L2 L3 L4 L5", 2, 4, true, {"L1", "L2", "L3", "L4"}},
    {"Empty", "", 20, 4, true, {}},
    {"AllBlanks", "   ", 20, 4, false, {}},
    {"NoRoom", "A", 0, 4, true, {}},
};

TEST(TextSplitLines, Cases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(K_text_split_lines(c.text, c.width, c.max_lines, c.truncate), c.want);
  }
}

}  // namespace
