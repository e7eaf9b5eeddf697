/*
 * Checks that reporting a status returns its code and copies its text, cut to fit the buffer.
 */
#include "kbase/status.h"

#include <gtest/gtest.h>

TEST(Status, ReportCopiesTextTruncatedAndReturnsCode) {
  k::Status s(410, "duplicate key");
  char buf[8];
  EXPECT_EQ(k::report(s, buf, sizeof buf), 410);
  // Seven characters plus the terminator fill the 8 bytes.
  EXPECT_STREQ(buf, "duplica");
  EXPECT_EQ(k::report(k::Status::OK(), nullptr, 0), 0);
  EXPECT_EQ(k::report(s, nullptr, 0), 410);
}
