// Reading halvani.ini, converting older names, typed reads, and saving by three-way merge.

#include "core/settings.h"

#include <stdlib.h>
#include <strings.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logging.h"
#include "core/settings_keys.h"
#include "kbase/ascii.hpp"
#include "kbase/fs.h"
#include "kbase/handles.hpp"
#include "kbase/ini.h"
#include "kbase/status.h"

namespace {

using IniPtr = k::IniPtr;

// Double quotes open values, a doubled quote stands for one, and of a key given twice the last line
// holds.
constexpr K_ini_options_t kIniOptions = {'"', '"', K_INI_DUP_LAST};
// Far beyond any configuration file; a larger one is refused rather than read.
constexpr size_t kMaxIniBytes = size_t{16} << 20;

// Settings in use, never changed once published: any thread reads them without a lock.
struct Snapshot {
  explicit Snapshot(IniPtr i) : ini(std::move(i)) {
    for (const h::SettingsKey& row : h::settings_keys()) {
      if (row.id >= values.size()) values.resize(row.id + 1, nullptr);
      values[row.id] = K_ini_get(ini.get(), row.slash);
    }
  }
  const char* value(h_settings_key_t id) const { return id < values.size() ? values[id] : nullptr; }

  const IniPtr ini;
  std::vector<const char*> values;  // by key id, looked up once; nullptr for an absent key
};
using SnapshotPtr = std::shared_ptr<const Snapshot>;

struct Settings {
  std::shared_mutex mu;
  std::string fname;
  SnapshotPtr current;  // the settings in use
  IniPtr orig;          // the file as last loaded or saved: the base of the next merge
  h_settings_port_fn port_fn = nullptr;
  void* port_arg = nullptr;
  // Counts the changes of `current`; written under mu, after `current`.
  std::atomic<uint64_t> generation{1};
};

Settings& settings() {
  static Settings s;
  return s;
}

// Under the exclusive lock: puts `ini` in use (nothing for null).
void publish(Settings& s, IniPtr ini) {
  s.current = ini ? std::make_shared<const Snapshot>(std::move(ini)) : nullptr;
  s.generation.fetch_add(1, std::memory_order_release);
}

// The settings the calling thread reads. Each thread keeps the snapshot it last took and takes
// the lock only when a load or save has published another one since, so that reads neither
// wait for each other nor write a shared cache line; a value read stays valid on the thread
// until its first read after the next change.
const Snapshot* reader_snapshot() {
  struct Reader {
    uint64_t generation = 0;
    SnapshotPtr snap;
  };
  thread_local Reader r;
  Settings& s = settings();
  if (r.generation != s.generation.load(std::memory_order_acquire)) {
    std::shared_lock lock(s.mu);
    r.snap = s.current;
    r.generation = s.generation.load(std::memory_order_relaxed);
  }
  return r.snap.get();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal integer with an optional sign and nothing else; false for anything else or a number
// past 64 bits.
bool parse_int(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = unsigned(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > uint64_t(INT64_MAX) + 1) return false;
    *out = v == uint64_t(INT64_MAX) + 1 ? INT64_MIN : -int64_t(v);
  } else {
    if (v > uint64_t(INT64_MAX)) return false;
    *out = int64_t(v);
  }
  return true;
}

// Moves every key of section `from` to section `to` and removes `from`. A key already present under
// `to` keeps its value: the current name wins over the older one.
void move_section(K_ini_t* ini, const char* from, const char* to) {
  std::vector<std::pair<std::string, std::string>> found;
  size_t pos = 0;
  const char *section, *key, *value;
  while (K_ini_next(ini, &pos, &section, &key, &value)) {
    if (*key && strcasecmp(section, from) == 0) found.emplace_back(key, value);
  }
  for (const auto& [key_name, val] : found) {
    std::string old_path = std::string(from) + "/" + key_name;
    std::string new_path = std::string(to) + "/" + key_name;
    if (!K_ini_get(ini, new_path.c_str())) (void)K_ini_set(ini, new_path.c_str(), val.c_str());
    K_ini_remove(ini, old_path.c_str());
  }
  K_ini_remove_section(ini, from);
}

// Older names of single keys, in the order they are converted.
struct LegacyKey {
  const char* old_path;
  h_settings_key_t id;
};
constexpr LegacyKey kLegacyKeys[] = {
    {"halvani/unauthenticated_whitelist", H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST},
    {"halvani/master_command_whitelist", H_SETTINGS_DENY_LIST_MASTER_COMMAND_ALLOWLIST},
    {"deny_list/whitelist", H_SETTINGS_DENY_LIST_ALLOWLIST},
    {"deny_list/unauthenticated_whitelist", H_SETTINGS_DENY_LIST_UNAUTHENTICATED_ALLOWLIST},
    {"deny_list/master_command_whitelist", H_SETTINGS_DENY_LIST_MASTER_COMMAND_ALLOWLIST},
    {"deny_list/whitelist_log", H_SETTINGS_DENY_LIST_ALLOWLIST_LOG},
};

// Rewrites entries written for older releases under their current names. The loaded settings and
// the file read again at a save are converted alike, so that the merge sees on disk only what was
// really edited there.
void convert_legacy_entries(K_ini_t* ini) {
  move_section(ini, "kelvara", "payment_server");
  move_section(ini, "blacklist", "deny_list");
  for (const LegacyKey& k : kLegacyKeys) {
    const char* old_value = K_ini_get(ini, k.old_path);
    if (!old_value) continue;
    const char* new_path = h::settings_key(k.id)->slash;
    std::string value = old_value;
    if (!K_ini_get(ini, new_path)) (void)K_ini_set(ini, new_path, value.c_str());
    K_ini_remove(ini, k.old_path);
  }
}

const char* get_locked(const Settings& s, h_settings_key_t id) {
  return s.current ? s.current->value(id) : nullptr;
}

// The first non-empty value of `names` in the request, or nullptr.
const char* request_value(const K_hash_dict_t* req, std::initializer_list<std::string> names) {
  for (const std::string& n : names) {
    const char* v = K_hash_dict_get(req, n.c_str());
    if (v && *v) return v;
  }
  return nullptr;
}

// The request's new value of a key: its slash form, its dot form, and for payment server keys the
// same under the older section name.
const char* new_value(const K_hash_dict_t* req, const h::SettingsKey& row) {
  constexpr std::string_view kSection = "payment_server/";
  std::string_view slash = row.slash;
  if (slash.substr(0, kSection.size()) != kSection) {
    return request_value(req, {row.slash, row.dot});
  }
  std::string key(slash.substr(kSection.size()));
  return request_value(req, {row.slash, row.dot, "kelvara/" + key, "kelvara." + key});
}

bool fail(std::string_view text, char* errbuf, size_t errlen) {
  k::copy_text(text, errbuf, errlen);
  return false;
}

// The file as it is on disk now, and the line end it uses.
IniPtr read_disk(const std::string& path, const char** eol, std::string* why) {
  uint8_t* bytes = nullptr;
  size_t len = 0;
  int rc = K_fs_file_read_bytes(path.c_str(), kMaxIniBytes, &bytes, &len);
  if (rc != K_FS_OK) {
    *why = "cannot read the file (" + std::to_string(rc) + ")";
    return nullptr;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes), len);
  *eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  char err[256] = "";
  IniPtr ini(K_ini_parse(text.data(), text.size(), &kIniOptions, err, sizeof err));
  free(bytes);
  if (!ini) *why = err;
  return ini;
}

}  // namespace

