#pragma once
// The enumerations that cross the device library's API and their printed names.
// Every type is a plain unsigned integer so that any value may be passed; the converters answer
// "UNKNOWN" (or the form given below) for values outside their table. Returned texts are static
// unless said otherwise. The *_LIST macros are the one table each enumeration is made from.

#include <stdbool.h>
#include <stdint.h>

#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// --- results of device operations and of the synchronous calls (name = constant suffix) ---
typedef uint32_t KD_result_t;
// clang-format off
#define KD_RESULT_LIST(X) \
  X(NONE, 0) \
  X(SUCCESS, 1) \
  X(FUNCNOTSUPPORTED, 2) \
  X(CANNOTRUN, 3) \
  X(VERSIONNOTSUPPORTED, 4) \
  X(INVALIDUSE, 5) \
  X(PARAMNOTSUPPORTED, 6) \
  X(NOTFOUND, 7) \
  X(OPRUNNING, 8) \
  X(NOTOPEN, 9) \
  X(ALREADYOPEN, 10) \
  X(MUSTREBOOT, 11) \
  X(GENERICFAIL, 12) \
  X(DEVICECONNUNSUPPORTED, 13) \
  X(DEVICE_SWAPPED, 14) \
  X(DEVICE_UNSUPPORTED, 15) \
  X(DEVICE_ERROR, 16) \
  X(DEVICE_DISCONNECTED, 17) \
  X(DECLINE, 18) \
  X(CANCEL, 19) \
  X(CORRECTION, 20) \
  X(TIMEOUT, 21) \
  X(BADREAD, 22) \
  X(MACFAILURE, 23) \
  X(BADPIN, 24) \
  X(CARDDECLINE, 25) \
  X(CARDREMOVED, 26) \
  X(EXPIRED, 27) \
  X(CARDAPPBLOCKED, 28) \
  X(UNSUPPORTEDCARD, 29) \
  X(CHIPCARDSWIPED, 30) \
  X(CHIPINACCESSIBLE, 31) \
  X(FAILURE_ICC, 32) \
  X(FAILURE_CLESS, 33) \
  X(FAILURE_CLESS_2PCARD, 34) \
  X(CLESS_OVERLIMIT, 35) \
  X(DEVICENOTLOADED, 36) \
  X(NOPAPER, 37) \
  X(PAPERJAM, 38)
// clang-format on
#define KD_X_RESULT(name, value) KD_RESULT_##name = value,
enum { KD_RESULT_LIST(KD_X_RESULT) };
#undef KD_X_RESULT

// --- device types (0 is no type) ---
typedef uint32_t KD_dev_type_t;
// clang-format off
#define KD_DEV_TYPE_LIST(X) \
  X(INGENICO_RBA, 1, "ingenico_rba") \
  X(INGENICO_UPP, 2, "ingenico_upp") \
  X(INGENICO_TCPX, 3, "ingenico_tcpx") \
  X(IDTECH_SPECTRUM_PRO, 4, "idtech_spectrum_pro") \
  X(IDTECH_AUGUSTA, 5, "idtech_augusta") \
  X(BBPOS_CROS, 6, "bbpos_cros") \
  X(EQUINOX_EPE, 7, "equinox_epe") \
  X(IDTECH_NEO, 8, "idtech_neo") \
  X(EPSON_ESC, 9, "epson_esc") \
  X(STAR_LINE, 10, "star_line") \
  X(SEIKO, 11, "seiko") \
  X(GENERIC_BARCODE, 12, "generic_barcode") \
  X(INATECK, 13, "inateck") \
  X(PAX, 14, "pax") \
  X(XPI, 15, "xpi")
// clang-format on
#define KD_X_DEV_TYPE(name, value, text) KD_DEV_TYPE_##name = value,
enum { KD_DEV_TYPE_NONE = 0, KD_DEV_TYPE_LIST(KD_X_DEV_TYPE) };
#undef KD_X_DEV_TYPE

// --- connection types: one bit each; a type's supported connections are a set ---
typedef uint32_t KD_conn_type_t;
// clang-format off
#define KD_CONN_LIST(X) \
  X(HID, 0x1) \
  X(SERIAL, 0x2) \
  X(BLUETOOTH, 0x4) \
  X(BLE, 0x8) \
  X(BLESRV, 0x10) \
  X(MFI, 0x20) \
  X(IP, 0x40) \
  X(TLS, 0x80) \
  X(IPCLIENT, 0x100) \
  X(SDK, 0x200)
