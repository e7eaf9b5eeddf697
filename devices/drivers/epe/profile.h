#pragma once
// The EPE family's facts: models and their texts and capabilities, the version rules of the
// terminal's platform and pinpad application, the applications an open requires, the folders
// of the terminal's files and pages, the levels of assurance, the content types of the HTTP
// layer and the texts of the terminal's EMV status codes. No model or version test elsewhere.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
// Internal names that tests and fuzz targets reach: exported, declared in no public header.
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::epe {

enum class Model : uint32_t { kUnknown = 0, kLuxe6000 = 1, kLuxe8000 = 2 };
enum class Build : uint32_t { kUnknown = 0, kDevelopment = 1, kProduction = 2 };

struct ModelRow {
  Model model;
  const char* family;     // the terminal's family name in its system information
  const char* dev_text;   // "device_model" of a development build
  const char* prod_text;  // of a production build
  uint32_t caps;
  const char* stock_app;   // the stock application required before the new layout
  const char* old_folder;  // the folder of files and pages before the new layout
};

// The row of `m`; null for an unknown model.
const ModelRow* model_row(Model m);
// The model of a family name (any case); kUnknown when none matches.
KD_INTERNAL Model model_from_family(std::string_view family);
// "LUXE6000 (prod)" and the like; "Unknown" without a known model.
KD_INTERNAL const char* model_text(Model m, Build b);
// The capability bits of the model; 0 for an unknown one.
KD_INTERNAL uint32_t caps(Model m);
// The build of a system information "mode" text; kUnknown for anything else.
KD_INTERNAL Build build_from_mode(std::string_view mode);

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
};
// "major.minor.patch", decimal numbers; missing parts read 0. False for anything else.
KD_INTERNAL bool parse_version(std::string_view text, Version* out);

// What the platform version turns on.
struct PlatformRules {
  bool new_layout;   // files under "pinpad/files/", no stock application required
  bool expresspay4;  // the "expresspay4" information key
};
KD_INTERNAL PlatformRules platform_rules(const Version& platform);
// Whether the pinpad application shows the two-button pole page.
KD_INTERNAL bool can_pretty_pole(const Version& pinpad);

// Applications an open looks for.
enum class AppWhen { kAlways, kOldLayout };
struct AppRow {
  const char* name;
  uint32_t bit;  // apps_found
  Model only;    // kUnknown: every model
  AppWhen when;
};
constexpr uint32_t kAppDesktop = 1;
constexpr uint32_t kAppPayment = 2;
constexpr uint32_t kAppPinpad = 4;
constexpr uint32_t kAppStock = 8;
KD_INTERNAL std::span<const AppRow> required_apps();
// Whether `row` is required of a terminal of model `m` and layout.
KD_INTERNAL bool app_required(const AppRow& row, Model m, bool new_layout);

// The folder of the driver's files on the terminal: "pinpad/files/", "Stock62/files/" or
// "Stock/files/".
KD_INTERNAL std::string files_dir(bool new_layout, Model m);
// An interactive page ("Welcome", "Menu", ...): "pinpad/stock_Welcome.html", "Stock62/Menu.html"
// or "Stock/Menu.html".
KD_INTERNAL std::string page_path(bool new_layout, Model m, std::string_view page);
constexpr const char* kPolePage = "pinpad/stock_TwoButtonScrollable.html";

// The levels of assurance, as the "loa" CSV.
KD_INTERNAL extern const char* const kLoas;

// Content types of requests and responses.
enum ContentType : int { kPlain = 0, kXml = 1, kJson = 2, kBinary = 3 };
// The text a request sends; "unknown" above 3.
KD_INTERNAL const char* content_type_to_string(int type);
// The type of a response's Content-Type value: whole values only (any case); empty or
// "charset..." is plain text; any other value binary.
KD_INTERNAL int content_type_from_string(std::string_view text);

// The text of a terminal "Emv.Status" code and the result it stands for, by the event that
// carried it (contactless, contact chip or neither) and whether key slot 1 holds a key.
KD_INTERNAL const char* stat_to_msg(std::string_view status, std::string_view event,
                                    bool pin_key_loaded, KD_result_t* result);

}  // namespace kd::epe
