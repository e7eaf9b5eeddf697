/*
 * Answers questions about a terminal from constant tables and small functions that keep no state.
 * A family name is turned into a Model, which selects the row of texts and capabilities; a parsed
 * platform version is turned into rules, whose new_layout flag then steers the required
 * applications, the file folder and the page paths. Status codes are read together with the event
 * that carried them, because the same code can stand for different results on the contactless and
 * contact interfaces. Unknown models, content types and status codes get a fallback value instead
 * of an error; only version parsing reports failure.
 */
#include "drivers/epe/profile.h"

#include <cctype>
#include <charconv>

#include "kbase/ascii.hpp"

namespace kd::epe {
namespace {

constexpr uint32_t kCapsAll = 0xFFF387;
// Clearing this bit from kCapsAll leaves 0xEFF387, the value in the LUXE8000 row.
constexpr uint32_t kCapPrint = 0x100000;

constexpr ModelRow kModels[] = {
    {.model = Model::kLuxe6000,
     .family = "LUXE6000",
     .dev_text = "LUXE6000 (dev)",
     .prod_text = "LUXE6000 (prod)",
     .caps = kCapsAll,
     .stock_app = "Stock62",
     .old_folder = "Stock62"},
    {.model = Model::kLuxe8000,
     .family = "LUXE8000",
     .dev_text = "LUXE8000 (dev)",
     .prod_text = "LUXE8000 (prod)",
     .caps = kCapsAll & ~kCapPrint,
     .stock_app = "Stock",
     .old_folder = "Stock"},
};

// The two stock rows share one bit, as a terminal matches at most one of them. A LUXE6000 with the
// old layout needs four applications, with the new layout three.
constexpr AppRow kApps[] = {
    {"desktop", kAppDesktop, Model::kUnknown, AppWhen::kAlways},
    {"payment", kAppPayment, Model::kUnknown, AppWhen::kAlways},
    {"pinpad", kAppPinpad, Model::kUnknown, AppWhen::kAlways},
    {"Stock62", kAppStock, Model::kLuxe6000, AppWhen::kOldLayout},
    {"Stock", kAppStock, Model::kLuxe8000, AppWhen::kOldLayout},
};

// The platform versions from which a rule holds.
constexpr Version kNewLayoutFrom = {2, 8, 0};
constexpr Version kExpressPay4From = {2, 13, 0};
constexpr Version kPrettyPoleFrom = {1, 20, 0};

// The patch number is ignored and the parts compare as numbers: 2.9 is below 2.13, while 3.0 is
// above it because the major number decides first.
bool at_least(const Version& v, const Version& from) {
  if (v.major != from.major) return v.major > from.major;
  return v.minor >= from.minor;
}

struct ContentRow {
  int type;
  const char* sent;
  const char* also;  // a second text recognised in a response
};
constexpr ContentRow kContentTypes[] = {
    {kPlain, "text/plain", nullptr},
    {kXml, "text/xml", "application/xml"},
    {kJson, "application/json", "text/json"},
    {kBinary, "application/octet-stream", nullptr},
};

// Where a status code's result depends on the event's interface.
constexpr KD_result_t kByInterface = KD_RESULT_NONE;

// A result of kByInterface is a marker for stat_to_msg and is never returned to its caller.
struct StatusRow {
  int code;
  const char* text;
  KD_result_t result;
};
// Codes 11 and 85 have no row: their text depends on the interface or the PIN key, so stat_to_msg
// handles them before it searches here.
constexpr StatusRow kStatuses[] = {
    {0, "success", KD_RESULT_SUCCESS},
    {1, "generic error", kByInterface},
    {10, "card blocked", KD_RESULT_CARDAPPBLOCKED},
    {24, "no matching AID", KD_RESULT_UNSUPPORTEDCARD},
    {25, "bad insert / premature removal", kByInterface},
    {31, "selected app blocked", KD_RESULT_CARDAPPBLOCKED},
    {66, "EMV_CONF.XML or EMV_CAPK.XML formatted incorrectly or corrupted",
     KD_RESULT_DEVICENOTLOADED},
    {80, "invalid EMV or encryption configuration", KD_RESULT_DEVICE_ERROR},
    {81, "card removed prematurely", KD_RESULT_CARDREMOVED},
    {82, "bad ATR", kByInterface},
    {83, "tried to run EMV step out-of-order", kByInterface},
    {84, "TIMEOUT", KD_RESULT_TIMEOUT},
    {88, "P2P encryption failed", KD_RESULT_DEVICE_ERROR},
    {89, "missing/bad parameter", kByInterface},
    {128, "card declined (AAC)", KD_RESULT_CARDDECLINE},
    {129, "card approved (TC)", KD_RESULT_SUCCESS},
    {130, "go online (ARQC)", KD_RESULT_SUCCESS},
    {132, "card declined / advice required (AAC)", KD_RESULT_CARDDECLINE},
    {133, "card approved / advice required (TC)", KD_RESULT_SUCCESS},
    {134, "go online / advice required (ARQC)", KD_RESULT_SUCCESS},
    {136, "card declined / bad data returned (AAC)", KD_RESULT_CARDDECLINE},
    {137, "card approved / bad data returned (TC)", KD_RESULT_SUCCESS},
    {138, "go online / bad data returned (ARQC)", KD_RESULT_SUCCESS},
    {140, "card declined / advice required / bad data returned (AAC)", KD_RESULT_CARDDECLINE},
    {141, "card approved / advice required / bad data returned (TC)", KD_RESULT_SUCCESS},
    {142, "go online / advice required / bad data returned (ARQC)", KD_RESULT_SUCCESS},
};

enum class Iface { kNone, kContact, kContactless };

// The match is exact, including case; any other event name counts as neither interface.
Iface interface_of(std::string_view event) {
  if (event == "CLEMV" || event == "CLMSD" || event == "MOBILE CLESS") return Iface::kContactless;
  if (event == "StartEMV" || event == "ContinueEMV") return Iface::kContact;
  return Iface::kNone;
}

KD_result_t by_interface(Iface i) {
  switch (i) {
    case Iface::kContactless:
      return KD_RESULT_FAILURE_CLESS;
    case Iface::kContact:
      return KD_RESULT_FAILURE_ICC;
    case Iface::kNone:
      break;
  }
  return KD_RESULT_GENERICFAIL;
}

}  // namespace

const ModelRow* model_row(Model m) {
  for (const ModelRow& r : kModels) {
    if (r.model == m) return &r;
  }
  return nullptr;
}

Model model_from_family(std::string_view family) {
  for (const ModelRow& r : kModels) {
    if (k::iequals(family, r.family)) return r.model;
  }
  return Model::kUnknown;
}

// With a known model but an unknown build the bare family name is returned, such as "LUXE6000".
const char* model_text(Model m, Build b) {
  const ModelRow* r = model_row(m);
  if (r == nullptr) return "Unknown";
  switch (b) {
    case Build::kDevelopment:
      return r->dev_text;
    case Build::kProduction:
      return r->prod_text;
    case Build::kUnknown:
      break;
  }
  return r->family;
}

uint32_t caps(Model m) {
  const ModelRow* r = model_row(m);
  return r != nullptr ? r->caps : 0;
}

Build build_from_mode(std::string_view mode) {
  if (mode == "development") return Build::kDevelopment;
  if (mode == "production") return Build::kProduction;
  return Build::kUnknown;
}

// "2.13" gives {2, 13, 0}. Signs, spaces and numbers too large for 64 bits are refused by
// from_chars, and *out is written only on success.
bool parse_version(std::string_view text, Version* out) {
  uint64_t parts[3] = {0, 0, 0};
  size_t n = 0;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end && n < 3) {
    auto [q, ec] = std::from_chars(p, end, parts[n]);
    if (ec != std::errc() || q == p) return false;
    ++n;
    p = q;
    if (p == end) break;
    if (*p != '.') return false;
    ++p;
    // Without this test a trailing dot would pass, as the loop would end with all text used: "2."
    // would read as 2.0.0.
    if (p == end) return false;
  }
  if (p != end || n == 0) return false;
  *out = Version{parts[0], parts[1], parts[2]};
  return true;
}

