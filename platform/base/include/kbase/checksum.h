#pragma once
// Check values of the device protocols and file formats.

#include <stddef.h>
#include <stdint.h>

#include "kbase/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The exclusive-or of the bytes (0 for none).
K_EXPORT uint8_t K_lrc(const void* bytes, size_t n);
// CRC-8 with polynomial 0x07, initial value 0, no reflection, no final XOR.
K_EXPORT uint8_t K_crc8_ccitt(const void* bytes, size_t n);
// CRC-16 with the CCITT polynomial 0x1021, initial value 0xFFFF, no reflection, no final XOR
// ("123456789" gives 0x29B1; 0xFFFF for no bytes).
K_EXPORT uint16_t K_crc16_ccitt(const void* bytes, size_t n);
// CRC-32 as Ethernet, ZIP and PNG use it (reflected polynomial 0xEDB88320, initial and final
// XOR 0xFFFFFFFF).
K_EXPORT uint32_t K_crc32(const void* bytes, size_t n);
// Continues a CRC-32 over more bytes: K_crc32_update(K_crc32(a), b) is the CRC-32 of a then b,
// and K_crc32_update(0, ...) starts one.
K_EXPORT uint32_t K_crc32_update(uint32_t crc, const void* bytes, size_t n);

#ifdef __cplusplus
}
#endif
