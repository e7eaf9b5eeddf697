// The Ingenico UPP facts.

#include "drivers/ingenico_rba/profile.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "drivers/ingenico_rba/emv_xml.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_upp/emv_cless.h"
#include "drivers/ingenico_upp/upp.h"

// The card's language from a text of it: its first two letters name the language.
extern "C" KD_INTERNAL void KD_dev_upp_set_lang_from_str(KD_dev_t* dev, const char* text) noexcept {
  if (text == nullptr || text[0] == '\0') return;
  kd::rba::pay::set_card_language(dev, std::string_view(text).substr(0, 2));
}

const char* KD_upp_dev_filename_idlescreen = "HVAD.K3Z";

namespace kd::rba {
namespace {

// clang-format off
constexpr const char* kLogo128 = "logos/logo_128x64.png";
constexpr const char* kLogo240x320 = "logos/logo_240x320.png";
constexpr const char* kLogo320 = "logos/logo_320x240.png";
constexpr const char* kLogo320x480 = "logos/logo_320x480.png";
constexpr const char* kLogo480x320 = "logos/logo_480x320.png";
constexpr const char* kLogo640x240 = "logos/logo_640x240.png";
constexpr const char* kLogo800 = "logos/logo_800x480.png";

constexpr ModelRow kUppModels[] = {
  {{"l8000"},           2,    true,  true,  5, 0x1EFF7FF, "l8000",  kLogo800,     false, nullptr, "480x320", true},
  {{"l7000"},           4,    true,  true,  5, 0x1EFF7FF, "l7000",  kLogo800,     false, nullptr, "480x320", true},
  {{"l5000"},           8,    true,  true,  5, 0x1EFF7FF, "l5000",  kLogo480x320, false, nullptr, "480x320", true},
  {{"l3000", "l3600"},  16,   true,  false, 4, 0x1EFF77F, "l3000",  kLogo320,     false, nullptr, nullptr},
  {{"m5000", "m3500"},  32,   true,  true,  4, 0x1FFF7FF, "m5000",  kLogo320x480, false, "40",    "320x240"},
  {{"lk2500"},          64,   true,  false, 4, 0x1EFF77F, "lk2500", kLogo320,     false, nullptr, nullptr},
  {{"s2000"},           128,  true,  true,  4, 0x16FF77A, "s2000",  kLogo240x320, false, nullptr, nullptr},
  {{"s4000"},           256,  false, false, 0, 0x16C007F, "s4000",  kLogo640x240, false, nullptr, nullptr},
  {{"s5000"},           512,  true,  true,  4, 0x1EFF77F, "s5000",  kLogo240x320, false, nullptr, nullptr},
  {{"s7000", "s8000"},  1024, false, false, 0, 0x16C007F, "s8000",  kLogo128,     false, nullptr, nullptr},
};

using K = SettingKind;
constexpr uint32_t kOqcVersion = 66000;
constexpr SettingRow kUppSettings[] = {
  {10, 1, K::kFixed, 1, 0, 0, 0},         {7, 1, K::kFixed, 0, 0, 0, 0},
  {7, 15, K::kFixed, 1, 0, 0, 0},         {7, 22, K::kAdmsg, 0, 0, 0, 0},
  {7, 28, K::kFixed, 1, 0, 0, 0},         {7, 45, K::kFixed, 1, 0, 0, 0},
  {7, 46, K::kRebootTime, 0, 0, 0, 0},    {13, 11, K::kFixed, 1, 0, 0, 0},
  {13, 14, K::kFixed, 1, 0, 0, 0},        {9, 2, K::kFixed, 1, 0, 0, 0},
  {9, 15, K::kFixed, 1, 0, 0, 0},         {22, 1, K::kFixed, 1, 0, 0, 0},
  {22, 2, K::kFixed, 1, 0, 0, 0},         {22, 3, K::kFixed, 1, 0, 0, 0},
  {22, 4, K::kFixed, 1, 0, 0, 0},         {22, 5, K::kFixed, 1, 0, 0, 0},
  {22, 6, K::kFixed, 1, 0, 0, 0},         {11, 1, K::kDebitConfig, 0, 0, 0, 0},
  {11, 2, K::kCreditConfig, 0, 0, 0, 0},  {19, 1, K::kFixed, 1, 0, 0, 0},
  {19, 2, K::kFixed, 1, 0, 0, 0},         {19, 3, K::kAppSelection, 0, 0, 0, 0},
  {19, 9, K::kFixed, 1, 0, 0, 0},         {19, 13, K::kFixed, 0, 0, 0, 0},
  {19, 21, K::kFixed, 0, 0, 0, 0},        {19, 22, K::kOqcSteps, 0, 0, kOqcVersion, 0},
  {8, 24, K::kFixed, 0, 0, kOqcVersion, 0},
  {7, 14, K::kRemoveCardVolume, 75, 0, 0, 0},
  {10, 11, K::kIdleScreen, 0, 0, 0, 0},
};

constexpr FormRow kUppForms[] = {
  {1, "/HOST/HVCSEL.K3Z", "HVCSEL.K3Z"},        {2, "/HOST/HVASEL.K3Z", "HVASEL.K3Z"},
  {3, "/HOST/HVCCOD.K3Z", "HVCCOD.K3Z"},        {4, "/HOST/HVAMTV.K3Z", "HVAMTV.K3Z"},
  {5, "/HOST/HVAD.K3Z", "HVAD.K3Z"},            {6, "/HOST/HVAD.PNG", "HVAD.PNG"},
  {7, "/HOST/HVAPPRMC.K3Z", "HVAPPRMC.K3Z"},    {8, "/HOST/HVAPPRVI.K3Z", "HVAPPRVI.K3Z"},
  {9, "/HOST/HVAPPRDI.K3Z", "HVAPPRDI.K3Z"},    {10, "/HOST/HVAPPRMC.WEBM", "HVAPPRMC.WEBM"},
  {11, "/HOST/HVAPPRVI.WEBM", "HVAPPRVI.WEBM"}, {12, "/HOST/HVAPPRDI.WEBM", "HVAPPRDI.WEBM"},
};

constexpr EncryptionRow kUppEncryptions[] = {
  {0, "None", 1},            {1, "Magtek MagneSafe", 0}, {2, "On-Guard FPE", 4},
  {3, "EPS", 0},             {4, "Voltage TEP1", 0},     {5, "Voltage TEP2", 0},
  {6, "Voltage TEP3", 0},    {7, "Veilstrand", 2},       {8, "MPS", 0},
  {9, "RSA_OAEP", 0},        {10, "TransArmor", 3},      {11, "TDESDUKPT", 5},
  {12, "S1", 0},             {13, "Unknown", 0},         {14, "NCR/Retalix", 0},
  {19, "On-Guard SDE", 6},
  {-1, "Unknown", 0},  // 15 to 18 and any other value
};

constexpr const char* kLoas838[] = {
  "1C,22,E0F8C8,F000F0A001,yes", "3C,22,E0B8C8,F000F0A001,yes",
  "4C,22,E008C8,F000F0A001,yes", "6C,22,E028C8,F000F0A001,yes"};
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
constexpr uint32_t kLane7000 = 4;
// clang-format on

// At most the first two characters of a part, read as a decimal number (0 when unreadable).
uint32_t two_digits(const char* part, size_t len) {
  char text[3] = {};
  std::memcpy(text, part, len < 2 ? len : 2);
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

uint32_t parse_dotted_version(const char* field) noexcept {
  if (field == nullptr) return 0;
  size_t end = std::strcspn(field, "-");
  uint32_t parts[3] = {};
  size_t at = 0;
  for (uint32_t& part : parts) {
    if (at > end) break;
    const size_t len = std::strcspn(field + at, ".-");
    part = two_digits(field + at, len < end - at ? len : end - at);
    at += len + 1;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%02u%02u%02u", parts[0], parts[1], parts[2]);
  return static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
}

constexpr Profile make_upp() {
  Profile p = {
      "UPP", kUppModels, 50399, {}, 0, 0, 0,
      "id,termtype,termcaps,addltermcaps,pinbypass", kUppLoas,
      kUppSettings, 0,
      "1 0 2  0  14 10000 0 1 0 0      0 130 0 1 0 D 0 0 88E 1",
      "1 0 4  0   0     0 1 1 0 0      0 131 0 1 0 D 1 1 C8E 1",
      &KD_upp_dev_filename_idlescreen, kUppForms, 0, kUppEncryptions, 0, 0,
      0xFFFFFFFF, 0, 0, 0xFFFFFFFF};
  p.app_lower = "upp";
  p.unit_fields = 18;
  p.version_parser = parse_dotted_version;
  p.model_parser = KD_upp_model_from_str;
  p.open_status_from = 0;
  p.open_removal = false;
  p.serial_write_checked = false;
  p.oqc_steps = "NOPU";
  p.form_upload_reboots = false;
  // Every payment choice that RBA makes by version takes its newest form.
  p.start_steps_from = 0;
  p.trantype_once_from = 0;
  p.inquiry_type_from = 0;
  p.cless_config_from = 0;
  p.cless_status_polls = kNoVersions;
  p.emv_steps_fh_from = 0;
  p.emv_steps_fhu_from = 0;
  p.emv_steps_fhnopu_from = 0;
  p.emv_amount_tag_from = 0;
  p.emv_cancel_from = 0;
  p.continue_wait_from = 0;
  p.signed_refund_below = 0;
  p.four_line_models = 0;
  p.trantype_first = false;
  p.onguard_card_request = false;
  p.chip_fail_removal = false;
  p.two_cards_exit = true;
  p.card_wait_restarts = false;
  p.mac_no_key_zeros = 40;
  p.mac_trace = true;
  p.api_key_credentials = true;
  p.aids = kAids;
  p.aid_flag_rows = true;
  p.load_card_check = true;
  p.emv_upload_reboots = false;
  p.upload_room = 8000;
  p.upload_always_archive = true;
  p.package_final_ms = 600000;
  p.cless_aids = kUppClessAids;
  p.cless_testmode_version = 66000;
  p.cup_ttq_clear_models = kLane7000;
  p.mc_canada_config = true;
  p.expresspay4_kernel = 90600;
  p.enc_driver_tags_only = true;
  p.card_language_tags = true;
  p.set_lang_from_str = KD_dev_upp_set_lang_from_str;
  p.cvm_outcome_result = true;
  p.continue_cvm_limits = false;
  p.credit_refund_stops = false;
  p.long_message_lines = false;
  return p;
}

}  // namespace

constexpr Profile kUppProfile = make_upp();

}  // namespace kd::rba
