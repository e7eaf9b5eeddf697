#pragma once
// KD_load_t: a device's EMV configuration record: terminal-wide ("global") fields, fields per
// card scheme (RID) and per card application (AID) for the contact and contactless interfaces,
// the CA public keys by RID and key index, and a few non-EMV configuration values. All values
// are text that the record never interprets. Not thread-safe.
//
// Identifiers: NULL or "" addresses the global fields; exactly 10 characters is a RID; longer is
// an AID of the RID formed by its first 10 characters; 1 to 9 characters is refused by every
// call (nothing changes, nothing is found). Identifiers are compared as the strings they are.
// RIDs, AIDs and key indexes list in the order they were first added.
//
// Every call tolerates a NULL record. Lists returned as "new" belong to the caller
// (K_str_list_destroy, K_u64_list_destroy); returned strings belong to the record and live
// until that value is changed or the record is destroyed.

#include <stdbool.h>
#include <stdint.h>

#include "kbase/list.h"
#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KD_load_s KD_load_t;

// EMV field ids (named for the payment server key the application maps onto each).
typedef uint32_t KD_load_field_t;
enum {
  KD_LOAD_FIELD_DESCRIPTION = 1,
  KD_LOAD_FIELD_COUNTRYCODE = 2,
  KD_LOAD_FIELD_CURRENCYCODE = 3,
  KD_LOAD_FIELD_CURRENCYEXP = 4,
  KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT = 5,
  KD_LOAD_FIELD_CTLS_FLOOR_LIMIT = 6,
  KD_LOAD_FIELD_NOCVM_LIMIT = 7,  // contactless and contact no-CVM limit
  KD_LOAD_FIELD_TERMTYPE = 8,
  KD_LOAD_FIELD_TERMCAPS = 9,
  KD_LOAD_FIELD_ADDLTERMCAPS = 10,
  KD_LOAD_FIELD_DEFAULT_TDOL = 11,
  KD_LOAD_FIELD_DEFAULT_DDOL = 12,
  KD_LOAD_FIELD_TARGET_PERCENT_RANDOM = 13,
  KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED = 14,
  KD_LOAD_FIELD_MAX_PERCENT_BIASED = 15,
  KD_LOAD_FIELD_TAC_DEFAULT = 16,
  KD_LOAD_FIELD_TAC_ONLINE = 17,
  KD_LOAD_FIELD_TAC_DENY = 18,
  KD_LOAD_FIELD_PARTIAL_MATCHING = 19,
  KD_LOAD_FIELD_AID_VERSION = 20,
  KD_LOAD_FIELD_MERCH_TYPE_IND = 21,
  KD_LOAD_FIELD_TERM_TRANS_INFO = 22,
  KD_LOAD_FIELD_TERM_CTLS_RCPT_REQ = 23,
  KD_LOAD_FIELD_TERM_OPTION_STATUS = 24,
  KD_LOAD_FIELD_CTLS_DEFAULT_UDOL = 25,
  KD_LOAD_FIELD_CTLS_MSR_AID_VERSION = 26,
  KD_LOAD_FIELD_CTLS_AID_VERSION_LIST = 27,
  KD_LOAD_FIELD_INDUSTRY = 28,
  KD_LOAD_FIELD_PINBYPASS_ALLOWED = 29,
  KD_LOAD_FIELD_LOA_ID = 30,
  KD_LOAD_FIELD_LOADID = 31,
  KD_LOAD_FIELD_EMV_TESTMODE = 32,
};

// Non-EMV configuration ids. Tip and cashback options are amounts separated by "|", with "o"
// or "other" for free entry.
typedef uint32_t KD_load_config_t;
enum {
  KD_LOAD_CONFIG_TIP_OPTIONS = 1,
  KD_LOAD_CONFIG_CASHBACK_OPTIONS = 2,
  KD_LOAD_CONFIG_CASHBACK_MAX = 3,
  KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT = 4,  // amount of a zero-amount quick chip payment
};

// Interface sets of KD_load_get_aids and KD_load_has_raid.
enum { KD_LOAD_IFACE_CONTACT = 1, KD_LOAD_IFACE_CONTACTLESS = 2, KD_LOAD_IFACE_BOTH = 3 };

// --- life cycle ---
// A new empty record; NULL only when out of memory.
KD_EXPORT KD_load_t* KD_load_create(void) KD_NOEXCEPT;
KD_EXPORT void KD_load_destroy(KD_load_t* load) KD_NOEXCEPT;  // NULL does nothing
// A new record with the same content; NULL for NULL.
KD_EXPORT KD_load_t* KD_load_duplicate(const KD_load_t* load) KD_NOEXCEPT;
// Copies every field, CA public key and configuration value of `source` into *destination,
// which must exist; where both hold a value, the source's wins. Values only the destination
// holds stay. The source is not changed; a NULL source does nothing.
KD_EXPORT void KD_load_merge(KD_load_t** destination, const KD_load_t* source) KD_NOEXCEPT;

