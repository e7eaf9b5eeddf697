// Receipt attributes: languages by code and the per-copy formatting attributes.

#include "krcpt/rcpt.h"
#include "text.h"

extern "C" {

// Only a whole code matches, so "FR" gives French while a longer tag such as "fr-CA" falls through
// to English.
K_RCPT_EXPORT K_rcpt_lang_t K_rcpt_lang_from_str(const char* text) noexcept {
  if (!text) return K_RCPT_LANG_EN;
  if (rcpt::ieq(text, "fr")) return K_RCPT_LANG_FR;
  if (rcpt::ieq(text, "es")) return K_RCPT_LANG_ES;
  if (rcpt::ieq(text, "de")) return K_RCPT_LANG_DE;
  if (rcpt::ieq(text, "it")) return K_RCPT_LANG_IT;
  return K_RCPT_LANG_EN;
}

K_RCPT_EXPORT void K_rcpt_setup_rcpt_attrs(K_rcpt_copy_attrs_t* out, const K_rcpt_attrs_t* attrs,
                                           bool is_customer) noexcept {
  if (!out) return;
  *out = K_rcpt_copy_attrs_t{K_RCPT_LANG_EN, "$", '.', false, 840, 840, nullptr};
  // The defaults are already in `out` here, so null `attrs` still yields a complete English copy.
  if (!attrs) return;
  out->lang = is_customer ? attrs->cust_lang : attrs->merch_lang;
  out->country = attrs->country;
  out->currency = attrs->currency;
  out->tz = attrs->tz;
  // Any other currency keeps the "$" and '.' set above, 124 included.
  if (attrs->currency == 978) {
    out->currency_symbol = "\xE2\x82\xAC";  // €
    out->decimal_sep = ',';
  } else if (attrs->currency == 826) {
    out->currency_symbol = "\xC2\xA3";  // £
  }
  // `out->lang` has to be set by now: with both codes 124, a French customer copy puts the symbol
  // last while an English merchant copy does not.
  out->symbol_after =
      out->lang == K_RCPT_LANG_FR && attrs->currency == 124 && attrs->country == 124;
}

K_RCPT_EXPORT bool K_rcpt_generate_merch_copy(K_rcpt_industry_t industry) noexcept {
  return (industry & (K_RCPT_INDUSTRY_NO_MERCH_COPY | K_RCPT_INDUSTRY_FF_DT_BOTH)) == 0;
}

}  // extern "C"