// clang-format on
#define KD_X_CONN(name, value) KD_CONN_##name = value,
enum { KD_CONN_NONE = 0, KD_CONN_LIST(KD_X_CONN) };
#undef KD_X_CONN

// --- device capability bits (32 bits; 0x20, 0x1000, 0x40000, 0x400000, 0x1000000 unnamed) ---
typedef uint32_t KD_dev_caps_t;
enum {
  KD_CAP_EMV = 0x1,
  KD_CAP_TAP = 0x2,
  KD_CAP_MSR = 0x4,
  KD_CAP_MAC = 0x8,
  KD_CAP_MACDUKPT = 0x10,
  KD_CAP_E2E = 0x40,
  KD_CAP_SIGNATURE = 0x80,
  KD_CAP_KEY = 0x100,
  KD_CAP_PIN = 0x200,
  KD_CAP_GIFTPIN = 0x400,
  KD_CAP_AMOUNTPROMPT = 0x6000,  // two bits: 0x2000 choice buttons, 0x4000 amount entry
  KD_CAP_CONFIRM = 0x8000,
  KD_CAP_FREEFORM = 0x10000,
  KD_CAP_LIST = 0x20000,
  KD_CAP_UPLOAD = 0x80000,
  KD_CAP_PRINT = 0x100000,
  KD_CAP_REBOOT = 0x200000,
  KD_CAP_POLEDISPLAY = 0x800000,
  KD_CAP_BARCODEREAD = 0x2000000,
  KD_CAP_CASHDRAWER = 0x4000000,
};

// --- display languages: short, lower and long forms ---
typedef uint32_t KD_lang_t;
// clang-format off
#define KD_LANG_LIST(X) \
  X(EN, 0, "EN", "en", "ENGLISH") \
  X(FR, 1, "FR", "fr", "FRANCAIS") \
  X(ES, 2, "ES", "es", "ESPANOL") \
  X(DE, 3, "DE", "de", "DEUTSCHE") \
  X(IT, 4, "IT", "it", "ITALIANO")
// clang-format on
#define KD_X_LANG(name, value, s, lower, l) KD_LANG_##name = value,
enum { KD_LANG_LIST(KD_X_LANG) };
#undef KD_X_LANG

// --- transaction type shown on the device, with the message id of its text ---
typedef uint32_t KD_trantype_t;
// clang-format off
#define KD_TRANTYPE_LIST(X) \
  X(PURCHASE, 1, 25) \
  X(REFUND, 2, 28) \
  X(VERIFICATION, 3, 37) \
  X(BALANCE_INQUIRY, 4, 36) \
  X(ACTIVATION, 5, 38) \
  X(RELOAD, 6, 39) \
  X(CASHOUT, 7, 40) \
  X(ADMINISTRATIVE, 8, 41) \
  X(NON_FINANCIAL, 9, 42) \
  X(OPEN_TAB, 10, 43)
// clang-format on
#define KD_X_TRANTYPE(name, value, msg) KD_TRANTYPE_##name = value,
enum { KD_TRANTYPE_LIST(KD_X_TRANTYPE) };
#undef KD_X_TRANTYPE

// --- card entry interface bits ---
typedef uint32_t KD_interface_t;
enum { KD_INTERFACE_MSR = 0x1, KD_INTERFACE_CONTACT = 0x2, KD_INTERFACE_CONTACTLESS = 0x4 };

// --- card brand bits as handed to drivers (only a single bit has a name) ---
typedef uint32_t KD_cardtype_t;
// clang-format off
#define KD_CARDTYPE_LIST(X) \
  X(VISA, 0x1, "VISA") \
  X(MC, 0x2, "MC") \
  X(AMEX, 0x4, "AMEX") \
  X(DISC, 0x8, "DISC") \
  X(JCB, 0x10, "JCB") \
  X(CUP, 0x20, "CUP") \
  X(VISA_DEBIT, 0x40, "VISA DEBIT") \
  X(MC_DEBIT, 0x80, "MC DEBIT") \
  X(DEBIT, 0x100, "DEBIT") \
  X(INTERAC, 0x200, "INTERAC") \
  X(GIFT, 0x400, "GIFT") \
  X(EBT, 0x800, "EBT")
