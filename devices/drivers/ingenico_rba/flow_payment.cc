// The payment operations' flows and the steps that prepare the terminal for a transaction:
// transaction type, amount, contactless configuration and reader switch; the EMV state cleanup
// and the tag conversion the EMV flows share.

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/flow_payment.h"
#include "drivers/ingenico_rba/flows.h"
#include "drivers/ingenico_rba/message_io.h"
#include "drivers/ingenico_rba/messages.h"
#include "drivers/ingenico_rba/tags.h"
#include "kbase/hash_dict.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"
#include "kdevices/kd_log.h"
#include "kdevices/kd_messaging.h"
#include "kbase/parser.h"

namespace kd::rba::pay {

// The version must lie strictly above the profile's cless_version: with a cless_version of 20,
// version 20 answers false and 21 can answer true. Missing device data or a missing EMV load also
// answers false.
bool can_emv_cless(KD_dev_t* dev) {
  const KD_rba_data_t* d = data(dev);
  return d != nullptr && d->version > d->profile->cless_version && dev->load != nullptr &&
         KD_load_has_cless(dev->load, "");
}

void set_card_language(KD_dev_t* dev, std::string_view text) {
  const std::string name(text);
  const KD_lang_t lang = KD_lang_from_string(name.c_str());
  // A text naming the current language leaves both the result and the mark untouched, so the
  // completion does not run its language step for nothing.
  if (lang == KD_dev_get_current_language(dev)) return;
  set_bool(dev, kLangChanged, true);
  K_hash_dict_insert(dev->result, "language", name.c_str());
  KD_dev_set_current_language(dev, lang);
}

bool version_from(KD_dev_t* dev, uint32_t Profile::*gate) {
  const KD_rba_data_t* d = data(dev);
  return d->version >= d->profile->*gate;
}

bool read_two(std::string_view body, size_t* at, uint64_t* out) {
  // substr throws when its start lies past the end, so that case is refused first. The position
  // moves only on success: reading "0512" from 0 gives 5 and moves to 2, then gives 12 and moves
  // to 4.
  if (*at > body.size() || !read_digits(body.substr(*at), 2, out)) return false;
  *at += 2;
  return true;
}

KD_result_t convert_tags(KD_dev_t* dev, std::string_view text, bool cless_completion, bool merge,
                         uint32_t* cvm_flags) {
  const KD_rba_data_t* d = data(dev);
  TagInput in;
  in.profile = d->profile;
  in.encryption = d->encryption;
  in.quick_chip = get_bool(dev, kQuickChip);
  in.emv_cless = get_bool(dev, kEmvCless);
  // The rfid key is read as earlier steps left it, because this conversion's own keys are inserted
  // only after tags_to_tlv has run.
  const char* rfid = K_hash_dict_get(dev->result, "rfid");
  in.rfid = rfid != nullptr && std::string_view(rfid) == "yes";
  in.category_letter = KD_icc_gen_9F53(dev, nullptr, 0);
  in.cless_extras = cless_completion;
  TagOutput out;
  // The code is held until the end: log lines, CVM flags, keys, languages and TLV are applied even
  // when the conversion failed, so a failed call can still have changed the result.
  const KD_result_t code = tags_to_tlv(text, in, &out);
  for (const TagLogLine& line : out.log) {
    KD_dev_log(dev, line.error ? KD_LOGLEVEL_ERROR : KD_LOGLEVEL_DETAIL, "%s", line.text.c_str());
  }
  if (cvm_flags != nullptr) *cvm_flags = out.cvm_flags;
  for (const auto& [key, value] : out.keys) K_hash_dict_insert(dev->result, key.c_str(), value.c_str());
  // This comes after the insertions, so a trackdata value that the same conversion has just put in
  // goes too.
  if (out.remove_trackdata) K_hash_dict_remove(dev->result, "trackdata");
  for (const std::string& text : out.languages) {
    if (d->profile->set_lang_from_str != nullptr) {
      d->profile->set_lang_from_str(dev, text.c_str());
    } else {
      set_card_language(dev, text);
    }
  }
  // Without any TLV, KD_icc_set is not called even when merge is false, so an empty conversion
  // does not replace earlier ICC data.
  if (!out.icc.empty()) {
    KD_dev_log_tlv_str(dev, KD_LOGLEVEL_DETAIL, out.icc.c_str());
    KD_icc_set(dev, out.icc.c_str(), merge);
  }
  if (code != KD_RESULT_SUCCESS) KD_dev_rba_set_result(dev, code, "%s", out.err.c_str());
  return code;
}

bool next_message(KD_dev_t* dev, int* id, std::string* body) {
  for (;;) {
    // A null parser does not prove the queue empty, since an ACK taken here gives none either; the
    // loop tries again until no read message is left.
    K_parser_t* p = get_message(dev, id, nullptr);
    if (p != nullptr) {
      body->assign(reinterpret_cast<const char*>(K_parser_current(p)), K_parser_remaining(p));
      K_parser_destroy(p);
      return true;
    }
    if (!KD_messaging_has_read_messages(dev)) return false;
  }
}

bool update_lang_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const bool changed = get_bool(dev, kLangChanged);
  // The mark goes as it is read, so one change of language leads to one run of the step.
  remove(dev, kLangChanged);
  return changed;
}

}  // namespace kd::rba::pay

