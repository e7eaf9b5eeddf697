#pragma once
// Plain text line primitives: texts broken into lines of at most ctx->line_len characters
// (UTF-8 code points; a line is never cut inside a character) and appended to `lines`. Every
// text is trimmed first; NULL or empty texts add nothing. No line gets trailing spaces.

#include "krcpt/rcpt.h"

#ifdef __cplusplus
extern "C" {
#endif

// The text broken at spaces (a word longer than the width is cut), aligned left, centred or
// right.
K_RCPT_EXPORT void K_rcpt_plain_format_left(const K_rcpt_gen_t* ctx, const char* text,
                                            K_str_list_t* lines) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT void K_rcpt_plain_format_center(const K_rcpt_gen_t* ctx, const char* text,
                                              K_str_list_t* lines) K_RCPT_NOEXCEPT;
K_RCPT_EXPORT void K_rcpt_plain_format_right(const K_rcpt_gen_t* ctx, const char* text,
                                             K_str_list_t* lines) K_RCPT_NOEXCEPT;
// A left part (label and value) and a right part on one line, the right part ending in the last
// column; broken over lines when they do not fit. A label without its value is dropped.
K_RCPT_EXPORT void K_rcpt_plain_format_left_right(const K_rcpt_gen_t* ctx, const char* left_label,
                                                  const char* left_value, const char* right_label,
                                                  const char* right_value,
                                                  K_str_list_t* lines) K_RCPT_NOEXCEPT;
// The prefix, a space and the text, aligned left; nothing without the text.
K_RCPT_EXPORT void K_rcpt_plain_format_left_prefix(const K_rcpt_gen_t* ctx, const char* prefix,
                                                   const char* text,
                                                   K_str_list_t* lines) K_RCPT_NOEXCEPT;
// The label and the amount shown as money ("- " in front with `negate`); nothing when the
// amount is not a money value.
K_RCPT_EXPORT void K_rcpt_plain_add_money(const K_rcpt_gen_t* ctx, const char* label,
                                          const char* amount, K_str_list_t* lines,
                                          bool negate) K_RCPT_NOEXCEPT;
// Joins the lines with ctx->line_break, upper-cases the text and stores it in ctx->result under
// `key` (the whole key, e.g. "cust_notice"); nothing for no lines or white space only.
K_RCPT_EXPORT void K_rcpt_plain_add_block(K_rcpt_gen_t* ctx, const char* key,
                                          const K_str_list_t* lines) K_RCPT_NOEXCEPT;

#ifdef __cplusplus
}
#endif
