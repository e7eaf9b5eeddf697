// The Augusta models by their firmware version text.

#include "drivers/idtech_nga/augusta_profile.h"

namespace kd::idtech {

// Finds the model in the firmware version text, then looks up its table row and capabilities.
const AugustaModelRow* augusta_model_row(AugustaModel model) noexcept {
  for (const AugustaModelRow& r : kAugustaModels) {
    if (r.model == model) return &r;
  }
  return nullptr;
}

AugustaModel augusta_model_of(std::string_view text, std::string_view* version) noexcept {
  AugustaModel model = AugustaModel::kUnknown;
  if (const size_t at = text.find("Augusta "); at != std::string_view::npos) {
    const size_t after = at + 8;
    // The markers are literals here, so a new model needs a branch as well as a row.
    model = after < text.size() && text[after] == 'S' ? AugustaModel::kAugustaS
                                                       : AugustaModel::kAugusta;
  } else if (text.find("MiniSmart II ") != std::string_view::npos) {
    model = AugustaModel::kMiniSmart2;
  }
  if (version != nullptr) {
    std::string_view rest = text;
    // Both cuts are optional: "Augusta S USB-HID V1.01" gives "1.01", and a text with neither mark
    // comes back whole. The result points into text and must not outlive it.
    if (const size_t at = rest.find(" USB-HID "); at != std::string_view::npos) rest.remove_prefix(at + 9);
    if (const size_t at = rest.find('V'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    *version = rest;
  }
  return model;
}

uint32_t augusta_caps(AugustaModel model) noexcept {
  const AugustaModelRow* r = augusta_model_row(model);
  // An unknown model gets the full Augusta capabilities, MSR included.
  return r != nullptr ? r->caps : kAugustaCaps;
}

}  // namespace kd::idtech
