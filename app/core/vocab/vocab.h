#pragma once
// The client vocabulary: actions and their sub-actions, option flags, result kinds, status codes
// and the smaller enumerations of requests and replies, each with its wire names.
//
// Names read from the wire match without regard to ASCII case; names written out are exactly
// those of the tables. Text arguments may be NULL, which reads as an absent (empty) word. Every
// text returned is static unless said otherwise. The tables are constant: any thread may use
// them.

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "core/vocab/vocab_keys.h"
#include "kbase/ascii.hpp"

// One row of a code table; a table ends with a row whose name is NULL.
typedef struct h_code_s {
  const char* name;
  uint64_t value;
} h_code_t;

// The value of `name` in `table`, or 0 when absent or empty.
uint64_t h_parse_code(const char* name, const h_code_t* table);
// The name of the first row holding `value`, or NULL.
const char* h_parse_code_str(uint64_t value, const h_code_t* table);
// The OR of the values of the '|'-separated names of `text` found in `table`; unknown names are
// skipped; an empty text gives 0.
uint64_t h_parse_generic_flags(const char* text, const h_code_t* table);

// --- actions ("h_action") ---------------------------------------------------------------------

// Who may send an action without payment server credentials being judged first.
typedef enum h_peer_check_e : uint8_t {
  H_PEER_CHECK_NONE = 0,       // any client address
  H_PEER_CHECK_ALLOWLIST = 1,  // deny_list.unauthenticated_allowlist and halvani.sharedsecret
  H_PEER_CHECK_MASTER = 2,     // deny_list.master_command_allowlist and halvani.sharedsecret_mc
} h_peer_check_t;

// X(NAME, wire name, value, peer check, payment server credentials required)
// clang-format off
#define H_ACTION_LIST(X) \
  X(TXNREQUEST,      "txnrequest",      0x1ull,           NONE,      true)  \
  X(TXNQUICK,        "txnquick",        0x2ull,           NONE,      true)  \
  X(TXNSTART,        "txnstart",        0x4ull,           NONE,      true)  \
  X(TXNFINISH,       "txnfinish",       0x8ull,           NONE,      true)  \
  X(CARDREQUEST,     "cardrequest",     0x10ull,          NONE,      true)  \
  X(TAB,             "tab",             0x20ull,          NONE,      true)  \
  X(STANDALONE,      "standalone",      0x40ull,          ALLOWLIST, false) \
  X(PASSTHROUGH,     "passthrough",     0x80ull,          NONE,      true)  \
  X(PASSTHROUGHMAC,  "passthroughmac",  0x100ull,         NONE,      true)  \
  X(DEVICELOAD,      "deviceload",      0x200ull,         NONE,      true)  \
  X(DEVICEINFO,      "deviceinfo",      0x400ull,         NONE,      true)  \
  X(DEVICECONDITION, "devicecondition", 0x800ull,         NONE,      true)  \
  X(DEVICEUPLOAD,    "deviceupload",    0x1000ull,        ALLOWLIST, true)  \
  X(DEVICEPRINT,     "deviceprint",     0x2000ull,        NONE,      true)  \
  X(DEVICEREBOOT,    "devicereboot",    0x4000ull,        NONE,      true)  \
  X(DEVICEPOLEMSG,   "devicepolemsg",   0x8000ull,        NONE,      true)  \
  X(DEVICEUNPERSIST, "deviceunpersist", 0x10000ull,       NONE,      true)  \
  X(REQSIGNATURE,    "reqsignature",    0x20000ull,       NONE,      true)  \
  X(REQCONFIRM,      "reqconfirm",      0x40000ull,       NONE,      true)  \
  X(REQINPUT,        "reqinput",        0x80000ull,       NONE,      true)  \
  X(STATUS,          "status",          0x100000ull,      NONE,      true)  \
  X(CANCEL,          "cancel",          0x200000ull,      NONE,      true)  \
  X(EXTERNALSELECT,  "externalselect",  0x400000ull,      NONE,      true)  \
  X(PING,            "ping",            0x800000ull,      NONE,      false) \
  X(VERSION,         "version",         0x1000000ull,     ALLOWLIST, false) \
  X(MODIFYCONFIG,    "modifyconfig",    0x2000000ull,     MASTER,    false) \
  X(SHUTDOWN,        "shutdown",        0x4000000ull,     ALLOWLIST, true)  \
  X(HIDLIST,         "hidlist",         0x8000000ull,     ALLOWLIST, false) \
  X(USBLIST,         "usblist",         0x10000000ull,    ALLOWLIST, false) \
  X(SERIALLIST,      "seriallist",      0x20000000ull,    ALLOWLIST, false) \
  X(BLUETOOTHLIST,   "bluetoothlist",   0x40000000ull,    ALLOWLIST, false) \
  X(BLELIST,         "blelist",         0x80000000ull,    ALLOWLIST, false) \
  X(MFILIST,         "mfilist",         0x100000000ull,   ALLOWLIST, false) \
  X(IPCLIENTLIST,    "ipclientlist",    0x200000000ull,   MASTER,    false) \
  X(DEVICETYPES,     "devicetypes",     0x400000000ull,   ALLOWLIST, false) \
  X(EXPIRECACHED,    "expirecached",    0x800000000ull,   NONE,      true)  \
  X(DOCS,            "docs",            0x1000000000ull,  ALLOWLIST, false) \
  X(SYSINFO,         "sysinfo",         0x2000000000ull,  MASTER,    false) \
  X(STATICRESPONSE,  "staticresponse",  0x4000000000ull,  NONE,      false) \
  X(STANDIN,         "standin",         0x8000000000ull,  NONE,      true)  \
  X(READBARCODE,     "readbarcode",     0x10000000000ull, NONE,      true)  \
  X(OPENCASHDRAWER,  "opencashdrawer",  0x20000000000ull, NONE,      true)
