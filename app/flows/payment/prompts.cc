// The cardholder prompts: tip, cash back, amount and food amount confirmation, the retry
// question, zip code, PIN, security code and signature. Each machine's first state decides
// whether the prompt is needed, so the flows insert them unconditionally.

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "core/config/settings.h"
#include "core/crypto/enc_dict.h"
#include "core/devices/devices.h"
#include "core/results/amounts.h"
#include "core/results/results.h"
#include "core/runner/device_step.h"
#include "core/runner/kel_step.h"
#include "core/runner/machines.h"
#include "core/runner/runner.h"
#include "core/txn/language.h"
#include "flows/device/device_display.h"
#include "flows/device/device_ops.h"
#include "flows/device/load_data.h"
#include "flows/flow_steps.h"
#include "flows/merchant/merchinfo.h"
#include "flows/payment/txn_flow.h"
#include "flows/server/kelvara.h"
#include "kbase/money.h"
#include "kdevices/kd_dev.h"
#include "kdevices/kd_msg.h"
#include "ktlv/tlv.h"

namespace {

using h::flows::T;
using h::ops::Completion;

// A state that returns kNext moves on to the id it put in *next_id, or to the following state if
// it set none. kDone ends the machine normally, which is also how a check skips its prompt; kError
// ends it as failed.
constexpr auto kNext = K_STATE_MACHINE_NEXT;
constexpr auto kDone = K_STATE_MACHINE_DONE;
constexpr auto kError = K_STATE_MACHINE_ERROR;

// Card classes of debit cards.
constexpr uint32_t kDebitClasses = 0x4 | 0x8;
// Merchant industries.
constexpr uint32_t kIndustryRetail = 0x1;
constexpr uint32_t kIndustryEcommerce = 0x2;
constexpr uint32_t kIndustryMailOrder = 0x4;
constexpr uint32_t kIndustryRestaurant = 0x8;
constexpr uint32_t kIndustryGrocery = 0x40;
constexpr uint32_t kIndustryNoSignature = 0x80;
// Device capability of the amount selection.
constexpr uint32_t kCapSelectAmount = 0x2000;

// Room of the short device texts: 24 bytes with the NUL.
constexpr size_t kShortText = 23;
constexpr size_t kLongText = 63;

const char* req(const h_txn_t* txn, const char* key) { return h::dict_value(txn->request, key); }
// Absent and empty count alike here. Code that tests req() alone asks only whether a pointer came
// back.
bool has_value(const char* s) { return s && *s; }

using h::flows::put_response;

// The merchant info may be absent. The helpers below then give industry 0, no amount text and no
// flag, so the tip and cash back checks fail and their prompts are skipped.
const h_merchinfo_t* merch(const h_txn_t* txn) { return txn->merchinfo; }
uint32_t industry(const h_txn_t* txn) { return merch(txn) ? merch(txn)->industry : 0; }
const char* merch_amount(const h_txn_t* txn, const char* key) {
  return merch(txn) ? h::dict_value(merch(txn)->amounts, key) : nullptr;
}
bool merch_flag(const h_txn_t* txn, const char* name) {
  return merch(txn) && merch(txn)->flags.count(name) != 0;
}

// A money text's cents; `dflt` when it is absent or does not read.
int64_t cents_of(const char* text, int64_t dflt) {
  int64_t c = 0;
  return text && K_money_to_cents(text, &c) ? c : dflt;
}

std::string money(int64_t cents) {
  char buf[32];
  K_money_from_cents(cents, buf, sizeof buf);
  return buf;
}

bool is_sale(const h_txn_t* txn) { return h_kelvara_action_get_type(txn) == H_KELVARA_ACTION_SALE; }
bool chip_read(const h_txn_t* txn) { return txn->entry_flags & H_ENTRY_CHIP; }
bool contactless(const h_txn_t* txn) { return txn->entry_flags & H_ENTRY_CONTACTLESS; }

uint64_t total(const h_txn_t* txn) {
  // The amount is signed but the device calls take an unsigned total. A negative amount becomes 0,
  // since the cast would turn it into a huge number.
  const int64_t t = h_txn_calc_amount_num(txn);
  return t > 0 ? static_cast<uint64_t>(t) : 0;
}

// "<message> $<amount>" cut to `room` characters.
std::string amount_text(const h_txn_t* txn, KD_msg_t msg, int64_t cents, size_t room) {
  const char* m = h_get_display_message(txn, msg);
  std::string text = std::string(m ? m : "") + " $" + money(cents);
  if (text.size() > room) text.resize(room);
  return text;
}

bool confirmed(const Completion& c) {
  // A completion without a result dictionary counts as not confirmed.
  return c.kv && h_settings_truth(K_hash_dict_get(c.kv.get(), "confirmed"));
}

void request_failure(h_txn_t* txn, const char* op, KD_result_t r) {
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Request Failure - %s: %s", op,
                   KD_result_to_str(r));
}

// The failure of a prompt's result other than SUCCESS (CORRECTION included): CANCELED
// "Canceled", TIMEOUT `timeout`, or DEVICE_ERROR "Failure - <op>: (<code>) <error>".
K_state_machine_status_t failed_result(h_txn_t* txn, const Completion& c, const char* op,
                                       const char* timeout) {
  // Cancel and timeout get their own results. The general device failure is written only when that
  // call reports it handled neither, so it can't replace them.
  if (!h::ops::set_cancel_or_timeout(txn, c.code, timeout))
    h::ops::set_failure(txn, H_ERRCODE_DEVICE_ERROR, op, c.code, c.kv.get());
  return kError;
}

