// Result codes and verbiage of a transaction, and the payment server request filled from the
// card entry and the client's request.
#include "core/results.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/helpers.h"
#include "core/receipt_data.h"

namespace {

// Records the outcome of a transaction and fills its payment server request. The setters store the
// result code in the transaction and put verbiage, code and error code name into its response,
// which is created on first use; only the report variant leaves the response alone. The loaders
// copy pairs of the card entry and of the client's request into `kel_req`, leaving out internal
// keys. The hooks are the one state shared between transactions, and this mutex guards them.
std::mutex hooks_mutex;
h_results_hooks_t hooks{};

// The returned pointer is borrowed: `d` keeps ownership, and the pointer is good only until `d` is
// reset.
K_hash_dict_t* ensure(h::Dict& d) {
  if (!d) d.reset(K_hash_dict_create_request());
  return d.get();
}

// One pass for the usual short text; a second only for a longer one.
std::string vformat(const char* format, va_list ap) {
  char small[256];
  va_list copy;
  // The first vsnprintf uses up its argument list, so it works on a copy and `ap` stays fresh for
  // the second pass.
  va_copy(copy, ap);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  // `n` excludes the terminator. An error, which is negative, gives an empty string just as an
  // empty result does.
  if (n <= 0) return std::string();
  // A text of 255 characters still fits with its terminator; one of 256 was cut short and is
  // formatted again into 257 bytes.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::vector<char> buf(static_cast<size_t>(n) + 1);
  std::vsnprintf(buf.data(), buf.size(), format, ap);
  return std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

namespace h {

const char* dict_value(const Dict& d, const char* key) {
  return d ? K_hash_dict_get(d.get(), key) : nullptr;
}

int kelvara_action_class(const char* action) {
  struct Row {
    const char* name;
    int cls;
  };
  static constexpr Row kRows[] = {
      {"sale", 1},        {"redemption", 1},  {"purchase", 1},    {"force", 1},
      {"tip", 1},         {"ebtcbcash", 1},   {"ebtcbsale", 1},   {"ebtfssale", 1},
      {"ebtfsvoucher", 1}, {"incremental", 1}, {"preauth", 1},     {"activate", 5},
      {"issue", 5},       {"return", 2},      {"merchreturn", 2}, {"refund", 2},
      {"reload", 2},      {"credit", 2},      {"ebtfsreturn", 2}, {"void", 2},
      {"balanceinq", 3},  {"ebtcbbalance", 3}, {"ebtfsbalance", 3}, {"avsonly", 4},
      {"admin", 7},       {"cardtype", 7},    {"cashout", 8},
  };
  // 0 stands for "no class": a null, empty or unlisted action gets it. Names are compared without
  // regard to case.
  if (!action || !*action) return 0;
  for (const Row& r : kRows)
    if (iequals(action, r.name)) return r.cls;
  return 0;
}

int kelvara_action_class(const h_txn_t* txn) {
  if (!txn) return 0;
  // A tab is class 1 whatever action name the request holds.
  if (txn->action == H_ACTION_TAB) return 1;
  int cls = kelvara_action_class(dict_value(txn->request, key::kPsAction));
  // This tests a bit and not equality: of the classes in the table, 2, 3 and 7 have it and become
  // 6 for a gift card, while 1, 4, 5 and 8 stay.
  if ((cls & 2) && txn->card_class == H_CARDCLASS_GIFT) cls = 6;
  return cls;
}

}  // namespace h

void h_results_set_hooks(const h_results_hooks_t* table) {
  std::scoped_lock lock(hooks_mutex);
  // A null table resets the hooks to an empty one, which callers take as "no hook set".
  hooks = table ? *table : h_results_hooks_t{};
}

void h_txn_set_result(h_txn_t* txn, int kind, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  h_txn_set_result_v(txn, kind, format, ap);
  va_end(ap);
}

namespace {

// The end of h_txn_set_result_dict once the pairs are in: the code and the error code name.
void finish_result(h_txn_t* txn, int kind, K_hash_dict_t* resp) {
  txn->result = kind;
  // Runs after the caller's pairs are in, because it has to correct them: a code of "auth", in any
  // case, must not stand beside a result that is not a success.
  const char* code = K_hash_dict_get(resp, h::key::kCode);
  if (code && h::iequals(code, "auth") && kind != H_ERRCODE_SUCCESS)
    K_hash_dict_insert(resp, h::key::kCode, "DENY");
  const char* name = h_errcode_from_enum(kind);
  // A result code without a name is still reported, as "FAILURE".
  K_hash_dict_insert(resp, h::key::kErrorCode, name ? name : "FAILURE");
}

}  // namespace

void h_txn_set_result_v(h_txn_t* txn, int kind, const char* format, va_list ap) {
  if (!txn) return;
  // The verbiage goes straight into the response: what merging a dictionary of that one pair
  // does, an empty text removing an earlier verbiage.
  K_hash_dict_t* resp = ensure(txn->response);
  if (!format || !*format) {
    K_hash_dict_remove(resp, h::key::kVerbiage);
  } else if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
    // A format of exactly "%s" skips the formatting and its buffers. va_arg consumes `ap`, which
    // is fine because this branch does not go on to vformat.
    const char* text = va_arg(ap, const char*);
    if (text && *text)
      K_hash_dict_insert(resp, h::key::kVerbiage, text);
    else if (text)
      K_hash_dict_remove(resp, h::key::kVerbiage);
    else
      K_hash_dict_insert(resp, h::key::kVerbiage, "(null)");  // as printf writes it
  } else {
    std::string text = vformat(format, ap);
    if (text.empty())
      K_hash_dict_remove(resp, h::key::kVerbiage);
    else
      K_hash_dict_insert(resp, h::key::kVerbiage, text.c_str());
  }
  finish_result(txn, kind, resp);
  // Comes last so that the response is complete by then. h_txn_set_result_dict does not make this
  // call; its caller h_txn_set_device_inuse_error makes it itself.
  h_txn_update_rcpt_data(txn);
}

void h_txn_set_result_dict(h_txn_t* txn, int kind, const K_hash_dict_t* d) {
  if (!txn) return;
  K_hash_dict_t* resp = ensure(txn->response);
  K_hash_dict_merge(resp, d);
  // An empty verbiage in `d` asks for removal, just as an empty format does in h_txn_set_result_v.
  const char* verbiage = d ? K_hash_dict_get(d, h::key::kVerbiage) : nullptr;
  if (verbiage && !*verbiage) K_hash_dict_remove(resp, h::key::kVerbiage);
  finish_result(txn, kind, resp);
}

// Sets only the result and the report text. A null text empties an earlier report.
void h_txn_set_result_cvs(h_txn_t* txn, int kind, const char* text) {
  if (!txn) return;
  txn->result = kind;
  txn->csv_report = text ? text : "";
}

void h_txn_set_device_inuse_error(h_txn_t* txn, const char* uid) {
  if (!txn) return;
  // The table is copied under the lock and the hook called after its release, so a slow hook holds
  // up nobody and one that calls h_results_set_hooks does not deadlock.
  h_results_hooks_t t;
  {
    std::scoped_lock lock(hooks_mutex);
    t = hooks;
  }
  h::Dict d(K_hash_dict_create_request());
  K_hash_dict_insert(d.get(), h::key::kVerbiage, "Device is currently in use by another caller");
  // The holder's id is an extra: without a hook, a uid or a known holder, the error is reported
  // with the verbiage alone.
  if (t.device_holder && uid && *uid) {
    std::string holder = t.device_holder(uid);
    if (!holder.empty()) K_hash_dict_insert(d.get(), h::key::kId, holder.c_str());
  }
  h_txn_set_result_dict(txn, H_ERRCODE_DEVICE_INUSE, d.get());
  h_txn_update_rcpt_data(txn);
}

bool h_result_closes_device(int result) {
  return result == H_ERRCODE_DEVICE_ERROR || result == H_ERRCODE_DEVICE_NOT_LOADED ||
         result == H_ERRCODE_FAILURE;
}

void h_txn_load_card_data_into_kelvara_req(h_txn_t* txn) {
  if (!txn) return;
  K_hash_dict_t* req = ensure(txn->kel_req);
  if (txn->card_entry) {
    // The unencrypted copy belongs to this block and is freed at its end. If there is none, the
    // loop does not run.
    h::Dict plain(h_enc_dict_to_unenc(txn->card_entry.get()));
    size_t pos = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    while (plain && K_hash_dict_next(plain.get(), &pos, &key, &value)) {
      if (h::istarts_with(key, "h_") || h::iequals(key, "error")) continue;
      K_hash_dict_insert(req, key, value);
    }
  }
  // Inserted after the card's pairs, so that this value comes last if the card entry has the same
  // key.
  if (txn->no_chip_reader) K_hash_dict_insert(req, "emv_fallback", "nochipterm");
}

void h_txn_load_req_data_into_kelvara_req(h_txn_t* txn) {
  if (!txn) return;
  K_hash_dict_t* req = ensure(txn->kel_req);
  const bool passthrough = txn->action == H_ACTION_PASSTHROUGH;
  size_t pos = 0;
  const char* key = nullptr;
  const char* value = nullptr;
  while (txn->request && K_hash_dict_next(txn->request.get(), &pos, &key, &value)) {
    if (h::istarts_with(key, "h_") || h::iequals(key, "error")) continue;
    // Receipt keys stay out of the request, except for rcpt_user_notes; a passthrough sends them
    // all.
    if (h::istarts_with(key, "rcpt_") && !passthrough && !h::iequals(key, "rcpt_user_notes"))
      continue;
    K_hash_dict_insert(req, key, value);
  }
  // The default applies only if no timeout is in `req` yet, whether from the client or from pairs
  // loaded earlier.
  if (!K_hash_dict_exists(req, "timeout")) K_hash_dict_insert(req, "timeout", "30");
}

namespace {

// The value for the card type wins, then the default. An empty text counts as absent in both
// places, so the result is either a non-empty text or null.
const char* by_card_type(const K_hash_dict_t* per_type, const char* dflt, const char* cardtype) {
  const char* v = per_type && cardtype ? K_hash_dict_get(per_type, cardtype) : nullptr;
  if (v && *v) return v;
  return dflt && *dflt ? dflt : nullptr;
}

}  // namespace

const char* h_txn_get_merch_id(const h_txn_t* txn, const char* cardtype) {
  return by_card_type(h::merch::merch_ids(txn), h::merch::merch_id(txn), cardtype);
}

const char* h_txn_get_merch_proc(const h_txn_t* txn, const char* cardtype) {
  return by_card_type(h::merch::processors(txn), h::merch::processor(txn), cardtype);
}
