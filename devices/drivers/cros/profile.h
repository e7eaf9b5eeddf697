#pragma once
// The CROS family's facts: the reader models by the prefix of their model text, the firmware
// each needs, the capabilities each reports, and the levels of assurance by kernel version.

#include <cstdint>
#include <string_view>

#include "kdevices/kd_export.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::cros {

enum class Model : uint32_t { kChipper2xBt = 0, kWisePad2 = 1, kWisePad3s = 2 };

struct ModelRow {
  Model model;
  const char* prefix;        // of the model text (tag D3), compared without regard to case
  const char* minimum;       // older firmware is refused
  const char* payments_from; // older firmware opens without card capabilities
  uint32_t caps;             // with payment firmware
  uint32_t caps_old;         // without it
};

// The row of a model text; null for a model the driver does not know.
KD_INTERNAL const ModelRow* model_by_text(std::string_view text) noexcept;
KD_INTERNAL const ModelRow& model_row(Model model) noexcept;
KD_INTERNAL uint32_t caps(Model model, bool firmware_ok) noexcept;

struct LoaRow {
  const char* termcaps;  // 9F33; null ends a kernel's table with its default
  const char* id;
  const char* pinbypass;
};
// The level of assurance of a kernel version and the reader's terminal capabilities; false for
// a kernel version without a table.
KD_INTERNAL bool loa_of(std::string_view kernel, std::string_view termcaps, LoaRow* out) noexcept;

}  // namespace kd::cros