// The common handling: the same, except that a correction ends done.
K_state_machine_status_t other_result(h_txn_t* txn, const Completion& c, const char* op,
                                      const char* timeout) {
  if (c.code != KD_RESULT_CORRECTION) return failed_result(txn, c, op, timeout);
  // The flag is the only trace of a correction: no error result is set, and kDone lets the
  // caller's flow carry on.
  txn->correction = 1;
  return kDone;
}

// The three states of a prompt: start (status `status`), the wait (`status`), and the result
// (`result_status`), under ids id .. id + 2.
void insert_prompt(K_state_machine_t* m, uint64_t id, uint32_t status, const char* start_descr,
                   K_state_machine_state_cb start, const char* wait_descr, uint32_t result_status,
                   const char* result_descr, K_state_machine_state_cb process) {
  // The start state hands h_devices_event_done to the device call and returns kNext once the
  // request is under way. If it returns kDone or kError instead, the wait and result states are
  // never entered, so the result state may count on a completion to take.
  K_state_machine_insert_state(m, id, status, start_descr, start, nullptr, 0);
  K_state_machine_insert_state(m, id + 1, status, wait_descr, h_devices_wait_for_device, nullptr,
                               0);
  K_state_machine_insert_state(m, id + 2, result_status, result_descr, process, nullptr, 0);
}

// ---- Tip ----

bool tip_wanted(const h_txn_t* txn) {
  // The action may be missing, so it is tested before the compare. Only its first 5 characters
  // count, in either case, so every action that starts with "ebtfs" rules out a tip.
  const char* action = req(txn, "action");
  return txn->dev && !(txn->flags & H_FLAG_GUIONLY) && is_sale(txn) &&
         (industry(txn) & (kIndustryRestaurant | kIndustryRetail)) && !req(txn, "examount") &&
         !(action && strncasecmp(action, "ebtfs", 5) == 0) &&
         has_value(merch_amount(txn, "tippercent")) && (txn->dev_caps & kCapSelectAmount) &&
         txn->card_class != H_CARDCLASS_EBTFS && !(txn->flags & H_FLAG_NOTIP);
}

K_state_machine_status_t state_tip_check(void* arg, uint64_t*) {
  return tip_wanted(T(arg)) ? kNext : kDone;
}

K_state_machine_status_t state_tip_standalone_check(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The standalone tip was asked for explicitly, so an unmet condition is reported as a result
  // rather than skipped in silence. The machine still ends with kDone, since the refusal is the
  // answer.
  if (!(txn->dev_caps & kCapSelectAmount)) {
    h_txn_set_result(txn, H_ERRCODE_ACTION_NOT_SUPPORTED, "Device cannot request tip");
    return kDone;
  }
  const char* refusal = nullptr;
  if (req(txn, "examount"))
    refusal = "examount cannot be specified";
  else if (!has_value(req(txn, "amount")))
    refusal = "amount must be specified";
  else if (!has_value(merch_amount(txn, "tippercent")))
    refusal = "Merchant tip percent not configured";
  if (refusal) {
    h_txn_set_result(txn, H_ERRCODE_FAILURE, "%s", refusal);
    return kDone;
  }
  // Done only once all checks have passed, so a refused request keeps the action it came with.
  // From here on the request reads as a sale.
  K_hash_dict_insert(txn->request.get(), "action", "sale");
  return kNext;
}

K_state_machine_status_t state_tip_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const KD_result_t r = KD_dev_select_amount(txn->dev, KD_AMOUNT_TYPE_TIP, h_get_trantype(txn),
                                             total(txn), h_devices_event_done, txn);
  // The wait state is entered only if the device accepted the request. Otherwise the machine ends
  // here with the device's error text.
  if (r == KD_RESULT_SUCCESS) return kNext;
  request_failure(txn, "Tip", r);
  return kError;
}

// A cancel of the prompt: the end when the transaction is being canceled, else no amount.
K_state_machine_status_t amount_prompt_canceled(h_txn_t* txn) {
  // With the transaction still running, the cancel came from the prompt alone and means that no
  // amount was chosen. Callers must map this kNext to what fits their own machine, as the cash
  // back result does.
  if (txn->cancel_state == H_TXN_RUNNING) return kNext;
  h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
  return kError;
}

// The tip of a SUCCESS: a percent of the eligible amount (rounded down), else the amount.
void take_tip(h_txn_t* txn, const K_hash_dict_t* kv) {
  const char* percent = kv ? K_hash_dict_get(kv, "percent") : nullptr;
  int64_t hundredths = 0;  // of a percent
  // The percent is read with two decimals. "18.5" gives 1850, and on an amount of 20.50 (2050
  // cents) the product is 3792500; divided by 10000 that is 379, a tip of 3.79. A percent that is
  // missing, unreadable or negative falls through to the amount.
  if (percent && K_atofi_prec(percent, 2, &hundredths) && hundredths >= 0) {
    const char* eligible = req(txn, "h_tipeligibleamount");
    // The eligible amount takes precedence whenever the request holds one. If the chosen text does
    // not read, the base is 0 and the tip becomes zero.
    const int64_t base = cents_of(eligible ? eligible : req(txn, "amount"), 0);
    int64_t product = 0;
    // The division by 10000 undoes both the hundredths and the percent. If the product overflows,
    // the tip keeps its earlier value, and the amount below is not consulted either.
    if (!__builtin_mul_overflow(hundredths, base, &product)) txn->tip = money(product / 10000);
    return;
  }
  const char* amount = kv ? K_hash_dict_get(kv, "amount") : nullptr;
  int64_t cents = 0;
  // The device's amount is in whole cents: "500" becomes 5.00.
  if (has_value(amount) && K_atofi_prec(amount, 0, &cents)) txn->tip = money(cents);
}

