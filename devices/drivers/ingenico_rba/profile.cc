// The Ingenico RBA facts.

#include "drivers/ingenico_rba/profile.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "drivers/ingenico_rba/emv_xml.h"
#include "kbase/ascii.hpp"

// Holds the fixed facts of the RBA terminals and the lookups that answer questions from them. The
// tables are gathered in kRbaProfile, and the functions take a Profile as a parameter, so they
// read its tables and limits and not these constants directly. A caller normally turns the
// device's texts into a model bit and a version number first, with model_from_str and
// parse_version, and passes those to the other lookups. Unknown input gives 0, an empty text,
// false or a fallback row. The profile keeps the address of this pointer, not its value, so a name
// assigned here later is seen through idle_form.
const char* KD_rba_dev_filename_idlescreen = "HVAD.K3Z";

namespace kd::rba {
namespace {

// Has no 0x800000 bit, the one named by pole_caps in the profile. The rows with 0x1EFF74F are this
// value plus that bit.
constexpr uint32_t kCommonCaps = 0x16FF74F;

// clang-format off
constexpr const char* kLogo128 = "logos/logo_128x64.png";
constexpr const char* kLogo128Bmp = "logos/logo_128x64.bmp";
constexpr const char* kLogo320 = "logos/logo_320x240.png";
constexpr const char* kLogo640 = "logos/logo_640x480.png";
constexpr const char* kLogo800 = "logos/logo_800x480.png";

using namespace models;
// Order matters, since model_from_str takes the first row with a matching prefix. "ismp4" has to
// stand above "ismp", or such a terminal would be taken for kImp352.
constexpr ModelRow kRbaModels[] = {
  {.prefixes = {"ipp320"}, .model = kIpp320, .buttons = 4, .caps = kCommonCaps,
   .form_set = "ipp320", .logo = kLogo128},
  {.prefixes = {"ipp350"}, .model = kIpp350, .pole = true, .buttons = 4, .caps = 0x1EFF74F,
   .form_set = "ipp350", .logo = kLogo320},
  {.prefixes = {"isc250"}, .model = kIsc250, .pole = true, .touch = true, .buttons = 5,
   .caps = 0x1EFF7CF, .form_set = "isc250", .logo = kLogo800},
  {.prefixes = {"isc350"}, .model = kIsc350, .pole = true, .touch = true, .buttons = 5,
   .caps = 0x1EFF7CF, .form_set = "isc350", .logo = kLogo640},
  {.prefixes = {"isc480"}, .model = kIsc480, .pole = true, .touch = true, .buttons = 5,
   .caps = 0x1EFF7CF, .form_set = "isc480", .logo = kLogo800},
  {.prefixes = {"imp350"}, .model = kImp350, .buttons = 4, .caps = kCommonCaps,
   .form_set = "icm122", .logo = kLogo128, .hwcnf = true},
  {.prefixes = {"imp657", "imp627", "ismp4"}, .model = kImp657, .pole = true, .buttons = 4,
   .caps = kCommonCaps, .form_set = "imp657", .logo = kLogo320, .hwcnf = true},
  {.prefixes = {"imp352", "ismp"}, .model = kImp352, .buttons = 4, .caps = kCommonCaps,
   .form_set = "icm122", .logo = kLogo128, .hwcnf = true},
  {.prefixes = {"icm122"}, .model = kIcm122, .buttons = 4, .caps = kCommonCaps,
   .form_set = "icm122", .logo = kLogo128, .hwcnf = true},
  {.prefixes = {"iup250"}, .model = kIup250, .buttons = 2, .caps = 0x16D974F, .form_set = "iup250",
   .logo = kLogo128Bmp},
  {.prefixes = {"iwl25"}, .model = kIwl25, .pole = true, .buttons = 4, .caps = 0x17FF74F,
   .form_set = "ipp350", .logo = kLogo320, .hwcnf = true, .line_len = "40"},
  {.prefixes = {"iuc285"}, .model = kIuc285, .buttons = 2, .caps = 0x16C804F, .form_set = "iuc285",
   .logo = kLogo128Bmp},
};

using K = SettingKind;
constexpr uint32_t kBluetooth = 0x4;
// Model bits joined into a mask; the 7/34 and 7/35 settings apply only to these models and only on
// a connection that has the kBluetooth bit.
constexpr uint32_t kMobiles = kImp350 | kImp352 | kImp657 | kIcm122 | kIwl25;
// setting_applies decides per row whether it counts for a terminal. For example, 19/13 needs
// version 170000 or later and 8/22 needs 230000 or later.
constexpr SettingRow kRbaSettings[] = {
  fixed_setting(10, 1, 1),  fixed_setting(10, 2, 0),  fixed_setting(10, 3, 2),
  fixed_setting(7, 1, 0),   fixed_setting(7, 15, 1),  kind_setting(7, 22, K::kAdmsg),
  fixed_setting(7, 28, 1),  fixed_setting(7, 45, 1),  kind_setting(7, 46, K::kRebootTime),
  fixed_setting(13, 11, 1), fixed_setting(13, 14, 1), fixed_setting(9, 2, 1),
  fixed_setting(9, 15, 1),  fixed_setting(22, 1, 1),  fixed_setting(22, 2, 1),
  fixed_setting(22, 3, 1),  fixed_setting(22, 4, 1),  fixed_setting(22, 5, 1),
  fixed_setting(22, 6, 1),  kind_setting(11, 1, K::kDebitConfig),
  kind_setting(11, 2, K::kCreditConfig),              fixed_setting(19, 1, 1),
  fixed_setting(19, 2, 1),  kind_setting(19, 3, K::kAppSelection, 1),
  {.group = 19, .index = 13, .value = 0, .min_version = 170000},
  {.group = 8, .index = 22, .value = 0, .min_version = 230000},
  {.group = 7, .index = 34, .value = 10, .model_mask = kMobiles, .conn_mask = kBluetooth},
  {.group = 7, .index = 35, .value = 0, .model_mask = kMobiles, .conn_mask = kBluetooth},
  kind_setting(10, 11, K::kIdleScreen),
};

// The profile's hwcnf_form refers to the HWCNF.PAR row by its number 7, so the two must change
// together. form_asset goes by the name in the last column.
constexpr FormRow kRbaForms[] = {
  {1, "/HOST/HVCSEL.K3Z", "HVCSEL.K3Z"}, {2, "/HOST/HVASEL.K3Z", "HVASEL.K3Z"},
  {3, "/HOST/HVCCOD.K3Z", "HVCCOD.K3Z"}, {4, "/HOST/HVAMTV.K3Z", "HVAMTV.K3Z"},
  {5, "/HOST/HVAD.K3Z", "HVAD.K3Z"},     {6, "/HOST/HVAD.PNG", "HVAD.PNG"},
  {7, "/HOST/HWCNF.PAR", "HWCNF.PAR"},
};

// The -1 row must stay last, because encryption_row answers with the last row when no value
// matches.
constexpr EncryptionRow kRbaEncryptions[] = {
  {0, "None", 1},          {1, "Magtek MagneSafe", 0}, {2, "On-Guard", 4},
  {3, "EPS", 0},           {4, "Voltage TEP1", 0},     {5, "Voltage TEP2", 0},
  {6, "Voltage TEP3", 0},  {7, "Veilstrand", 2},       {8, "MPS", 0},
  {9, "RSA_OAEP", 0},      {10, "TransArmor", 3},      {11, "TDESDUKPT", 5},
  {12, "S1", 0},           {13, "Unknown", 0},         {14, "NCR/Retalix", 0},
  {-1, "Unknown", 0},  // any other value
};

// These are leading decimal digits, not whole versions: 13 refuses 130000 to 139999, while 140004
// refuses just that one among the six-digit versions.
constexpr uint32_t kRefused[] = {10, 11, 12, 13, 140004, 150102, 170002, 190002};

// Rows are copied unchanged into the CSV, so their fields must keep the order of the profile's
// loas_header.
constexpr const char* kLoas467[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "2C,22,E0B8C8,F000F0A001,no",
  "6C,22,E008C8,F000F0A001,no", "11C,22,E028C8,F000F0A001,no"};
constexpr const char* kLoas526[] = {
  "3C,25,6008C8,6000F05001,no", "8C,22,E008C8,F000F0A001,no", "10C,22,E028C8,F000F0A001,no"};
// Kept apart from the rows above because loas_csv leaves these out for kIuc285.
constexpr const char* kLoas526More[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "11C,25,60D8C8,6000F05001,no"};
constexpr const char* kLoas538[] = {
  "4C,22,E008C8,F000F0A001,no", "6C,22,E028C8,F000F0A001,no", "19C,25,6008C8,6000F05001,no"};
constexpr const char* kLoas538More[] = {
  "3C,22,E0B8C8,F000F0A001,yes", "1C,22,E0F8C8,F000F0A001,yes", "7C,25,60D8C8,6000F05001,no"};

// Kernel 467 has no further rows, so its text is the same for every model.
constexpr LoasRows kRbaLoas[] = {
  {467, kLoas467, {}, kIuc285},
  {526, kLoas526, kLoas526More, kIuc285},
  {538, kLoas538, kLoas538More, kIuc285},
};

constexpr ClessAidRow kRbaClessAids[] = {
  {"A0000000031010", gen_aid_data_visa},      {"A0000000032010", gen_aid_data_visa},
  {"A0000000033010", gen_aid_data_visa},      {"A0000000980840", gen_aid_data_visa},
  {"A0000000041010", gen_aid_data_mc},        {"A0000000043060", gen_aid_data_mc},
  {"A0000000042203", gen_aid_data_mc},        {"A0000001523010", gen_aid_data_disc_dpas},
  {"A0000001524010", gen_aid_data_disc},      {"A00000002501",   gen_aid_data_amex},
};
// clang-format on

// A minor or patch character: digits count as such, a character above '9' its code minus 55.
uint32_t version_char(char c) {
  // Characters that sort before '0', such as a space or a full stop, count as 0 and do not make
  // the version invalid.
  if (c < '0') return 0;
  if (c <= '9') return static_cast<uint32_t>(c - '0');
  // 'A' has code 65 and gives 10, 'B' gives 11 and so on, continuing after 9.
  return static_cast<uint32_t>(static_cast<unsigned char>(c)) - 55;
}

}  // namespace

// clang-format off
constexpr AidRow kAids[14] = {
  {"A0000000031010", "02", false, false}, {"A0000000041010", "01", false, false},
  {"A0000002771010", "03", false, true},  {"A0000000032010", "02", false, false},
  {"A00000002501",   "04", false, false}, {"A0000001523010", "05", false, false},
  {"A0000000980840", "02", true,  false}, {"A0000000042203", "01", true,  false},
  {"A0000001524010", "05", true,  false}, {"A0000006200620", "06", true,  false},
  {"A0000003330101", "07", false, false}, {"A0000000651010", "08", false, false},
  {"A0000000043060", "01", false, false}, {"A0000000033010", "01", false, false},
};
// clang-format on

constexpr Profile kRbaProfile = {
    .app = "RBA",
    .models = kRbaModels,
    .min_version = 99999,
    .refused = kRefused,
    .pole_version = 190000,
    .cless_version = 169999,
    .pole_caps = 0x800000,
    .loas_header = "id,termtype,termcaps,addltermcaps,pinbypass",
    .loas = kRbaLoas,
    .settings = kRbaSettings,
    .admsg_version = 170006,
    .debit_config = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1",
    .credit_config = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 0",
    .idle_form = &KD_rba_dev_filename_idlescreen,
    .forms = kRbaForms,
    .hwcnf_form = 7,
    .encryptions = kRbaEncryptions,
    .short_open_below = 140000,
    .removal_wait_below = 210000,
    .alpha_models = kIpp350 | kIsc250 | kIsc350 | kIsc480 | kImp657 | kIwl25,
    .type_amount_models = kIpp320 | kIcm122,
    .credit_only_model = kIuc285,
    .confirm_buttons_version = 230000,
    .aids = std::span(kAids, kRbaAidCount),
    .cless_aids = kRbaClessAids,
    .credit_payment_type_models = kIuc285,
};

uint32_t model_from_str(const Profile& p, const char* text) noexcept {
  // 0 means no model, and model_row and caps take it as such.
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  for (const ModelRow& row : p.models) {
    for (const char* prefix : row.prefixes) {
      // Only the start is compared, without regard to case, so "iPP320-xyz" is found as kIpp320.
      // Unused prefix slots are null and skipped.
      if (prefix != nullptr && k::istarts_with(text, prefix)) return row.model;
    }
  }
  return 0;
}

const ModelRow* model_row(const Profile& p, uint32_t model) noexcept {
  // Stops the no-model value before the search, so it can never match a row.
  if (model == 0) return nullptr;
  for (const ModelRow& row : p.models) {
    if (row.model == model) return &row;
  }
  return nullptr;
}

uint32_t parse_version(const char* field) noexcept {
  // Four characters are needed: two for the major number, one for the minor and one for the patch.
  // Text after them is ignored. The 0 returned here fails version_is_supported.
  if (field == nullptr || std::strlen(field) < 4) return 0;
  uint32_t major = 0;
  if (std::isdigit(static_cast<unsigned char>(field[0])) &&
      std::isdigit(static_cast<unsigned char>(field[1]))) {
    major = static_cast<uint32_t>((field[0] - '0') * 10 + (field[1] - '0'));
  }
  // Printed "%02u%02u%02u" and read back: a minor or patch above 99 widens its place.
  char text[40];
  // "1704" becomes "170004", and "23A1" becomes "231001" because 'A' counts as 10.
  std::snprintf(text, sizeof text, "%02u%02u%02u", major, version_char(field[2]),
                version_char(field[3]));
  // The base is given as 10 because a major below 10 leaves a leading zero: "0912" is printed as
  // "090102" and must read as 90102, not as octal.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

bool version_is_supported(const Profile& p, uint32_t version) noexcept {
  // The limit itself is excluded: with 99999 in the RBA profile, 100000 is the first supported
  // version.
  return version > p.min_version;
}

bool version_can_run_trans(const Profile& p, uint32_t version) noexcept {
  // Tested first, so a version that is too old is turned down whatever the refused list holds.
  if (!version_is_supported(p, version)) return false;
  char text[16];
  std::snprintf(text, sizeof text, "%u", version);
  for (uint32_t refused : p.refused) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%u", refused);
    // Compares only as many characters as the refused number has, which lets a short entry cover a
    // whole range of versions.
    if (std::strncmp(text, prefix, std::strlen(prefix)) == 0) return false;
  }
  return true;
}

uint32_t caps(const Profile& p, uint32_t model, uint32_t version) noexcept {
  const ModelRow* row = model_row(p, model);
  if (row == nullptr) return 0;
  // The pole bits are removed below pole_version: 0x1EFF74F becomes 0x16FF74F at 189999 and stays
  // whole from 190000 on.
  return version < p.pole_version ? row->caps & ~p.pole_caps : row->caps;
}

bool setting_applies(const SettingRow& row, uint32_t model, uint32_t version,
                     uint32_t conn) noexcept {
  // A zero mask means no restriction, here and for the connection below; otherwise one shared bit
  // is enough. All three conditions must hold.
  if (row.model_mask != 0 && (row.model_mask & model) == 0) return false;
  if (version < row.min_version) return false;
  return row.conn_mask == 0 || (row.conn_mask & conn) != 0;
}

std::string form_asset(const Profile& p, uint32_t model, const FormRow& form) {
  const ModelRow* row = model_row(p, model);
  // An empty text means there is no asset for this model, here as in the returns below.
  if (row == nullptr) return {};
  const std::string name = form.name;
  // The special names are settled before the general path at the end, which would otherwise look
  // for them in the form set's directory.
  if (name == "HVAD.PNG") return row->logo;
  if (name == "HWCNF.PAR") return row->hwcnf ? "HWCNF.PAR" : "";
  if (name.rfind("HVAPPR", 0) == 0 && row->video == nullptr) return {};
  const size_t dot = name.rfind('.');
  // For a name without a dot, dot + 1 wraps to 0 and the whole name is compared.
  if (name.compare(dot + 1, std::string::npos, "WEBM") == 0) {
    return "videos/" + name.substr(0, dot) + "_" + row->video + ".webm";
  }
  // Models may share a set: kIwl25 uses that of the ipp350, so HVCSEL.K3Z gives
  // "forms/ipp350/HVCSEL.K3Z".
  return std::string("forms/") + row->form_set + "/" + name;
}

const EncryptionRow& encryption_row(const Profile& p, int64_t value) noexcept {
  for (const EncryptionRow& row : p.encryptions) {
    if (row.value == value) return row;
  }
  // The answer is a reference into the profile's table, so that table must not be empty and must
  // outlive the use of the row.
  return p.encryptions.back();
}

bool loas_csv(const Profile& p, uint32_t kernel, uint32_t model, std::string* out) noexcept {
  for (const LoasRows& rows : p.loas) {
    // The kernel must match exactly. For an unknown one the loop runs out, the answer is false and
    // *out keeps its old text.
    if (rows.kernel != kernel) continue;
    *out = std::string(p.loas_header) + "\n";
    for (const char* r : rows.always) *out += std::string(r) + "\n";
    // For kernel 526 this gives the header and five rows, but only the first three rows on
    // kIuc285.
    if (model != rows.further_skip_model) {
      for (const char* r : rows.further) *out += std::string(r) + "\n";
    }
    return true;
  }
  return false;
}

}  // namespace kd::rba
