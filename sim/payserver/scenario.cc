/*
 * Turns scenario text into a Scenario and tests requests against its rules. load_scenario_file()
 * reads the text and parse_scenario_text() walks its keys, sending each to server_key() or
 * rule_key(); the first bad key stops the parse with a message in `err`. At run time
 * rule_matches() decides whether one rule applies, looking up request pairs through find_pair()
 * and sub_action().
 */
#include "scenario.h"

#include <cctype>
#include <cstdlib>
#include <memory>

#include "kbase/ini.h"

namespace paysim {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast keeps bytes above 0x7f from reaching tolower as negative values, which it does not
  // accept.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> split_bars(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The last item runs to the end of the text; blank items are left out, so "a| |b" gives a and b.
  while (start <= s.size()) {
    size_t bar = s.find('|', start);
    if (bar == std::string_view::npos) bar = s.size();
    std::string item = trim(s.substr(start, bar - start));
    if (!item.empty()) out.push_back(std::move(item));
    start = bar + 1;
  }
  return out;
}

bool parse_bool(std::string_view v, bool* out) {
  std::string l = lower(trim(v));
  if (l == "yes" || l == "true" || l == "on" || l == "1") {
    *out = true;
  } else if (l == "no" || l == "false" || l == "off" || l == "0" || l.empty()) {
    *out = false;
  } else {
    return false;
  }
  return true;
}

bool parse_count(std::string_view v, int64_t max, int64_t* out) {
  std::string t = trim(v);
  // At most twelve digits keep n far below the int64_t limit before it is compared with max.
  if (t.empty() || t.size() > 12) return false;
  int64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  *out = n;
  return true;
}

struct ActName {
  const char* name;
  Act act;
};
constexpr ActName kActs[] = {
    {"answer", Act::kAnswer},   {"approve", Act::kApprove}, {"decline", Act::kDecline},
    {"partial", Act::kPartial}, {"timeout", Act::kTimeout}, {"retry", Act::kRetry},
    {"dupl", Act::kDupl},       {"noreply", Act::kNoReply}, {"drop", Act::kDrop},
    {"text", Act::kText},       {"reply", Act::kReply},
};

bool parse_act(std::string_view v, Act* out) {
  for (const ActName& a : kActs)
    if (iequals(trim(v), a.name)) {
      *out = a.act;
      return true;
    }
  return false;
}

bool parse_pairs(std::string_view v, Pairs* out) {
  for (const std::string& item : split_bars(v)) {
    // The first '=' splits the item: "a=b=c" is key a with value b=c. An empty value is accepted,
    // an empty key is not.
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    out->emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
  }
  return true;
}

// Returns from inside a branch on success; a yes/no key whose value parse_bool refuses falls
// through to the shared message at the end.
bool server_key(Scenario* sc, const std::string& key, const std::string& value, std::string* err) {
  if (key == "refuse_connections") {
    if (parse_bool(value, &sc->refuse_connections)) return true;
  } else if (key == "require_client_cert") {
    if (parse_bool(value, &sc->require_client_cert)) return true;
  } else if (key == "dupl_repeats") {
    if (parse_bool(value, &sc->dupl_repeats)) return true;
  } else if (key == "users") {
    for (const std::string& item : split_bars(value)) {
      size_t colon = item.find(':');
      if (colon == std::string::npos || colon == 0) {
        *err = "[server] users: '" + item + "' is not name:password";
        return false;
      }
      // Splits at the first colon, so "u:x:y" gives u the password x:y; a name given twice keeps
      // the later one.
      sc->users[item.substr(0, colon)] = item.substr(colon + 1);
    }
    return true;
  } else if (key == "deny_accounts") {
    for (const std::string& item : split_bars(value)) sc->deny_accounts.push_back(item);
    return true;
  } else {
    *err = "[server]: unknown key '" + key + "'";
    return false;
  }
  *err = "[server] " + key + ": '" + value + "' is not yes or no";
  return false;
}

