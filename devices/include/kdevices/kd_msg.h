#pragma once
// Device prompt messages in five languages and the converters that show an enumeration as one
// of them. Texts are static UTF-8; the caller never frees them.
//
// The language tables are built by KD_init_translations (KD_init calls it) or by the first
// lookup, and are read-only afterwards: lookups may come from any thread.

#include <stdint.h>

#include "kdevices/kd_enums.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KD_dev_s KD_dev_t;

// Message ids, 1 to 141.
typedef uint32_t KD_msg_t;
enum {
  KD_MSG_UNKNOWN = 1,
  KD_MSG_TRANSACTION_CANCELED = 2,
  KD_MSG_CANCELED = 3,
  KD_MSG_CANCEL = 4,
  KD_MSG_CARD_NOT_SUPPORTED = 5,
  KD_MSG_SWIPE_OR_USE_OTHER_CARD = 6,
  KD_MSG_USE_CHIP_READER = 7,
  KD_MSG_TAP_ONE_CARD = 8,
  KD_MSG_FALLBACK_NOT_SUPPORTED = 9,
  KD_MSG_TRANSACTION_NOT_COMPLETED = 10,
  KD_MSG_TRANSACTION_NOT_APPROVED = 11,
  KD_MSG_APPROVED = 12,
  KD_MSG_PARTIALLY_APPROVED = 13,
  KD_MSG_THANK_YOU = 14,
  KD_MSG_YES = 15,
  KD_MSG_NO = 16,
  KD_MSG_ADD_A_TIP = 17,
  KD_MSG_TIP_PERCENT = 18,
  KD_MSG_TIP_AMOUNT = 19,
  KD_MSG_CASHBACK_AMOUNT = 20,
  KD_MSG_CASHBACK_MAX_EXCEEDED = 21,
  KD_MSG_LAST_RESULT = 22,
  KD_MSG_REPRINT_RECEIPT = 23,
  KD_MSG_OTHER = 24,
  KD_MSG_PURCHASE = 25,
  KD_MSG_PURCHASE_KEYED = 26,
  KD_MSG_RETURN = 27,
  KD_MSG_REFUND = 28,
  KD_MSG_CREDIT = 29,
  KD_MSG_DEBIT = 30,
  KD_MSG_GIFT = 31,
  KD_MSG_EBTFS = 32,
  KD_MSG_EBT_FOOD = 33,
  KD_MSG_EBTCB = 34,
  KD_MSG_EBT_CASH = 35,
  KD_MSG_BALANCE_INQUIRY = 36,
  KD_MSG_VERIFICATION = 37,
  KD_MSG_ACTIVATION = 38,
  KD_MSG_RELOAD = 39,
  KD_MSG_CASHOUT = 40,
  KD_MSG_ADMINISTRATIVE = 41,
  KD_MSG_NON_FINANCIAL = 42,
  KD_MSG_OPEN_TAB = 43,
  KD_MSG_PLEASE_REMOVE_CARD = 44,
  KD_MSG_SELECT_PAYMENT_TYPE = 45,
  KD_MSG_PAYMENT_TYPE = 46,
  KD_MSG_BAD_READ = 47,
  KD_MSG_CHIP_READ_FAILED = 48,
  KD_MSG_TAP_FAILED = 49,
  KD_MSG_PLEASE_WAIT = 50,
  KD_MSG_CHEQUING = 51,
  KD_MSG_SAVINGS = 52,
  KD_MSG_SELECT_ACCOUNT = 53,
  KD_MSG_RETRY = 54,
  KD_MSG_FOOD_AMOUNT = 55,
  KD_MSG_PIN_ERROR = 56,
  KD_MSG_ACCOUNT_ERROR = 57,
  KD_MSG_ERROR = 58,
  KD_MSG_NOT_ACCEPTED = 59,
  KD_MSG_PLEASE_RETRY = 60,
  KD_MSG_DECLINED_BY_CARD = 61,
  KD_MSG_NOT_LOADED = 62,
  KD_MSG_DECLINED = 63,
  KD_MSG_LOADING = 64,
  KD_MSG_CONFIGURING = 65,
  KD_MSG_REBOOTING = 66,
  KD_MSG_DATA_SENT_TO_POS = 67,
  KD_MSG_PERCENT = 68,
  KD_MSG_AMOUNT = 69,
  KD_MSG_AMOUNT_OK = 70,
  KD_MSG_ENTER_AMOUNT = 71,
  KD_MSG_SELECT_LANGUAGE = 72,
  KD_MSG_SELECT_APPLICATION = 73,
  KD_MSG_SELECT_APP = 74,
  KD_MSG_APPLICATION_OK = 75,
  KD_MSG_ACCEPT_PARTIAL_AMOUNT = 76,
  KD_MSG_BAD_USER_PASS = 77,
  KD_MSG_PERMISSION_ERROR = 78,
  KD_MSG_PIN = 79,
  KD_MSG_ENTER_PIN_AND_OK = 80,
  KD_MSG_PIN_ERROR_RETRY = 81,
  KD_MSG_LAST_PIN_TRY = 82,
  KD_MSG_PRESS_OK_TO_SKIP = 83,
  KD_MSG_ZIP_CODE = 84,
  KD_MSG_ENTER_ZIP_CODE = 85,
  KD_MSG_PHONE_NUMBER = 86,
  KD_MSG_ENTER_PHONE_NUMBER = 87,
  KD_MSG_EMAIL = 88,
  KD_MSG_ENTER_EMAIL = 89,
  KD_MSG_ENTER_INVOICE_NUMBER = 90,
  KD_MSG_ENTER_ACCOUNT_NUMBER = 91,
  KD_MSG_ENTER_EXPIRATION_DATE = 92,
  KD_MSG_ENTER_SECURITY_CODE = 93,
  KD_MSG_SELECT_ITEM = 94,
  KD_MSG_SELECT_ACTION = 95,
  KD_MSG_PLEASE_SIGN = 96,
  KD_MSG_PRINT_RECEIPT = 97,
  KD_MSG_MERCHANT_CUSTOMER = 98,
  KD_MSG_MERCHANT = 99,
  KD_MSG_CUSTOMER = 100,
  KD_MSG_NONE = 101,
  KD_MSG_PRINTING = 102,
  KD_MSG_TEAR = 103,
  KD_MSG_OR = 104,
  KD_MSG_AND = 105,
  KD_MSG_INSERT = 106,
  KD_MSG_SWIPE = 107,
  KD_MSG_TAP = 108,
  KD_MSG_INSERT_SWIPE_OR_TAP = 109,
  KD_MSG_INSERT_OR_TAP_CARD = 110,
  KD_MSG_INSERT_OR_SWIPE_CARD = 111,
  KD_MSG_SWIPE_OR_TAP_CARD = 112,
  KD_MSG_INSERT_CARD = 113,
  KD_MSG_SWIPE_CARD = 114,
  KD_MSG_TAP_CARD = 115,
  KD_MSG_UP = 116,
  KD_MSG_DOWN = 117,
  KD_MSG_SELECT = 118,
  KD_MSG_PLEASE_SEE_PHONE = 119,
  KD_MSG_WELCOME = 120,
  KD_MSG_NO_PAPER = 121,
  // 122 to 140: the payment status texts (KD_emvstatus_t n is message 121 + n).
  KD_MSG_STATUS_REQUESTING_PIN = 122,
  KD_MSG_STATUS_WAITING_FOR_CARD_REMOVAL = 123,
  KD_MSG_STATUS_REQUESTING_ACCOUNT_TYPE = 124,
  KD_MSG_STATUS_REQUESTING_LANGUAGE = 125,
  KD_MSG_STATUS_REQUESTING_APPLICATION = 126,
  KD_MSG_STATUS_PLEASE_WAIT = 127,
  KD_MSG_STATUS_WORKING = 128,
  KD_MSG_STATUS_BAD_PRESENTATION = 129,
  KD_MSG_STATUS_REPRESENT_CARD = 130,
  KD_MSG_STATUS_BAD_TAP = 131,
  KD_MSG_STATUS_BAD_INSERT = 132,
  KD_MSG_STATUS_BAD_SWIPE = 133,
  KD_MSG_STATUS_REQUESTING_INSERT_SWIPE_OR_TAP = 134,
  KD_MSG_STATUS_REQUESTING_INSERT_OR_TAP = 135,
  KD_MSG_STATUS_REQUESTING_INSERT_OR_SWIPE = 136,
  KD_MSG_STATUS_REQUESTING_SWIPE_OR_TAP = 137,
  KD_MSG_STATUS_REQUESTING_INSERT = 138,
  KD_MSG_STATUS_REQUESTING_SWIPE = 139,
  KD_MSG_STATUS_REQUESTING_TAP = 140,
  KD_MSG_TITLE_SELECT_APPLICATION = 141,  // title of an external AID selection
};