K_state_machine_status_t state_tip_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = h::ops::take(txn);
  switch (c.code) {
    case KD_RESULT_SUCCESS:
      take_tip(txn, c.kv.get());
      return kNext;
    case KD_RESULT_CANCEL:
      return amount_prompt_canceled(txn);
    case KD_RESULT_CORRECTION:
      // This goes on with kNext rather than through other_result, so that in the standalone
      // machine the final state still runs and answers the request. In the plain tip machine no
      // state follows.
      txn->correction = 1;
      return kNext;
    default:
      return failed_result(txn, c, "Tip", "Timeout waiting for tip entry");
  }
}

K_state_machine_status_t state_tip_standalone_done(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A canceled prompt or a correction can leave no tip. The response then says 0.00, so a
  // standalone request that gets this far has an h_tip value in its answer.
  if (txn->tip.empty()) txn->tip = "0.00";
  put_response(txn, "h_tip", txn->tip.c_str());
  h_txn_set_result(txn, H_ERRCODE_SUCCESS, "Response received");
  return kDone;
}

void insert_tip_prompt(K_state_machine_t* m) {
  // Takes ids 2 to 4. Both tip machines put their own check at 1, and the standalone one adds its
  // closing state at 5, so a change to these ids must be made in all three places.
  insert_prompt(m, 2, H_STATUS_TIP, "Requesting tip", state_tip_request,
                "Waiting for tip selection", 0, "Processing tip selection", state_tip_result);
}

// ---- Cash back ----

enum : uint64_t {
  // kCbRequest stands for three states, 2 to 4, as insert_prompt adds them. An amount over the
  // limit leads from 4 to kCbMax, through the message and the delay, and back to kCbCheck to ask
  // again; an accepted amount ends the machine at 4.
  kCbCheck = 1,
  kCbRequest = 2,
  kCbMax = 5,
  kCbMaxWait = 6,
  kCbMaxResult = 7,
  kCbDelay = 8,
};

// The chip's cardholder verification results allow cash back.
bool chip_cvm_allows_cashback(const h_txn_t* txn) {
  char* icc = txn->card_entry ? h_enc_dict_get_direct(txn->card_entry.get(), "icc") : nullptr;
  // Without the chip's data there is no proof of how the cardholder was verified, so cash back is
  // refused. The same holds for an absent tag 9F34 below.
  if (!icc) return false;
  h::Dict tags(K_tlv_parse_tlv(icc, nullptr, 0));
  free(icc);
  const char* cvm = tags ? K_tlv_tag_get_data_raw(tags.get(), "9F34") : nullptr;
  if (!cvm || strlen(cvm) < 2 || strcasecmp(cvm, "000000") == 0 || strcasecmp(cvm, "3F0000") == 0)
    return false;
  const char first[3] = {cvm[0], cvm[1], 0};
  // The value is hex text, and its first byte without the two top bits is the method. "420300"
  // gives 0x42 & 0x3F = 2, which allows cash back; "1F0302" gives 31, which does not.
  const unsigned method = static_cast<unsigned>(strtoul(first, nullptr, 16)) & 0x3F;
  if (method == 2 || method == 3 || method == 5) return true;
  // Methods 1 and 4 count only for a chip that was inserted. "410302" gives 1, so it is allowed on
  // contact and refused on contactless.
  return !contactless(txn) && (method == 1 || method == 4);
}

bool cashback_wanted(const h_txn_t* txn) {
  // Every condition must hold. A request that already names a cash back amount is not asked again,
  // a purchase equal to the merchant's minimum qualifies, and a minimum that is absent or
  // unreadable counts as 0. A contactless read passes only if it is a chip read too, and then
  // faces the chip checks below.
  if (!txn->dev || !(txn->card_class & (kDebitClasses | H_CARDCLASS_EBTCB)) || !is_sale(txn) ||
      !(industry(txn) & (kIndustryGrocery | kIndustryRetail)) || req(txn, "cashbackamount") ||
      !has_value(merch_amount(txn, "cashback")) ||
      h_txn_calc_amount_num(txn) < cents_of(merch_amount(txn, "cashback_purchmin"), 0) ||
      !(txn->dev_caps & kCapSelectAmount) || (txn->flags & H_FLAG_NOCASHBACK) ||
      (contactless(txn) && !chip_read(txn)))
    return false;
  // The remaining two conditions concern chip data and loaded keys, so a card read without the
  // chip is settled here.
  if (!chip_read(txn)) return true;
  return (txn->keys_loaded & H_KEYS_LOADED_CASHBACK_ALLOWED) && chip_cvm_allows_cashback(txn);
}

K_state_machine_status_t state_cashback_check(void* arg, uint64_t*) {
  return cashback_wanted(T(arg)) ? kNext : kDone;
}

K_state_machine_status_t state_cashback_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const KD_result_t r = KD_dev_select_amount(txn->dev, KD_AMOUNT_TYPE_CASHBACK, h_get_trantype(txn),
                                             total(txn), h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  request_failure(txn, "Cash Back", r);
  return kError;
}

