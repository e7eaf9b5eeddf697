#pragma once
// Bytes written as hex in the CROS tests.

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "kbase/codec.hpp"

namespace cros_test {

inline std::vector<uint8_t> bytes_of(const std::string& hex) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(k::hex_decode(hex, &out).ok()) << hex;
  return out;
}
inline std::string hex_of(std::span<const uint8_t> bytes) { return k::hex_encode(bytes, true); }

}  // namespace cros_test
