// The merchant record and its three loaders: user permissions and card parameters (CSV with a
// header row) and terminal parameters (the dictionary text form).

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include "core/config/settings.h"
#include "core/results/results.h"
#include "core/txn/merch_access.h"
#include "core/util/dict_text.h"
#include "core/vocab/vocab.h"
#include "flows/merchant/merchinfo.h"
#include "kbase/csv.h"
#include "kbase/money.h"
#include "kdevices/kd_enums.h"

namespace {

using Csv = std::unique_ptr<K_csv_t, decltype(&K_csv_destroy)>;

// Several codes may share a value, so the way back is not exact: "e" is stored as 4, and
// h_merchinfo_to_code answers "m" for it.
struct Industry {
  const char* code;
  uint32_t value;
};
// The first row of a value gives its letters back.
constexpr Industry kIndustries[] = {{"r", 1},  {"m", 4},   {"e", 4},  {"f", 8},
                                    {"h", 16}, {"af", 32}, {"g", 64}, {"rs", 128}};

// 0 stands for no industry. load_cardparams relies on it to go on looking in later rows after an
// unknown code.
uint32_t industry_of(std::string_view code) {
  for (const Industry& i : kIndustries)
    if (h::iequals(code, i.code)) return i.value;
  return 0;
}

h::Dict new_dict() { return h::Dict(K_hash_dict_create(16, K_HASH_DICT_REQUEST)); }

// Changes ASCII letters only, whatever the locale. Flags are stored and looked up through it, so
// both sides must keep using it.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A missing column and an empty cell both come back as "", so callers test the first character,
// not the pointer. The text belongs to csv and must be used while that lives.
const char* cell(const K_csv_t* csv, const char* name, size_t row) {
  const char* v = K_csv_get_cell(csv, name, row);
  return v ? v : "";
}

// The first line is taken as column names, so row 0 is the first data row. A null text gives an
// empty pointer, which the loaders refuse like unparsable data.
Csv parse_csv(const char* text) {
  return Csv(text ? K_csv_parse(text, strlen(text), ',', '"', K_CSV_HEADER, nullptr, 0) : nullptr,
             K_csv_destroy);
}

const char* get(const K_hash_dict_t* d, const char* key) {
  const char* v = d ? K_hash_dict_get(d, key) : nullptr;
  return v ? v : "";
}

// An empty value leaves the key absent, so readers can take a present key as a filled one.
void put_if(K_hash_dict_t* d, const char* key, const char* value) {
  if (*value) K_hash_dict_insert(d, key, value);
}

// "12345678" gives "5678"; a text of four characters or fewer is kept whole.
std::string last_four(std::string_view s) {
  return std::string(s.size() > 4 ? s.substr(s.size() - 4) : s);
}

// Any one of a group's names grants the whole group.
void expand_groups(K_hash_dict_t* perms) {
  static const std::vector<std::vector<const char*>> kGroups = {
      {"return", "reload", "credit", "merchreturn", "refund"},
      {"sale", "redemption", "purchase"},
      {"activate", "issue"},
  };
  // No name is in two groups, so one group's expansion cannot set off another. A user with only
  // "refund" ends up with "return", "reload", "credit" and "merchreturn" too.
  for (const auto& group : kGroups) {
    const bool any = std::any_of(group.begin(), group.end(),
                                 [&](const char* n) { return K_hash_dict_exists(perms, n); });
    if (!any) continue;
    for (const char* n : group) K_hash_dict_insert(perms, n, "1");
  }
}

// The classes are bit sets that load_cardparams joins with OR, and some rows carry two bits. A
// name outside the table counts as 0x02.
uint32_t card_class_of(std::string_view name) {
  struct Row {
    const char* name;
    uint32_t cls;
  };
  static constexpr Row kRows[] = {{"ebt", 0x30},     {"gift", 0x40},       {"visadebit", 0x04},
                                  {"mcdebit", 0x04}, {"otherdebit", 0x0C}, {"interac", 0x80}};
  for (const Row& r : kRows)
    if (h::iequals(name, r.name)) return r.cls;
  return 0x02;
}

// Lets only digits and dots through, which rules out signs, commas and blanks. The shape is left
// to K_money_to_cents: "1.2.3" passes here.
bool amount_chars(std::string_view s) {
  return !s.empty() && s.find_first_not_of("01234567890.") == std::string_view::npos;
}

// Items "TYPE:amount" set a card type's limit, a lone amount the general one; others are skipped.
void load_nosig_limits(h_merchinfo_t* m, std::string_view text) {
  // With "50.00|VISA:25.00" the general limit becomes 5000 and the one for VISA 2500. The callback
  // returns true even for a bad item, so the items after it are still read.
  h::for_each_part(text, '|', [m](std::string_view item) {
    const size_t colon = item.find(':');
    int64_t cents = 0;
    if (colon == std::string_view::npos) {
      const std::string amount(item);
      if (amount_chars(amount) && K_money_to_cents(amount.c_str(), &cents)) m->nosig_limit = cents;
      return true;
    }
    const std::string name(item.substr(0, colon));
    const std::string amount(item.substr(colon + 1));
    // 0 means the name is not a known card type, and the item is dropped.
    const KC_cardtype_t type = KC_cardtype_from_str(name.c_str());
    if (type && amount_chars(amount) && K_money_to_cents(amount.c_str(), &cents))
      m->nosig_limits[type] = cents;
    return true;
  });
}

// "124" gives 124, while "", "0", "124x" and numbers above 32 bits give 840. Base 10 is stated so
// that a leading zero does not mean octal: "036" is 36.
uint32_t code_or_840(const char* text) {
  char* end = nullptr;
  const unsigned long v = strtoul(text, &end, 10);
  if (!*text || *end || v == 0 || v > 0xFFFFFFFFul) return 840;
  return static_cast<uint32_t>(v);
}

// Returns false so that the three wrappers can chain it after `||`, where it runs only when the
// loader refused.
bool fail_load(h_txn_t* txn, const std::string& err) {
  h_txn_set_result(txn, H_ERRCODE_FAILURE, "%s", err.c_str());
  return false;
}

// An existing record is loaded into as it stands, not emptied first.
h_merchinfo_t* record(h_txn_t* txn) {
  if (!txn->merchinfo) txn->merchinfo = h_merchinfo_create();
  return txn->merchinfo;
}

}  // namespace