K_state_machine_status_t state_cashback_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const Completion c = h::ops::take(txn);
  switch (c.code) {
    case KD_RESULT_SUCCESS: {
      const char* amount = c.kv ? K_hash_dict_get(c.kv.get(), "amount") : nullptr;
      int64_t cents = 0;
      // A success without a readable amount means no cash back, not a failure: the sale goes on
      // unchanged.
      if (!has_value(amount) || !K_atofi_prec(amount, 0, &cents)) return kDone;
      int64_t max = cents_of(merch_amount(txn, "cashbackmax"), 0);
      // A limit that is absent, unreadable or zero becomes 10000 cents. With that default 100.00
      // is accepted, and 100.01 leads to the over-limit message.
      if (max == 0) max = 10000;
      if (cents > max) {
        *next_id = kCbMax;
        return kNext;
      }
      txn->cashback = money(cents);
      // kDone, because the states that follow this one show the over-limit message; kNext without
      // a target would run into them.
      return kDone;
    }
    case KD_RESULT_CANCEL:
      // The shared helper's "go on" becomes kDone here, for the same reason: kNext would enter the
      // over-limit states.
      return amount_prompt_canceled(txn) == kNext ? kDone : kError;
    default:
      return other_result(txn, c, "Cash Back", "Timeout waiting for cashback entry");
  }
}

K_state_machine_status_t state_cashback_max(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  *next_id = kCbCheck;
  // The message is a courtesy. If the device has no text display or the call fails, the target
  // stays kCbCheck, and the question is repeated at once without the wait or the delay.
  if ((txn->dev_caps & H_DEV_CAP_TEXT_DISPLAY) &&
      KD_dev_display_message(txn->dev, KD_MSG_CASHBACK_MAX_EXCEEDED, h_devices_event_done, txn) ==
          KD_RESULT_SUCCESS)
    *next_id = kCbMaxWait;
  return kNext;
}

K_state_machine_status_t post_ask_again(void*, K_state_machine_status_t, uint64_t* next_id) {
  *next_id = kCbCheck;
  // Runs when the delay ends and ignores its status, so the question comes back whatever the delay
  // returned. The loop starts at the check, so the conditions are tested afresh each time.
  return kNext;
}

// ---- Amount and food amount confirmation ----

K_state_machine_status_t state_confirmamount_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const int64_t amount = h_txn_calc_amount_num(txn);
  // Nothing is asked when the device cannot confirm, when the request has no amount, or when the
  // computed total is zero. The text shows that computed total and not the raw "amount" of the
  // request.
  if (!(txn->dev_caps & KD_CAP_CONFIRM) || !req(txn, "amount") || amount == 0) return kDone;
  const std::string text = amount_text(txn, KD_MSG_AMOUNT_OK, amount, kLongText);
  const KD_result_t r = KD_dev_confirm(txn->dev, text.c_str(), nullptr, h_get_trantype(txn),
                                       total(txn), h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  h_txn_set_result(txn, H_ERRCODE_DEVICE_ERROR, "Requet Failure - Amount Confirmation: %s",
                   KD_result_to_str(r));
  return kError;
}

K_state_machine_status_t state_confirmamount_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = h::ops::take(txn);
  // A correction ends in an error here, since failed_result does not single it out. The food
  // question below goes through other_result, where a correction ends the machine as done.
  if (c.code != KD_RESULT_SUCCESS)
    return failed_result(txn, c, "Amount Confirmation", "Timeout waiting for amount confirmation");
  // An answer of "no" arrives as SUCCESS without a true "confirmed", and is turned into a cancel
  // of the transaction.
  if (confirmed(c)) return kNext;
  h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
  return kError;
}

K_state_machine_status_t state_confirmfood_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A food amount that is absent, unreadable or zero skips the question. The text shows the food
  // part alone, while the device call still gets the total of the whole transaction.
  const int64_t food = cents_of(req(txn, "h_foodamount"), 0);
  if (!(txn->dev_caps & KD_CAP_CONFIRM) || food == 0) return kDone;
  const std::string text = amount_text(txn, KD_MSG_FOOD_AMOUNT, food, kShortText);
  // Unlike the amount confirmation, a request the device does not accept is no error: the question
  // is dropped and the transaction goes on.
  return KD_dev_confirm(txn->dev, text.c_str(), nullptr, h_get_trantype(txn), total(txn),
                        h_devices_event_done, txn) == KD_RESULT_SUCCESS
             ? kNext
             : kDone;
}

K_state_machine_status_t state_confirmfood_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = h::ops::take(txn);
  // Only a success with a true "confirmed" passes. The next test can then take any other success
  // as a refusal.
  if (c.code == KD_RESULT_SUCCESS && confirmed(c)) return kNext;
  if (c.code == KD_RESULT_SUCCESS) {
    h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
    return kError;
  }
  return other_result(txn, c, "Confirm Food", "Timeout waiting for food amount confirmation");
}

// ---- Retry confirmation ----

// The retry question in 23 characters: the decline's text, cut so that " -" + RETRY + "?"
// stays whole.
std::string retry_question(const h_txn_t* txn) {
  const char* base = h::dict_value(txn->response, "printdata");
  // The texts are tried in order: the response's printdata, its verbiage, and last the device's
  // own message, where retry classes 2 and 5 pick the PIN error.
  if (!has_value(base)) base = h::dict_value(txn->response, "verbiage");
  if (!has_value(base)) {
    const bool pin = txn->retry_class == 2 || txn->retry_class == 5;
    base = h_get_display_message(txn, pin ? KD_MSG_PIN_ERROR : KD_MSG_ERROR);
  }
  const char* retry = h_get_display_message(txn, KD_MSG_RETRY);
  const std::string word = std::string(retry ? retry : "") + "?";
  const std::string suffix = " -" + word;
  // A long translation of the word could exceed the room by itself. The subtraction below is
  // unsigned and would wrap, so in that case the decline's text is dropped and only the word is
  // kept.
  if (suffix.size() > kShortText) return word.substr(0, kShortText);
  std::string text = base ? base : "";
  // If the word is "Retry", the suffix " -Retry?" takes 8 of the 23 characters and leaves 15.
  // "Insufficient funds" is cut to "Insufficient fu", giving "Insufficient fu -Retry?".
  if (text.size() > kShortText - suffix.size()) text.resize(kShortText - suffix.size());
  return text + suffix;
}

