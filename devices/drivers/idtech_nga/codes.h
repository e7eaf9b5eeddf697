#pragma once
// The NGA code tables: NAK error codes to texts and results, EMV status codes to texts, the
// reader's display message codes to tags and texts, and the classes of swipe poll NAKs.

#include <cstdint>

#include "kbase/parser.h"
#include "kdevices/kd_enums.h"

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

struct KD_dev_s;

namespace kd::idtech {

// The NAK code's text for a Spectrum Pro or an Augusta (a few codes read otherwise on the
// Augusta); "unrecognized NAK error code" for a code outside the table.
KD_INTERNAL const char* KD_nga_err_code_to_string(uint16_t code, KD_dev_type_t type) noexcept;
KD_INTERNAL KD_result_t KD_nga_err_code_to_result(uint16_t code) noexcept;
// The text of the NAK code at `p` (consumed; a missing code reads as 0).
KD_INTERNAL const char* KD_nga_nak_to_string(K_parser_t* p, KD_dev_type_t type) noexcept;
// The EMV status code's text; "<UNKNOWN>" outside the table.
KD_INTERNAL const char* KD_nga_response_code_to_string(uint16_t code) noexcept;

// Display message tags 0-43 (KD_idtech_msgtag_t); 43 stands for a text line.
using KD_idtech_msgtag_t = int;
constexpr KD_idtech_msgtag_t kTagNull = 0;
constexpr KD_idtech_msgtag_t kTagUseChipReader = 14;
constexpr KD_idtech_msgtag_t kTagPleaseWait = 17;
constexpr KD_idtech_msgtag_t kTagProcessing = 26;
constexpr KD_idtech_msgtag_t kTagInsertAgain = 42;
constexpr KD_idtech_msgtag_t kTagText = 43;

KD_INTERNAL KD_idtech_msgtag_t KD_idtech_code_to_msgtag(uint8_t code) noexcept;
// The tag's text in English, French or Spanish (other languages: English).
KD_INTERNAL const char* KD_idtech_msgtag_to_str(KD_idtech_msgtag_t tag, KD_lang_t lang) noexcept;
// The tag of an output message's display mode byte (5 for an unknown mode), logging the mode.
KD_INTERNAL int KD_idtech_display_mode_to_tag(KD_dev_s* dev, uint8_t mode) noexcept;

// What a NAK received while polling for swipe data means to the poller.
enum class SwipeClass { kNotSwiped = 0, kFatal = 1, kTransient = 2 };
KD_INTERNAL SwipeClass swipe_nak_to_status(uint16_t code) noexcept;

}  // namespace kd::idtech