// --- EMV fields ---
// Sets the field in the global table, the RID's table or the AID's table of that interface,
// creating the RID entry and the AID table when missing; an empty (or NULL) value removes the
// field. False for a refused identifier.
KD_EXPORT bool KD_load_set_emvfield(KD_load_t* load, const char* identifier, KD_load_field_t field,
                                    const char* value, bool contactless) KD_NOEXCEPT;
// The field, first hit wins: an AID's tables (contactless, then contact, when contactless is
// asked), then its RID's the same way, then the global table; a RID's tables, then the global
// table; "" the global table. NULL when absent.
KD_EXPORT const char* KD_load_get_emvfield(const KD_load_t* load, const char* identifier,
                                           KD_load_field_t field, bool contactless) KD_NOEXCEPT;
// Without crossing interfaces: the AID's table of that interface, then the RID's; then the
// global table for a contact request only.
KD_EXPORT const char* KD_load_get_emvfield_exact_iface(const KD_load_t* load,
                                                       const char* identifier,
                                                       KD_load_field_t field,
                                                       bool contactless) KD_NOEXCEPT;
// A new list of the field ids (ascending) in the global table or in the RID's or AID's table of
// that interface; NULL when there are none.
KD_EXPORT K_u64_list_t* KD_load_get_emvfields(const KD_load_t* load, const char* identifier,
                                              bool contactless) KD_NOEXCEPT;

// --- configuration fields (an empty value is stored too; NULL counts as empty) ---
KD_EXPORT bool KD_load_set_configfield(KD_load_t* load, KD_load_config_t field,
                                       const char* value) KD_NOEXCEPT;
KD_EXPORT const char* KD_load_get_configfield(const KD_load_t* load,
                                              KD_load_config_t field) KD_NOEXCEPT;

// --- tables ---
// A new list of the RIDs; NULL when there are none.
KD_EXPORT K_str_list_t* KD_load_get_rids(const KD_load_t* load) KD_NOEXCEPT;
// A new list of the RID's AIDs of those interfaces (KD_LOAD_IFACE_*, contact ones first; an
// AID of both interfaces is listed twice with BOTH); NULL when the RID is not 10 characters,
// is unknown or has none.
KD_EXPORT K_str_list_t* KD_load_get_aids(const KD_load_t* load, const char* rid,
                                         unsigned interfaces) KD_NOEXCEPT;
// Whether contact (or contactless) parameters exist: an AID's own table of the interface holds
// a field, else the answer for its RID; a RID's table of the interface holds a field; for ""
// the global offline floor limit (contactless: contactless floor limit) is set, or any RID or
// AID has parameters of the interface.
KD_EXPORT bool KD_load_has_contact(const KD_load_t* load, const char* identifier) KD_NOEXCEPT;
KD_EXPORT bool KD_load_has_cless(const KD_load_t* load, const char* identifier) KD_NOEXCEPT;
// For a RID: whether it has AIDs of the interface (contact when bit 1 is set, else contactless
// when bit 2 is set); for an AID: whether it is listed for that interface. False for "", a
// refused identifier or neither bit.
KD_EXPORT bool KD_load_has_raid(const KD_load_t* load, const char* identifier,
                                unsigned interfaces) KD_NOEXCEPT;
// The no-CVM limit (field 7, contact lookup) in cents of the first contact AID of the same RID
// that equals `aid` in any letter case or, with `prefix`, is a prefix of it in any letter case.
// 0 when `aid` has 10 characters or fewer, the RID is unknown, nothing matches or the limit is
// not a decimal amount.
KD_EXPORT int64_t KD_load_get_nocvm_amount(const KD_load_t* load, const char* aid,
                                           bool prefix) KD_NOEXCEPT;

// --- CA public keys ---
// 1 when added (a key with the same RID and index is replaced; all strings are copied); 0 when
// refused: the RID must have 10 characters and the other four must not be empty.
KD_EXPORT int KD_load_add_capk(KD_load_t* load, const char* rid, const char* key_index,
                               const char* modulus, const char* exponent,
                               const char* checksum) KD_NOEXCEPT;
// A new list of the RIDs that have keys; NULL when none.
KD_EXPORT K_str_list_t* KD_load_capks_rids(const KD_load_t* load) KD_NOEXCEPT;
// A new list of the RID's key indexes; NULL when the RID is not 10 characters or has none.
KD_EXPORT K_str_list_t* KD_loaddata_capk_key_indexes(const KD_load_t* load,
                                                     const char* rid) KD_NOEXCEPT;
// The key's parts; NULL when the RID is not 10 characters, the index is empty or no such key.
KD_EXPORT const char* KD_load_capk_modulus(const KD_load_t* load, const char* rid,
                                           const char* key_index) KD_NOEXCEPT;
KD_EXPORT const char* KD_load_capk_exponent(const KD_load_t* load, const char* rid,
                                            const char* key_index) KD_NOEXCEPT;
KD_EXPORT const char* KD_load_capk_checksum(const KD_load_t* load, const char* rid,
                                            const char* key_index) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
