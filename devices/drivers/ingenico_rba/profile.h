#pragma once
// The facts of the Ingenico terminal family in one table: the application word, the model rows
// (prefixes, pole display, touch screen, buttons, capabilities), the version rules and the
// levels-of-assurance rows. No model or version test lives anywhere else.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "kdevices/kd_export.h"

typedef struct KD_dev_s KD_dev_t;

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

typedef struct KD_dev_s KD_dev_t;
typedef struct K_xml_node_s K_xml_node_t;

namespace kd::rba {

// The RBA model bits: one per row of the RBA model table.
namespace models {
constexpr uint32_t kIpp320 = 1u << 0;
constexpr uint32_t kIpp350 = 1u << 1;
constexpr uint32_t kIsc250 = 1u << 2;
constexpr uint32_t kIsc350 = 1u << 3;
constexpr uint32_t kIsc480 = 1u << 5;
constexpr uint32_t kImp350 = 1u << 6;
constexpr uint32_t kImp352 = 1u << 7;
constexpr uint32_t kImp657 = 1u << 8;
constexpr uint32_t kIcm122 = 1u << 9;
constexpr uint32_t kIup250 = 1u << 10;
constexpr uint32_t kIwl25 = 1u << 11;
constexpr uint32_t kIuc285 = 1u << 12;
}  // namespace models

struct ModelRow {
  const char* prefixes[3] = {};  // compared case-insensitively with the start of the model text
  uint32_t model = 0;            // the model bit
  bool pole = false;
  bool touch = false;
  uint32_t buttons = 0;
  uint32_t caps = 0;
  const char* form_set = nullptr;  // the asset folder of the model's forms (forms/<set>/)
  const char* logo = nullptr;      // the asset uploaded as HVAD.PNG
  bool hwcnf = false;              // the model takes HWCNF.PAR
  const char* line_len = nullptr;  // the device information's "line_len"; null: none
  const char* video = nullptr;     // the size of its approval videos ("480x320"); null: none
  bool plays_video = false;        // shows the approval screens that play them
};

// Versions from `from` to `to`, both included; none when `from` is above `to`.
struct VersionRange {
  uint32_t from;
  uint32_t to;
};
constexpr VersionRange kNoVersions = {1, 0};
// A "from this version on" that no terminal reaches.
constexpr uint32_t kNoVersion = 0xFFFFFFFF;

// A terminal variable the settings flow keeps: fixed rows compare and write `value`, callback
// rows decide by their kind, the idle-screen row is read and counted, and written last.
enum class SettingKind : uint8_t {
  kFixed, kAdmsg, kRebootTime, kDebitConfig, kCreditConfig, kAppSelection, kIdleScreen,
  kOqcSteps,          // a text compared without case
  kRemoveCardVolume,  // any nonzero value passes; `value` is written
};
struct SettingRow {
  uint32_t group = 0;
  uint32_t index = 0;
  SettingKind kind = SettingKind::kFixed;
  int64_t value = 0;
  uint32_t model_mask = 0;   // 0: every model
  uint32_t min_version = 0;  // 0: every version
  uint32_t conn_mask = 0;    // 0: every connection
};
// A fixed row on every device: the variable group/index must hold `value`.
constexpr SettingRow fixed_setting(uint32_t group, uint32_t index, int64_t value) {
  return {.group = group, .index = index, .kind = SettingKind::kFixed, .value = value};
}
// A row on every device that its kind decides.
constexpr SettingRow kind_setting(uint32_t group, uint32_t index, SettingKind kind,
                                  int64_t value = 0) {
  return {.group = group, .index = index, .kind = kind, .value = value};
}

// A form the terminal must hold: asked for by its path with 63., uploaded under its name.
struct FormRow {
  uint32_t id;
  const char* path;
  const char* name;
};

// A value of the encryption variable: its name, the driver's kind (0: refused).
struct EncryptionRow {
  int64_t value;
  const char* name;
  uint32_t kind;
};

// The rows that a kernel version offers: `always` on every model, then `further` except on the
// model `further_skip_model`.
struct LoasRows {
  uint32_t kernel;
  std::span<const char* const> always;
  std::span<const char* const> further;
  uint32_t further_skip_model;
};

// An AID of the EMV AID processing write: its brand code, debit and Interac flags.
struct AidRow {
  const char* aid;
  const char* brand;
  bool debit;
  bool interac;
};

// A contactless AID of EMVCLESS.XML and the generator that fills its node; the generator adds
// the AID's leaves under `node`.
using ClessGenerator = void (*)(KD_dev_t* dev, K_xml_node_t* node, const char* aid);
struct ClessAidRow {
  const char* aid;
  ClessGenerator gen;
};

// A product line on the Ingenico core, written with designated initializers: a field left out
// takes the RBA behaviour (the defaults below). A difference that adds or drops steps is a flow
// of the product line's own (its slot function installs it), not a field here.
struct Profile {
  const char* app = nullptr;              // the application word ("RBA")
  std::span<const ModelRow> models = {};  // in matching order
  uint32_t min_version = 0;               // supported when the version is above it
  std::span<const uint32_t> refused = {};  // versions whose decimal text begins with one can't run
  uint32_t pole_version = 0;              // POLEDISPLAY from this version on
  uint32_t cless_version = 0;             // contactless EMV above this version
  uint32_t pole_caps = 0;                 // the capability bit cleared below pole_version
  const char* loas_header = nullptr;
  std::span<const LoasRows> loas = {};
  std::span<const SettingRow> settings = {};
  uint32_t admsg_version = 0;  // admsg is 1 below this version, 0 from it on
  const char* debit_config = nullptr;
  const char* credit_config = nullptr;
  const char* const* idle_form = nullptr;  // the idle screen the settings name: a global below
  std::span<const FormRow> forms = {};
  uint32_t hwcnf_form = 0;  // the form id that alone needs no upload
  std::span<const EncryptionRow> encryptions = {};
  uint32_t short_open_below = 0;    // an open ends after the device information below this version
  uint32_t removal_wait_below = 0;  // every open waits for card removal below this version
  uint32_t alpha_models = 0;        // the models that take alphanumeric (e-mail) entry
  uint32_t type_amount_models = 0;  // the amount choice shows the transaction on its line 0
  uint32_t credit_only_model = 0;   // the card class prompt offers credit alone
  uint32_t confirm_buttons_version = 0;  // confirm names its yes and no buttons from this version
  // The switches and facts below keep the RBA behaviour at their defaults.
  const char* app_lower = "rba";      // the application word in texts that write it lower case
  size_t unit_fields = 15;            // the fields a 07. reply needs
  uint32_t (*version_parser)(const char* field) noexcept = nullptr;  // null: parse_version
  uint32_t open_status_from = 210000;  // the open reset asks "11." first (0: also while unknown)
  bool serial_write_checked = true;   // a refused serial-number write fails the open
  const char* oqc_steps = "";         // the value the kOqcSteps row expects
  bool form_upload_reboots = true;    // a form upload marks the device as needing a reboot
  // Payments: the version from which each newer form of the payment flows is taken (0: on
  // every version).
  uint32_t start_steps_from = 160000;    // payment start sends the amount (and the type first)
  uint32_t trantype_once_from = 190000;  // a purchase or activation sends its type once
  uint32_t inquiry_type_from = 170000;   // verification and balance inquiry send type "05"
  uint32_t cless_config_from = 210000;   // payment start names the contactless configuration
  VersionRange cless_status_polls = {150000, 180003};  // "11." polls during contactless EMV
  uint32_t emv_steps_fh_from = 160000;      // EMV initialisation stops at steps "FH" (else "F")
  uint32_t emv_steps_fhu_from = 170000;     // at "FHU"
  uint32_t emv_steps_fhnopu_from = 210000;  // at "FHNOPU"
  uint32_t emv_amount_tag_from = 160000;    // the EMV amount goes as 9F02 in 33.09 (else 13.)
  uint32_t emv_cancel_from = 210000;        // EMV start cancel sends "15.6" (else "00.00")
  // A failed chip read waits for removal on any version on these models.
  uint32_t chip_removal_models = models::kImp657;
  uint32_t chip_removal_from = 210000;      // on every model from here, through the check flow
  uint32_t continue_wait_from = 160000;     // continue waits for the kernel first (else tags)
  uint32_t signed_refund_below = 220000;    // refund-like amounts are written with '-'
  // The card prompt's text ends in four newlines on these models.
  uint32_t four_line_models = models::kImp350 | models::kImp352 | models::kIcm122;
  bool onguard_card_request = true;   // On-Guard terminals are asked for the card with 87.
  bool two_cards_exit = false;        // exit type 'C': more than one contactless card
  bool card_wait_restarts = true;     // a 09. during the card wait restarts its timer
  size_t mac_no_key_zeros = 24;       // the zeros after "2" of a MAC request without a key
  bool mac_trace = false;             // mac_generate traces the sizes of the data it encoded
  // Load: the AID rows of the AID processing write, whether each row carries the thirteen
  // single flags (else the short form that depends on the version), and whether an EMV file
  // upload needs a reboot.
  std::span<const AidRow> aids = {};
  bool aid_flag_rows = false;
  uint32_t pin_bypass_late_from = 220000;  // the short AID rows' PIN bypass form from here
  bool emv_upload_reboots = true;
  // Contactless files: the AID rows in file order (their RIDs also choose the CA keys written),
  // the version the test-mode blocks need, the models whose UnionPay qualifiers (9F66) have
  // 0x20 of the second byte cleared, Mastercard's kernel configuration "90" written "B0" for
  // country 0124, and the kernel version from which Amex sets "expresspay4" (0: never).
  std::span<const ClessAidRow> cless_aids = {};
  uint32_t cless_testmode_version = 230246;
  uint32_t cup_ttq_clear_models = 0;
  bool mc_canada_config = false;
  uint32_t expresspay4_kernel = 0;
  // Uploads: the room of every chunk (0: by connection and version), every file sent as an
  // archive, and how long an .OGZ package may take to activate.
  size_t upload_room = 0;
  uint32_t serial_room_from = 160003;  // with room 0: serial chunks are small below this version
  bool upload_always_archive = false;
  int64_t package_final_ms = 200000;
  // EMV tag text: the encrypted-data parts taken from driver tags ('D') alone; the card's
  // language read from 100E (its "0" meaning none) and from 5F2D, each text going to
  // `set_lang_from_str` (null: the whole text names the language); the third byte of a computed
  // contactless 9F34 told by the on-device CVM's outcome (101E).
  bool enc_driver_tags_only = false;
  bool card_language_tags = false;
  void (*set_lang_from_str)(KD_dev_t* dev, const char* text) noexcept = nullptr;
  bool cvm_outcome_result = false;
  // EMV continue: step "H" sets the CVM limits before it resumes, and stops a refund on
  // credit; the models whose payment type is always credit (RBA: the iUC285).
  bool continue_cvm_limits = true;
  bool credit_refund_stops = true;
  uint32_t credit_payment_type_models = 0;
  // Confirm: the long message goes one 28. write per line, else whole in one write.
  bool long_message_lines = true;
};

// The AIDs of the AID processing write: RBA writes the first twelve, another line may write all.
KD_INTERNAL extern const AidRow kAids[14];
constexpr size_t kRbaAidCount = 12;

}  // namespace kd::rba