namespace kd::rba {
namespace {

using namespace pay;

Status ack_done(void* arg, uint64_t*) {
  return take_ack(dev_of(arg)) ? K_STATE_MACHINE_DONE : K_STATE_MACHINE_WAIT;
}

// ---- Payment begin ----

bool continue_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const char* v = K_hash_dict_get(dev->result, "needcontinue");
  // The value is compared before the key is removed, so the dictionary's pointer is not used
  // afterwards. The key goes in either case, and an old request cannot start a second continue.
  const bool need = v != nullptr && std::string_view(v) == "yes";
  K_hash_dict_remove(dev->result, "needcontinue");
  return need;
}

// ---- Payment start ----

bool set_trantype_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t t = get_uint(dev, kTrantype);
  // Decides whether the type is sent early as well as in state 4, which has no condition. With
  // start_steps_from 10 and trantype_once_from 20, version 5 sends it once, version 15 twice, and
  // version 25 once for a purchase or activation but twice for a refund.
  const bool once = (t == KD_TRANTYPE_PURCHASE || t == KD_TRANTYPE_ACTIVATION) &&
                    version_from(dev, &Profile::trantype_once_from);
  return version_from(dev, &Profile::start_steps_from) && !once;
}

bool set_amount_pre(void* arg, Status*, uint64_t*) {
  return version_from(dev_of(arg), &Profile::start_steps_from);
}

bool set_pole_pre(void* arg, Status*, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // A zero amount gets one try at the pole message, while a non-zero amount builds it anew on each
  // pass. The mark is set even when gen_pole_message answered false, so that try is not repeated.
  if (get_uint(dev, kAmount) == 0 && get_bool(dev, kPoleShown)) return false;
  const bool shown = gen_pole_message(dev);
  set_bool(dev, kPoleShown, true);
  return shown;
}

// ---- Transaction type ----

Status trantype_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  const uint64_t t = get_uint(dev, kTrantype);
  if (t == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
    return K_STATE_MACHINE_ERROR;
  }
  request(dev, trantype_request(static_cast<uint32_t>(t),
                                version_from(dev, &Profile::inquiry_type_from)));
  return K_STATE_MACHINE_NEXT;
}

// ---- Amount ----

Status amount_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  std::string msg;
  if (!format_amount_message(dev, &msg)) return K_STATE_MACHINE_ERROR;
  request(dev, msg);
  return K_STATE_MACHINE_NEXT;
}

// ---- Contactless configuration ----

Status cless_config_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // DONE ends this flow before its response state, which would otherwise wait for a reply to a
  // request that was not sent. The test precedes the type check, so a missing type is no error on
  // a terminal that skips this configuration.
  if (!version_from(dev, &Profile::cless_config_from) || !can_emv_cless(dev))
    return K_STATE_MACHINE_DONE;
  const uint64_t t = get_uint(dev, kTrantype);
  if (t == 0) {
    KD_dev_rba_set_result(dev, KD_RESULT_INVALIDUSE, "Failed to determine transaction type");
    return K_STATE_MACHINE_ERROR;
  }
  const bool pan_retrieval = t == KD_TRANTYPE_REFUND || t == KD_TRANTYPE_RELOAD ||
                             t == KD_TRANTYPE_CASHOUT || t == KD_TRANTYPE_ADMINISTRATIVE ||
                             t == KD_TRANTYPE_NON_FINANCIAL;
  request(dev, emv_cless_config_request(pan_retrieval));
  return K_STATE_MACHINE_NEXT;
}