// clang-format on

// One bit per action; 0 for no action or an unknown one.
typedef uint64_t h_action_t;
#define H_X_ACTION_ENUM(name, word, value, peer, creds) H_ACTION_##name = value,
enum : h_action_t { H_ACTION_NONE = 0, H_ACTION_LIST(H_X_ACTION_ENUM) };
#undef H_X_ACTION_ENUM

// The financial transaction actions: txnrequest, txnquick, txnstart, txnfinish.
inline constexpr h_action_t H_ACTION_MASK_FINANCIAL = 0xF;
// The actions of the master-command allow list: modifyconfig, ipclientlist, sysinfo.
inline constexpr h_action_t H_ACTION_MASK_MASTER = 0x2202000000;

extern const h_code_t h_action_table[];
h_action_t h_action_from_str(const char* name);
const char* h_action_to_str(h_action_t action);  // NULL for 0 and combined bits
// The peer check of one action (NONE for values that are not one action). The dispatcher
// applies the exceptions: sysinfo version and the device server's own standalone loops.
h_peer_check_t h_action_peer_check(h_action_t action);
// True when the action needs a user name and password or an API key id and secret.
bool h_action_needs_credentials(h_action_t action);
// The key naming an action's sub-action ("h_tab", "h_standin", "h_sysinfo"), or NULL.
constexpr const char* h_action_sub_key(h_action_t action) {
  return action == H_ACTION_TAB       ? h::key::kTab
         : action == H_ACTION_STANDIN ? h::key::kStandin
         : action == H_ACTION_SYSINFO ? h::key::kSysinfo
                                      : nullptr;
}

// --- sub-actions ("h_tab", "h_standin", "h_sysinfo") ------------------------------------------

typedef uint32_t h_tab_action_t;
enum : h_tab_action_t {
  H_TAB_OPEN = 1,
  H_TAB_UPDATE = 2,
  H_TAB_CLOSE = 4,
  H_TAB_FORCE_CLOSE = 8,
  H_TAB_VOID = 16,
  H_TAB_LIST = 32,
  H_TAB_TOTALS = 64,
};
extern const h_code_t h_tab_action_table[];
h_tab_action_t h_tab_action_from_str(const char* name);  // 0 when unknown
const char* h_tab_action_to_str(h_tab_action_t action);

typedef uint32_t h_stored_action_t;
enum : h_stored_action_t {
  H_STORED_UPDATE = 1,
  H_STORED_SEND = 2,
  H_STORED_VOID = 4,
  H_STORED_LIST = 8,
  H_STORED_TOTALS = 16,
  H_STORED_GETRESP = 32,
  H_STORED_LISTRESP = 64,
  H_STORED_DELRESP = 128,
  H_STORED_ACTIVITY = 256,
};
extern const h_code_t h_stored_action_table[];
h_stored_action_t h_stored_action_from_str(const char* name);  // 0 when unknown
const char* h_stored_action_to_str(h_stored_action_t action);