// Platform 2.10 has the new layout but not expresspay4, which starts at 2.13.
PlatformRules platform_rules(const Version& platform) {
  return PlatformRules{.new_layout = at_least(platform, kNewLayoutFrom),
                       .expresspay4 = at_least(platform, kExpressPay4From)};
}

bool can_pretty_pole(const Version& pinpad) { return at_least(pinpad, kPrettyPoleFrom); }

std::span<const AppRow> required_apps() { return kApps; }

// An unknown model matches neither stock row, so it needs only the applications common to all
// models, even with the old layout.
bool app_required(const AppRow& row, Model m, bool new_layout) {
  if (row.only != Model::kUnknown && row.only != m) return false;
  return row.when == AppWhen::kAlways || !new_layout;
}

std::string files_dir(bool new_layout, Model m) {
  if (new_layout) return "pinpad/files/";
  // Every model other than the LUXE6000, kUnknown included, gets the "Stock" folder here and in
  // page_path.
  return m == Model::kLuxe6000 ? "Stock62/files/" : "Stock/files/";
}

std::string page_path(bool new_layout, Model m, std::string_view page) {
  std::string out;
  if (new_layout) {
    out = "pinpad/stock_";
  } else {
    out = m == Model::kLuxe6000 ? "Stock62/" : "Stock/";
  }
  out.append(page);
  out += ".html";
  return out;
}

