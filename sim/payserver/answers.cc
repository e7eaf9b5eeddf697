#include "answers.h"

#include <openssl/rand.h>

#include <charconv>
#include <cstdio>
#include <vector>

#include "cards.h"
#include "kbase/codec.hpp"
#include "kbase/money.hpp"
#include "load_data.h"
#include "scenario.h"
#include "standin_key.h"

namespace paysim {
namespace {

constexpr size_t kMaxBuffer = 20u << 20;  // a KADMIN log buffer stops growing here

// Financial actions and what they need.
struct ActionInfo {
  std::string_view name;
  bool needs_amount;
  bool balance;     // answers a balance
  bool keeps_ttid;  // works on an earlier transaction: the reply names its ttid
};
constexpr ActionInfo kFinancial[] = {
    {"sale", true, false, false},          {"purchase", true, false, false},
    {"redemption", true, true, false},     {"return", true, false, false},
    {"refund", true, false, false},        {"merchreturn", true, false, false},
    {"credit", true, false, false},        {"reload", true, true, false},
    {"preauth", true, false, false},       {"force", true, false, false},
    {"preauthcomplete", false, false, true}, {"incremental", true, false, true},
    {"tip", false, false, true},           {"adjust", false, false, true},
    {"void", false, false, true},          {"reversal", false, false, true},
    {"emvcomplete", false, false, true},   {"balanceinq", false, true, false},
    {"activate", true, true, false},       {"issue", true, true, false},
    {"cashout", false, true, false},       {"avsonly", false, false, false},
    {"ebtfssale", true, true, false},      {"ebtfsreturn", true, true, false},
    {"ebtfsbalance", false, true, false},  {"ebtfsvoucher", true, true, false},
    {"ebtcbsale", true, true, false},      {"ebtcbcash", true, true, false},
    {"ebtcbbalance", false, true, false},  {"ebtcbreturn", true, true, false},
};

const ActionInfo* financial_info(std::string_view action) {
  for (const ActionInfo& a : kFinancial)
    if (iequals(action, a.name)) return &a;
  return nullptr;
}

Reply kv(Pairs pairs) {
  Reply r;
  r.kv = std::move(pairs);
  return r;
}

Reply text(std::string body) {
  Reply r;
  r.kind = Reply::Kind::kText;
  r.text = std::move(body);
  return r;
}

Reply deny(const std::string& vorex, const std::string& verbiage) {
  return kv({{"code", "DENY"}, {"verbiage", verbiage}, {"vorex_code", vorex}});
}

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return std::string(bytes * 2, '0');
  return k::hex_encode(b, true);
}

std::string str(const Pairs& p, std::string_view key) {
  const std::string* v = find_pair(p, key);
  return v ? *v : std::string();
}

bool is_true(std::string_view v) {
  return iequals(v, "yes") || iequals(v, "true") || iequals(v, "1") || iequals(v, "on");
}

bool credentials_pass(const Pairs& req, const Scenario& sc) {
  if (sc.users.empty()) return true;
  const std::string* user = find_pair(req, "username");
  const std::string* pass = find_pair(req, "password");
  if (!user) {
    user = find_pair(req, "auth_apikey_id");
    pass = find_pair(req, "auth_apikey_secret");
  }
  if (!user || !pass) return false;
  auto it = sc.users.find(*user);
  return it != sc.users.end() && it->second == *pass;
}

bool on_deny_list(const Request& req, const Scenario& sc) {
  CardData card = request_card(req.pairs, req.decrypted);
  if (card.account.empty()) return false;
  for (const std::string& a : sc.deny_accounts)
    if (a == card.account) return true;
  return false;
}

// Issuer data of an approval: ARPC (91) and authorisation response code (8A) "00".
std::string issuer_data() { return "910A" + random_hex(8) + "3030" + "8A023030"; }

}  // namespace

void set_pair(Pairs* pairs, const std::string& key, const std::string& value) {
  for (auto& [k, v] : *pairs)
    if (iequals(k, key)) {
      v = value;
      return;
    }
  pairs->emplace_back(key, value);
}

void remove_pair(Pairs* pairs, const std::string& key) {
  std::erase_if(*pairs, [&](const auto& p) { return iequals(p.first, key); });
}

void Responder::buffer_line(const std::string& line) {
  std::scoped_lock lock(buffers_mu_);
  for (auto& [user, buf] : buffers_)
    if (buf.size() + line.size() < kMaxBuffer) {
      buf += line;
      buf += '\n';
    }
}

