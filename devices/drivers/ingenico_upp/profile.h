#pragma once
// The facts of the UPP application on the Ingenico core: its model bits and its profile (the
// core's Profile, drivers/ingenico_rba/profile.h).

#include <cstdint>

#include "drivers/ingenico_rba/profile.h"

// The idle-screen form the UPP settings write ("HVAD.K3Z"). The application may name another
// before it opens its devices; the library only reads it.
extern "C" KD_INTERNAL const char* KD_upp_dev_filename_idlescreen;

namespace kd::rba {

// The UPP model bits: one per row of the UPP model table.
namespace upp_models {
constexpr uint32_t kLane8000 = 1u << 1;
constexpr uint32_t kLane7000 = 1u << 2;
constexpr uint32_t kLane5000 = 1u << 3;
constexpr uint32_t kLane3000 = 1u << 4;
constexpr uint32_t kMove5000 = 1u << 5;
constexpr uint32_t kLink2500 = 1u << 6;
constexpr uint32_t kSelf2000 = 1u << 7;
constexpr uint32_t kSelf4000 = 1u << 8;
constexpr uint32_t kSelf5000 = 1u << 9;
constexpr uint32_t kSelf8000 = 1u << 10;
}  // namespace upp_models

KD_INTERNAL extern const Profile kUppProfile;

}  // namespace kd::rba