bool h_settings_init(const char* path) {
  Settings& s = settings();
  std::unique_lock lock(s.mu);
  publish(s, nullptr);
  s.orig.reset();
  s.fname.clear();
  if (!path || !*path) return false;
  s.fname = path;
  IniPtr ini(K_ini_read_file(path, &kIniOptions, nullptr, 0));
  if (!ini) return false;
  convert_legacy_entries(ini.get());
  IniPtr orig(K_ini_duplicate(ini.get()));
  if (!orig) return false;
  publish(s, std::move(ini));
  s.orig = std::move(orig);
  return true;
}

void h_settings_destroy() {
  Settings& s = settings();
  std::unique_lock lock(s.mu);
  publish(s, nullptr);
  s.orig.reset();
  s.fname.clear();
}

bool h_settings_has_value(h_settings_key_t id) { return h_settings_get_value(id) != nullptr; }

const char* h_settings_get_value(h_settings_key_t id) {
  const Snapshot* snap = reader_snapshot();
  return snap ? snap->value(id) : nullptr;
}

const char* h_settings_get_key_name(h_settings_key_t id) {
  const h::SettingsKey* row = h::settings_key(id);
  return row ? row->slash : nullptr;
}

const char* h_settings_get_key_name_dot(h_settings_key_t id) {
  const h::SettingsKey* row = h::settings_key(id);
  return row ? row->dot : nullptr;
}

const char* h_settings_ini_filename() {
  Settings& s = settings();
  std::shared_lock lock(s.mu);
  return s.fname.empty() ? nullptr : s.fname.c_str();
}

const char* h_settings_get_str(h_settings_key_t id, const char* dflt) {
  const char* v = h_settings_get_value(id);
  return v ? v : dflt;
}

int64_t h_settings_get_int(h_settings_key_t id, int64_t dflt) {
  const char* v = h_settings_get_value(id);
  if (!v) return dflt;
  int64_t n = 0;
  return parse_int(trim(v), &n) ? n : 0;
}

bool h_settings_get_bool(h_settings_key_t id, bool dflt) {
  const char* v = h_settings_get_value(id);
  return v ? h_settings_truth(v) : dflt;
}