K_state_machine_status_t state_confirmretry_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!txn->dev || (txn->flags & H_FLAG_GUIONLY) || !(txn->dev_caps & KD_CAP_CONFIRM)) {
    // When nobody can be asked on the device, classes 3 and 6 are kept and every other class, 0
    // included, becomes 1.
    if (txn->retry_class != 3 && txn->retry_class != 6) txn->retry_class = 1;
    return kDone;
  }
  // These classes need no question. The rest go to the device, 6 among them, although it is left
  // alone when there is no device to ask.
  if (txn->retry_class == 0 || txn->retry_class == 1 || txn->retry_class == 3) return kDone;
  const std::string text = retry_question(txn);
  return KD_dev_confirm(txn->dev, text.c_str(), nullptr, h_get_trantype(txn), total(txn),
                        h_devices_event_done, txn) == KD_RESULT_SUCCESS
             ? kNext
             : kDone;
}

K_state_machine_status_t state_confirmretry_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = h::ops::take(txn);
  // A cancel is judged like a "no" and gets no "Canceled" result of its own, because that would
  // overwrite the decline's result. Both end in kError with the result untouched.
  if (c.code == KD_RESULT_SUCCESS || c.code == KD_RESULT_CANCEL)
    return confirmed(c) ? kNext : kError;  // not confirmed: the decline stands
  return other_result(txn, c, "Confirm Retry", "Timeout waiting for retry confirmation");
}

// ---- Zip code ----

K_state_machine_status_t state_zip_check(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // state_zip_result stores its answer under this same key, so a transaction that has already been
  // given a zip code is not asked again.
  const bool have_zip = txn->card_entry && h_enc_dict_get(txn->card_entry.get(), "zip", nullptr);
  const bool ask = txn->dev && (txn->dev_caps & KD_CAP_FREEFORM) && (txn->flags & H_FLAG_AVS) &&
                   !(txn->flags & H_FLAG_KEY) && (txn->card_class & H_CARDCLASS_CREDIT) &&
                   !have_zip;
  return ask ? kNext : kDone;
}

K_state_machine_status_t state_zip_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const KD_result_t r = KD_dev_input(txn->dev, KD_INPUTTYPE_ZIP, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  request_failure(txn, "Zip", r);
  return kError;
}

void merge_card_entry(h_txn_t* txn, K_hash_dict_t* plain) {
  // The merge takes the address of the pointer and may change it, so ownership is released first
  // and whatever comes back is stored again. Both callers give up the plain dictionary with this
  // call and must not use or free it afterwards.
  h_enc_dict_t* d = txn->card_entry.release();
  h_enc_dict_merge_dict(&d, plain);
  txn->card_entry.reset(d);
}

K_state_machine_status_t state_zip_result(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  const Completion c = h::ops::take(txn);
  // A correction is an error here, as failed_result treats it.
  if (c.code != KD_RESULT_SUCCESS)
    return failed_result(txn, c, "Zip", "Timeout waiting for zip entry");
  const char* input = c.kv ? K_hash_dict_get(c.kv.get(), "input") : nullptr;
  // Empty input is accepted: the flow goes on and no zip is stored.
  if (has_value(input)) {
    K_hash_dict_t* zip = K_hash_dict_create_request();
    K_hash_dict_insert(zip, "zip", input);
    merge_card_entry(txn, zip);
  }
  return kNext;
}

// ---- PIN and security code ----

// The merchant does not take the debit card's brand: the refusal's text, else NULL.
const char* debit_brand_refusal(const h_txn_t* txn) {
  // Without merchant info the types are 0, so each of the three brands below is refused. A debit
  // card whose type is not in the table passes without a check.
  const KC_cardtype_t types = merch(txn) ? merch(txn)->card_types : 0;
  struct Brand {
    KC_cardtype_t type;
    const char* text;
  };
  static constexpr Brand kBrands[] = {
      {KC_CARDTYPE_MC, "Mastercard Debit not supported by merchant account"},
      {KC_CARDTYPE_VISA, "Visa Debit not support by merchant account"},
      {KC_CARDTYPE_OTHERDEBIT, "Other Debit not supported by merchant account"},
  };
  for (const Brand& b : kBrands)
    if (txn->card_type == b.type && !(types & b.type)) return b.text;
  return nullptr;
}

K_state_machine_status_t state_pin_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The mask 0xBC contains both debit bits, 0x4 and 0x8, along with other classes. Those others
  // skip the brand check but still need an account and a PIN.
  if (chip_read(txn) || !(txn->card_class & 0xBC)) return kDone;
  if (txn->card_class & kDebitClasses) {
    if (const char* refusal = debit_brand_refusal(txn)) {
      h_txn_set_result(txn, H_ERRCODE_INVALID_USE, "%s", refusal);
      return kError;
    }
  }
  // The account text is this function's to free, on the refusal path as well as after the device
  // call.
  char* account = h_txn_get_account(txn);
  if (!has_value(account)) {
    free(account);
    h_txn_set_result(txn, H_ERRCODE_INVALID_USE,
                     "Account could not be determined and is required for pin");
    return kError;
  }
  // The PIN is encrypted under a master/session key when the transaction requires that scheme,
  // otherwise under DUKPT.
  const KD_pin_type_t type = txn->mac_ms_required ? KD_PIN_TYPE_MASTERSESSION : KD_PIN_TYPE_DUKPT;
  const KD_result_t r = KD_dev_pin(txn->dev, account, type, h_devices_event_done, txn);
  // Wiped before the result is even looked at, so success and failure both leave no account number
  // in freed memory. The order matters: the length is taken from the text itself, and the free
  // must come last.
  explicit_bzero(account, strlen(account));
  free(account);
  if (r == KD_RESULT_SUCCESS) return kNext;
  request_failure(txn, "PIN", r);
  return kError;
}