void Responder::answer(const Request& req, const Scenario& sc, const Rule* rule, Reply* out) {
  const std::string* user = sc.dupl_repeats ? find_pair(req.pairs, "username") : nullptr;
  const std::string* order = user ? find_pair(req.pairs, "ordernum") : nullptr;
  if (!order || order->empty()) {
    scripted(req, sc, rule, nullptr, out);
    return;
  }
  const std::pair<std::string, std::string> key(*user, *order);
  std::string first_ttid;
  bool repeat = false;
  {
    std::scoped_lock lock(seen_mu_);
    auto it = seen_.find(key);
    repeat = it != seen_.end();
    if (repeat) first_ttid = it->second;
  }
  const std::string* standin = find_pair(req.pairs, "standin");
  scripted(req, sc, rule, repeat && standin && is_true(*standin) ? &first_ttid : nullptr, out);
  const std::string* ttid = out->kind == Reply::Kind::kKv ? find_pair(out->kv, "ttid") : nullptr;
  std::scoped_lock lock(seen_mu_);
  std::string& kept = seen_[key];
  if (kept.empty() && ttid) kept = *ttid;
}

void Responder::scripted(const Request& req, const Scenario& sc, const Rule* rule,
                         const std::string* first_ttid, Reply* out) {
  Reply& r = *out;
  r.kind = Reply::Kind::kKv;
  r.kv.clear();
  r.text.clear();
  r.delay_ms = 0;
  if (rule && (rule->act == Act::kNoReply || rule->act == Act::kDrop)) {
    r.kind = rule->act == Act::kNoReply ? Reply::Kind::kNone : Reply::Kind::kDrop;
    r.delay_ms = rule->delay_ms;
    return;
  }
  if (rule && rule->act == Act::kReply) {
    for (const auto& [k, v] : rule->set) set_pair(&r.kv, k, v);
    r.delay_ms = rule->delay_ms;
    return;
  }
  if (rule && rule->act == Act::kText) {
    r = text(rule->text);
  } else if (!credentials_pass(req.pairs, sc)) {
    r = deny("ACCT_AUTHFAILED", "Authentication failed");
  } else if (first_ttid) {
    financial(req, "DUPL", &r);
    if (!first_ttid->empty()) set_pair(&r.kv, "ttid", *first_ttid);
  } else if (!rule || rule->act == Act::kAnswer) {
    builtin(req, sc, &r);
  } else if (rule->act == Act::kApprove) {
    financial(req, "AUTH", &r);
  } else if (rule->act == Act::kPartial) {
    financial(req, "AUTH", &r);
    std::string amount = rule->partial_amount;
    int64_t cents = 0;
    if (amount.empty() && k::parse_money(str(req.pairs, "amount"), &cents).ok())
      amount = k::format_money(cents / 2);
    set_pair(&r.kv, "authamount", amount);
    set_pair(&r.kv, "verbiage", "PARTIAL APPROVAL");
  } else {
    const char* code = rule->act == Act::kDecline   ? "DENY"
                       : rule->act == Act::kTimeout ? "TIMEOUT"
                       : rule->act == Act::kRetry   ? "RETRY"
                                                    : "DUPL";
    financial(req, code, &r);
  }
  if (rule) {
    r.delay_ms = rule->delay_ms;
    if (r.kind == Reply::Kind::kKv) {
      for (const std::string& k : rule->unset) remove_pair(&r.kv, k);
      for (const auto& [k, v] : rule->set) set_pair(&r.kv, k, v);
    } else if (rule->act == Act::kAnswer && !rule->text.empty()) {
      r.text = rule->text;
    }
  }
}

void Responder::builtin(const Request& req, const Scenario& sc, Reply* out) {
  const std::string* found = find_pair(req.pairs, "action");
  std::string_view action = found ? std::string_view(*found) : std::string_view();
  if (action.empty()) {
    *out = deny("DATA_BADTRANS", "Missing action");
  } else if (iequals(action, "chkpwd")) {
    *out = kv({{"code", "AUTH"}, {"verbiage", "Password verified"}, {"vorex_code", "INT_SUCCESS"}});
  } else if (iequals(action, "admin")) {
    *out = admin(req, sc, str(req.pairs, "admin"));
  } else if (iequals(action, "termload")) {
    *out = termload(req, str(req.pairs, "termload"));
  } else if (iequals(action, "cardtype")) {
    *out = cardtype(req);
  } else if (iequals(action, "setlogging")) {
    *out = setlogging(req);
  } else if (iequals(action, "interacmac")) {
    *out = interacmac(req);
  } else if (const ActionInfo* info = financial_info(action); !info) {
    *out = deny("DATA_BADTRANS", "Unsupported action: " + std::string(action));
  } else if (int64_t cents = 0;
             info->needs_amount &&
             (!k::parse_money(str(req.pairs, "amount"), &cents).ok() || cents <= 0)) {
    *out = deny("DATA_AMOUNT", "Missing or invalid amount");
  } else if (const std::string* d = find_pair(req.pairs, "carddenylist_decline");
             d && is_true(*d) && on_deny_list(req, sc)) {
    financial(req, "DENY", out);
    set_pair(&out->kv, "verbiage", "Card is on deny list");
  } else {
    financial(req, "AUTH", out);
  }
}

