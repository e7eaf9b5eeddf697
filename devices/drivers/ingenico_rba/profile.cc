// The Ingenico RBA facts.

#include "drivers/ingenico_rba/profile.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "kbase/ascii.hpp"

namespace kd::rba {
namespace {

constexpr uint32_t kCommonCaps = 0x16FF74F;

// clang-format off
constexpr ModelRow kRbaModels[] = {
  {{"ipp320"},                     1,    false, false, 4, kCommonCaps},
  {{"ipp350"},                     2,    true,  false, 4, 0x1EFF74F},
  {{"isc250"},                     4,    true,  true,  5, 0x1EFF7CF},
  {{"isc350"},                     8,    true,  true,  5, 0x1EFF7CF},
  {{"isc480"},                     32,   true,  true,  5, 0x1EFF7CF},
  {{"imp350"},                     64,   false, false, 4, kCommonCaps},
  {{"imp657", "imp627", "ismp4"},  256,  true,  false, 4, kCommonCaps},
  {{"imp352", "ismp"},             128,  false, false, 4, kCommonCaps},
  {{"icm122"},                     512,  false, false, 4, kCommonCaps},
  {{"iup250"},                     1024, false, false, 2, 0x16D974F},
  {{"iwl25"},                      2048, true,  false, 4, 0x17FF74F},
  {{"iuc285"},                     4096, false, false, 2, 0x16C804F},
};

constexpr uint32_t kRefused[] = {10, 11, 12, 13, 140004, 150102, 170002, 190002};

constexpr const char* kLoas467[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "2C,22,E0B8C8,F000F0A001,no",
  "6C,22,E008C8,F000F0A001,no", "11C,22,E028C8,F000F0A001,no"};
constexpr const char* kLoas526[] = {
  "3C,25,6008C8,6000F05001,no", "8C,22,E008C8,F000F0A001,no", "10C,22,E028C8,F000F0A001,no"};
constexpr const char* kLoas526More[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "11C,25,60D8C8,6000F05001,no"};
constexpr const char* kLoas538[] = {
  "4C,22,E008C8,F000F0A001,no", "6C,22,E028C8,F000F0A001,no", "19C,25,6008C8,6000F05001,no"};
constexpr const char* kLoas538More[] = {
  "3C,22,E0B8C8,F000F0A001,yes", "1C,22,E0F8C8,F000F0A001,yes", "7C,25,60D8C8,6000F05001,no"};

constexpr uint32_t kIuc285 = 4096;
constexpr LoasRows kRbaLoas[] = {
  {467, kLoas467, {}, kIuc285},
  {526, kLoas526, kLoas526More, kIuc285},
  {538, kLoas538, kLoas538More, kIuc285},
};
// clang-format on

// A minor or patch character: digits count as such, a character above '9' its code minus 55.
uint32_t version_char(char c) {
  if (c < '0') return 0;
  if (c <= '9') return static_cast<uint32_t>(c - '0');
  return static_cast<uint32_t>(static_cast<unsigned char>(c)) - 55;
}

}  // namespace

constexpr Profile kRbaProfile = {
    "RBA",   kRbaModels, 99999, kRefused, 190000, 169999, 0x800000,
    "id,termtype,termcaps,addltermcaps,pinbypass", kRbaLoas};

uint32_t model_from_str(const Profile& p, const char* text) noexcept {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  for (const ModelRow& row : p.models) {
    for (const char* prefix : row.prefixes) {
      if (prefix != nullptr && k::istarts_with(text, prefix)) return row.model;
    }
  }
  return 0;
}

const ModelRow* model_row(const Profile& p, uint32_t model) noexcept {
  if (model == 0) return nullptr;
  for (const ModelRow& row : p.models) {
    if (row.model == model) return &row;
  }
  return nullptr;
}

uint32_t parse_version(const char* field) noexcept {
  if (field == nullptr || std::strlen(field) < 4) return 0;
  uint32_t major = 0;
  if (std::isdigit(static_cast<unsigned char>(field[0])) &&
      std::isdigit(static_cast<unsigned char>(field[1]))) {
    major = static_cast<uint32_t>((field[0] - '0') * 10 + (field[1] - '0'));
  }
  // Printed "%02u%02u%02u" and read back: a minor or patch above 99 widens its place.
  char text[40];
  std::snprintf(text, sizeof text, "%02u%02u%02u", major, version_char(field[2]),
                version_char(field[3]));
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

bool version_is_supported(const Profile& p, uint32_t version) noexcept {
  return version > p.min_version;
}

bool version_can_run_trans(const Profile& p, uint32_t version) noexcept {
  if (!version_is_supported(p, version)) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%u", version);
  for (uint32_t refused : p.refused) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%u", refused);
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) return false;
  }
  return true;
}

uint32_t caps(const Profile& p, uint32_t model, uint32_t version) noexcept {
  const ModelRow* row = model_row(p, model);
  if (row == nullptr) return 0;
  return version < p.pole_version ? row->caps & ~p.pole_caps : row->caps;
}

bool loas_csv(const Profile& p, uint32_t kernel, uint32_t model, std::string* out) noexcept {
  for (const LoasRows& rows : p.loas) {
    if (rows.kernel != kernel) continue;
    *out = std::string(p.loas_header) + "\n";
    for (const char* r : rows.always) *out += std::string(r) + "\n";
    if (model != rows.further_skip_model) {
      for (const char* r : rows.further) *out += std::string(r) + "\n";
    }
    return true;
  }
  return false;
}

}  // namespace kd::rba
