#pragma once
// The terminal assets embedded in the library: the form files of each form set
// ("forms/isc250/HVCCOD.K3Z"), the logos ("logos/logo_320x240.png", "logos/logo_128x64.bmp")
// and "HWCNF.PAR". The bytes live as long as the library.

#include <cstdint>
#include <span>
#include <string_view>

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::assets {

// The bytes of an asset by its name; empty when there is none.
KD_INTERNAL std::span<const uint8_t> find(std::string_view name) noexcept;

}  // namespace kd::assets