// The idle-screen form the settings write ("HVAD.K3Z"). The application may name another
// before it opens its devices; the library only reads it.
extern "C" KD_INTERNAL const char* KD_rba_dev_filename_idlescreen;

namespace kd::rba {

KD_INTERNAL extern const Profile kRbaProfile;

// The model bit of a model text: leading blanks skipped, the first prefix that matches decides;
// 0 when none does.
KD_INTERNAL uint32_t model_from_str(const Profile& p, const char* text) noexcept;
// The row of a model bit; null for 0 or an unknown bit.
KD_INTERNAL const ModelRow* model_row(const Profile& p, uint32_t model) noexcept;
// The version number MMmmpp of a version field (2305 -> 230005); 0 for fewer than 4 characters.
KD_INTERNAL uint32_t parse_version(const char* field) noexcept;
inline bool in_range(VersionRange r, uint32_t version) noexcept {
  return r.from <= version && version <= r.to;
}
KD_INTERNAL bool version_is_supported(const Profile& p, uint32_t version) noexcept;
KD_INTERNAL bool version_can_run_trans(const Profile& p, uint32_t version) noexcept;
// The capability bits of a model at a version (0 for model 0).
KD_INTERNAL uint32_t caps(const Profile& p, uint32_t model, uint32_t version) noexcept;
// Whether a settings row applies to the device.
KD_INTERNAL bool setting_applies(const SettingRow& row, uint32_t model, uint32_t version,
                                 uint32_t conn) noexcept;
// The asset name of a form for a model ("forms/isc250/HVCCOD.K3Z", the logo for HVAD.PNG);
// empty when the model has no such form.
KD_INTERNAL std::string form_asset(const Profile& p, uint32_t model, const FormRow& form);
// The encryption row of a value; the last row (unknown) for a value the table lacks.
KD_INTERNAL const EncryptionRow& encryption_row(const Profile& p, int64_t value) noexcept;
// The loas CSV for a kernel version on a model; false when the kernel has no rows.
KD_INTERNAL bool loas_csv(const Profile& p, uint32_t kernel, uint32_t model,
                          std::string* out) noexcept;

}  // namespace kd::rba