// Creates each dictionary up front, so loaders and readers can use them without a null check. A
// new dictionary member has to be added here as well.
h_merchinfo_s::h_merchinfo_s()
    : perms(new_dict()),
      admin_perms(new_dict()),
      merch_ids(new_dict()),
      processors(new_dict()),
      rcpt_fields(new_dict()),
      amounts(new_dict()) {}

h_merchinfo_t* h_merchinfo_create() { return new h_merchinfo_s(); }
void h_merchinfo_destroy(h_merchinfo_t* m) { delete m; }

// Copies member by member because the dictionaries are owned pointers. A member added to the
// struct must be added here too, or it falls back to its default in each record taken from the
// memo in merchinfo.cc.
h_merchinfo_t* h_merchinfo_copy(const h_merchinfo_t* m) {
  auto* c = new h_merchinfo_s();
  // The duplicate replaces the empty dictionary made by the constructor, which reset frees.
  auto dup = [](const h::Dict& from, h::Dict* to) { to->reset(K_hash_dict_duplicate(from.get())); };
  c->loaded = m->loaded;
  c->industry = m->industry;
  c->card_classes = m->card_classes;
  c->features = m->features;
  c->card_types = m->card_types;
  c->emv_contact_types = m->emv_contact_types;
  c->emv_contactless_types = m->emv_contactless_types;
  c->mac_types = m->mac_types;
  c->dukpt_mac_types = m->dukpt_mac_types;
  c->standin_types = m->standin_types;
  dup(m->perms, &c->perms);
  dup(m->admin_perms, &c->admin_perms);
  dup(m->merch_ids, &c->merch_ids);
  c->merch_id = m->merch_id;
  dup(m->processors, &c->processors);
  c->processor = m->processor;
  c->e2ekeys = m->e2ekeys;
  dup(m->rcpt_fields, &c->rcpt_fields);
  dup(m->amounts, &c->amounts);
  c->flags = m->flags;
  c->nosig_limits = m->nosig_limits;
  c->nosig_limit = m->nosig_limit;
  c->currency_code = m->currency_code;
  c->country_code = m->country_code;
  c->language = m->language;
  return c;
}

