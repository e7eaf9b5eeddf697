#pragma once
// The NEO readers' EMV configuration tables: thirteen tables of rows (a tag, its NEO1 name, where
// its value comes from: a builder, a field of the device's load record or a default, and its
// encoding) walked into the binary TLV lists the load sends.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/dev/device.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

enum class LoadType : uint32_t {
  kMsrContact = 1,
  kMsrCless = 2,
  kContactDefault = 3,
  kContactAid = 4,
  kClessDefault = 5,  // also the group of an AID of a brand without its own table
  kClessMc = 6,
  kClessAmex = 7,
  kClessDisc = 8,
  kClessAid = 9,
};

// The contactless group of the AID at position i of the reader's list is kFirstGroup + i.
constexpr uint32_t kFirstGroup = 0xE0;

// The TLV list of the table for `type` (by the reader's model), for `aid` (null or "": the
// terminal's settings) and contactless group `group` (0: none); `count` gets the number of
// TLVs. False with the reason in `error`.
KD_INTERNAL bool load_table(KD_dev_t* dev, const char* aid, uint32_t group, uint32_t type,
                            std::vector<uint8_t>* out, size_t* count, std::string* error);

// The brand code of DFEE54 and DFEE59 ("03" Visa ...); null for a brand without one.
KD_INTERNAL const char* brand_code(const char* aid) noexcept;

}  // namespace kd::neo
