#pragma once
// The facts of the Ingenico terminal family in one table: the application word, the model rows
// (prefixes, pole display, touch screen, buttons, capabilities), the version rules and the
// levels-of-assurance rows. No model or version test lives anywhere else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kdevices/kd_export.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::rba {

struct ModelRow {
  const char* prefixes[3];  // compared case-insensitively with the start of the model text
  uint32_t model;           // the model bit
  bool pole;
  bool touch;
  uint32_t buttons;
  uint32_t caps;
};

// The rows that a kernel version offers: `always` on every model, then `further` except on the
// model `further_skip_model`.
struct LoasRows {
  uint32_t kernel;
  std::span<const char* const> always;
  std::span<const char* const> further;
  uint32_t further_skip_model;
};

struct Profile {
  const char* app;                     // the application word ("RBA")
  std::span<const ModelRow> models;    // in matching order
  uint32_t min_version;                // supported when the version is above it
  std::span<const uint32_t> refused;   // versions whose decimal text begins with one can't run
  uint32_t pole_version;               // POLEDISPLAY from this version on
  uint32_t cless_version;              // contactless EMV above this version
  uint32_t pole_caps;                  // the capability bit cleared below pole_version
  const char* loas_header;
  std::span<const LoasRows> loas;
};

KD_INTERNAL extern const Profile kRbaProfile;

// The model bit of a model text: leading blanks skipped, the first prefix that matches decides;
// 0 when none does.
KD_INTERNAL uint32_t model_from_str(const Profile& p, const char* text) noexcept;
// The row of a model bit; null for 0 or an unknown bit.
KD_INTERNAL const ModelRow* model_row(const Profile& p, uint32_t model) noexcept;
// The version number MMmmpp of a version field (2305 -> 230005); 0 for fewer than 4 characters.
KD_INTERNAL uint32_t parse_version(const char* field) noexcept;
KD_INTERNAL bool version_is_supported(const Profile& p, uint32_t version) noexcept;
KD_INTERNAL bool version_can_run_trans(const Profile& p, uint32_t version) noexcept;
// The capability bits of a model at a version (0 for model 0).
KD_INTERNAL uint32_t caps(const Profile& p, uint32_t model, uint32_t version) noexcept;
// The loas CSV for a kernel version on a model; false when the kernel has no rows.
KD_INTERNAL bool loas_csv(const Profile& p, uint32_t kernel, uint32_t model,
                          std::string* out) noexcept;

}  // namespace kd::rba