// The caller owns the result. A null list gives an empty dictionary, not a null pointer.
K_hash_dict_t* h_merchinfo_explode_perms(const char* names) {
  K_hash_dict_t* d = K_hash_dict_create(16, K_HASH_DICT_REQUEST);
  h::for_each_part(names ? names : "", '|', [d](std::string_view name) {
    // The length is passed because the part is a view into the list and has no terminator of its
    // own.
    K_hash_dict_insert_len(d, name.data(), name.size(), "1", 1);
    return true;
  });
  return d;
}

namespace h::merchinfo {

// Reads only the first data row. Both refusals come before anything is stored, so the record's
// permissions are then unchanged.
bool load_getperms(h_merchinfo_t* m, const char* text, std::string* err) {
  Csv csv = parse_csv(text);
  if (!csv || K_csv_get_numrows(csv.get()) == 0) {
    *err = "Invalid getperms data";
    return false;
  }
  if (!*cell(csv.get(), "obscure", 0)) {
    *err = "Only users with the obscure sensitive data flag set are allowed";
    return false;
  }
  m->perms.reset(h_merchinfo_explode_perms(cell(csv.get(), "trantypes", 0)));
  // Has to follow the reset, as it adds to the new dictionary. Only transaction permissions are
  // expanded; the admin ones stay as listed.
  expand_groups(m->perms.get());
  m->admin_perms.reset(h_merchinfo_explode_perms(cell(csv.get(), "admintypes", 0)));
  return true;
}

// Folds the rows together: type masks, classes and features are only ever added to, and merchant
// id, processor and industry keep the first usable value. It therefore suits a fresh record, such
// as load_merchinfo makes.
bool load_cardparams(h_merchinfo_t* m, const char* text, std::string* err) {
  Csv csv = parse_csv(text);
  if (!csv || K_csv_get_numrows(csv.get()) == 0) {
    *err = "Invalid cardparams data";
    return false;
  }
  for (size_t row = 0; row < K_csv_get_numrows(csv.get()); ++row) {
    const char* name = cell(csv.get(), "cardtype", row);
    if (!*name) continue;
    // An unknown name gives 0 and adds nothing to the type masks, but its merchant id, processor
    // and class are still taken from the row.
    const KC_cardtype_t t = KC_cardtype_from_str(name);
    m->card_types |= t;
    const char* mac = cell(csv.get(), "mac_required", row);
    if (h_settings_truth(mac)) m->mac_types |= t;
    if (h::iequals(mac, "dukpt")) m->dukpt_mac_types |= t;
    if (h_settings_truth(cell(csv.get(), "can_standin", row))) m->standin_types |= t;

    // Only the last four characters enter the record. The first id found also becomes the record's
    // general one.
    if (const char* id = cell(csv.get(), "auth_merchid", row); *id) {
      const std::string four = last_four(id);
      K_hash_dict_insert(m->merch_ids.get(), name, four.c_str());
      if (m->merch_id.empty()) m->merch_id = four;
    }
    if (const char* proc = cell(csv.get(), "auth_proc", row); *proc) {
      K_hash_dict_insert(m->processors.get(), name, proc);
      if (m->processor.empty()) m->processor = proc;
    }

    const uint32_t cls = card_class_of(name);
    m->card_classes |= cls;
    if (cls == 0x80) {
      if (m->mac_types) m->features |= H_MERCH_FEATURE_INTERAC_MAC;
      if (m->dukpt_mac_types) m->features |= H_MERCH_FEATURE_INTERAC_DUKPT_MAC;
    }
    // Stays open until a known code is found: an unknown code in one row leaves 0, and a later "r"
    // then sets 1.
    if (m->industry == 0) {
      if (const char* ind = cell(csv.get(), "indcode", row); *ind) m->industry = industry_of(ind);
    }
    if (const char* emv = cell(csv.get(), "emv", row); *emv) {
      // A cell may name both, as in "CONTACT|CONTACTLESS", and the type then goes into both masks.
      h::for_each_part(emv, '|', [m, t](std::string_view w) {
        if (h::iequals(w, "CONTACT")) m->emv_contact_types |= t;
        if (h::iequals(w, "CONTACTLESS")) m->emv_contactless_types |= t;
        return true;
      });
      if (m->emv_contact_types || m->emv_contactless_types) m->features |= H_MERCH_FEATURE_EMV;
    }
  }
  if (m->emv_contactless_types) m->features |= H_MERCH_FEATURE_CONTACTLESS;
  // Reached when no row had a card type name; the fallback is the class card_class_of gives an
  // unlisted name.
  if (m->card_classes == 0) m->card_classes = 0x02;
  return true;
}

bool load_termparams(h_merchinfo_t* m, const char* text, std::string* err) {
  h::Dict d(h_dict_deserialize(text));
  if (!d) {
    *err = "Invalid termparams data";
    return false;
  }
  const K_hash_dict_t* t = d.get();
  K_hash_dict_t* rcpt = m->rcpt_fields.get();
  for (const char* k : {"merch_name", "merch_addr1", "merch_phone", "merch_email", "merch_url"})
    put_if(rcpt, k, get(t, k));
  if (*get(t, "merch_addr1")) {
    put_if(rcpt, "merch_addr2", get(t, "merch_addr2"));
    put_if(rcpt, "merch_addr3", get(t, "merch_addr3"));
  }
  // The prefix is cut from the key: "merch_cashbackmax" is stored as "cashbackmax".
  for (const char* k :
       {"merch_cashback", "merch_cashbackmax", "merch_cashback_purchmin", "merch_tippercent"})
    put_if(m->amounts.get(), k + strlen("merch_"), get(t, k));
  h::for_each_part(get(t, "merch_flags"), '|', [m](std::string_view w) {
    m->flags.insert(lower(w));
    return true;
  });
  load_nosig_limits(m, get(t, "merch_msr_nosig_limit"));
  m->e2ekeys = h_settings_truth(get(t, "e2ekeys"));
  m->currency_code = code_or_840(get(t, "currencycode"));
  m->country_code = code_or_840(get(t, "countrycode"));
  // At most three characters are kept, and an absent language gives "en".
  const std::string lang = std::string(get(t, "merch_lang")).substr(0, 3);
  m->language = lang.empty() ? "en" : lang;
  return true;
}

}  // namespace h::merchinfo

