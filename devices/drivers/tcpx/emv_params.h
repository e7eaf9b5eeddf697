#pragma once
// The VEGA kernel's EMV and contactless parameters from the device's EMV record: the field
// writer with its money rules (VEGA and standard form), standard BER-TLV and VEGA TLV writers,
// the contactless blocks of the terminal, a RID and an AID, the per-AID start tags of a tap, and
// the reading of the terminal's contactless result. No I/O: the device is read for its record,
// model and state only (the result reader also writes the result).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dev/device.h"
#include "kdevices/kd_load.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::tcpx {

using Bytes = std::vector<uint8_t>;

// The contactless magnetic-stripe AIDs and RIDs the record does not list (they get records of
// their own in the EMV load).
struct MsdLists {
  std::vector<std::string> aids;
  std::vector<std::string> rids;
};

// One field's value bytes appended to `*out`: the record's value (global for an empty `aid`;
// the contactless tables with `cless`), else `dflt`. Money fields (5, 6, 7, 14, 23) as minor
// units, 6 bytes BCD in standard form and for field 23, else 4 bytes big-endian; field 19 one
// byte 1 or 0; the others their hex bytes. A `width` right-aligns them (the last `width` bytes
// of a longer value are kept, with a WARN line naming the field).
KD_INTERNAL void write_field(Bytes* out, KD_dev_t* dev, std::string_view aid, KD_load_field_t field,
                             std::string_view dflt, size_t width, bool cless,
                             bool standard = false);
// A standard BER-TLV: the tag's bytes, the length (`width` when not 0), the data padded with
// zero bytes to it. Above 32384 bytes only the tag is written.
KD_INTERNAL void write_std_tlv(Bytes* out, std::string_view tag_hex, std::span<const uint8_t> data,
                               size_t width = 0);
// A VEGA TLV: 2 tag bytes, u16 big-endian length, the value.
KD_INTERNAL void write_vega_tlv(Bytes* out, uint16_t tag, std::span<const uint8_t> value);
// DF8125: 9999.99 as 6 BCD bytes in the AID's currency exponent, plus 1 on a hybrid terminal,
// else minus 1.
KD_INTERNAL void write_mc_dcvmlimit(KD_dev_t* dev, Bytes* out, std::string_view aid);

// The terminal's contactless block (FF09); `*msd` gets the magnetic-stripe AIDs and RIDs the
// record does not list.
KD_INTERNAL void cless_write_terminal_tags(Bytes* out, KD_dev_t* dev, MsdLists* msd);
// An empty FF09 when the RID has contactless parameters; the bytes written.
KD_INTERNAL size_t cless_write_rid_tags(Bytes* out, KD_dev_t* dev, std::string_view rid);
// The AID's contactless block (FF09 by brand); nothing without contactless parameters.
KD_INTERNAL void cless_write_aid_tags(Bytes* out, KD_dev_t* dev, std::string_view aid);
// The start tags of a tap for every AID of the record.
KD_INTERNAL void cless_write_aid_start_tags(Bytes* out, KD_dev_t* dev);

// The data that arms the contactless reader: FF21 and transaction type 3 for a refund (else 0),
// the amount, a zero other amount, FF28 with `see_phone` (1 Amex, 2 Interac; 0 none) and the
// start tags of every AID.
KD_INTERNAL void cless_start_data(Bytes* out, KD_dev_t* dev, uint64_t trantype, uint64_t amount,
                                  uint8_t see_phone);
// Every AID of the record, contact and contactless, each once, in RID order.
KD_INTERNAL std::vector<std::string> all_aids(KD_dev_t* dev);
KD_INTERNAL std::vector<std::string> aids_of_rid(KD_dev_t* dev, std::string_view rid);
KD_INTERNAL std::vector<std::string> rids(KD_dev_t* dev);

// Hex text as bytes, a leading '0' added to an odd count; false for a character that is not hex.
KD_INTERNAL bool hex_to_bytes(std::string_view hex, Bytes* out);

KD_INTERNAL const char* cless_type_text(uint32_t type);
KD_INTERNAL const char* cless_cvm_text(uint32_t cvm);

}  // namespace kd::tcpx

extern "C" {
// The contactless result in the result's "icc": 1 (EMV, or MSD with its track data moved to
// "trackdata" and "icc" to "icc_nonemv"), 0 with the result set on a failure. Either output may
// be NULL.
KD_INTERNAL int KD_tcpx_cless_process(KD_dev_t* dev, uint32_t* cless_type,
                                      uint32_t* cvm_bits) noexcept;
}
