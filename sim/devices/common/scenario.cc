// The scenario reader and the matching of rules against messages.

#include "common/scenario.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/transcript.h"
#include "kbase/ini.h"

namespace devsim {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// A decimal count of 0 to `max`.
bool parse_count(std::string_view v, int64_t max, int64_t* out) {
  const char* end = v.data() + v.size();
  int64_t n = -1;
  // from_chars skips no blanks and stops at the first character it cannot use: "200ms" leaves
  // r.ptr at 'm' and is refused. "-1" parses, so the range test has to catch it.
  const auto r = std::from_chars(v.data(), end, n);
  if (r.ec != std::errc() || r.ptr != end || n < 0 || n > max) return false;
  *out = n;
  return true;
}

struct ActName {
  const char* name;
  Act act;
};
constexpr ActName kActs[] = {{"reply", Act::kReply},   {"ack_only", Act::kAckOnly},
                             {"silent", Act::kSilent}, {"nak", Act::kNak},
                             {"drop", Act::kDrop}};

// Sets one field of the rule that read_scenario is filling. `key` arrives in lower case, so it is
// compared as it stands, while word values such as act and raw are lowered here. Setting a key
// again replaces the earlier value.
k::Status rule_key(Rule* r, const std::string& key, const std::string& value) {
  auto bad = [&](const char* what) {
    return k::Status::Error("[rule " + r->name + "] " + key + ": '" + value + "' " + what);
  };
  int64_t n = 0;
  if (key == "on" || key == "reply") {
    if (k::Status s = from_notation(value, key == "on" ? &r->on : &r->reply); !s.ok()) {
      return bad(s.message().c_str());
    }
  } else if (key == "act") {
    const auto it = std::find_if(std::begin(kActs), std::end(kActs),
                                 [&](const ActName& a) { return lower(value) == a.name; });
    if (it == std::end(kActs)) return bad("is not reply, ack_only, silent, nak or drop");
    r->act = it->act;
  } else if (key == "delay_ms") {
    if (!parse_count(value, 3600000, &n)) return bad("is not a delay of 0 to 3600000 ms");
    r->delay_ms = n;
  } else if (key == "raw") {
    if (lower(value) != "yes" && lower(value) != "no") return bad("is not yes or no");
    r->raw = lower(value) == "yes";
  } else if (key == "times") {
    if (!parse_count(value, 1000000000, &n)) return bad("is not a count");
    r->times = static_cast<int>(n);
  } else {
    return k::Status::Error("[rule " + r->name + "]: unknown key '" + key + "'");
  }
  return k::Status::OK();
}

}  // namespace

const std::string* Scenario::fact(std::string_view key) const {
  // Stored keys are already in lower case, so only the argument is lowered. With a key given
  // twice, the first one in the file is returned.
  const std::string k = lower(key);
  for (const auto& [name, value] : device) {
    if (name == k) return &value;
  }
  return nullptr;
}

Rule* Scenario::match(std::span<const uint8_t> message) {
  for (Rule& r : rules) {
    // `times` 0 skips the limit. With times = 1 the first match makes `used` 1, and from then on
    // the message falls through to later rules.
    if (r.times != 0 && r.used >= r.times) continue;
    // The length test must come first, or std::equal would read past a message shorter than the
    // prefix. An empty prefix equals the start of any message.
    if (r.on.size() > message.size() || !std::equal(r.on.begin(), r.on.end(), message.begin())) {
      continue;
    }
    ++r.used;
    return &r;
  }
  return nullptr;
}

// `out` is reset before parsing, and on an error it keeps the sections read up to then, so callers
// should use it only after an OK status.
k::Status read_scenario(std::string_view text, Scenario* out) {
  *out = Scenario();
  char err[256] = "";
  const K_ini_options_t opts = K_INI_OPTIONS_DEFAULT;
  std::unique_ptr<K_ini_t, decltype(&K_ini_destroy)> ini(
      K_ini_parse(text.data(), text.size(), &opts, err, sizeof err), &K_ini_destroy);
  if (!ini) return k::Status::Error(err);
  size_t pos = 0;
  const char* section;
  const char* key;
  const char* value;
  while (K_ini_next(ini.get(), &pos, &section, &key, &value)) {
    const std::string sec = lower(section);
    const std::string k = lower(key);
    if (sec == "device") {
      out->device.emplace_back(k, value);
      continue;
    }
    // A size of 5 is the bare "rule " with no name after it, which is refused like any other
    // section.
    if (sec.rfind("rule ", 0) != 0 || sec.size() == 5) {
      return k::Status::Error("[" + std::string(section) + "]: unknown section");
    }
    // The name is cut from the section as written, not from its lowered copy, so it keeps its
    // case. Lowering does not change the length, so offset 5 fits both.
    const std::string name = std::string(section).substr(5);
    // Keys arrive one at a time, and a new rule starts when the name differs from the last rule's.
    // Sections a, b, a therefore make three rules, while two neighbouring sections of the same
    // name fill one.
    if (out->rules.empty() || out->rules.back().name != name) {
      Rule r;
      r.name = name;
      out->rules.push_back(std::move(r));
    }
    if (k::Status s = rule_key(&out->rules.back(), k, value); !s.ok()) return s;
  }
  return k::Status::OK();
}

k::Status read_scenario_file(const std::string& path, Scenario* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return k::Status::Error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  if (k::Status s = read_scenario(text.str(), out); !s.ok()) {
    return k::Status::Error(path + ": " + s.message());
  }
  return k::Status::OK();
}

}  // namespace devsim
