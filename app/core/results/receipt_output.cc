// Receipt blocks rendered by the receipt library into the reply, and the standalone receipts.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/settings.h"
#include "core/results/receipt_data.h"
#include "core/results/results.h"
#include "core/txn/language.h"
#include "core/txn/merch_access.h"
#include "core/util/dict_text.h"
#include "krcpt/rcpt.h"

namespace {

// Receipts are rendered along two paths that share base_attrs and receipt_input. The reply path
// works out the wanted types from the request or the settings, renders each type from one snapshot
// of the data and stores the blocks in the response under prefixed names. The standalone path
// renders plain text only and joins the blocks into one merchant and one customer text kept in the
// transaction. On both paths the processor "spdh" selects a different plain generator.
constexpr uint32_t kCountryCanada = 124;
constexpr char kCrlf[] = "\r\n";

bool one_of(h_action_t action, h_action_t set) {
  return action != 0 && (action & ~set) == 0 && (action & (action - 1)) == 0;
}

// A missing processor counts as not "spdh", so callers can pass a lookup's result directly.
bool is_spdh(const char* proc) { return proc && h::iequals(proc, "spdh"); }

// What the receipts are asked for: types, options and whether the customer copy uses the
// merchant's language.
struct RcptRequest {
  h::Dict options;
  std::string types;
  bool use_merch_lang = true;
};

h::Dict parse_options(const char* text) {
  h::Dict d(h_dict_deserialize(text));
  if (!d) d.reset(K_hash_dict_create_request());  // options that do not parse count as none
  return d;
}

// False means no receipt is wanted: the request does not ask and the settings do not enable it.
// Options, types and language choice come all from the request or all from the settings, never
// mixed.
bool rcpt_request(const h_txn_t* txn, RcptRequest* out) {
  const char* asked = h::dict_value(txn->request, h::key::kRcpt);
  // Empty and "no" count as not asking, which leaves the decision to the settings.
  if (asked && (!*asked || h::iequals(asked, "no"))) asked = nullptr;
  if (!asked) {
    if (!h_settings_get_bool(H_SETTINGS_RCPT_ENABLE, false)) return false;
    out->options = parse_options(h_settings_get_value(H_SETTINGS_RCPT_PARAMS));
    out->types = h_settings_get_str(H_SETTINGS_RCPT_TYPE, "");
    const char* use = h_settings_get_value(H_SETTINGS_RCPT_USE_MERCH_LANG);
    // An unset value means the merchant's language; the request branch gets the same default
    // through "yes".
    out->use_merch_lang = !use || h_settings_truth(use);
    return true;
  }
  out->options = parse_options(asked);
  const char* types = K_hash_dict_get(out->options.get(), "type");
  // May stay empty, also when the options did not parse; h_txn_update_rcpt_output then falls back
  // to "plain".
  out->types = types ? types : "";
  const char* use = K_hash_dict_get(out->options.get(), "use_merch_lang");
  out->use_merch_lang = h_settings_truth(use ? use : "yes");
  return true;
}

// Leaves `cust_lang` zeroed; each caller has to set it by its own rule before rendering.
K_rcpt_attrs_t base_attrs(const h_txn_t* txn) {
  K_rcpt_attrs_t attrs{};
  attrs.merch_lang = K_rcpt_lang_from_str(h::merch::language(txn));
  attrs.country = h::merch::country_code(txn);
  attrs.currency = h::merch::currency_code(txn);
  attrs.industry = h_industry_to_rcpt_industry(txn);
  return attrs;
}

// The response with the request's pairs merged over it.
h::Dict receipt_input(const h_txn_t* txn) {
  // A duplicate, so that merging the request does not put its pairs into the reply.
  h::Dict data(txn->response ? K_hash_dict_duplicate(txn->response.get())
                             : K_hash_dict_create_request());
  K_hash_dict_merge(data.get(), txn->request.get());
  return data;
}

// Reads decimal digits only: "40" goes 4, then 4 * 10 + 0 = 40. Absent, empty, overflowing or
// mixed text such as "4x" gives 0, so a caller cannot tell these from a real "0".
size_t unsigned_option(const K_hash_dict_t* options, const char* key) {
  const char* v = K_hash_dict_get(options, key);
  if (!v || !*v) return 0;
  size_t n = 0;
  for (const char* p = v; *p; ++p) {
    if (*p < '0' || *p > '9') return 0;
    size_t d = static_cast<size_t>(*p - '0');
    // Tested before multiplying, as n * 10 + d would otherwise wrap silently.
    if (n > (SIZE_MAX - d) / 10) return 0;
    n = n * 10 + d;
  }
  return n;
}

// Null for an unknown type, which the caller's loop passes over. "line_len" and "line_break"
// affect only the general plain generator.
h::Dict render(std::string_view type, const K_hash_dict_t* data, const K_rcpt_attrs_t& attrs,
               const K_hash_dict_t* options) {
  if (h::iequals(type, "plain")) {
    if (is_spdh(K_hash_dict_get(data, "merch_proc")))
      return h::Dict(K_rcpt_generate_plain_moneris(data, &attrs));
    return h::Dict(K_rcpt_generate_plain(data, &attrs, unsigned_option(options, "line_len"),
                                         K_hash_dict_get(options, "line_break")));
  }
  if (h::iequals(type, "html")) return h::Dict(K_rcpt_generate_html(data, &attrs));
  if (h::iequals(type, "xml")) return h::Dict(K_rcpt_generate_xml(data, &attrs));
  if (h::iequals(type, "json")) return h::Dict(K_rcpt_generate_json(data, &attrs));
  return nullptr;
}

}  // namespace

