#pragma once
// The settings key table: each id with its "section/key" and "section.key" names.

#include <cstddef>
#include <span>

#include "core/config/settings.h"

namespace h {

struct SettingsKey {
  h_settings_key_t id;
  const char* slash;
  const char* dot;
};

// Every row in table order: the order in which a save walks the keys.
std::span<const SettingsKey> settings_keys();
// The row of `id`, or nullptr for an id outside the table.
const SettingsKey* settings_key(h_settings_key_t id);

}  // namespace h