// SUCCESS keeps the result ("pin", "ksn") in the encrypted card entry only.
K_state_machine_status_t pin_result(h_txn_t* txn, const char* op, const char* timeout) {
  Completion c = h::ops::take(txn);
  if (c.code != KD_RESULT_SUCCESS) return other_result(txn, c, op, timeout);
  // The dictionary is released from the completion because the merge takes it over; leaving it
  // there would free it twice. A correction has already returned above, so it never changes the
  // card entry.
  if (c.kv) merge_card_entry(txn, c.kv.release());
  return kDone;
}

K_state_machine_status_t state_pin_result(void* arg, uint64_t*) {
  return pin_result(T(arg), "PIN", "Timeout waiting for PIN entry");
}

K_state_machine_status_t state_seccode_request(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // The class is compared whole, not as a bit, so a card that has another class bit beside gift is
  // not asked. The GIFTPIN flag must be set too.
  if (!txn->dev || txn->card_class != H_CARDCLASS_GIFT || !(txn->flags & H_FLAG_GIFTPIN))
    return kDone;
  // The security code is asked for through the PIN call with its own type and no account, which is
  // why no account lookup is needed here.
  const KD_result_t r =
      KD_dev_pin(txn->dev, nullptr, KD_PIN_TYPE_SECCODE, h_devices_event_done, txn);
  if (r == KD_RESULT_SUCCESS) return kNext;
  request_failure(txn, "Security code", r);
  return kError;
}

K_state_machine_status_t state_seccode_result(void* arg, uint64_t*) {
  return pin_result(T(arg), "Security code", "Timeout waiting for security code entry");
}

// ---- Signature ----

enum : uint64_t {
  // Ids 2 and 3 are the wait and the result of the device prompt. A captured image goes through
  // kSigProcess to kSigSend, while one the transaction already holds enters at kSigSend. Cancel
  // and timeout branch to kSigReverse, and other device failures go to kSigFailed.
  kSigRequest = 1,
  kSigReverse = 4,
  kSigProcess = 5,
  kSigSend = 6,
  kSigResponse = 7,
  kSigExchange = 8,
  kSigFailed = 9,
};

void need_signature(h_txn_t* txn) { put_response(txn, "h_need_signature", "yes"); }

bool text_is(const char* value, const char* word) { return value && strcasecmp(value, word) == 0; }

// Whether the approved transaction calls for the cardholder's signature.
bool signature_called_for(const h_txn_t* txn) {
  if (chip_read(txn)) {
    // The merchant's flag comes first and overrides whatever the chip's verification says.
    if (merch_flag(txn, "emvsuppresssig")) return false;
    const char* cvm = h::dict_value(txn->response, "rcpt_emv_cvm");
    // With no verification at all, only a debit card whose PIN was bypassed is asked to sign.
    // Otherwise one of the three signature methods must be named, so a response without the field
    // asks for none.
    if (text_is(cvm, "none"))
      return (txn->card_class & kDebitClasses) &&
             h_settings_truth(h::dict_value(txn->response, "rcpt_emv_pinbypass"));
    return text_is(cvm, "sig") || text_is(cvm, "pinsig") || text_is(cvm, "onlinepinsig");
  }
  // Cards read without the chip sign only if they are credit cards.
  if (!(txn->card_class & H_CARDCLASS_CREDIT)) return false;
  int64_t limit = 0;
  if (const h_merchinfo_t* m = merch(txn)) {
    auto it = m->nosig_limits.find(static_cast<KC_cardtype_t>(txn->card_type));
    // A limit for the card's brand replaces the general one, whether higher or lower. With a limit
    // of 2500 cents a total of 24.99 needs no signature and 25.00 does. Without merchant info the
    // limit stays 0, so a total of zero also calls for one.
    limit = it != m->nosig_limits.end() ? it->second : m->nosig_limit;
  }
  return h_txn_calc_amount_num(txn) >= limit;
}

K_state_machine_status_t state_signature_request(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  // The image is filed under the ttid, so without one there is nothing to attach it to.
  if (txn->ttid.empty()) return kDone;
  // A signature the transaction already holds is sent on directly, before the outcome, action and
  // industry tests below.
  if (!txn->signature.empty()) {
    *next_id = kSigSend;
    return kNext;
  }
  const h_kelvara_action_type_t cls = h_kelvara_action_get_type(txn);
  const char* present = req(txn, "cardpresent");
  // An absent "cardpresent" counts as present; only an explicit value that is not true rules the
  // signature out.
  if (txn->outcome != H_OUTCOME_APPROVED || cls == H_KELVARA_ACTION_BALANCE ||
      cls == H_KELVARA_ACTION_AVSONLY || cls == H_KELVARA_ACTION_ADMIN ||
      (present && !h_settings_truth(present)) ||
      (industry(txn) & (kIndustryEcommerce | kIndustryMailOrder)))
    return kDone;
  if (!signature_called_for(txn)) return kDone;
  const bool device_can = (txn->dev_caps & KD_CAP_SIGNATURE) &&
                          !(txn->flags & H_FLAG_NOSIGNATURE) && !txn->standin_approved;
  if (!device_can) {
    if (!(industry(txn) & kIndustryNoSignature)) need_signature(txn);  // the client collects it
    return kDone;
  }
  // The device is used only if the merchant may upload images, since the captured image would have
  // nowhere to go. Without that permission, or if the device does not start, the client is told to
  // collect the signature.
  const bool may_send = merch(txn) && h::dict_value(merch(txn)->admin_perms, "imageadd");
  if (may_send && KD_dev_signature(txn->dev, h_devices_event_done, txn) == KD_RESULT_SUCCESS)
    return kNext;
  need_signature(txn);
  return kDone;
}

