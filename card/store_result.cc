// Texts of the reasons against standin storage.

#include <new>
#include <string>

#include "api_util.h"
#include "kcard/classify.h"

namespace {

// One reason flag and its text. KC_store_result_to_str walks the table from top to bottom, so a
// row's place, not the value of its flag, decides where its text appears.
struct ReasonText {
  KC_store_result_t bit;
  const char* text;
};

// In the order the texts are joined.
constexpr ReasonText kReasons[] = {
    {KC_STORE_RESULT_NOTALLOWED, "Card is not allowed to be stored"},
    {KC_STORE_RESULT_ODA_NOTPERFORMED, "Offline data authentication flag: Not performed"},
    {KC_STORE_RESULT_SDA_FAILED, "Offline static data authentication flag: failed"},
    {KC_STORE_RESULT_ICC_DATA_MISSING, "ICC data flag: missing"},
    {KC_STORE_RESULT_EXCEPTION_FILE, "Card on terminal exception file flag: appears"},
    {KC_STORE_RESULT_DDA_FAILED, "Offline dynamic data authentication flag: failed"},
    {KC_STORE_RESULT_CDA_FAILED, "CDA flag: failed"},
    {KC_STORE_RESULT_SDA_SELECTED, "SDA selected"},
    {KC_STORE_RESULT_APP_EXPIRED, "Expired application flag: expired"},
    {KC_STORE_RESULT_APP_NOTEFFECTIVE, "Application effective flag: not effective"},
    {KC_STORE_RESULT_SERVICE_NOTALLOWED, "Requested service allowed flag: not allowed"},
    {KC_STORE_RESULT_CVM_FAILED, "Cardholder verification flag; not successful"},
    {KC_STORE_RESULT_CVM_UNRECOGNIZED, "Unrecognized CVM flag: not recognized"},
    {KC_STORE_RESULT_PIN_TRYLIMIT, "PIN try limit flag: exceeded"},
    {KC_STORE_RESULT_PIN_REQUIRED_NOPEDBROKEN,
     "PIN entry required and PED not present or not working flag: PIN entry required and PED "
     "not present / inoperable"},
    {KC_STORE_RESULT_PIN_REQUIRED_PEDNOTENTERED,
     "PIN entry required, PED present, but PIN was not entered flag: PIN entry required, PED "
     "present, PIN not entered"},
    {KC_STORE_RESULT_ONLINEPIN, "Online PIN: entered"},
    {KC_STORE_RESULT_OFFLINE_LIMIT, "Upper consecutive offline limit flag: exceeded"},
    {KC_STORE_RESULT_ELECTRON, "Visa Electron card"},
    {KC_STORE_RESULT_CONTACTLESS, "Contactless tap"},
    {KC_STORE_RESULT_FALLBACK, "Fallback from EMV"},
    {KC_STORE_RESULT_SERVICE_2, "Service code x2x online only card"},
    {KC_STORE_RESULT_NOTCREDIT, "Not a credit card"},
    {KC_STORE_RESULT_CARD_EXPIRED, "Card expired"},
};

}  // namespace

extern "C" {

// Joins the texts of the reasons present: a contactless tap with an expired card gives
// "Contactless tap; Card expired". Zero means no objection and has a text of its own. A new reason
// needs a row in kReasons to be named here.
KC_EXPORT char* KC_store_result_to_str(KC_store_result_t reasons) noexcept {
  if (reasons == 0) return kc::malloc_copy("Card is allowed to be stored");
  // The function is noexcept, so an exception leaving it would end the program. Building the
  // string can run out of memory, which the caller sees as a null result.
  try {
    std::string text;
    for (const ReasonText& r : kReasons) {
      if (!(reasons & r.bit)) continue;
      if (!text.empty()) text += "; ";
      text += r.text;
    }
    // `reasons` is non-zero here, so an empty text means that none of its flags has a row.
    // Unlisted flags next to listed ones leave no trace in the text.
    return kc::malloc_copy(text.empty() ? "Not allowed: Unknown" : text);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