// Fills the pairs in place: a lane's reply keeps its room from one request to the next.
void Responder::financial(const Request& req, std::string_view code, Reply* out) {
  const std::string* action = find_pair(req.pairs, "action");
  const ActionInfo* info = action ? financial_info(*action) : nullptr;
  const std::string* given = find_pair(req.pairs, "ttid");
  char ttid_buf[24];
  std::string_view ttid;
  if (given && !given->empty() && info && info->keeps_ttid) {
    ttid = *given;
  } else {
    auto end = std::to_chars(ttid_buf, ttid_buf + sizeof ttid_buf, ++ttid_).ptr;
    ttid = std::string_view(ttid_buf, static_cast<size_t>(end - ttid_buf));
  }
  out->kind = Reply::Kind::kKv;
  Pairs& p = out->kv;
  p.clear();
  auto add = [&p](std::string_view k, std::string_view v) { p.emplace_back(k, v); };
  add("code", code);
  if (!info && code == "DENY") {
    add("verbiage", "DECLINED");
    add("vorex_code", "INT_SUCCESS");
  } else if (code == "AUTH") {
    // "S" and five digits.
    char auth[6] = {'S'};
    uint64_t n = ++auth_ % 100000;
    for (int i = 5; i >= 1; --i, n /= 10) auth[i] = static_cast<char>('0' + n % 10);
    add("verbiage", "APPROVED");
    add("ttid", ttid);
    add("auth", std::string_view(auth, sizeof auth));
    add("vorex_code", "INT_SUCCESS");
    add("phard_code", "SUCCESS");
    add("rcpt_resp_code", "00");
    CardData card = request_card(req.pairs, req.decrypted);
    std::string type = card.account.empty() ? std::string() : card_type_of(card.account);
    if (!type.empty()) set_pair(&p, "cardtype", type);
    if ((info && info->balance) || type == "GIFT") set_pair(&p, "balance", "100.00");
    if (find_pair(req.pairs, "icc") && !(action && iequals(*action, "emvcomplete")))
      set_pair(&p, "icc", issuer_data());
  } else if (code == "DENY") {
    add("verbiage", "DECLINED");
    add("ttid", ttid);
    add("vorex_code", "INT_SUCCESS");
    add("phard_code", "DECLINE");
    add("rcpt_resp_code", "05");
  } else if (code == "TIMEOUT") {
    add("verbiage", "PROCESSOR TIMEOUT");
    add("vorex_code", "INT_SUCCESS");
    add("phard_code", "NOREPLY");
  } else if (code == "RETRY") {
    add("verbiage", "RETRY");
    add("vorex_code", "INT_SUCCESS");
    add("phard_code", "RETRY");
  } else {
    add("verbiage", "DUPLICATE TRANSACTION");
    add("ttid", ttid);
    add("vorex_code", "INT_SUCCESS");
  }
}

Reply Responder::admin(const Request& req, const Scenario& sc, const std::string& what) {
  if (iequals(what, "getperms")) return text(getperms_csv());
  if (iequals(what, "merchinfo")) {
    std::string mi = str(req.pairs, "merchinfo");
    if (iequals(mi, "cardparams")) return text(merch_cardparams_csv());
    if (iequals(mi, "termparams")) {
      Pairs p = {{"code", "AUTH"}, {"verbiage", "SUCCESS"}};
      for (auto& kvp : merch_termparams()) p.push_back(std::move(kvp));
      return kv(std::move(p));
    }
    return deny("DATA_BADTRANS", "Unsupported merchinfo request: " + mi);
  }
  if (iequals(what, "veilstrandprovision")) {
    if (!iequals(str(req.pairs, "veilstrandprovision"), "standinkey") ||
        !iequals(str(req.pairs, "keytype"), "rsa-aes"))
      return deny("DATA_BADTRANS", "Unsupported key request");
    return kv({{"code", "AUTH"},
               {"verbiage", "SUCCESS"},
               {"key", standin_->public_pem()},
               {"id", standin_->id()}});
  }
  if (iequals(what, "carddenylist")) {
    std::string csv = "account,reason\n";
    if (on_deny_list(req, sc))
      csv += mask_account(request_card(req.pairs, req.decrypted).account) + ",DENY LISTED\n";
    return text(std::move(csv));
  }
  if (iequals(what, "fieldedit")) {
    std::string ttid = str(req.pairs, "ttid");
    if (ttid.empty()) return deny("DATA_BADTRANS", "Missing ttid");
    return kv({{"code", "AUTH"}, {"verbiage", "SUCCESS"}, {"ttid", ttid},
               {"vorex_code", "INT_SUCCESS"}});
  }
  if (iequals(what, "imageadd")) return kv({{"code", "AUTH"}, {"verbiage", "SUCCESS"}});
  return deny("DATA_BADTRANS", "Unsupported admin request: " + what);
}