Status cless_config_process(void* arg, uint64_t*) {
  std::string body;
  // Only the arrival of the 33. reply counts here; its body is dropped.
  return take_reply(dev_of(arg), 33, &body) ? K_STATE_MACHINE_NEXT : K_STATE_MACHINE_WAIT;
}

Status configure_cless_send(void* arg, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // Unlike the configuration above, this request goes out in both cases, carrying the answer as
  // the switch's value.
  request(dev, cless_switch_request(can_emv_cless(dev)));
  return K_STATE_MACHINE_NEXT;
}

Status configure_cless_process(void* arg, uint64_t*) {
  return status_two(dev_of(arg), 60, "Configure cless failure");
}

// ---- EMV state cleanup ----

Status cleanup_state(void* arg, int, uint64_t*) {
  KD_dev_t* dev = dev_of(arg);
  // convert_tags reads kEmvCless, so this must not run before the last conversion of a
  // transaction. With kTrantype gone, trantype_send fails until a new type is stored. kLangChanged
  // stays, as update_lang_pre removes it itself.
  for (uint64_t key : {kEmvCless, kEmvInProgress, kTrantype, kAmount, kInterfaces}) remove(dev, key);
  return K_STATE_MACHINE_NEXT;
}

// The order matters: the contactless configuration sits between the two sendings of the type, and
// the card is requested last, once type and amount are with the terminal.
const StateRow kPaymentStartRows[] = {
    {1, "Setting transaction type - a", nullptr, KD_dev_rba_flow_set_trantype, set_trantype_pre},
    {2, "Setting contactless configuration", nullptr, KD_dev_rba_flow_set_emv_cless_config},
    {3, "Setting amount", nullptr, KD_dev_rba_flow_set_amount, set_amount_pre},
    {4, "Setting transaction type - u", nullptr, KD_dev_rba_flow_set_trantype},
    {5, "Setting pole display message", nullptr, KD_dev_rba_flow_set_pole_line, set_pole_pre},
    {6, "Requesting card", nullptr, KD_dev_rba_flow_emv_start}};

}  // namespace

std::span<const StateRow> payment_start_rows() noexcept { return kPaymentStartRows; }

K_state_machine_t* payment_begin_flow(K_state_machine_t* (*start)()) noexcept {
  return build("Begin payment", 0,
               {{1, "Starting payment", nullptr, start},
                {2, "Continuing payment", nullptr, KD_dev_rba_flow_payment_continue,
                 continue_pre}});
}

}  // namespace kd::rba

extern "C" {

using namespace kd::rba;

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_begin(void) noexcept {
  return payment_begin_flow(KD_dev_rba_flow_payment_start);
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_start(void) noexcept {
  return build("Starting payment", 0, kPaymentStartRows);
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_continue(void) noexcept {
  return build("Continue payment", 0,
               {{1, "Updating card data", nullptr, KD_dev_rba_flow_emv_continue}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_payment_complete(void) noexcept {
  // The completion has to come first, since the conversion of its tags can set the mark that
  // update_lang_pre tests.
  return build("Complete payment", 0,
               {{1, "Completing payment", nullptr, KD_dev_rba_flow_emv_complete},
                {2, "Setting language", nullptr, KD_dev_rba_flow_set_lang, pay::update_lang_pre}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_trantype(void) noexcept {
  return build("Set transaction type", 0,
               {{1, "Sending request", trantype_send}, {2, "Processing response", ack_done}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_amount(void) noexcept {
  return build("Set amount", 0,
               {{1, "Sending request", amount_send}, {2, "Processing response", ack_done}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_set_emv_cless_config(void) noexcept {
  return build("Set EMV contactless configuration", 0,
               {{1, "Sending request", cless_config_send},
                {2, "Processing response", cless_config_process}});
}

KD_INTERNAL K_state_machine_t* KD_dev_rba_flow_configure_cless(void) noexcept {
  return build("Configure contactless", 0,
               {{1, "Configuring contactless", configure_cless_send},
                {2, "Configuring contactless", configure_cless_process}});
}

KD_INTERNAL K_state_machine_cleanup_t* KD_dev_rba_cleanup_emv_state(void) noexcept {
  K_state_machine_cleanup_t* c = K_state_machine_cleanup_create(0, "EMV state", 0);
  if (c != nullptr) K_state_machine_cleanup_insert_state(c, 1, 0, "Cleanup", cleanup_state, nullptr, 0);
  return c;
}

}  // extern "C"