// The first line names the columns, and each line, the last one too, ends with a newline. The
// extern declaration in the header gives this constant external linkage.
const char* const kLoas =
    "id,termtype,termcaps,addltermcaps,pinbypass\n"
    "1C,22,E0F8C8,F000F0A001,yes\n"
    "3C,22,E008C8,6000F0A001,yes\n"
    "4C,22,E028C8,F000F0A001,yes\n";

const char* content_type_to_string(int type) {
  for (const ContentRow& r : kContentTypes) {
    if (r.type == type) return r.sent;
  }
  return "unknown";
}

// Parameters are not stripped: "application/json; charset=utf-8" equals no row and is therefore
// binary.
int content_type_from_string(std::string_view text) {
  if (text.empty() || k::istarts_with(text, "charset")) return kPlain;
  for (const ContentRow& r : kContentTypes) {
    if (r.type == kBinary) continue;
    if (k::iequals(text, r.sent) || (r.also != nullptr && k::iequals(text, r.also))) {
      return r.type;
    }
  }
  return kBinary;
}

// The result starts as the interface's general failure and is replaced only where a code has a
// meaning of its own. Status "1" gives KD_RESULT_FAILURE_CLESS for "CLEMV", KD_RESULT_FAILURE_ICC
// for "StartEMV" and KD_RESULT_GENERICFAIL for other events.
const char* stat_to_msg(std::string_view status, std::string_view event, bool pin_key_loaded,
                        KD_result_t* result) {
  const Iface iface = interface_of(event);
  KD_result_t code = by_interface(iface);
  const char* text;
  int value = 0;
  if (status.empty()) {
    text = "status code was missing";
  } else if (auto [p, ec] = std::from_chars(status.data(), status.data() + status.size(), value);
             ec != std::errc() || p != status.data() + status.size()) {
    // The whole text must be a number, so "12x" ends here although 12 was parsed.
    text = "status code was invalid (not an integer)";
  } else if (value == 11) {
    const bool cless = iface == Iface::kContactless;
    text = cless ? "non-EMV card not allowed for tap" : "unsupported card";
    code = cless ? KD_RESULT_FAILURE_CLESS : KD_RESULT_UNSUPPORTEDCARD;
  } else if (value == 85) {
    text = pin_key_loaded ? "CANCELLED" : "No PIN key loaded in device";
    code = pin_key_loaded ? KD_RESULT_CANCEL : KD_RESULT_DEVICE_ERROR;
  } else {
    // Stays in place when no row matches, and the interface's failure then remains the result.
    text = "unrecognized error code";
    for (const StatusRow& r : kStatuses) {
      if (r.code != value) continue;
      text = r.text;
      if (r.result != kByInterface) code = r.result;
      break;
    }
  }
  if (result != nullptr) *result = code;
  return text;
}

}  // namespace kd::epe