Reply Responder::termload(const Request& req, const std::string& what) {
  if (iequals(what, "binranges")) return text(binranges_text());
  if (iequals(what, "pcbinranges")) return text(pcbinranges_text());
  if (iequals(what, "capks")) return text(capks_csv());
  if (iequals(what, "cardparams")) return text(emv_cardparams_csv());
  Pairs p = {{"code", "AUTH"}, {"verbiage", "SUCCESS"}};
  Pairs more;
  if (iequals(what, "loadid")) {
    more = loadid_fields(str(req.pairs, "loa"));
  } else if (iequals(what, "termparams")) {
    more = emv_termparams();
  } else if (iequals(what, "interackeys")) {
    // 16 hexadecimal characters each, the length a device takes.
    more = {{"tpk", random_hex(8)}, {"tak", random_hex(8)}};
  } else if (iequals(what, "e2ekeys")) {
    more = {{"keyblock", "B0096B0TX00E0000" + random_hex(40)}};
  } else {
    return deny("DATA_BADTRANS", "Unsupported termload request: " + what);
  }
  for (auto& kvp : more) p.push_back(std::move(kvp));
  return kv(std::move(p));
}

Reply Responder::cardtype(const Request& req) {
  CardData card = request_card(req.pairs, req.decrypted);
  if (card.account.empty()) {
    if (find_pair(req.pairs, "ttid"))
      return kv({{"code", "AUTH"}, {"verbiage", "SUCCESS"}, {"vorex_code", "INT_SUCCESS"},
                 {"mac_required", "no"}});
    return deny("DATA_TRACKDATA", "No card data");
  }
  std::string type = card_type_of(card.account);
  if (type == "UNKNOWN")
    return kv({{"code", "AUTH"}, {"verbiage", "Card type not set up"}, {"cardtype", "UNKNOWN"},
               {"vorex_code", "SETUP_CARDTYPE"}});
  bool chip = find_pair(req.pairs, "icc") || (!card.service_code.empty() &&
                                             (card.service_code[0] == '2' ||
                                              card.service_code[0] == '6'));
  Pairs p = {{"code", "AUTH"},
             {"verbiage", "SUCCESS"},
             {"cardtype", type},
             {"vorex_code", "INT_SUCCESS"},
             {"emv_capable", chip ? "yes" : "no"},
             {"emv_fallback_allowed", chip ? "yes" : "no"},
             {"mac_required", "no"},
             {"card_funding_source", type == "GIFT" ? "prepaid" : "credit"},
             {"card_fsa", "no"},
             {"pclevel", "0"}};
  if (is_true(str(req.pairs, "tokenize"))) {
    std::string token = "T";
    token.append(sha256_hex("payserver-sim token|" + card.account), 0, 23);
    p.emplace_back("token", std::move(token));
  }
  return kv(std::move(p));
}

Reply Responder::setlogging(const Request& req) {
  std::string what = str(req.pairs, "setlogging");
  std::string user = str(req.pairs, "username");
  if (iequals(what, "buffer")) {
    std::scoped_lock lock(buffers_mu_);
    if (buffers_.count(user)) return deny("INT_SUCCESS", "A buffer already exists");
    buffers_[user];
    open_buffers_.store(buffers_.size(), std::memory_order_release);
    return kv({{"code", "AUTH"}, {"verbiage", "Log buffering started"}});
  }
  if (iequals(what, "getbuffer")) {
    std::string text;
    {
      std::scoped_lock lock(buffers_mu_);
      auto it = buffers_.find(user);
      if (it == buffers_.end()) return deny("INT_SUCCESS", "No current buffer");
      text = std::move(it->second);
      buffers_.erase(it);
      open_buffers_.store(buffers_.size(), std::memory_order_release);
    }
    return kv({{"code", "AUTH"}, {"verbiage", "SUCCESS"}, {"buffer", std::move(text)}});
  }
  return deny("DATA_BADTRANS", "Unsupported setlogging request: " + what);
}

Reply Responder::interacmac(const Request& req) {
  char seq[8];
  snprintf(seq, sizeof seq, "%06llu", static_cast<unsigned long long>(++sequence_ % 1000000));
  std::string data = std::string("payserver-sim macdata|") + seq + "|" + str(req.pairs, "amount");
  Pairs p = {{"code", "AUTH"},
             {"verbiage", "SUCCESS"},
             {"sequenceid", seq},
             {"macdata", k::base64_encode(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(data.data()), data.size()))}};
  if (iequals(str(req.pairs, "interacmac_type"), "enhanced"))
    p.emplace_back("enhanced_macdata", random_hex(24));
  return kv(std::move(p));
}

}  // namespace paysim
