#pragma once
// The tags the load writes into the reader: the terminal and per-AID tables, the values made
// from the device's EMV record, the generated tags, and the comparison that appends only the
// tags whose reader value differs (or, without an out buffer, only counts them).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dev/device.h"
#include "drivers/cros/slot_lists.h"

namespace kd::cros {

enum class Form : uint8_t { kHex, kText };
struct TagRow {
  const char* tag;
  uint32_t field;     // KD_load_field_t; 0: the fallback is the value
  bool contactless;   // the interface whose parameters it carries
  bool only_iface;    // skipped for an AID without parameters of that interface
  Form form;
  const char* fallback;
};

KD_INTERNAL extern const TagRow kTermLoadTags[7];
KD_INTERNAL extern const TagRow kSoloTag;  // not on a WisePad 3S
KD_INTERNAL extern const TagRow kAidLoadTags[10];

// The ids of the generated AID-level tags for an AID of `brand`, in table order.
KD_INTERNAL std::vector<std::string> generated_aid_tags(uint32_t brand);

// An amount text ("50.00") in minor units of `exponent` digits; 0 for empty or negative.
KD_INTERNAL int64_t money_fixedpt(std::string_view text, int exponent);
// The AID's currency exponent (contact field 4): 2 when empty, not one hex byte, or 0.
KD_INTERNAL int currency_exponent(const KD_load_t* load, std::string_view aid);
// The text a table row writes for `field` of the AID ("" the global fields).
KD_INTERNAL std::string field_hex(KD_dev_t* dev, std::string_view aid, uint32_t field,
                                  bool contactless, const char* fallback);

// Compares the generated rows of the level (with `generated`) and `table` with `reader` (may
// be null) for `aid` ("" the terminal); appends every tag that differs to `out` and returns how
// many differ. Without `out` it only counts: nothing is written or logged.
KD_INTERNAL int add_tags_if_different(std::vector<uint8_t>* out, KD_dev_t* dev,
                                      const TagMap* reader, std::span<const TagRow> table,
                                      std::string_view aid, bool generated = true);

}  // namespace kd::cros