bool h_settings_truth(const char* value) {
  if (!value) return false;
  std::string_view v = trim(value);
  for (const char* word : {"yes", "y", "t", "true", "1"}) {
    if (k::iequals(v, word)) return true;
  }
  return false;
}

uint32_t h_settings_unsupportedcard_req_type() {
  const char* v = h_settings_get_value(H_SETTINGS_HALVANI_UNSUPPORTEDCARD);
  if (!v) return 0;
  if (h_settings_truth(v)) return 3;
  uint32_t bits = 0;
  std::string_view rest = v;
  while (!rest.empty()) {
    size_t bar = rest.find('|');
    std::string_view word = trim(rest.substr(0, bar));
    if (k::iequals(word, "txnreq")) bits |= 1;
    if (k::iequals(word, "cardreq")) bits |= 2;
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
  }
  return bits;
}

void h_settings_set_port_hook(h_settings_port_fn fn, void* arg) {
  Settings& s = settings();
  std::unique_lock lock(s.mu);
  s.port_fn = fn;
  s.port_arg = arg;
}

bool h_settings_save_dict(const K_hash_dict_t* request, int* write_failed, char* errbuf,
                          size_t errlen) {
  if (write_failed) *write_failed = 0;
  if (!request) return fail("Invalid use", errbuf, errlen);
  Settings& s = settings();
  {
    std::shared_lock lock(s.mu);
    if (!s.current || !s.orig) return fail("Could not save settings to ini", errbuf, errlen);
  }

  // The port is checked under every name a later step would take it from, so that no spelling of it
  // can bring an invalid port into the file.
  const h::SettingsKey& port_row = *h::settings_key(H_SETTINGS_PAYMENT_SERVER_PORT);
  if (const char* text = new_value(request, port_row)) {
    int64_t n = 0;
    bool number = parse_int(text, &n);
    if (!number || n < 1 || n > 65535) {
      char msg[128];
      snprintf(msg, sizeof msg, "Payment Server port (%llu) is invalid",
               number ? static_cast<unsigned long long>(n) : 0ULL);
      return fail(msg, errbuf, errlen);
    }
    h_settings_port_fn fn;
    void* arg;
    {
      std::shared_lock lock(s.mu);
      fn = s.port_fn;
      arg = s.port_arg;
    }
    if (fn) fn(uint16_t(n), arg);
  }

  std::string host, port;
  {
    std::unique_lock lock(s.mu);
    if (!s.current || !s.orig) return fail("Could not save settings to ini", errbuf, errlen);

    // Changes go into a copy, so that a save that cannot read the file changes nothing.
    IniPtr ours(K_ini_duplicate(s.current->ini.get()));
    if (!ours) return fail("Could not save settings to ini", errbuf, errlen);
    for (const h::SettingsKey& row : h::settings_keys()) {
      const char* v = new_value(request, row);
      if (!v) continue;
      // Exact compare: a change of letter case is a change.
      const char* cur = K_ini_get(ours.get(), row.slash);
      if (cur && strcmp(cur, v) == 0) continue;
      if (!K_ini_set(ours.get(), row.slash, v)) {
        return fail(std::string("Could not save settings to ini: invalid value for ") + row.slash,
                    errbuf, errlen);
      }
    }

    const char* eol = "\n";
    std::string why;
    IniPtr theirs = read_disk(s.fname, &eol, &why);
    if (!theirs) {
      return fail("Could not read settings from '" + s.fname + "': " + why, errbuf, errlen);
    }
    convert_legacy_entries(theirs.get());
    IniPtr merged(K_ini_merge(s.orig.get(), ours.get(), theirs.get()));
    IniPtr copy(merged ? K_ini_duplicate(merged.get()) : nullptr);
    if (!copy) return fail("Could not save settings to ini", errbuf, errlen);

    if (!K_ini_write_file(merged.get(), s.fname.c_str(), eol, nullptr, 0)) {
      // The new values are in effect, but the base stays what the file holds, so the next save
      // writes these changes again instead of taking them as already saved.
      publish(s, std::move(merged));
      if (write_failed) *write_failed = 1;
      return fail("Could not save settings to ini", errbuf, errlen);
    }
    s.orig = std::move(merged);
    publish(s, std::move(copy));
    const char* h = get_locked(s, H_SETTINGS_PAYMENT_SERVER_HOST);
    const char* p = get_locked(s, H_SETTINGS_PAYMENT_SERVER_PORT);
    host = h ? h : "";
    port = p ? p : "";
  }
  h_logging_log(H_LOG_INFO, 0, H_LOGID_SYS, "INIT: Current payment server: '%s:%s'", host.c_str(),
                port.c_str());
  if (errbuf && errlen) errbuf[0] = '\0';
  return true;
}
