#pragma once
// libkrcpt: receipt blocks from a finished transaction's key/value data, in plain text, HTML,
// JSON, XML and the two processor-specific plain layouts, in five languages.
//
// The library's only state is its message tables: K_rcpt_init builds them (a lookup that finds
// them absent builds them too), K_rcpt_deinit frees them. Between the two, any number of threads
// may run the generators. Every generator returns a new dictionary of blocks ("cust_" or
// "merch_" and a block name, in build order) that the caller frees with K_hash_dict_destroy; it
// keeps no reference to the data, the attributes or the result. Texts marked "new" are malloc'ed
// and freed by the caller with free(); texts marked "borrowed" belong to the library.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "kbase/hash_dict.h"
#include "kbase/list.h"

#define K_RCPT_EXPORT __attribute__((visibility("default")))

#ifndef K_RCPT_NOEXCEPT
#ifdef __cplusplus
#define K_RCPT_NOEXCEPT noexcept
#else
#define K_RCPT_NOEXCEPT
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Receipt language; any value outside 0-4 is treated as English.
typedef uint32_t K_rcpt_lang_t;
enum {
  K_RCPT_LANG_EN = 0,
  K_RCPT_LANG_FR = 1,
  K_RCPT_LANG_ES = 2,
  K_RCPT_LANG_DE = 3,
  K_RCPT_LANG_IT = 4,
};

// Merchant industry bits; the library tests these three.
typedef uint32_t K_rcpt_industry_t;
enum {
  K_RCPT_INDUSTRY_ECOMM = 0x04,          // processor layout: the 70-column e-commerce form
  K_RCPT_INDUSTRY_NO_MERCH_COPY = 0x20,  // no merchant copy
  K_RCPT_INDUSTRY_FF_DT_BOTH = 0x80,     // no merchant copy; form factor on the customer copy
};

// What the caller hands over with a transaction's data. Clear the whole record, then fill it.
typedef struct K_rcpt_attrs_s {
  K_rcpt_lang_t cust_lang;
  K_rcpt_lang_t merch_lang;
  uint32_t country;            // ISO 3166 numeric (124 Canada, 840 United States)
  uint32_t currency;           // ISO 4217 numeric (124 CAD, 826 GBP, 840 USD, 978 EUR)
  K_rcpt_industry_t industry;  // K_RCPT_INDUSTRY_* bits
  const char* tz;              // time zone name for shown times; NULL or "" is local time
} K_rcpt_attrs_t;

// Formatting attributes of one copy, made by K_rcpt_setup_rcpt_attrs.
typedef struct K_rcpt_copy_attrs_s {
  K_rcpt_lang_t lang;
  const char* currency_symbol;  // borrowed, UTF-8: "€", "£" or "$"
  char decimal_sep;             // ',' or '.'
  bool symbol_after;            // the symbol follows the amount
  uint32_t country;
  uint32_t currency;
  const char* tz;
} K_rcpt_copy_attrs_t;

// The context of one generator run. The plain primitives (krcpt/plain.h) read `line_len`,
// `line_break` and `copy`, and store finished blocks into `result`.
typedef struct K_rcpt_gen_s {
  K_hash_dict_t* result;
  const K_hash_dict_t* data;  // borrowed
  const char* line_break;     // plain forms: put between lines
  size_t line_len;            // plain forms: line width in characters
  K_rcpt_copy_attrs_t copy;
  bool ff_dt_both_copies;  // 40-column processor layout: form factor on both copies
} K_rcpt_gen_t;

// Builds the message tables; nothing when they exist.
K_RCPT_EXPORT void K_rcpt_init(void) K_RCPT_NOEXCEPT;
// Frees the message tables. No other thread may use the library meanwhile.
K_RCPT_EXPORT void K_rcpt_deinit(void) K_RCPT_NOEXCEPT;

// "en", "fr", "es", "de", "it" in any case give 0-4; NULL, empty or anything else gives 0.
K_RCPT_EXPORT K_rcpt_lang_t K_rcpt_lang_from_str(const char* text) K_RCPT_NOEXCEPT;

// Fills `out` for the customer or the merchant copy; `attrs` NULL gives English, "$", '.',
// symbol first, country and currency 840, local time.
K_RCPT_EXPORT void K_rcpt_setup_rcpt_attrs(K_rcpt_copy_attrs_t* out, const K_rcpt_attrs_t* attrs,
                                           bool is_customer) K_RCPT_NOEXCEPT;
// True when the industry allows a merchant copy (neither 0x20 nor 0x80 set).
K_RCPT_EXPORT bool K_rcpt_generate_merch_copy(K_rcpt_industry_t industry) K_RCPT_NOEXCEPT;

// The generators. `data` is only read. NULL `data` or `attrs` gives NULL.
// Plain: `line_len` 0 gives 40 columns, 1-10 give 10; NULL or "" `line_break` gives "\r\n".
K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_plain(const K_hash_dict_t* data,
                                                   const K_rcpt_attrs_t* attrs, size_t line_len,
                                                   const char* line_break) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_html(const K_hash_dict_t* data,
                                                  const K_rcpt_attrs_t* attrs) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_json(const K_hash_dict_t* data,
                                                  const K_rcpt_attrs_t* attrs) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_xml(const K_hash_dict_t* data,
                                                 const K_rcpt_attrs_t* attrs) K_RCPT_NOEXCEPT;
// The 40-column processor layout, or with industry bit 0x04 the 70-column e-commerce layout.
K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_plain_moneris(
    const K_hash_dict_t* data, const K_rcpt_attrs_t* attrs) K_RCPT_NOEXCEPT;
// The 70-column e-commerce layout. The zero extras that a purchase correction drops are dropped
// from a private copy: the caller's data stays as it was.
K_RCPT_EXPORT K_hash_dict_t* K_rcpt_generate_plain_moneris_ecomm(
    const K_hash_dict_t* data, const K_rcpt_attrs_t* attrs) K_RCPT_NOEXCEPT;

#ifdef __cplusplus
}
#endif
