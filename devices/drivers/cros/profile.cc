// The CROS family's facts as tables.

#include "drivers/cros/profile.h"

#include <strings.h>

#include <iterator>
#include <string>

namespace kd::cros {
namespace {

// Looks up fixed facts in constant tables. A model text finds its row by prefix, and the row's
// Model later leads back to it for capabilities. The level of assurance is found in two steps,
// first the kernel version's table, then the terminal capabilities within it. Nothing here changes
// at run time, so returned row pointers stay valid.
constexpr uint32_t kBase = 0x400000;
constexpr uint32_t kCard = 0x7;          // EMV, TAP, MSR
constexpr uint32_t kKey = 0x100;
constexpr uint32_t kAmountPrompt = 0x6000;
constexpr uint32_t kFreeform = 0x10000;
constexpr uint32_t kUnnamed40000 = 0x40000;

// clang-format off
constexpr ModelRow kModels[] = {
    {.model = Model::kChipper2xBt, .prefix = "CHB2", .minimum = "1.00.02.28",
     .payments_from = "1.00.02.30", .caps = kBase | kCard, .caps_old = kBase},
    {.model = Model::kWisePad2, .prefix = "WPC2", .minimum = "0.04.11.93",
     .payments_from = "0.04.11.93",
     .caps = kBase | kKey | kAmountPrompt | kFreeform | kUnnamed40000 | kCard,
     .caps_old = kBase | kKey | kAmountPrompt | kFreeform | kUnnamed40000},
    {.model = Model::kWisePad3s, .prefix = "WPS3", .minimum = "4.01.00.08",
     .payments_from = "4.01.00.08", .caps = kBase | kKey | kCard, .caps_old = kBase | kKey},
};

// The search has no length to stop at, so the row with null termcaps must stay last.
constexpr LoaRow kKernel11[] = {
    {"60F0C8", "1C", "yes"}, {"6020C8", "2C", "no"}, {"60B0C8", "3C", "yes"},
    {"6008C8", "4C", "yes"}, {nullptr, "0C", "no"},
};
constexpr LoaRow kKernel12[] = {
    {"60F8C8", "1C", "yes"}, {"60B8C8", "2C", "yes"}, {"6028C8", "3C", "no"},
    {"60F0C8", "4C", "yes"}, {"60B0C8", "5C", "yes"}, {"6020C8", "6C", "no"},
    {"6008C8", "7C", "no"},  {nullptr, "0C", "no"},
};
// clang-format on

struct KernelTable {
  const char* version;
  const LoaRow* rows;
};
constexpr KernelTable kKernels[] = {{"1.1", kKernel11}, {"1.2", kKernel12}};

// The size test comes first because strncasecmp gets only a's length.
bool same_text(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

const ModelRow* model_by_text(std::string_view text) noexcept {
  for (const ModelRow& row : kModels) {
    const std::string_view prefix = row.prefix;
    if (text.size() >= prefix.size() && same_text(text.substr(0, prefix.size()), prefix)) {
      return &row;
    }
  }
  return nullptr;
}

// Returns a reference, so a value without a row gets the first one.
const ModelRow& model_row(Model model) noexcept {
  for (const ModelRow& row : kModels) {
    if (row.model == model) return row;
  }
  return kModels[0];
}

// For kWisePad3s this gives 0x400107 with payment firmware and 0x400100 without.
uint32_t caps(Model model, bool firmware_ok) noexcept {
  const ModelRow& row = model_row(model);
  return firmware_ok ? row.caps : row.caps_old;
}

// The same 6008C8 gives 4C under kernel 1.1 but 7C under 1.2.
bool loa_of(std::string_view kernel, std::string_view termcaps, LoaRow* out) noexcept {
  for (const KernelTable& k : kKernels) {
    // The version must match exactly, and without a match *out is left untouched.
    if (kernel != k.version) continue;
    const LoaRow* row = k.rows;
    while (row->termcaps != nullptr && !same_text(row->termcaps, termcaps)) ++row;
    *out = *row;
    return true;
  }
  return false;
}

}  // namespace kd::cros
