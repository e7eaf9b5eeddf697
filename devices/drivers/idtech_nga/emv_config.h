#pragma once
// The bodies of the EMV configuration load (CA public keys, terminal data, contact AIDs) from
// the device's load record, the counters that walk it, the terminal configuration (LOA) and its
// CVM check, and the load id read back from the reader. Bodies are hex text appended behind the
// command bytes the caller wrote; failures go through KD_idtech_log_error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/dev/device.h"
#include "kbase/buf.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

// Results of the CAPK and AID writers.
enum WriteItem : int {
  kItemWritten = 0,
  kItemFailed = 1,    // reported
  kItemInnerEnd = 2,  // past the RID's list: nothing written
  kItemOuterEnd = 3,  // past the RIDs: nothing more to write
};

// The 40 used bits of an 8-byte terminal configuration, in byte and bit order.
using TermConfig = std::array<bool, 40>;

// The counters live in the state store under `outer` and `inner` (created as 0 when missing).
KD_INTERNAL int KD_idtech_write_capk(K_buf_t* b, KD_dev_t* dev, uint64_t outer,
                                     uint64_t inner) noexcept;
KD_INTERNAL bool KD_idtech_increment_capk(KD_dev_t* dev, uint64_t outer, uint64_t inner) noexcept;
KD_INTERNAL int KD_idtech_write_aid(K_buf_t* b, KD_dev_t* dev, uint64_t outer,
                                    uint64_t inner) noexcept;
KD_INTERNAL bool KD_idtech_increment_aid(KD_dev_t* dev, uint64_t outer, uint64_t inner) noexcept;

// "31" to "35" for the configuration type of the load's LOA id; null (reported) otherwise.
KD_INTERNAL const char* KD_idtech_get_loa_id_hex(KD_dev_t* dev) noexcept;
// The load's terminal capabilities against the configuration type's CVM rule.
KD_INTERNAL bool KD_idtech_validate_cvm_config(KD_dev_t* dev) noexcept;
// The configuration type's flags; the Spectrum Pro's type 4 depends on its PIN pad.
KD_INTERNAL bool KD_idtech_get_term_config_contact(KD_dev_t* dev, TermConfig* flags,
                                                   bool pinpad_present) noexcept;
// 16 hex digits; nullopt for null flags.
KD_INTERNAL std::optional<std::string> KD_idtech_term_config_to_hex(const TermConfig* flags) noexcept;
// The terminal data body; its load id (9F4E) is written and not stored: the load flows store it
// once the reader confirmed the load.
KD_INTERNAL bool KD_idtech_write_terminal(K_buf_t* b, KD_dev_t* dev, const TermConfig* flags) noexcept;
// Writes the load record's load id into the device information, once the reader has taken the
// whole load.
KD_INTERNAL void KD_idtech_store_loadid(KD_dev_t* dev) noexcept;
// The load id among the TLVs of the reader's terminal data; true with `*out` empty when there
// is none.
KD_INTERNAL bool KD_idtech_get_loadid_from_terminal_tags(KD_dev_t* dev, K_parser_t* p,
                                                         std::string* out) noexcept;

}  // namespace kd::idtech
