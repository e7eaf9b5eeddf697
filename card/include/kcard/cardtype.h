#pragma once
// Card types, purchase-card levels and the result codes of libkcard's creating calls.
// Converter texts are static; unknown values print "UNKNOWN".

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

// Marks the functions libkcard exports; everything else is hidden.
#define KC_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define KC_NOEXCEPT noexcept
extern "C" {
#else
#define KC_NOEXCEPT
#endif

// Card type bits: single types and groups of them.
typedef uint32_t KC_cardtype_t;
enum {
  KC_CARDTYPE_UNKNOWN = 0,
  KC_CARDTYPE_VISA = 0x1,
  KC_CARDTYPE_MC = 0x2,
  KC_CARDTYPE_AMEX = 0x4,
  KC_CARDTYPE_DISC = 0x8,
  KC_CARDTYPE_DINERS = 0x10,
  KC_CARDTYPE_CB = 0x20,
  KC_CARDTYPE_JCB = 0x40,
  KC_CARDTYPE_SWITCH = 0x80,
  KC_CARDTYPE_BML = 0x100,
  KC_CARDTYPE_GIFT = 0x200,
  KC_CARDTYPE_OTHER = 0x400,
  KC_CARDTYPE_VISADEBIT = 0x800,
  KC_CARDTYPE_MCDEBIT = 0x1000,
  KC_CARDTYPE_OTHERDEBIT = 0x2000,
  KC_CARDTYPE_VISADS = 0x4000,
  KC_CARDTYPE_EBT = 0x8000,
  KC_CARDTYPE_CHECK = 0x10000,
  KC_CARDTYPE_INTERAC = 0x20000,
  KC_CARDTYPE_CUP = 0x40000,
  KC_CARDTYPE_PAYPALEC = 0x80000,
  KC_CARDTYPE_ACH = 0x100000,
  KC_CARDTYPE_ALLOTHER = 0x180,
  KC_CARDTYPE_ALLGIFT = 0x600,
  KC_CARDTYPE_USDEBIT = 0x3800,
  KC_CARDTYPE_ALLDEBIT = 0x27800,
  KC_CARDTYPE_ALLCREDIT = 0x401FF,
  KC_CARDTYPE_ALL = 0x1FFFFF,
};

// Results of the creating and parsing calls.
typedef enum {
  KC_RESULT_SUCCESS = 0,
  KC_RESULT_INVALIDUSE = 1,
  KC_RESULT_ACCOUNT_LENGTH = 2,
  KC_RESULT_ICC_AID_MISSING = 3,
  KC_RESULT_ICC_AID_SHORT = 4,
  KC_RESULT_TRACK = 5,
  KC_RESULT_ICC_PARSE = 6,
  KC_RESULT_NO_ACCOUNT = 7,
  KC_RESULT_EXPDATE = 8,
  KC_RESULT_RANGES = 9,    // range text failed
  KC_RESULT_GLOBAL = 10,   // global CSV failed
  KC_RESULT_PCLEVEL = 11,  // level range text failed
  KC_RESULT_RAID = 12,     // RID/AID CSV failed
} KC_result_t;

// Hexadecimal characters of a RID; an id of any other length in a RID/AID table is an AID.
enum { KC_CARD_RID_LEN = 10 };

// The name of one single type or group value; "UNKNOWN" for 0 and every other value.
KC_EXPORT const char* KC_cardtype_to_str(KC_cardtype_t type) KC_NOEXCEPT;
// Any single type or group name (and "ALLEBT" for EBT), without regard to case; 0 otherwise.
KC_EXPORT KC_cardtype_t KC_cardtype_from_str(const char* text) KC_NOEXCEPT;
// The smaller table the range texts and RID/AID tables read types through ("DEBIT" is
// OTHERDEBIT; groups, OTHER, CHECK, PAYPALEC and ACH give 0).
KC_EXPORT KC_cardtype_t KC_cardtype_fromstr(const char* text) KC_NOEXCEPT;

// Purchase-card levels 0 (none), 1 and 2: "1", "2", and "0" for anything else.
KC_EXPORT const char* KC_pclevel_to_str(int level) KC_NOEXCEPT;
KC_EXPORT int KC_pclevel_from_str(const char* text) KC_NOEXCEPT;

#ifdef __cplusplus
}
#endif