// clang-format on
#define KD_X_CARDTYPE(name, value, text) KD_CARDTYPE_##name = value,
enum { KD_CARDTYPE_LIST(KD_X_CARDTYPE) };
#undef KD_X_CARDTYPE

// --- card class bits of the card class choice, with the message id of each device label ---
typedef uint32_t KD_cardclass_t;
// clang-format off
#define KD_CARDCLASS_LIST(X) \
  X(CREDIT, 0x1, 29) \
  X(DEBIT, 0x2, 30) \
  X(EBTCB, 0x4, 34) \
  X(EBTFS, 0x8, 32) \
  X(GIFT, 0x10, 31)
// clang-format on
#define KD_X_CARDCLASS(name, value, msg) KD_CARDCLASS_##name = value,
enum { KD_CARDCLASS_LIST(KD_X_CARDCLASS) };
#undef KD_X_CARDCLASS

// --- free-form entry kinds ---
typedef uint32_t KD_inputtype_t;
// clang-format off
#define KD_INPUTTYPE_LIST(X) \
  X(NONE, 0, "none") \
  X(PHONENUM, 1, "phonenum") \
  X(INVOICENUM, 2, "invoicenum") \
  X(ZIP, 3, "zip") \
  X(AMOUNT, 4, "amount") \
  X(CASHBACK_AMOUNT, 5, "cashback amount") \
  X(TIP_AMOUNT, 6, "tip amount") \
  X(EMAIL, 7, "email")
// clang-format on
#define KD_X_INPUTTYPE(name, value, text) KD_INPUTTYPE_##name = value,
enum { KD_INPUTTYPE_LIST(KD_X_INPUTTYPE) };
#undef KD_X_INPUTTYPE

// --- PIN kinds (name = constant suffix) ---
typedef uint32_t KD_pin_type_t;
// clang-format off
#define KD_PIN_TYPE_LIST(X) \
  X(DUKPT, 1) \
  X(MASTERSESSION, 2) \
  X(SECCODE, 3)
// clang-format on
#define KD_X_PIN_TYPE(name, value) KD_PIN_TYPE_##name = value,
enum { KD_PIN_TYPE_LIST(KD_X_PIN_TYPE) };
#undef KD_X_PIN_TYPE

// --- extra fields asked for by keyed entry ---
typedef uint32_t KD_keyedverify_t;
enum { KD_KEYEDVERIFY_EXP = 0x1, KD_KEYEDVERIFY_CVV = 0x2, KD_KEYEDVERIFY_ZIP = 0x4 };

// --- kind of amount choice ---
typedef uint32_t KD_amount_type_t;
enum { KD_AMOUNT_TYPE_TIP = 1, KD_AMOUNT_TYPE_CASHBACK = 2 };

// --- kind of external selection a driver asks of the application (name = constant suffix) ---
typedef uint32_t KD_extselect_t;
// clang-format off
#define KD_EXTSELECT_LIST(X) \
  X(NONE, 0) \
  X(AID, 1)
// clang-format on
#define KD_X_EXTSELECT(name, value) KD_EXTSELECT_##name = value,
enum { KD_EXTSELECT_LIST(KD_X_EXTSELECT) };
#undef KD_X_EXTSELECT

// --- payment progress codes; code n shows message 121 + n; 0 clears the status ---
typedef uint32_t KD_emvstatus_t;
enum {
  KD_EMVSTATUS_NONE = 0,
  KD_EMVSTATUS_REQUESTING_PIN = 1,
  KD_EMVSTATUS_WAITING_FOR_CARD_REMOVAL = 2,
  KD_EMVSTATUS_REQUESTING_ACCOUNT_TYPE = 3,
  KD_EMVSTATUS_REQUESTING_LANGUAGE = 4,
  KD_EMVSTATUS_REQUESTING_APPLICATION = 5,
  KD_EMVSTATUS_PLEASE_WAIT = 6,
  KD_EMVSTATUS_WORKING = 7,
  KD_EMVSTATUS_BAD_PRESENTATION = 8,
  KD_EMVSTATUS_REPRESENT_CARD = 9,
  KD_EMVSTATUS_BAD_TAP = 10,
  KD_EMVSTATUS_BAD_INSERT = 11,
  KD_EMVSTATUS_BAD_SWIPE = 12,
  KD_EMVSTATUS_REQUESTING_INSERT_SWIPE_OR_TAP = 13,
  KD_EMVSTATUS_REQUESTING_INSERT_OR_TAP = 14,
  KD_EMVSTATUS_REQUESTING_INSERT_OR_SWIPE = 15,
  KD_EMVSTATUS_REQUESTING_SWIPE_OR_TAP = 16,
  KD_EMVSTATUS_REQUESTING_INSERT = 17,
  KD_EMVSTATUS_REQUESTING_SWIPE = 18,
  KD_EMVSTATUS_REQUESTING_TAP = 19,
};