bool h_merchinfo_user_load(h_txn_t* txn, const char* text) {
  std::string err;
  return h::merchinfo::load_getperms(record(txn), text, &err) || fail_load(txn, err);
}

bool h_merchinfo_cardparam_load(h_txn_t* txn, const char* text) {
  std::string err;
  return h::merchinfo::load_cardparams(record(txn), text, &err) || fail_load(txn, err);
}

bool h_merchinfo_termparams_load(h_txn_t* txn, const char* text) {
  std::string err;
  return h::merchinfo::load_termparams(record(txn), text, &err) || fail_load(txn, err);
}

// Industry 0 matches no row, so a missing transaction, a missing record and an unset industry all
// answer null.
const char* h_merchinfo_to_code(const h_txn_t* txn) {
  const uint32_t industry = txn && txn->merchinfo ? txn->merchinfo->industry : 0;
  for (const Industry& i : kIndustries)
    if (i.value == industry) return i.code;
  return nullptr;
}

// Rows are tried in order and the first one missing is reported. Without a record the features are
// 0, so the EMV and MAC rows drop out, but a transaction request still fails with "Missing admin
// permission".
bool h_merchinfo_verifyperms(const h_txn_t* txn, char* errbuf, size_t errlen) {
  const h_merchinfo_t* m = txn->merchinfo;
  const uint32_t features = m ? m->features : 0;
  // Needs both sides: the merchant's card parameters and the device's capabilities. If either
  // lacks it, the permissions tied to it are not asked for.
  const bool emv = (features & H_MERCH_FEATURE_EMV) && (txn->dev_caps & KD_CAP_EMV);
  const bool mac = (features & (H_MERCH_FEATURE_INTERAC_MAC | H_MERCH_FEATURE_INTERAC_DUKPT_MAC)) &&
                   (txn->dev_caps & (KD_CAP_MAC | KD_CAP_MACDUKPT));
  constexpr h_action_t kTxn =
      H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNSTART | H_ACTION_TAB;
  constexpr h_action_t kLoad = kTxn | H_ACTION_DEVICELOAD;
  constexpr h_action_t kReverse = H_ACTION_TXNREQUEST | H_ACTION_TXNQUICK | H_ACTION_TXNFINISH;
  struct Row {
    const char* perm;
    h_action_t actions;
    bool applies;
  };
  // "termload" has two rows because EMV or MAC alone is enough to require it. A device load with
  // neither needs no permission, and H_ACTION_TXNFINISH needs only "reversal" and "void".
  const Row rows[] = {
      {"termload", kLoad, emv},     {"termload", kLoad, mac},   {"admin", kTxn, true},
      {"cardtype", kTxn, true},     {"emvcomplete", kTxn, emv}, {"interacmac", kTxn, mac},
      {"reversal", kReverse, true}, {"void", kReverse, true},
  };
  for (const Row& r : rows) {
    if (!(txn->action & r.actions) || !r.applies) continue;
    if (m && K_hash_dict_exists(m->perms.get(), r.perm)) continue;
    if (errbuf && errlen) snprintf(errbuf, errlen, "Missing %s permission", r.perm);
    return false;
  }
  return true;
}