void h_txn_update_rcpt_output(h_txn_t* txn) {
  if (!txn) return;
  const h_action_t a = txn->action;
  // H_ACTION_TXNSTART is absent here although h_txn_add_receipt_data accepts it: a start gets
  // receipt pairs but no rendered blocks.
  const bool wanted =
      one_of(a, H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNFINISH |
                    H_ACTION_PASSTHROUGH | H_ACTION_PASSTHROUGHMAC) ||
      (a == H_ACTION_TAB && (txn->tab_action & H_TAB_CLOSE)) ||
      (a == H_ACTION_STANDIN && (txn->stored_action & H_STORED_GETRESP));
  if (!wanted || !h::merch::loaded(txn)) return;
  RcptRequest req;
  if (!rcpt_request(txn, &req)) return;

  K_rcpt_attrs_t attrs = base_attrs(txn);
  h_language_t cust = h_get_customer_language(txn);
  // A customer language outside the range from FR to IT is rendered as English.
  attrs.cust_lang = cust >= H_LANGUAGE_FR && cust <= H_LANGUAGE_IT ? cust : H_LANGUAGE_EN;
  if (req.use_merch_lang) attrs.cust_lang = attrs.merch_lang;

  std::vector<std::string_view> types;
  // The parts collected below are views into `req.types`, so `req` must stay unchanged until the
  // rendering loop ends.
  std::string_view list = req.types.empty() ? std::string_view("plain") : req.types;
  h::for_each_part(list, '|', [&](std::string_view t) {
    types.push_back(t);
    return true;
  });
  if (types.empty()) types.push_back("plain");

  // Taken once before the loop, so the blocks stored for one type do not become input for the
  // next.
  h::Dict data = receipt_input(txn);
  if (!txn->response) txn->response.reset(K_hash_dict_create_request());
  for (std::string_view type : types) {
    h::Dict blocks = render(type, data.get(), attrs, req.options.get());
    size_t pos = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    while (blocks && K_hash_dict_next(blocks.get(), &pos, &key, &value)) {
      std::string name = h::key::kRcptPrefix;
      // Counts the types asked for, not those rendered: "plain|foo" still names its blocks
      // "h_rcpt_plain_...", though "foo" yields none.
      if (types.size() > 1) name.append(type).append("_");
      name.append(key);
      K_hash_dict_insert(txn->response.get(), name.c_str(), value);
    }
  }
}

// Replaces both standalone texts of the transaction. The "h_rcpt" options and the receipt settings
// play no part; the line length is fixed at 40.
void h_txn_standalone_gen_receipt_data(h_txn_t* txn) {
  if (!txn) return;
  K_rcpt_attrs_t attrs = base_attrs(txn);
  // The customer copy leaves the merchant's language only for a French-speaking customer of a
  // merchant in Canada.
  attrs.cust_lang = h::merch::country_code(txn) == kCountryCanada &&
                            h_get_customer_language(txn) == H_LANGUAGE_FR
                        ? static_cast<K_rcpt_lang_t>(K_RCPT_LANG_FR)
                        : attrs.merch_lang;
  h::Dict data = receipt_input(txn);
  h::Dict blocks(is_spdh(h::dict_value(txn->resp_extra, "merch_proc"))
                     ? K_rcpt_generate_plain_moneris(data.get(), &attrs)
                     : K_rcpt_generate_plain(data.get(), &attrs, 40, kCrlf));
  // With an empty dictionary the loops below still run, and each text ends up as just the six
  // closing line breaks.
  if (!blocks) blocks.reset(K_hash_dict_create(0, 0));

  // The printing order of the known blocks; others with the same prefix follow in the dictionary's
  // order.
  static constexpr const char* kOrder[] = {"merch_info", "type",      "reference", "money",
                                           "disposition", "signature", "emv",       "notice"};
  for (const char* prefix : {"merch", "cust"}) {
    const std::string head = std::string(prefix) + "_";
    std::string text;
    for (const char* block : kOrder) {
      std::string key = head + block;
      const char* v = K_hash_dict_get(blocks.get(), key.c_str());
      if (v && *v) text.append(v).append(kCrlf).append(kCrlf);
      // Removed once handled, so the pass over the remaining blocks does not print it twice.
      K_hash_dict_remove(blocks.get(), key.c_str());
    }
    size_t pos = 0;
    const char* key = nullptr;
    const char* value = nullptr;
    while (K_hash_dict_next(blocks.get(), &pos, &key, &value)) {
      // The dictionary still holds the other copy's blocks, so the prefix is checked, underscore
      // included.
      if (std::string_view(key).starts_with(head) && *value)
        text.append(value).append(kCrlf).append(kCrlf);
    }
    for (int i = 0; i < 6; ++i) text.append(kCrlf);
    (prefix[0] == 'm' ? txn->standalone_merch_rcpt : txn->standalone_cust_rcpt) = std::move(text);
  }
}