K_state_machine_status_t state_signature_result(void* arg, uint64_t* next_id) {
  h_txn_t* txn = T(arg);
  const Completion c = h::ops::take(txn);
  switch (c.code) {
    case KD_RESULT_SUCCESS: {
      const char* image = c.kv ? K_hash_dict_get(c.kv.get(), "image") : nullptr;
      // A success without an image leaves an empty signature, which state_signature_process turns
      // into a request to the client.
      txn->signature = image ? image : "";
      *next_id = kSigProcess;
      return kNext;
    }
    case KD_RESULT_TIMEOUT:
      // With this setting a timeout keeps the approval: the client is told that a signature is
      // needed and that the prompt timed out. Any other value leads to a reversal.
      if (text_is(h_settings_get_str(H_SETTINGS_HALVANI_SIGNATURETIMEOUT, ""), "ignore")) {
        need_signature(txn);
        put_response(txn, "h_signature_timeout", "yes");
        return kDone;
      }
      h_txn_set_result(txn, H_ERRCODE_TIMEOUT, "Signature not captured");
      // The result and the reason are set before the jump, so they are in place when the reversal
      // runs.
      txn->reversal_reason = "CUSTOMERCANCEL";
      *next_id = kSigReverse;
      return kNext;
    case KD_RESULT_CANCEL:
      // A cancel reverses the approved payment regardless of the timeout setting.
      h_txn_set_result(txn, H_ERRCODE_CANCELED, "Canceled");
      txn->reversal_reason = "CUSTOMERCANCEL";
      *next_id = kSigReverse;
      return kNext;
    default:
      // Any other device result, a correction included, does not undo the approval; the client is
      // asked for the signature, and kSigFailed merely ends the machine.
      need_signature(txn);
      *next_id = kSigFailed;
      return kNext;
  }
}

K_state_machine_status_t post_done(void*, K_state_machine_status_t, uint64_t*) { return kDone; }

// Without a reversal machine the refusal's result stands.
K_state_machine_status_t state_no_reversal(void*, uint64_t*) { return kDone; }

K_state_machine_status_t state_signature_process(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  if (!txn->signature.empty()) return kNext;
  need_signature(txn);
  return kDone;
}

K_state_machine_status_t state_signature_send(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // Replaces any request the transaction still holds from an earlier exchange. The ttid ties the
  // image to the approved payment.
  txn->kel_req.reset(K_hash_dict_create(8, K_HASH_DICT_REQUEST));
  K_hash_dict_t* r = txn->kel_req.get();
  K_hash_dict_insert(r, "action", "admin");
  K_hash_dict_insert(r, "admin", "imageadd");
  K_hash_dict_insert(r, "image_type", "signature");
  K_hash_dict_insert(r, "ttid", txn->ttid.c_str());
  K_hash_dict_insert(r, "image", txn->signature.c_str());
  return kNext;
}

K_state_machine_status_t post_exchange(void*, K_state_machine_status_t sub, uint64_t*) {
  // Only an exchange that ended done goes on to the response; any other end stops the machine with
  // an error.
  return sub == kDone ? kNext : kError;
}

K_state_machine_status_t state_signature_response(void* arg, uint64_t*) {
  h_txn_t* txn = T(arg);
  // A refused upload does not affect the approval. The captured flag stays unset and the client is
  // asked for the signature.
  if (txn->kel_class == H_KEL_CLASS_OK)
    txn->flowflags |= H_FLOWFLAG_SIGCAPTURED;
  else
    need_signature(txn);
  return kDone;
}

K_state_machine_status_t state_done(void*, uint64_t*) { return kDone; }

}  // namespace

K_state_machine_t* h_create_state_machine_tip() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_TIP, "Tip", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Checking tip", state_tip_check, nullptr, 0);
  insert_tip_prompt(m);
  return m;
}

K_state_machine_t* h_create_state_machine_tip_standalone() {
  K_state_machine_t* m = K_state_machine_create(H_STATUS_TIP, "Tip", H_SM_FLAGS);
  K_state_machine_insert_state(m, 1, 0, "Checking tip", state_tip_standalone_check, nullptr, 0);
  insert_tip_prompt(m);
  // Reached after a success, a correction or a canceled prompt in a running transaction; the
  // refusals of the check end the machine before it.
  K_state_machine_insert_state(m, 5, 0, "Processing tip selection", state_tip_standalone_done,
                               nullptr, 0);
  return m;
}

K_state_machine_t* h_create_state_machine_cashback() {
  constexpr uint32_t s = H_STATUS_CASHBACK;
  K_state_machine_t* m = K_state_machine_create(s, "Cashback", H_SM_FLAGS);
  K_state_machine_insert_state(m, kCbCheck, 0, "Checking cashback configuration",
                               state_cashback_check, nullptr, 0);
  insert_prompt(m, kCbRequest, s, "Requesting cashback", state_cashback_request,
                "Waiting for cashback selection", s, "Processing cashback amount",
                state_cashback_result);
  // The result state ignores how showing the message went, and the flow moves on to the delay that
  // gives the cardholder time to read it.
  insert_prompt(m, kCbMax, s, "Showing cashback over max message", state_cashback_max,
                "Showing cashback over max message", s, "Showing cashback over max message",
                h::ops::state_ignore);
  h::ops::insert_sub(m, kCbDelay, s, "Showing cashback over max message",
                     h_create_state_machine_delay_2s(), nullptr, post_ask_again);
  return m;
}

