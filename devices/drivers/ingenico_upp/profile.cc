// The Ingenico UPP facts.

#include "drivers/ingenico_upp/profile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "drivers/ingenico_rba/emv_xml.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_upp/emv_cless.h"

// Describes the UPP application to the driver code it shares with RBA, as constant tables and two
// small functions gathered in kUppProfile. The tables cover models, settings, forms, encryption
// types, terminal configurations by kernel and contactless AIDs. The functions turn a dotted
// version into a comparable number and set the card's language from a text. The version thresholds
// in the tables and the profile use the number form that parse_dotted_version yields. The profile
// stores the address of the idle form's pointer, not the name, so a new value of that pointer is
// seen through it.
const char* KD_upp_dev_filename_idlescreen = "HVAD.K3Z";

namespace kd::rba {
namespace {

// clang-format off
constexpr const char* kLogo128 = "logos/logo_128x64.png";
constexpr const char* kLogo240x320 = "logos/logo_240x320.png";
constexpr const char* kLogo320 = "logos/logo_320x240.png";
// The same two numbers as kLogo480x320 the other way round: the Move 5000 row takes this one and
// the Lane 5000 row the other.
constexpr const char* kLogo320x480 = "logos/logo_320x480.png";
constexpr const char* kLogo480x320 = "logos/logo_480x320.png";
constexpr const char* kLogo640x240 = "logos/logo_640x240.png";
constexpr const char* kLogo800 = "logos/logo_800x480.png";

using namespace upp_models;
// KD_dev_upp_can_video reads plays_video from these rows, and only the Lane 8000, 7000 and 5000
// set it. The video size is a separate matter: the Move 5000 has one but leaves plays_video unset,
// so its approvals are shown as text. One row may serve several model names, as with l3000 and
// l3600.
constexpr ModelRow kUppModels[] = {
  {.prefixes = {"l8000"}, .model = kLane8000, .pole = true, .touch = true, .buttons = 5,
   .caps = 0x1EFF7FF, .form_set = "l8000", .logo = kLogo800, .video = "480x320",
   .plays_video = true},
  {.prefixes = {"l7000"}, .model = kLane7000, .pole = true, .touch = true, .buttons = 5,
   .caps = 0x1EFF7FF, .form_set = "l7000", .logo = kLogo800, .video = "480x320",
   .plays_video = true},
  {.prefixes = {"l5000"}, .model = kLane5000, .pole = true, .touch = true, .buttons = 5,
   .caps = 0x1EFF7FF, .form_set = "l5000", .logo = kLogo480x320, .video = "480x320",
   .plays_video = true},
  {.prefixes = {"l3000", "l3600"}, .model = kLane3000, .pole = true, .buttons = 4,
   .caps = 0x1EFF77F, .form_set = "l3000", .logo = kLogo320},
  {.prefixes = {"m5000", "m3500"}, .model = kMove5000, .pole = true, .touch = true, .buttons = 4,
   .caps = 0x1FFF7FF, .form_set = "m5000", .logo = kLogo320x480, .line_len = "40",
   .video = "320x240"},
  {.prefixes = {"lk2500"}, .model = kLink2500, .pole = true, .buttons = 4, .caps = 0x1EFF77F,
   .form_set = "lk2500", .logo = kLogo320},
  {.prefixes = {"s2000"}, .model = kSelf2000, .pole = true, .touch = true, .buttons = 4,
   .caps = 0x16FF77A, .form_set = "s2000", .logo = kLogo240x320},
  {.prefixes = {"s4000"}, .model = kSelf4000, .buttons = 0, .caps = 0x16C007F, .form_set = "s4000",
   .logo = kLogo640x240},
  {.prefixes = {"s5000"}, .model = kSelf5000, .pole = true, .touch = true, .buttons = 4,
   .caps = 0x1EFF77F, .form_set = "s5000", .logo = kLogo240x320},
  {.prefixes = {"s7000", "s8000"}, .model = kSelf8000, .buttons = 0, .caps = 0x16C007F,
   .form_set = "s8000", .logo = kLogo128},
};

using K = SettingKind;
// Version 6.60.0 in the form parse_dotted_version yields; 6.6.0 would be 60600 and so falls below
// it.
constexpr uint32_t kOqcVersion = 66000;
// Rows are keyed by group and index. A fixed_setting carries its value, while a kind_setting names
// a kind of value, in two rows with a number as well, such as 75 for 7/14. Only 19/22 and 8/24
// carry a minimum version.
constexpr SettingRow kUppSettings[] = {
  fixed_setting(10, 1, 1),  fixed_setting(7, 1, 0),   fixed_setting(7, 15, 1),
  kind_setting(7, 22, K::kAdmsg),                     fixed_setting(7, 28, 1),
  fixed_setting(7, 45, 1),  kind_setting(7, 46, K::kRebootTime),
  fixed_setting(13, 11, 1), fixed_setting(13, 14, 1), fixed_setting(9, 2, 1),
  fixed_setting(9, 15, 1),  fixed_setting(22, 1, 1),  fixed_setting(22, 2, 1),
  fixed_setting(22, 3, 1),  fixed_setting(22, 4, 1),  fixed_setting(22, 5, 1),
  fixed_setting(22, 6, 1),  kind_setting(11, 1, K::kDebitConfig),
  kind_setting(11, 2, K::kCreditConfig),              fixed_setting(19, 1, 1),
  fixed_setting(19, 2, 1),  kind_setting(19, 3, K::kAppSelection, 0),
  fixed_setting(19, 9, 1),  fixed_setting(19, 13, 0), fixed_setting(19, 21, 0),
  {.group = 19, .index = 22, .kind = K::kOqcSteps, .min_version = kOqcVersion},
  {.group = 8, .index = 24, .value = 0, .min_version = kOqcVersion},
  kind_setting(7, 14, K::kRemoveCardVolume, 75),
  kind_setting(10, 11, K::kIdleScreen),
};

// The three HVAPPR forms must keep the names that brand_form returns in the approval flow, and
// HVAD.K3Z is also the idle screen's name. Each approval form has a WEBM file of the same base
// name, so the two belong together when a brand is added.
constexpr FormRow kUppForms[] = {
  {1, "/HOST/HVCSEL.K3Z", "HVCSEL.K3Z"},        {2, "/HOST/HVASEL.K3Z", "HVASEL.K3Z"},
  {3, "/HOST/HVCCOD.K3Z", "HVCCOD.K3Z"},        {4, "/HOST/HVAMTV.K3Z", "HVAMTV.K3Z"},
  {5, "/HOST/HVAD.K3Z", "HVAD.K3Z"},            {6, "/HOST/HVAD.PNG", "HVAD.PNG"},
  {7, "/HOST/HVAPPRMC.K3Z", "HVAPPRMC.K3Z"},    {8, "/HOST/HVAPPRVI.K3Z", "HVAPPRVI.K3Z"},
  {9, "/HOST/HVAPPRDI.K3Z", "HVAPPRDI.K3Z"},    {10, "/HOST/HVAPPRMC.WEBM", "HVAPPRMC.WEBM"},
  {11, "/HOST/HVAPPRVI.WEBM", "HVAPPRVI.WEBM"}, {12, "/HOST/HVAPPRDI.WEBM", "HVAPPRDI.WEBM"},
};

// The last column is a numbering of its own, not a copy of the first: type 2 carries 4 and type 7
// carries 2. Several types share 0, so a type cannot be found back from it.
constexpr EncryptionRow kUppEncryptions[] = {
  {0, "None", 1},            {1, "Magtek MagneSafe", 0}, {2, "On-Guard FPE", 4},
  {3, "EPS", 0},             {4, "Voltage TEP1", 0},     {5, "Voltage TEP2", 0},
  {6, "Voltage TEP3", 0},    {7, "Veilstrand", 2},       {8, "MPS", 0},
  {9, "RSA_OAEP", 0},        {10, "TransArmor", 3},      {11, "TDESDUKPT", 5},
  {12, "S1", 0},             {13, "Unknown", 0},         {14, "NCR/Retalix", 0},
  {19, "On-Guard SDE", 6},
  {-1, "Unknown", 0},  // 15 to 18 and any other value
};

// Each text holds five fields in the order of the profile's loas_header. The first reads as id 1C,
// termtype 22, termcaps E0F8C8, addltermcaps F000F0A001 and pinbypass yes.
constexpr const char* kLoas838[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "3C,22,E0B8C8,F000F0A001,yes",
  "4C,22,E008C8,F000F0A001,yes", "6C,22,E028C8,F000F0A001,yes"};
// An id has meaning only together with its kernel: 4C has termcaps E008C8 under 838, 60F8C8 here
// and 6008C8 under 904. Rows must not be copied between these tables by id alone.
constexpr const char* kLoas901[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "2C,22,60B8C8,6000F02001,no",
  "4C,22,60F8C8,6000F0A001,yes", "8C,22,E008C8,F000F0A001,no",
  "10C,22,E028C8,F000F0A001,no", "12C,25,60D8C8,6000F05001,yes",
  "13C,25,6098C8,6000F05001,yes", "14C,25,6008C8,6000F05001,no"};
constexpr const char* kLoas904[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "3C,25,6098C8,6000F05001,yes",
  "4C,25,6008C8,6000F05001,no", "6C,22,E008C8,F000F0A001,no",
  "8C,22,E028C8,F000F0A001,no", "10C,25,60D8C8,6000F05001,yes"};
constexpr const char* kLoas906[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "2C,22,E0B8C8,F000F0A001,yes",
  "5C,22,E008C8,F000F0A001,no", "9C,25,6098C8,6000705001,yes",
  "10C,25,6008C8,6000F05001,no", "12C,25,60D8C8,6000F05001,yes",
  "14C,22,E028C8,F000F0A001,no"};

// Each kernel under its three-digit and its five-digit number; no model drops a row.
constexpr LoasRows kUppLoas[] = {
  {838, kLoas838, {}, 0}, {83800, kLoas838, {}, 0},
  {901, kLoas901, {}, 0}, {90100, kLoas901, {}, 0},
  {904, kLoas904, {}, 0}, {90400, kLoas904, {}, 0},
  {906, kLoas906, {}, 0}, {90600, kLoas906, {}, 0},
};

// JCB's AID twice: its purchase node first, then its refund node.
constexpr ClessAidRow kUppClessAids[] = {
  {"A0000000031010", gen_aid_data_visa},      {"A0000000032010", gen_aid_data_visa},
  {"A0000000033010", gen_aid_data_visa},      {"A0000000980840", gen_aid_data_visa},
  {"A0000000041010", gen_aid_data_mc},        {"A0000000043060", gen_aid_data_mc},
  {"A0000000042203", gen_aid_data_mc},        {"A0000001523010", gen_aid_data_disc_dpas},
  {"A0000001524010", gen_aid_data_disc},      {"A000000333010101", gen_aid_data_cup},
  {"A000000333010102", gen_aid_data_cup},     {"A000000333010103", gen_aid_data_cup},
  {"A000000333010106", gen_aid_data_cup},     {"A000000333010108", gen_aid_data_cup},
  {"A00000002501", gen_aid_data_amex},        {"A0000000651010", gen_aid_data_jcb_purchase},
  {"A0000000651010", gen_aid_data_jcb_refund}, {"A0000002771010", gen_aid_data_interac},
};
// clang-format on

// At most the first two characters of a part, read as a decimal number (0 when unreadable).
uint32_t two_digits(const char* part, size_t len) {
  // Three zeroed characters leave a terminator after two digits, which the part itself lacks
  // because it lies inside a longer string.
  char text[3] = {};
  // A longer part loses its tail: 801 is read as 80.
  std::memcpy(text, part, len < 2 ? len : 2);
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// Gives each of the first three parts two decimal places: 7.80.10 becomes 78010, and so does
// 7.80.10-0123. Parts that are absent count as 0, so 7.80 becomes 78000, and a fourth part is
// ignored. A null or empty text gives 0.
uint32_t parse_dotted_version(const char* field) noexcept {
  if (field == nullptr) return 0;
  // Everything from the first dash on is left out; without a dash this is the length of the text.
  size_t end = std::strcspn(field, "-");
  uint32_t parts[3] = {};
  size_t at = 0;
  for (uint32_t& part : parts) {
    // After the last part the position is one past the end, because a separator was skipped that
    // is not there. Stopping here keeps the next read inside the string.
    if (at > end) break;
    const size_t len = std::strcspn(field + at, ".-");
    part = two_digits(field + at, len < end - at ? len : end - at);
    at += len + 1;
  }
  char text[16];
  // The zero padding keeps versions in numeric order: 7.9.0 gives 70900 and 7.10.0 gives 71000.
  // Each part is at most 99, so the text has six digits and fits.
  std::snprintf(text, sizeof text, "%02u%02u%02u", parts[0], parts[1], parts[2]);
  // Base 10 is stated because the text may start with 0, as 078010 does, and automatic detection
  // would take it for octal.
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

// The card's language from a text of it: its first two letters name the language.
void set_lang_from_str(KD_dev_t* dev, const char* text) noexcept {
  // Without a text the card's language is left as it was.
  if (text == nullptr || text[0] == '\0') return;
  // A longer text is cut, so enfr gives en; a single letter is passed on as it is, since substr
  // takes no more than there is.
  pay::set_card_language(dev, std::string_view(text).substr(0, 2));
}

}  // namespace

// Every payment choice that RBA makes by version takes its newest form (the "_from" fields 0).
constexpr Profile kUppProfile = {
    .app = "UPP",
    .models = kUppModels,
    .min_version = 50399,
    .loas_header = "id,termtype,termcaps,addltermcaps,pinbypass",
    .loas = kUppLoas,
    .settings = kUppSettings,
    .debit_config = "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1",
    .credit_config = "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1",
    .idle_form = &KD_upp_dev_filename_idlescreen,
    .forms = kUppForms,
    .encryptions = kUppEncryptions,
    .alpha_models = 0xFFFFFFFF,            // every model
    .confirm_buttons_version = kNoVersion,
    .app_lower = "upp",
    .unit_fields = 18,
    .version_parser = parse_dotted_version,
    .open_status_from = 0,
    .serial_write_checked = false,
    .oqc_steps = "NOPU",
    .form_upload_reboots = false,
    .start_steps_from = 0,
    .trantype_once_from = 0,
    .inquiry_type_from = 0,
    .cless_config_from = 0,
    .cless_status_polls = kNoVersions,
    .emv_steps_fh_from = 0,
    .emv_steps_fhu_from = 0,
    .emv_steps_fhnopu_from = 0,
    .emv_amount_tag_from = 0,
    .emv_cancel_from = 0,
    .chip_removal_models = 0,  // a failed chip read never waits for the card's removal
    .chip_removal_from = kNoVersion,
    .continue_wait_from = 0,
    .signed_refund_below = 0,
    .four_line_models = 0,
    .onguard_card_request = false,
    .two_cards_exit = true,
    .card_wait_restarts = false,
    .mac_no_key_zeros = 40,
    .mac_trace = true,
    .aids = kAids,
    .aid_flag_rows = true,
    .emv_upload_reboots = false,
    .cless_aids = kUppClessAids,
    .cless_testmode_version = 66000,
    .cup_ttq_clear_models = kLane7000,
    .mc_canada_config = true,
    .expresspay4_kernel = 90600,
    .upload_room = 8000,
    .upload_always_archive = true,
    .package_final_ms = 600000,
    .enc_driver_tags_only = true,
    .card_language_tags = true,
    .set_lang_from_str = set_lang_from_str,
    .cvm_outcome_result = true,
    .continue_cvm_limits = false,
    .credit_refund_stops = false,
    .long_message_lines = false,
};

}  // namespace kd::rba
