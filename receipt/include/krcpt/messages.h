#pragma once
// Receipt messages: 99 numbered labels, verdicts and notices in the five receipt languages.

#include "krcpt/rcpt.h"

#ifdef __cplusplus
extern "C" {
#endif

// Builds the five language tables; nothing when they exist (K_rcpt_init calls this).
K_RCPT_EXPORT void K_rcpt_lang_init(void) K_RCPT_NOEXCEPT;
// Frees them; the next init or lookup builds them again.
K_RCPT_EXPORT void K_rcpt_lang_deinit(void) K_RCPT_NOEXCEPT;

// The message `id` in `lang` (English for a language outside 0-4), borrowed; NULL when the id
// has no text. Builds the tables first when they are absent.
K_RCPT_EXPORT const char* K_rcpt_msg_to_string(K_rcpt_lang_t lang, int id) K_RCPT_NOEXCEPT;
// New text: the message followed by ':', or "" when the message is missing or empty. NULL only
// when out of memory.
K_RCPT_EXPORT char* K_rcpt_msg_to_string_colon(K_rcpt_lang_t lang, int id) K_RCPT_NOEXCEPT;

#ifdef __cplusplus
}
#endif