K_state_machine_t* h_create_state_machine_confirmamount() {
  constexpr uint32_t s = H_STATUS_CONFIRMAMOUNT;
  K_state_machine_t* m = K_state_machine_create(s, "Confirm amount", H_SM_FLAGS);
  insert_prompt(m, 1, s, "Requesting amount confirmation", state_confirmamount_request,
                "Waiting for amount confirmation", 0, "Processing amount confirmation",
                state_confirmamount_result);
  return m;
}

K_state_machine_t* h_create_state_machine_confirmfood() {
  constexpr uint32_t s = H_STATUS_CONFIRMFOOD;
  K_state_machine_t* m = K_state_machine_create(s, "Confirm food amount", H_SM_FLAGS);
  insert_prompt(m, 1, s, "Requesting food amount confirmation", state_confirmfood_request,
                "Waiting for food amount confirmation", 0, "Processing food amount confirmation",
                state_confirmfood_result);
  return m;
}

K_state_machine_t* h_create_state_machine_confirmretry() {
  constexpr uint32_t s = H_STATUS_CONFIRMRETRY;
  K_state_machine_t* m = K_state_machine_create(s, "Confirm retry", H_SM_FLAGS);
  insert_prompt(m, 1, s, "Requesting retry confirmation", state_confirmretry_request,
                "Waiting for retry confirmation", 0, "Processing retry confirmation",
                state_confirmretry_result);
  return m;
}

K_state_machine_t* h_create_state_machine_device_reqzip() {
  constexpr uint32_t s = H_STATUS_INPUT;
  K_state_machine_t* m = K_state_machine_create(s, "Zip code - device", H_SM_FLAGS);
  // The check needs a state of its own, so the prompt starts at id 2. The PIN and security code
  // machines have none: their request states do the checks and end the machine themselves.
  K_state_machine_insert_state(m, 1, s, "Checking for zip code entry", state_zip_check, nullptr, 0);
  insert_prompt(m, 2, s, "Requesting zip code", state_zip_request, "Requesting zip code", 0,
                "Requesting zip code", state_zip_result);
  return m;
}

K_state_machine_t* h_create_state_machine_pin() {
  constexpr uint32_t s = H_STATUS_PIN;
  K_state_machine_t* m = K_state_machine_create(s, "PIN", H_SM_FLAGS);
  insert_prompt(m, 1, s, "Requesting PIN", state_pin_request, "Requesting PIN", 0, "Requesting PIN",
                state_pin_result);
  return m;
}

K_state_machine_t* h_create_state_machine_seccode() {
  constexpr uint32_t s = H_STATUS_PIN;
  K_state_machine_t* m = K_state_machine_create(s, "Security code", H_SM_FLAGS);
  insert_prompt(m, 1, s, "Requesting security code", state_seccode_request,
                "Requesting security code", 0, "Requesting security code", state_seccode_result);
  return m;
}

K_state_machine_t* h_create_state_machine_signature() {
  constexpr uint32_t s = H_STATUS_SIGNATURE;
  constexpr uint32_t k = H_STATUS_KELVARA;
  // The machine itself has status 0. The signature status appears only from the wait state on, so
  // a transaction that needs no signature does not announce one.
  K_state_machine_t* m = K_state_machine_create(0, "Signature", H_SM_FLAGS);
  K_state_machine_insert_state(m, kSigRequest, 0, "Requesting signature", state_signature_request,
                               nullptr, 0);
  K_state_machine_insert_state(m, 2, s, "Requesting signature", h_devices_wait_for_device, nullptr,
                               0);
  K_state_machine_insert_state(m, 3, s, "Requesting signature", state_signature_result, nullptr, 0);
  // There may be no reversal machine. A plain state then takes the same id, so the jumps to
  // kSigReverse have a target in either case.
  K_state_machine_t* reversal = h::flows::machine(h::flows::Machine::kReversal, nullptr);
  if (reversal)
    h::ops::insert_sub(m, kSigReverse, H_STATUS_REVERSAL, "Attempting to reverse transaction",
                       reversal, nullptr, post_done);
  else
    K_state_machine_insert_state(m, kSigReverse, H_STATUS_REVERSAL,
                                 "Attempting to reverse transaction", state_no_reversal, nullptr,
                                 0);
  K_state_machine_insert_state(m, kSigProcess, s, "Processing signature", state_signature_process,
                               nullptr, 0);
  K_state_machine_insert_state(m, kSigSend, k, "Sending signature to the Payment Server",
                               state_signature_send, nullptr, 0);
  if (!h_flow_insert_kelvara_step(m, kSigExchange, k, "Sending signature to the Payment Server",
                                  nullptr, post_exchange))
    K_state_machine_insert_state(m, kSigExchange, k, "Sending signature to the Payment Server",
                                 state_signature_response, nullptr, 0);
  // Inserted after the exchange even though its id is lower, as it reads the kel_class of the
  // server's answer.
  K_state_machine_insert_state(m, kSigResponse, 0, "Processing signature response",
                               state_signature_response, nullptr, 0);
  K_state_machine_insert_state(m, kSigFailed, 0, "Processing signature response", state_done,
                               nullptr, 0);
  return m;
}