// The message in that language (1 FR, 2 ES, 3 DE, 4 IT; English for 0 and any other value);
// NULL when the id is not a message.
KD_EXPORT const char* KD_msg_to_string(KD_lang_t lang, KD_msg_t id) KD_NOEXCEPT;
// The same in the device's current language (English for a NULL device).
KD_EXPORT const char* KD_msg_to_string_dev(KD_dev_t* dev, KD_msg_t id) KD_NOEXCEPT;

// The transaction type's display text; message 1 for a value outside 1 to 10.
KD_EXPORT const char* KD_trantype_to_str(KD_lang_t lang, KD_trantype_t type) KD_NOEXCEPT;
// The card prompt for interfaces 1 to 7 in the device's current language; NULL otherwise.
KD_EXPORT const char* KD_interface_to_display_string(KD_dev_t* dev,
                                                     KD_interface_t interfaces) KD_NOEXCEPT;
// The title of an external selection: message 141 for AID, message 1 otherwise.
KD_EXPORT const char* KD_extselect_title_str(KD_lang_t lang, KD_extselect_t kind) KD_NOEXCEPT;
// The payment status text (message 121 + code for 1 to 19, message 1 otherwise).
KD_EXPORT const char* KD_status_to_str(KD_lang_t lang, KD_emvstatus_t status) KD_NOEXCEPT;

// Builds the five language tables; nothing when they exist.
KD_EXPORT void KD_init_translations(void) KD_NOEXCEPT;
// Destroys the tables; a later lookup or KD_init_translations builds them again. No lookup may
// run meanwhile.
KD_EXPORT void KD_deinit_translations(void) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