// blacklisted, blacklist_history and banned all name the current banned list.
typedef uint32_t h_sysinfo_action_t;
enum : h_sysinfo_action_t {
  H_SYSINFO_VERSION = 1,
  H_SYSINFO_STATS = 2,
  H_SYSINFO_ACCESS = 4,
  H_SYSINFO_BANNED = 8,
  H_SYSINFO_BANNED_HISTORY = 16,
  H_SYSINFO_CONNECTION_FAILS = 32,
  H_SYSINFO_IPCLIENT_HISTORY = 64,
};
extern const h_code_t h_sysinfo_action_table[];
// Absent or empty means stats; an unknown name gives 0.
h_sysinfo_action_t h_sysinfo_action_from_str(const char* name);
const char* h_sysinfo_action_to_str(h_sysinfo_action_t action);  // 8 reads "blacklisted"

// --- option flags ("h_flags") -----------------------------------------------------------------

typedef uint32_t h_flag_t;
enum : h_flag_t {
  H_FLAG_DEVICEONLY = 0x4,
  H_FLAG_GUIONLY = 0x8,
  H_FLAG_KEY = 0x10,
  H_FLAG_AVS = 0x20,
  H_FLAG_CVV = 0x40,
  H_FLAG_NOEXPDATE = 0x80,
  H_FLAG_GIFTPIN = 0x100,
  H_FLAG_NOTIP = 0x200,
  H_FLAG_NOCASHBACK = 0x400,
  H_FLAG_NOCONFIRM = 0x800,
  H_FLAG_NOSIGNATURE = 0x1000,
  H_FLAG_DELAYRESPONSE = 0x2000,
  H_FLAG_CARDMETA = 0x4000,
  H_FLAG_NOSTANDIN = 0x8000,
  H_FLAG_PERSISTDEVICE = 0x10000,
  H_FLAG_EXTERNALSELECT = 0x20000,
  H_FLAG_DENYLISTQUEUE = 0x40000,
};
// What h_parse_flags returns for an absent or empty list; not a flag.
inline constexpr h_flag_t H_FLAGS_NONE = 2;

extern const h_code_t h_flag_table[];
h_flag_t h_flag_from_str(const char* name);  // one bit, or 0 for empty and unknown names
const char* h_flag_to_str(h_flag_t flag);
// The flags of a '|'-separated list: H_FLAGS_NONE for an empty list, 0 with "unrecognized flag:
// <name>" in `errbuf` (NULL or 0 length drops it) at the first unknown name.
h_flag_t h_parse_flags(const char* text, char* errbuf, size_t errlen);

// --- result kinds ("h_errorcode") -------------------------------------------------------------

