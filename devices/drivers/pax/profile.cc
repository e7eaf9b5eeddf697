// The PAX family's facts.

#include "drivers/pax/profile.h"

#include "kbase/ascii.hpp"

namespace kd::pax {
namespace {

// Answers questions about a PAX terminal from constant tables: what a model can do, which kernel
// it runs, what a response code means and how long a request may take. The lookups scan a table
// from the top and return the first match, comparing text without regard to case. Rows and spans
// handed out point into static storage, so callers must not free them. Nothing here keeps state,
// so the calls need no order. The string from kernel_for_appver can be fed to kernel_has_loas,
// which tells whether the rows of loas_csv apply.
constexpr uint32_t kCapsPrint = 0xF5F787;
// Equals kCapsPrint minus 0x100000, so the two masks agree in all other bits. A change to another
// capability has to be made in both.
constexpr uint32_t kCapsNoPrint = 0xE5F787;  // no PRINT bit
constexpr const char* kPrintModels[] = {"A80"};

// The fields stand in the order of the CSV header in loas_csv. A new field needs a change here, in
// the rows, in that header and in the loop that writes them.
struct LoaRow {
  const char* id;
  const char* termtype;
  const char* termcaps;
  const char* addltermcaps;
  const char* pinbypass;
};
constexpr LoaRow kLoas[] = {
    {"1C", "22", "E0F8C8", "F000F0A001", "yes"},  {"2C", "22", "E008C8", "F000F0A001", "no"},
    {"3C", "22", "E0B8C8", "F000F0A001", "yes"},  {"4C", "22", "E0F0C8", "F000F0A001", "yes"},
    {"5C", "22", "E020C8", "F000F0A001", "no"},   {"6C", "22", "E0B0C8", "F000F0A001", "yes"},
    {"7C", "22", "E028C8", "F000F0A001", "no"},   {"8C", "22", "E0D8C8", "F000F0A001", "yes"},
    {"9C", "25", "60D8C8", "6000F05001", "yes"},  {"10C", "25", "6040C8", "6000F05001", "no"},
    {"11C", "25", "6098C8", "6000F05001", "yes"}, {"12C", "25", "6008C8", "6000F05001", "no"},
};
// Stops the build when a row is added or lost without this count being changed too.
static_assert(sizeof(kLoas) / sizeof(kLoas[0]) == 12);

// Two spellings of one name, with a hyphen and with a space; app_supported takes either as a
// prefix.
constexpr const char* kApps[] = {"BroadPOS-P2PE", "BroadPOS P2PE"};

// clang-format off
constexpr CodeRow kCodes[] = {
  {100,    KD_RESULT_CARDDECLINE,          nullptr},
  {100001, KD_RESULT_TIMEOUT,              "Timeout"},
  {100002, KD_RESULT_CANCEL,               "Canceled"},
  {100003, KD_RESULT_DEVICE_ERROR,         nullptr, CodeRule::kEmvError},
  {100019, KD_RESULT_BADREAD,              nullptr},
  {100020, KD_RESULT_BADREAD,              nullptr},
  {100023, KD_RESULT_DEVICE_ERROR,         nullptr, CodeRule::kUserAborted},
  {100030, KD_RESULT_FUNCNOTSUPPORTED,     nullptr},
  {100032, KD_RESULT_NOPAPER,              nullptr},
  {100033, KD_RESULT_BADREAD,              nullptr, CodeRule::kPlain, "1"},
  {101102, KD_RESULT_FAILURE_CLESS,        nullptr, CodeRule::kPlain, "4"},
  {101104, KD_RESULT_FAILURE_CLESS_2PCARD, nullptr},
  {101107, KD_RESULT_FAILURE_CLESS_2PCARD, nullptr},
};

constexpr KD_result_t kIccFail = KD_RESULT_FAILURE_ICC;
constexpr KD_result_t kAppBlocked = KD_RESULT_CARDAPPBLOCKED;
constexpr KD_result_t kCardUnsupported = KD_RESULT_UNSUPPORTEDCARD;
constexpr KD_result_t kCardDecline = KD_RESULT_CARDDECLINE;
constexpr KD_result_t kCardExpired = KD_RESULT_EXPIRED;
constexpr KD_result_t kDeviceError = KD_RESULT_DEVICE_ERROR;
constexpr KD_result_t kClessFail = KD_RESULT_FAILURE_CLESS;
constexpr Match kPre = Match::kPrefix;
constexpr Match kEqual = Match::kEquals;

// The dash is part of each numbered text because the match is by prefix: "10" alone would also
// match "105-" and "108-", while "10-" matches neither. No text here is the start of another, so
// the order of the rows does not change the result.
constexpr EmvErrorRow kEmvErrors[] = {
  {"1-",  kPre,  kIccFail,     "IC card reset failed"},
  {"2-",  kPre,  kIccFail,     "Chip Read Error"},
  {"4-",  kPre,  kIccFail,     "Return code of IC card command is error"},
  {"10-",  kPre,  kIccFail,     "Transaction is not accepted"},
  {"22-",  kPre,  kIccFail,     "Receive Returned Status Code of 6985 in GPO response"},
  {"24-",  kPre,  kIccFail,     "EMV File error"},
  {"35-",  kPre,  kIccFail,     "Need to redo the EMV Application Select", true},
  {"3-",  kPre,  kAppBlocked, "IC card blocked"},
  {"5-",  kPre,  kAppBlocked, "EMV Application is blocked"},
  {"6-",  kPre,  kCardUnsupported, "No matching EMV Application in the IC card"},
  {"37-",  kPre,  kCardUnsupported, "No application is supported", true},
  {"7-",  kPre,  KD_RESULT_CANCEL, "User canceled current operation or transaction"},
  {"8-",  kPre,  KD_RESULT_TIMEOUT, "User\u2019s operation timed out"},
  {"PIN Pad Timeout", kEqual, KD_RESULT_TIMEOUT, "PED Timeout"},
  {"9-",  kPre,  KD_RESULT_CHIPINACCESSIBLE, "IC card data error"},
  {"11-",  kPre,  kCardDecline, "Transaction should be declined by devices"},
  {"25-",  kPre,  kCardDecline, "Must terminate the transaction right now", true},
  {"27-",  kPre,  kCardDecline, "Transaction should be declined", true},
  {"105-",  kPre,  kCardDecline, "Contactless offline declined", true},
  {"12-",  kPre,  kCardExpired, "CAPK Key Expired"},
  {"36-",  kPre,  kCardExpired, "Contactless IC card has expired", true},
  {"13-",  kPre,  kDeviceError,  "There\u2019s No PIN Pad or PIN Pad can\u2019t be used"},
  {"14-",  kPre,  kDeviceError,  "No PIN Pad or PIN Pad can\u2019t be used"},
  {"15-",  kPre,  kDeviceError,  "Sum of Key Verify is incorrect"},
  {"16-",  kPre,  kDeviceError,  "Unable to find Appointed Data Element"},
  {"17-",  kPre,  kDeviceError,  "There is no data in the appointed Data Element"},
  {"18-",  kPre,  kDeviceError,  "Memory is overflow"},
  {"19-",  kPre,  kDeviceError,  "No transaction log present"},
  {"20-",  kPre,  kDeviceError,  "Appointed log does not exist"},
  {"21-",  kPre,  kDeviceError,  "Appointed Label does not exist in current log record"},
  {"30-",  kPre,  kDeviceError,  "EMV Parameter error"},
  {"PIN Pad Failure", kEqual, kDeviceError, "PED Failure"},
  {"23-",  kPre,  kClessFail,   "Prompt for card entry method other than contactless", true, "4"},
  {"26-",  kPre,  kClessFail,   "Contactless failed", true},
  {"28-",  kPre,  kClessFail,   "Try another card", true},
  {"31-",  kPre,  kClessFail,   "International transaction", true},
  {"32-",  kPre,  kClessFail,   "Wave2 DDA response TLV format error", true},
  {"33-",  kPre,  kClessFail,   "US card", true},
  {"34-",  kPre,  kClessFail,   "Need to use IC card for the transaction", true, "5"},
  {"38-",  kPre,  kClessFail,   "Contactless PBOC", true},
  {"40-",  kPre,  kClessFail,   "Command response with 6986", true, nullptr, true},
  {"Please See Phone",  kPre, kClessFail, "Command response with 6986", true, nullptr, true},
  {"41-",  kPre,  kClessFail,   "The last read record command error", true},
  {"42-",  kPre,  kClessFail,   "Wrong order API calls", true},
  {"CLSS ERROR", kEqual, kClessFail, "General contactless error", true},
  {"39-",  kPre,  KD_RESULT_CLESS_OVERLIMIT, "CVM result in decline for AE", true},
  {"108-",  kPre,  KD_RESULT_FAILURE_CLESS_2PCARD, "Too many cards present", true},
};

// Timers are in milliseconds: 5000 is 5 seconds, 600000 is 10 minutes. A14 is the one row without
// a response, so its timer is 0 and code that wants to wait after it must start a timer itself.
constexpr CommandRow kCommands[] = {
  {"A00", "A01", 5000},   {"A02", "A03", 5000},   {"A04", "A05", 5000},
  {"A06", "A07", 600000}, {"A08", "A09", 5000},   {"A10", "A11", 5000},
  {"A14", nullptr, 0},    {"A16", "A17", 5000},   {"A18", "A19", 5000},
  {"A26", "A27", 5000},   {"A28", "A29", 150000}, {"A36", "A37", 150000},
  {"A40", "A41", 150000}, {"A42", "A43", 150000}, {"A44", "A45", 600000},
  {"A50", "A51", 600000}, {"A56", "A57", 600000}, {"A60", "A61", 90000},
};
// clang-format on

}  // namespace

uint32_t caps_for_model(std::string_view model) {
  for (const char* prefix : kPrintModels) {
    // A prefix test, so a longer model text such as "a80-x" still gets the print bit. An empty
    // model matches nothing and falls through to the mask without it.
    if (k::istarts_with(model, prefix)) return kCapsPrint;
  }
  return kCapsNoPrint;
}

const char* kernel_for_appver(const char* appver) {
  // The dot matters: "v1.03" gives "v652_04", but "V10.2" gives "0". An empty string is not the
  // same as null and also gives "0".
  if (appver == nullptr || k::istarts_with(appver, "V1.")) return kKernelV1;
  return "0";
}

bool kernel_has_loas(std::string_view kernver) { return k::istarts_with(kernver, "v652"); }

std::string loas_csv() {
  std::string out = "id,termtype,termcaps,addltermcaps,pinbypass\n";
  for (const LoaRow& r : kLoas) {
    // Starting from a std::string makes each + a string append; a bare const char* plus ',' would
    // be pointer arithmetic. The first row comes out as "1C,22,E0F8C8,F000F0A001,yes".
    out += std::string(r.id) + ',' + r.termtype + ',' + r.termcaps + ',' + r.addltermcaps + ',' +
           r.pinbypass + '\n';
  }
  return out;
}

bool app_supported(std::string_view app) {
  for (const char* a : kApps) {
    if (k::istarts_with(app, a)) return true;
  }
  return false;
}

const CodeRow* code_row(uint32_t code) {
  for (const CodeRow& r : kCodes) {
    // Each code stands in one row, so the first hit is the answer; a second row for the same code
    // would never be reached.
    if (r.code == code) return &r;
  }
  return nullptr;
}

std::span<const EmvErrorRow> emv_error_rows() { return kEmvErrors; }

const CommandRow* command_row(std::string_view request) {
  for (const CommandRow& r : kCommands) {
    if (k::iequals(r.request, request)) return &r;
  }
  return nullptr;
}

int64_t command_timer_ms(std::string_view request) {
  const CommandRow* r = command_row(request);
  // Gives 0 both for A14 and for a request with no row. A caller that must tell them apart needs
  // command_row.
  return r != nullptr ? r->timer_ms : 0;
}

namespace {
struct KernelRow {
  const char* cvm;
  const char* value;
};
// clang-format off
constexpr KernelRow kAttendedKernels[] = {
  {"B0", "2"}, {"B8", "3"}, {"F0", "4"}, {"20", "5"}, {"08", "6"}, {"D8", "7"}, {"28", "8"},
};
// B8 is in both tables with different values, "3" and "12", so the terminal type has to be settled
// before the byte is looked up.
constexpr KernelRow kOtherKernels[] = {{"D0", "10"}, {"40", "11"}, {"B8", "12"}};
// clang-format on
}  // namespace

const char* default_kernel_config(std::string_view termtype, std::string_view termcaps) {
  const bool attended =
      k::iequals(termtype, "21") || k::iequals(termtype, "22") || k::iequals(termtype, "23");
  // Skips the first byte and takes the second: "E0B8C8" gives "B8", which is "3" for type 22 and
  // "12" for type 25. Text under 4 characters would make the cut short or throw, so it becomes
  // "00", which has no row and ends at the default.
  const std::string_view cvm = termcaps.size() >= 4 ? termcaps.substr(2, 2) : "00";
  // The arrays differ in length and so in type; both are turned into spans to give the conditional
  // one common type.
  for (const KernelRow& r : attended ? std::span<const KernelRow>(kAttendedKernels)
                                     : std::span<const KernelRow>(kOtherKernels)) {
    if (k::iequals(cvm, r.cvm)) return r.value;
  }
  // The fallback for a byte with no row: "E0F8C8" with type 22 looks for "F8", finds none and
  // gives "1".
  return attended ? "1" : "9";
}

}  // namespace kd::pax