// --- device log tags, one bit each (name = constant suffix) ---
typedef uint32_t KD_loglevel_t;
// clang-format off
#define KD_LOGLEVEL_LIST(X) \
  X(NONE, 0) \
  X(ERROR, 0x1) \
  X(WARN, 0x2) \
  X(INFO, 0x4) \
  X(PARAMS, 0x8) \
  X(DETAIL, 0x10) \
  X(TRACE, 0x20) \
  X(IO, 0x40) \
  X(DEBUG, 0x80)
// clang-format on
#define KD_X_LOGLEVEL(name, value) KD_LOGLEVEL_##name = value,
enum { KD_LOGLEVEL_LIST(KD_X_LOGLEVEL) };
#undef KD_X_LOGLEVEL

// --- converters ---
KD_EXPORT const char* KD_result_to_str(KD_result_t result) KD_NOEXCEPT;
// One tag's name; "UNKNOWN" for any other value, a combination included.
KD_EXPORT const char* KD_loglevel_to_str(KD_loglevel_t level) KD_NOEXCEPT;
// "UNKNOWN" outside 1 to 15.
KD_EXPORT const char* KD_dev_type_to_str(KD_dev_type_t type) KD_NOEXCEPT;
// One of the 15 names in any letter case; 0 when none matches (also for NULL).
KD_EXPORT KD_dev_type_t KD_dev_type_from_string(const char* text) KD_NOEXCEPT;
// The name of exactly one connection value ("NONE" for 0); "UNKNOWN" otherwise.
KD_EXPORT const char* KD_conn_to_string(KD_conn_type_t conn) KD_NOEXCEPT;
// The set bits' names in the order HID ... SDK joined by "|"; "NONE" when no known bit is set.
// A new text: the caller frees it with free(). NULL only when out of memory.
KD_EXPORT char* KD_conns_to_string(KD_conn_type_t conns) KD_NOEXCEPT;
// Names joined by "|", each matched in any letter case; unknown parts are ignored; 0 for NULL.
KD_EXPORT KD_conn_type_t KD_conn_from_string(const char* text) KD_NOEXCEPT;
// "EN".."IT" / "en".."it" / "ENGLISH".."ITALIANO"; out of range "UNKNOWN" (lower: "unknown").
KD_EXPORT const char* KD_lang_to_string(KD_lang_t lang) KD_NOEXCEPT;
KD_EXPORT const char* KD_lang_to_string_lower(KD_lang_t lang) KD_NOEXCEPT;
KD_EXPORT const char* KD_lang_to_string_long(KD_lang_t lang) KD_NOEXCEPT;
// "en", "fr", "es", "de", "it" in any letter case; anything else (also NULL) is 0, English.
KD_EXPORT KD_lang_t KD_lang_from_string(const char* text) KD_NOEXCEPT;
// "NONE" for 0, "CONTACT|CONTACTLESS|MSR" style names of the three low bits (higher bits are
// ignored), "UNKNOWN" for a nonzero value without any of them.
KD_EXPORT const char* KD_interface_to_string(KD_interface_t interfaces) KD_NOEXCEPT;
// "NONE" for 0, the low three bits in the order EXP, CVV, ZIP, "UNKNOWN" without any of them.
KD_EXPORT const char* KD_keyedverify_to_string(KD_keyedverify_t fields) KD_NOEXCEPT;
KD_EXPORT const char* KD_pin_type_to_string(KD_pin_type_t type) KD_NOEXCEPT;
// "unknown" above 7.
KD_EXPORT const char* KD_inputtype_to_str(KD_inputtype_t type) KD_NOEXCEPT;
// The name of one brand bit; "UNKNOWN" for a combination or any other value.
KD_EXPORT const char* KD_cardtype_to_str(KD_cardtype_t type) KD_NOEXCEPT;
KD_EXPORT const char* KD_extselect_to_str(KD_extselect_t kind) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