// X(NAME, value, wire name)
// clang-format off
#define H_ERRCODE_LIST(X) \
  X(FAILURE_INITIAL,       0,  "FAILURE")               \
  X(SUCCESS,               1,  "SUCCESS")               \
  X(MISSING_PARAM,         2,  "MISSING_PARAM")         \
  X(INVALID_PARAM,         3,  "INVALID_PARAM")         \
  X(PENDING_TRAN,          4,  "PENDING_TRAN")          \
  X(UID_NOT_FOUND,         5,  "UID_NOT_FOUND")         \
  X(NONFINANCIAL,          6,  "NONFINANCIAL")          \
  X(INVALID_USE,           7,  "INVALID_USE")           \
  X(INTERNAL_ERROR,        8,  "INTERNAL_ERROR")        \
  X(PERMISSION_ERROR,      9,  "PERMISSION_ERROR")      \
  X(KELVARA_ERROR,         10, "KELVARA_ERROR")         \
  X(KELVARA_AUTH_ERROR,    11, "KELVARA_AUTH_ERROR")    \
  X(KELVARA_PROC_ERROR,    12, "KELVARA_PROC_ERROR")    \
  X(KELVARA_DATA_MISMATCH, 13, "KELVARA_DATA_MISMATCH") \
  X(KELVARA_CONNFAIL,      14, "KELVARA_CONNFAIL")      \
  X(KELVARA_TIMEOUT,       15, "KELVARA_TIMEOUT")       \
  X(DEVICE_INUSE,          16, "DEVICE_INUSE")          \
  X(DEVICE_ERROR,          17, "DEVICE_ERROR")          \
  X(BAD_READ,              18, "BAD_READ")              \
  X(MAC_FAILURE,           19, "MAC_FAILURE")           \
  X(CARD_OR_APP_BLOCKED,   20, "CARD_OR_APP_BLOCKED")   \
  X(EMV_CARD_DENY,         21, "EMV_CARD_DENY")         \
  X(EMV_CARD_REMOVED,      22, "EMV_CARD_REMOVED")      \
  X(CARD_NOT_SUPPORTED,    23, "CARD_NOT_SUPPORTED")    \
  X(DEVICE_NOT_LOADED,     24, "DEVICE_NOT_LOADED")     \
  X(FALLBACK_NOTALLOWED,   25, "FALLBACK_NOTALLOWED")   \
  X(CANCELED,              26, "CANCELED")              \
  X(TIMEOUT,               27, "TIMEOUT")               \
  X(TRY_AGAIN,             28, "TRY_AGAIN")             \
  X(NO_PAPER,              29, "NO_PAPER")              \
  X(ACTION_NOT_SUPPORTED,  30, "ACTION_NOT_SUPPORTED")  \
  X(FAILURE,               32, "FAILURE")               \
  X(DBFAILURE,             33, "DBFAILURE")             \
  X(INI_CANNOT_FIND,       34, "INI_CANNOT_FIND")       \
  X(INI_CANNOT_READ,       35, "INI_CANNOT_READ")       \
  X(INI_CANNOT_WRITE,      36, "INI_CANNOT_WRITE")      \
  X(INI_CANNOT_PARSE,      37, "INI_CANNOT_PARSE")      \
  X(INI_INVALID_PARAM,     38, "INI_INVALID_PARAM")
// clang-format on

// FAILURE_INITIAL is the result of a transaction before any is set; FAILURE is the general
// failure of the flows (the device is closed after it). Both read "FAILURE" on the wire.
#define H_X_ERRCODE_ENUM(name, value, word) H_ERRCODE_##name = value,
typedef enum h_errcode_e : int { H_ERRCODE_LIST(H_X_ERRCODE_ENUM) } h_errcode_t;
#undef H_X_ERRCODE_ENUM

const char* h_errcode_from_enum(int value);  // NULL for 31 and values outside 0 to 38
// The value of a name, or -1 when unknown; "FAILURE" gives FAILURE_INITIAL.
int h_errcode_from_str(const char* name);

// --- progress ("h_status") --------------------------------------------------------------------

// clang-format off
#define H_STATUS_LIST(X) \
  X(CARD, 1) X(CARD_IST, 2) X(CARD_IT, 3) X(CARD_IS, 4) X(CARD_ST, 5) X(CARD_I, 6) X(CARD_S, 7) \
  X(CARD_T, 8) X(EMVFLOW, 9) X(KEYED, 10) X(PIN, 11) X(CARDCLASS, 12) X(TIP, 13)                \
  X(CASHBACK, 14) X(SIGNATURE, 15) X(EMVCOMPLETE, 16) X(CONFIRM, 17) X(CONFIRMAMOUNT, 18)       \
  X(CONFIRMFOOD, 19) X(CONFIRMRETRY, 20) X(INPUT, 21) X(KELVARA, 22) X(DB, 23)                  \
  X(REMOVECARD, 24) X(REVERSAL, 25) X(DEVICELOAD, 26) X(DEVICEPRINT, 27) X(DEVICEOPEN, 28)      \
  X(DEVICECLOSE, 29) X(DEVICEREBOOT, 30) X(CANCEL, 31)
// clang-format on

// Every value without a name (0 included) reads "WORKING".
#define H_X_STATUS_ENUM(name, value) H_STATUS_##name = value,
typedef enum h_status_e : int { H_STATUS_WORKING = 0, H_STATUS_LIST(H_X_STATUS_ENUM) } h_status_t;
#undef H_X_STATUS_ENUM

const char* h_status_from_enum(int value);
h_status_t h_status_from_str(const char* name);  // WORKING for unknown names
// The card prompt status of an interface mask (0x1 swipe, 0x2 insert, 0x4 tap); CARD outside 1-7.
h_status_t h_status_card_from_interfaces(uint32_t mask);
// The English display text of a card prompt status ("Working..." for every other status).
const char* h_status_card_status_to_str(h_status_t status);

// --- card reject reasons ("h_represent") ------------------------------------------------------

