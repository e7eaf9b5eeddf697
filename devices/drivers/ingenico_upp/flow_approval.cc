// The approval screen: a brand's approval video on a terminal that plays one, else the approved
// text for a while, then the idle screen.

#include <string>

#include "core/ops/op.h"
#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_util.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_upp/flows.h"
#include "drivers/ingenico_upp/upp.h"
#include "kdevices/kd_msg.h"

namespace kd::rba {
namespace {

// Shows the approval in one of two ways and then clears the screen. The start state reads the card
// type, model and version, and picks either the brand's video form or the approved text. The video
// path sends the form and waits for its reply; the text path runs a nested machine that shows the
// message, delays and clears the screen itself. The card type and the delay must be set on the
// device beforehand.
constexpr int64_t kBrandFormMs = 10000;
// The union of the bits that brand_form knows: 0x1, 0x2, 0x8, 0x40 and 0x80. Change both together,
// since a bit added only here leads to state 3 and back to the text.
constexpr uint32_t kBrandMask = 0xCB;  // VISA, MC, DISC, VISA DEBIT, MC DEBIT

// The brand form of exactly one brand; null for none or several.
const char* brand_form(uint64_t cardtype) {
  // Compares the whole value, not single bits, so 0x41 gets no form although both its bits are in
  // kBrandMask.
  switch (cardtype) {
    case 0x1:
    case 0x40:
      return "HVAPPRVI.K3Z";
    case 0x2:
    case 0x80:
      return "HVAPPRMC.K3Z";
    case 0x8:
      return "HVAPPRDI.K3Z";
    default:
      return nullptr;
  }
}

Status state_start(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const KD_upp_data_t* d = data(dev);
  const bool brand = KD_dev_upp_can_video(dev) && KD_dev_upp_version_plays_video(d->version) &&
                     (get_uint(dev, kApprovalCardtype) & kBrandMask) != 0;
  *next = brand ? 3 : 2;
  return K_STATE_MACHINE_NEXT;
}

bool state_display_str_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* text = KD_msg_to_string_dev(dev, KD_MSG_APPROVED);
  // Replaces a null text with an empty one, so the message is set in either case.
  set_str(dev, kMessage, text != nullptr ? text : "");
  return true;
}

// The nested machine has already cleared the screen, so its DONE must end this flow too; NEXT
// would lead on to the video state.
Status state_display_str_post(void*, Status sub, uint64_t*) { return sub; }

Status state_display_card(void* arg, uint64_t* next) {
  KD_dev_t* dev = dev_of(arg);
  const char* form = brand_form(get_uint(dev, kApprovalCardtype));
  // Reached when several brand bits are set, as with 0x41, which passes the mask test in
  // state_start.
  if (form == nullptr) {
    *next = 2;
    return K_STATE_MACHINE_NEXT;
  }
  request(dev, form_request(form), kBrandFormMs);
  return K_STATE_MACHINE_NEXT;
}

// The terminal answers 24. when the form has played.
Status state_display_card_process(void* arg, uint64_t*) {
  std::string body;
  return take_reply(dev_of(arg), 24, &body) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}

Status shown_post(void*, Status sub, uint64_t*) {
  // Turns the end of the nested display into a step onward; passed through as DONE, it would end
  // the flow before the delay and the clearing.
  return sub == K_STATE_MACHINE_DONE ? K_STATE_MACHINE_NEXT : sub;
}

Status state_delay(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t ms = get_uint(dev, kApprovalDelayMs);
  if (ms == 0) return K_STATE_MACHINE_NEXT;
  // If the delay cannot be started, the flow goes straight on to clear the screen.
  return KD_op_delay(dev, ms) ? K_STATE_MACHINE_WAIT : K_STATE_MACHINE_NEXT;
}

}  // namespace
}  // namespace kd::rba

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_string_delay(void) noexcept {
  return build(
      "Display string", 0,
      {{1, "Sending request", nullptr, KD_dev_rba_flow_display_string, nullptr, shown_post},
       {3, "Delay", state_delay},
       {4, "Clearing screen", nullptr, KD_dev_rba_flow_clear_screen}});
}

KD_INTERNAL K_state_machine_t* KD_dev_upp_flow_display_approval(void) noexcept {
  // The numbers 2 and 3 are written into state_start and state_display_card, so renumbering these
  // rows means changing those too.
  return build("Display string", 0,
               {{1, "Sending request", state_start},
                {2, "approval string", nullptr, KD_dev_upp_flow_display_string_delay,
                 state_display_str_pre, state_display_str_post},
                {3, "Sending request", state_display_card},
                {4, "Waiting for response", state_display_card_process},
                {6, "Clearing screen", nullptr, KD_dev_rba_flow_clear_screen}});
}
