#pragma once
// EMV helpers for the drivers that load EMV kernels: the card brand of an AID, the debit and
// Maestro AID lists, and the data objects a contactless kernel is configured with, derived from
// the device's EMV record (KD_load_t).
//
// A field that the record lacks reads as the function's default, so every generator yields its
// full number of bytes. The "_bin" generators (and the Amex, Visa, JCB and Interac ones) append
// bytes to a K_buf_t; the hex-text forms clear `out` and write upper-case hex of at most
// size - 1 characters and a terminating zero. A NULL device reads as a device without record.
// The calls read the device's record and result dictionary: call them on the device's event
// loop (from the driver's slots and states).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kdevices/kd_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KD_dev_s KD_dev_t;
typedef struct KD_load_s KD_load_t;
typedef struct K_buf_s K_buf_t;
typedef struct K_str_list_s K_str_list_t;

// Brand bits of an AID's RID.
typedef uint32_t KD_icc_brand_t;
enum {
  KD_ICC_BRAND_NONE = 0,
  KD_ICC_BRAND_VISA = 0x2,        // A000000003, A000000098
  KD_ICC_BRAND_MASTERCARD = 0x4,  // A000000004
  KD_ICC_BRAND_A000000005 = 0x8,
  KD_ICC_BRAND_AMEX = 0x10,      // A000000025
  KD_ICC_BRAND_DISCOVER = 0x20,  // A000000152, A000000324
  KD_ICC_BRAND_UNIONPAY = 0x40,  // A000000333
  KD_ICC_BRAND_JCB = 0x80,       // A000000065
  KD_ICC_BRAND_INTERAC = 0x100,  // A000000277
  KD_ICC_BRAND_A000000620 = 0x200,
};

// ---- AIDs (all comparisons ignore letter case; NULL matches nothing) ----

KD_EXPORT KD_icc_brand_t KD_icc_brand(const char* aid) KD_NOEXCEPT;
// Prefix matches against the debit and the US common debit AID lists.
KD_EXPORT bool KD_icc_is_debit_aid(const char* aid) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_is_us_common_debit_aid(const char* aid) KD_NOEXCEPT;
// Whole-AID matches: US Maestro A0000000042203, Maestro A0000000043060, D-PAS A0000001523010.
KD_EXPORT bool KD_icc_mc_is_usmaestro(const char* aid) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_mc_is_intlmaestro(const char* aid) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_mc_is_maestro(const char* aid) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_disc_is_dpas(const char* aid) KD_NOEXCEPT;
// A new list of the six contactless magnetic-stripe AIDs; the caller frees it.
KD_EXPORT K_str_list_t* KD_icc_all_msd_cless_aids(void) KD_NOEXCEPT;
// Contactless magnetic-stripe mode is not offered: always false.
KD_EXPORT bool KD_icc_has_msd_cless(KD_dev_t* dev, const char* aid) KD_NOEXCEPT;

// ---- Record predicates ----

// The AID's contactless terminal capabilities have no CVM as their only CVM (characters 3-4 are
// "08").
KD_EXPORT bool KD_icc_is_nocvm_only(const KD_load_t* load, const char* aid) KD_NOEXCEPT;
// The global currency code is 826 or 978.
KD_EXPORT bool KD_icc_is_europe(const KD_load_t* load) KD_NOEXCEPT;

// ---- Chip data of the running operation ----

// Copies the AID of BER-TLV hex text (tag 4F, else 84, else 9F06) into `out`; false for a NULL
// argument, a size below 11, text that is not TLV, no AID, or an AID that does not fit.
KD_EXPORT bool KD_icc_get_aid(const char* tlv_hex, char* out, size_t size) KD_NOEXCEPT;
// Sets the result key "icc" of the running operation. Without `merge` the text replaces it (an
// empty text removes it). With `merge` an empty text changes nothing, a missing "icc" or one that
// is "yes" takes the text, a text "yes" leaves a TLV value alone, and otherwise the text's tags
// are merged into the value (its tags win). False only for a NULL device or a failed merge.
KD_EXPORT bool KD_icc_set(KD_dev_t* dev, const char* tlv_hex, bool merge) KD_NOEXCEPT;

// ---- Values for the kernels ----

// The KD_load_field_t holding the AID's contactless limit without on-device CVM: 7 with the
// default "50.00" for a Mastercard AID configured for no CVM only on a terminal type other than
// 24 or 25, else 6 with "9999.99". The default text (static) goes to *dflt when it is not NULL.
KD_EXPORT uint32_t KD_icc_get_nodcvm_cless_limit(KD_dev_t* dev, const char* aid,
                                                 const char** dflt) KD_NOEXCEPT;
// The amount in cents that a quick-chip payment started with amount 0 uses: the record's
// placeholder amount (configuration field 4), 123 when that gives 0; 0 for a NULL device and
// while the operation being started is a verification (3) or balance inquiry (4).
KD_EXPORT uint64_t KD_icc_gen_qc_placeholder_amount(KD_dev_t* dev) KD_NOEXCEPT;
// The transaction category code letter: the global industry when it is "F" or "H", else "R".
// When `out` is given and size is above 1, the letter's code is written there as "%02X".
KD_EXPORT char KD_icc_gen_9F53(KD_dev_t* dev, char* out, size_t size) KD_NOEXCEPT;

// ---- Generators: append to `buf` (false, nothing appended, for a NULL buffer) ----

KD_EXPORT bool KD_icc_gen_cless_9F33_bin(KD_dev_t* dev, const char* aid, K_buf_t* buf) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_gen_mc_kernel_config_bin(KD_dev_t* dev, const char* aid,
                                               K_buf_t* buf) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_gen_mc_9F1D_bin(KD_dev_t* dev, const char* aid, K_buf_t* buf) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_gen_amex_9F6D(KD_dev_t* dev, const char* aid, K_buf_t* buf) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_gen_amex_9F6E(KD_dev_t* dev, const char* aid, K_buf_t* buf) KD_NOEXCEPT;
// One byte, or its two hex characters with `as_hex`.
KD_EXPORT bool KD_icc_gen_interac_cless_9F35(KD_dev_t* dev, const char* aid, K_buf_t* buf,
                                             bool as_hex) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_gen_9F66(KD_dev_t* dev, const char* aid, K_buf_t* buf) KD_NOEXCEPT;
KD_EXPORT bool KD_icc_gen_9F53_JCB(KD_dev_t* dev, const char* aid, K_buf_t* buf) KD_NOEXCEPT;

// ---- Generators as hex text (nothing for a NULL `out` or size 0) ----

KD_EXPORT void KD_icc_gen_cless_9F33(KD_dev_t* dev, const char* aid, char* out,
                                     size_t size) KD_NOEXCEPT;
KD_EXPORT void KD_icc_gen_mc_kernel_config(KD_dev_t* dev, const char* aid, char* out,
                                           size_t size) KD_NOEXCEPT;
KD_EXPORT void KD_icc_gen_mc_9F1D(KD_dev_t* dev, const char* aid, char* out,
                                  size_t size) KD_NOEXCEPT;
// The Mastercard terminal capabilities above and below the CVM limit, "%02X%02X%02X" each.
// Each output needs room for 7 characters (a NULL output or size 0 is computed and dropped).
// False for a size from 1 to 6 or when the AID has no terminal capabilities; the outputs are
// cleared first.
KD_EXPORT bool KD_icc_gen_mc_termcaps_above_below(KD_dev_t* dev, const char* aid, char* above,
                                                  size_t above_size, char* below,
                                                  size_t below_size) KD_NOEXCEPT;

#ifdef __cplusplus
}
#endif
