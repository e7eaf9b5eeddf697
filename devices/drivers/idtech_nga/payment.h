#pragma once
// The bodies of the EMV start, continue and complete requests of both NGA readers, and the
// processors of their final replies (the reply parser standing behind the ACK byte), which
// turn a reply into result keys, "icc" and a result code. The readers differ by device type:
// the Spectrum Pro puts a length before the start and continue TLVs and carries the EMV status
// in DFEE25; the Augusta sends the status first and one more byte after it.
//
// Arguments and progress are in the state store under the keys the caller names. Hex written
// into result values is lower case.

#include <cstdint>

#include "core/dev/device.h"
#include "kbase/buf.h"
#include "kbase/parser.h"
#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

// The tag lists the readers are asked to send back.
inline constexpr char kStartTagList[] =
    "4F50575A5F205F245F255F2D5F34849F20DFEE12DFEE23DFEF4D829A9C5F2A9F069F079F099F1A9F1E9F339F359F41";
inline constexpr char kContinueTagList[] = "959B9F029F039F109F139F269F279F349F369F379F4D9F4F5F2D99";

// Results of the start processor.
enum StartResult : int {
  kStartFailed = 0,  // reported
  kStartSwiped = 1,
  kStartNoApplication = 2,
  kStartChip = 3,
};

// Appends the start body; false (INVALIDUSE) when the parked interfaces lack CONTACT. The date
// and time come from the wall clock, in local time.
KD_INTERNAL bool KD_idtech_write_start_payment(KD_dev_t* dev, K_buf_t* b, uint8_t lead,
                                               uint64_t interfaces_key, uint64_t amount_key,
                                               uint64_t trantype_key) noexcept;
KD_INTERNAL int KD_idtech_process_start_payment_result(KD_dev_t* dev, K_parser_t* reply,
                                                       uint64_t scheme_key, uint64_t flag_key,
                                                       uint64_t icc_key,
                                                       KD_interface_t interfaces) noexcept;
KD_INTERNAL void KD_idtech_write_continue_payment(KD_dev_t* dev, K_buf_t* b,
                                                  uint64_t amount_key) noexcept;
KD_INTERNAL bool KD_idtech_process_continue_payment_result(KD_dev_t* dev, K_parser_t* reply,
                                                           uint64_t icc_key,
                                                           uint64_t emv_key) noexcept;
KD_INTERNAL void KD_idtech_write_complete_payment(KD_dev_t* dev, K_buf_t* b, uint64_t host_icc_key,
                                                  uint64_t no_host_response_key) noexcept;
KD_INTERNAL bool KD_idtech_process_complete_payment_result(KD_dev_t* dev, K_parser_t* reply,
                                                           uint64_t emv_key) noexcept;

// The language preference (DF10 value, 12 hex digits) and the 9C value of a transaction type.
KD_INTERNAL const char* language_preference_hex(KD_lang_t lang) noexcept;
KD_INTERNAL const char* trantype_hex(KD_trantype_t trantype) noexcept;

}  // namespace kd::idtech
