#pragma once
// The records of a NEO configuration load, pure: the LOA configuration check against the
// terminal's CVM capabilities, CA public key records and contact AID records.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::neo {

// The LOA number (1-4) of `loa_id` checked against `termcaps` (six hex digits); false with the
// failure's text in `error`.
KD_INTERNAL bool check_loa(std::string_view loa_id, std::string_view termcaps, unsigned* number,
                           std::string* error);

struct Capk {
  std::string rid, index, checksum, exponent, modulus;
};
// One CA public key as the reader takes it (hex text); false with the failing check's name
// ("RID", "index", "hash", "exponent", "modulus") in `what` and its logged detail in `detail`.
KD_INTERNAL bool capk_record(const Capk& k, bool contactless, bool ar3, std::string* out,
                             std::string* what, std::string* detail);

// A contact AID record: AID length (2 bytes, LSB first), AID, TLV count (2 bytes, LSB first),
// the TLVs; hex text.
KD_INTERNAL std::string contact_aid_record(std::string_view aid_hex, size_t count,
                                           const std::vector<uint8_t>& tlvs);

// The 9F06 values of the reader's contactless AID list (03-05), in order; false with the TLV
// reader's reason in `error`.
KD_INTERNAL bool read_aid_list(std::span<const uint8_t> data, std::vector<std::string>* aids,
                               std::string* error);

// The final Mastercard group: the five bytes of DF8121 become 0000008000; false when the group
// has none.
KD_INTERNAL bool deny_final_group(std::string* group_hex);

}  // namespace kd::neo
