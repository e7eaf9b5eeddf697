#pragma once
// The enhanced encrypted MSR block of the NGA readers: clear tracks go to "trackdata"; masked
// tracks with their encrypted data to "e_trackdata" and the key serial number to "e_id".
// Nothing of the tracks is logged.

#include <cstdint>

#include "core/dev/device.h"
#include "kbase/parser.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::idtech {

// KD_idtech_e2e_t.
enum : uint32_t {
  kE2eNone = 1,
  kE2eVeilstrand = 2,  // TDES with DUKPT keys
  kE2eAes = 3,
  kE2eTransArmor = 4,
  kE2eVoltage = 5,
  kE2eVisaFpe = 6,
  kE2eVerifoneFpe = 7,
};

// What the reader found in the block, for its caller.
struct KD_idtech_swipe_status_t {
  uint8_t track_len[3];
  uint64_t encrypted_len[3];
  uint64_t hash_len;
  uint64_t ksn_len;
  uint32_t masked[3];
  uint32_t encrypted[3];
  uint32_t hashed[3];
  uint32_t serial;
  uint32_t ksn;
  uint32_t encryption;  // KD_idtech_e2e_t
  uint32_t chip_card_swiped;
  uint32_t mac;
};

// The card encode types whose block the reader takes: 0x00, 0x01, 0x06, 0x80 and 0x81.
KD_INTERNAL bool KD_idtech_msr_format_valid(uint8_t encode_type) noexcept;
// Reads the block body after its encode type into the running operation's result. On failure
// the code, with a constant text in `*error_text`; keys written before it stay.
KD_INTERNAL KD_result_t KD_idtech_read_msr(KD_dev_t* dev, K_parser_t* p, const char** error_text,
                                           KD_idtech_swipe_status_t* status) noexcept;

// "NONE", "Veilstrand", "AES", "TransArmor", "Voltage", "VISA FPE", "Verifone FPE"; "ERROR"
// otherwise. The reverse ignores case and gives 0 for an unknown name.
KD_INTERNAL const char* KD_idtech_e2e_to_string(uint32_t e2e) noexcept;
KD_INTERNAL uint32_t KD_idtech_string_to_e2e(const char* text) noexcept;

}  // namespace kd::idtech