bool rule_key(Rule* r, const std::string& section, const std::string& key, const std::string& value,
              std::string* err) {
  auto bad = [&](const char* what) {
    *err = "[" + section + "] " + key + ": '" + value + "' " + what;
    return false;
  };
  int64_t n = 0;
  if (key == "action") {
    r->action = trim(value);
  } else if (key == "sub") {
    r->sub = trim(value);
  } else if (key == "when") {
    if (!parse_pairs(value, &r->when)) return bad("is not key=value|key=value");
  } else if (key == "act") {
    if (!parse_act(value, &r->act)) return bad("is not a known act");
  } else if (key == "delay_ms") {
    if (!parse_count(value, 3600000, &n)) return bad("is not a delay of 0 to 3600000 ms");
    r->delay_ms = n;
  } else if (key == "times") {
    if (!parse_count(value, 1000000000, &n)) return bad("is not a count");
    // The limit above fits an int. Zero gets no countdown in Rules, so the rule applies without
    // end.
    r->times = static_cast<int>(n);
  } else if (key == "partial_amount") {
    r->partial_amount = trim(value);
  } else if (key == "text") {
    r->text = value;
  } else if (key.rfind("set.", 0) == 0 && key.size() > 4) {
    // What follows "set." is the key, which the caller has lower-cased: "set.code" sets code. The
    // value is not trimmed here, and a bare "set." counts as unknown.
    r->set.emplace_back(key.substr(4), value);
  } else if (key == "unset") {
    for (const std::string& k : split_bars(value)) r->unset.push_back(k);
  } else {
    *err = "[" + section + "]: unknown key '" + key + "'";
    return false;
  }
  return true;
}

}  // namespace

// ASCII letters only (what std::tolower folds in the C locale), without a library call per
// byte: every request comes through here many times.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto fold = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// The first match wins. The pointer is into `pairs` and lasts only while that vector is left
// unchanged; null means the key is absent, which differs from an empty value.
const std::string* find_pair(const Pairs& pairs, std::string_view key) {
  for (const auto& [k, v] : pairs)
    if (iequals(k, key)) return &v;
  return nullptr;
}

// The action's value names the key that holds the sub-action: action=admin with admin=x gives x.
// For admin=merchinfo it lies one step further, in the value of merchinfo. Empty when a pair on
// the way is missing.
std::string sub_action(const Pairs& req) {
  const std::string* action = find_pair(req, "action");
  if (!action || action->empty()) return {};
  const std::string* sub = find_pair(req, *action);
  if (!sub) return {};
  if (iequals(*action, "admin") && iequals(*sub, "merchinfo")) {
    const std::string* mi = find_pair(req, "merchinfo");
    return mi ? *mi : std::string();
  }
  return *sub;
}

// A condition left empty is passed over, so a rule with none matches any request. Action and sub
// ignore letter case; values under `when` must be equal byte for byte.
bool rule_matches(const Rule& rule, const Pairs& req) {
  if (!rule.action.empty()) {
    const std::string* action = find_pair(req, "action");
    if (!action || !iequals(*action, rule.action)) return false;
  }
  if (!rule.sub.empty() && !iequals(sub_action(req), rule.sub)) return false;
  for (const auto& [k, v] : rule.when) {
    const std::string* have = find_pair(req, k);
    if (!have || *have != v) return false;
  }
  return true;
}

bool parse_scenario_text(const std::string& text, Scenario* out, std::string* err) {
  K_ini_options_t opts = {'"', '"', K_INI_DUP_REFUSE};
  std::string why;
  why.resize(256);
  std::unique_ptr<K_ini_t, decltype(&K_ini_destroy)> ini(
      K_ini_parse(text.data(), text.size(), &opts, why.data(), why.size()), K_ini_destroy);
  if (!ini) {
    why.resize(why.find('\0'));
    *err = "scenario: " + why;
    return false;
  }
  // Filled locally, so that `out` changes only when the whole text was accepted.
  Scenario sc;
  std::string current;
  Rule* rule = nullptr;
  size_t pos = 0;
  const char *section = nullptr, *key = nullptr, *value = nullptr;
  while (K_ini_next(ini.get(), &pos, &section, &key, &value)) {
    std::string sec = section, k = lower(key), v = value;
    std::string lsec = lower(sec);
    if (lsec == "server") {
      if (!server_key(&sc, k, v, err)) return false;
      continue;
    }
    if (lsec.rfind("rule", 0) != 0) {
      *err = sec.empty() ? "scenario: key '" + k + "' outside a section"
                         : "scenario: unknown section [" + sec + "]";
      return false;
    }
    // Consecutive keys of one section share a rule, and rules keep the order of the text, in which
    // match() tries them. A [server] section in between does not end the rule. emplace_back may
    // move the rules, so the pointer is taken anew.
    if (!rule || sec != current) {
      sc.rules.emplace_back();
      rule = &sc.rules.back();
      current = sec;
    }
    if (!rule_key(rule, sec, k, v, err)) return false;
  }
  *out = std::move(sc);
  return true;
}

bool load_scenario_file(const std::string& path, Scenario* out, std::string* err) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) {
    *err = "cannot read scenario file " + path;
    return false;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
    text.append(buf, n);
    // Checked after each block, so the text passes 1 MiB by at most 4096 bytes before it is
    // refused; exactly 1 MiB is accepted.
    if (text.size() > (1u << 20)) {
      fclose(f);
      *err = "scenario file " + path + " is larger than 1 MiB";
      return false;
    }
  }
  fclose(f);
  if (!parse_scenario_text(text, out, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

}  // namespace paysim