// The answer is either the request's own text or a constant, so it must not be freed or kept
// beyond the request. A request without an action gives "".
const char* h_kelvara_ebt_mapped_type(const h_txn_t* txn) {
  const char* action = h::dict_value(txn->request, "action");
  if (!action) return "";
  // Names that are already EBT ones pass unchanged, so mapping a mapped name alters nothing.
  if (h::istarts_with(action, "ebt")) return action;
  const int cls = h::kelvara_action_class(action);
  if (cls < 1 || cls > 3) return action;
  static const char* const kFs[] = {"ebtfssale", "ebtfsreturn", "ebtfsbalance"};
  static const char* const kCb[] = {"ebtcbsale", "ebtcbreturn", "ebtcbbalance"};
  // The tables follow the action classes 1 to 3, hence the minus one: class 1 with
  // H_CARDCLASS_EBTFS picks kFs[0], "ebtfssale".
  if (txn->card_class == H_CARDCLASS_EBTFS) return kFs[cls - 1];
  if (txn->card_class == H_CARDCLASS_EBTCB) return kCb[cls - 1];
  return action;
}

uint32_t h_merchinfo_features(const h_txn_t* txn) {
  return txn->merchinfo ? txn->merchinfo->features : 0;
}

// No record or no name counts as not permitted.
bool h_merchinfo_user_permitted(const h_txn_t* txn, const char* name) {
  return txn->merchinfo && name && K_hash_dict_exists(txn->merchinfo->perms.get(), name);
}

bool h_merchinfo_has_flag(const h_merchinfo_t* m, const char* name) {
  // The name is lowered because load_termparams stored the flags that way.
  return m && name && m->flags.count(lower(name)) != 0;
}
