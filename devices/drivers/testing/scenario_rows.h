#pragma once
// What the families' scenario tests share: kdevctl operation words read as the command reads
// them, and a fresh file name for a simulator's transcript.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tools/kdevctl/ops.h"

namespace kd_drv_test {

inline std::vector<kdevctl::Op> ops_of(const std::vector<std::string>& words) {
  std::vector<kdevctl::Op> ops;
  for (const std::string& w : words) {
    kdevctl::Op op;
    EXPECT_TRUE(kdevctl::parse_op(w, &op).ok()) << w;
    ops.push_back(op);
  }
  return ops;
}

inline std::string transcript_path() {
  static int n = 0;
  return ::testing::TempDir() + "transcript_" + std::to_string(getpid()) + "_" +
         std::to_string(++n) + ".txt";
}

}  // namespace kd_drv_test