typedef enum h_cardreject_reason_e : int {
  H_CARDREJECT_BAD_SWIPE = 1,
  H_CARDREJECT_BAD_TAP = 2,
  H_CARDREJECT_BAD_TAP_2PCARD = 3,
  H_CARDREJECT_BAD_INSERT = 4,
  H_CARDREJECT_CHIP_CARD_SWIPED = 5,
  H_CARDREJECT_OVER_TRAN_LIMIT_TAP = 6,
  H_CARDREJECT_RETRY = 7,
  H_CARDREJECT_UNSUPPORTED_CARD = 8,
} h_cardreject_reason_t;
extern const h_code_t h_cardreject_reason_table[];
const char* h_cardreject_reason_to_str(int reason);  // NULL for values without a name
int h_cardreject_reason_from_str(const char* name);  // 0 when unknown

// --- card classes ("h_cardclass") -------------------------------------------------------------

typedef uint32_t h_cardclass_t;
enum : h_cardclass_t {
  H_CARDCLASS_UNKNOWN = 0,
  H_CARDCLASS_CREDIT = 2,
  H_CARDCLASS_DEBIT = 4,
  H_CARDCLASS_EBTFS = 16,
  H_CARDCLASS_EBTCB = 32,
  H_CARDCLASS_GIFT = 64,
  H_CARDCLASS_INTERAC = 128,
};
// "UNKNOWN" for 0; NULL when bit 0x1 (an unknown card) or no named bit is set; otherwise the name
// of the first set bit in the order CREDIT, DEBIT (0x4 or 0x8), EBTFS, EBTCB, GIFT, INTERAC.
const char* h_cardclass_to_str(h_cardclass_t cardclass);
h_cardclass_t h_cardclass_from_str(const char* name);  // 0 for anything but the six names

// --- languages ("h_language") -----------------------------------------------------------------

typedef enum h_language_e : int {
  H_LANGUAGE_EN = 0,
  H_LANGUAGE_FR = 1,
  H_LANGUAGE_ES = 2,
  H_LANGUAGE_DE = 3,
  H_LANGUAGE_IT = 4,
} h_language_t;
h_language_t h_language_from_str(const char* code);  // EN for empty and unknown codes
const char* h_lang_to_str(int language);             // "en" for values outside 1 to 4

// --- reqinput kinds ("h_inputtype") -----------------------------------------------------------

typedef enum h_inputtype_e : int {
  H_INPUTTYPE_NONE = 0,
  H_INPUTTYPE_PHONENUM = 1,
  H_INPUTTYPE_INVOICENUM = 2,
  H_INPUTTYPE_ZIP = 3,
  H_INPUTTYPE_TIP = 4,
  H_INPUTTYPE_AMOUNT = 5,
  H_INPUTTYPE_EMAIL = 6,
  H_INPUTTYPE_LIST = 7,
} h_inputtype_t;
extern const h_code_t h_inputtype_table[];
h_inputtype_t h_inputtype_from_str(const char* name);
const char* h_inputtype_to_str(h_inputtype_t type);  // NULL for NONE and unknown values

// --- flow flags ("h_flowflags") ---------------------------------------------------------------

typedef uint32_t h_flowflag_t;
enum : h_flowflag_t {
  H_FLOWFLAG_SIGCAPTURED = 0x1,
  H_FLOWFLAG_REVERSED = 0x2,
};
extern const h_code_t h_flowflag_table[];
// The names of the set bits joined by '|'; empty when none is set (the key is then left out).
std::string h_flowflags_to_str(h_flowflag_t flags);
h_flowflag_t h_flowflags_from_str(const char* text);

// --- matching helpers -------------------------------------------------------------------------

namespace h {

using k::iequals;
using k::istarts_with;

// The row of `table` whose name equals `name` without regard to case, or NULL. Empty names
// match no row.
const h_code_t* find_code(std::string_view name, const h_code_t* table);

// Calls `f(part)` for every non-empty part of `text` between `sep` bytes, in order, until `f`
// returns false; returns false when it stopped early.
template <typename F>
bool for_each_part(std::string_view text, char sep, F&& f) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find(sep, pos);
    if (end == std::string_view::npos) end = text.size();
    if (end > pos && !f(text.substr(pos, end - pos))) return false;
    pos = end + 1;
  }
  return true;
}

}  // namespace h
