// Converters that show an enumeration as a device message in some language.

#include "core/vocab/messages.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_msg.h"

namespace kd {
namespace {

// Pairs an enumeration value with the id of the message that shows it.
struct MsgOf {
  uint32_t value;
  KD_msg_t msg;
};
#define KD_X_TRANTYPE_ROW(name, value, msg) {value, msg},
constexpr MsgOf kTrantypes[] = {KD_TRANTYPE_LIST(KD_X_TRANTYPE_ROW)};
#undef KD_X_TRANTYPE_ROW

// Indexed by the interface set 1 to 7 (MSR 1, CONTACT 2, CONTACTLESS 4).
constexpr KD_msg_t kInterfacePrompts[8] = {
    0,
    KD_MSG_SWIPE_CARD,
    KD_MSG_INSERT_CARD,
    KD_MSG_INSERT_OR_SWIPE_CARD,
    KD_MSG_TAP_CARD,
    KD_MSG_SWIPE_OR_TAP_CARD,
    KD_MSG_INSERT_OR_TAP_CARD,
    KD_MSG_INSERT_SWIPE_OR_TAP,
};

// Message n of the status texts is 121 + n for the codes 1 to 19.
constexpr KD_msg_t kStatusBase = KD_MSG_NO_PAPER;
constexpr KD_emvstatus_t kLastStatus = KD_EMVSTATUS_REQUESTING_TAP;
// Checks the end of the run, 121 + 19 = 140. The messages between must keep the order of the
// status codes, which this does not check.
static_assert(kStatusBase + kLastStatus == KD_MSG_STATUS_REQUESTING_TAP);

// Asked anew for each text, so a change of the device's language shows in the next one.
KD_lang_t device_language(KD_dev_t* dev) noexcept {
  return KD_dev_get_current_language(dev);
}

}  // namespace
}  // namespace kd

extern "C" {

KD_EXPORT const char* KD_msg_to_string_dev(KD_dev_t* dev, KD_msg_t id) noexcept {
  return KD_msg_to_string(kd::device_language(dev), id);
}

// A type that is not in the list gets the "unknown" message in the same language.
KD_EXPORT const char* KD_trantype_to_str(KD_lang_t lang, KD_trantype_t type) noexcept {
  for (const kd::MsgOf& t : kd::kTrantypes) {
    if (t.value == type) return KD_msg_to_string(lang, t.msg);
  }
  return KD_msg_to_string(lang, KD_MSG_UNKNOWN);
}

KD_EXPORT const char* KD_interface_to_display_string(KD_dev_t* dev,
                                                     KD_interface_t interfaces) noexcept {
  // Stricter than KD_interface_to_string, which ignores higher bits: 9 prints as "MSR" there but
  // gives null here. The check also keeps the index inside the table.
  if (interfaces < 1 || interfaces > 7) return nullptr;
  return KD_msg_to_string_dev(dev, kd::kInterfacePrompts[interfaces]);
}

KD_EXPORT const char* KD_extselect_title_str(KD_lang_t lang, KD_extselect_t kind) noexcept {
  return KD_msg_to_string(
      lang, kind == KD_EXTSELECT_AID ? KD_MSG_TITLE_SELECT_APPLICATION : KD_MSG_UNKNOWN);
}

KD_EXPORT const char* KD_status_to_str(KD_lang_t lang, KD_emvstatus_t status) noexcept {
  KD_msg_t id = KD_MSG_UNKNOWN;
  // Status 3 becomes message 121 + 3 = 124; a code outside 1 to 19 keeps the unknown message.
  if (status >= 1 && status <= kd::kLastStatus) id = kd::kStatusBase + status;
  const char* text = KD_msg_to_string(lang, id);
  // A message without a text is replaced by the "working" one. The result can still be null when
  // the message tables could not be built.
  return text != nullptr ? text : KD_msg_to_string(lang, KD_MSG_STATUS_WORKING);
}

}  // extern "C"
