// The exported INI calls: argument checks and the C surface over the document.

#include <memory>
#include <string>

#include "formats/file_io.h"
#include "formats/ini_doc.h"
#include "formats/text_util.h"
#include "kbase/ini.h"

// The handle owns its document, so deleting it frees everything. The calls below check the handle
// for null but not doc, so a handle must have its doc set before it is released to the caller.
struct K_ini_s {
  std::unique_ptr<k::ini::Doc> doc;
};

namespace {

// Far above any configuration file.
constexpr size_t kMaxIniFileBytes = size_t{16} << 20;

// Null options mean the defaults. *out is filled even when the check fails, so use it only after
// true.
bool options_of(const K_ini_options_t* given, K_ini_options_t* out) {
  *out = given ? *given : K_ini_options_t K_INI_OPTIONS_DEFAULT;
  return k::ini::Doc::valid_options(*out);
}

// Null means "\n", and only LF and CRLF are accepted. The result may point into the caller's
// string.
bool eol_of(const char* eol, std::string_view* out) {
  std::string_view e = eol ? eol : "\n";
  if (e != "\n" && e != "\r\n") return false;
  *out = e;
  return true;
}

// Shared by the text and file calls. It may throw, so callers need their own catch; a handle that
// fails to parse is freed on return.
K_ini_t* parsed(std::string_view text, const K_ini_options_t* options, char* errbuf,
                size_t errlen) {
  K_ini_options_t o;
  if (!options_of(options, &o)) {
    k::copy_text("invalid INI options", errbuf, errlen);
    return nullptr;
  }
  auto ini = std::make_unique<K_ini_s>();
  ini->doc = std::make_unique<k::ini::Doc>(o);
  k::Status s = ini->doc->parse(text);
  if (!s.ok()) {
    k::report(s, errbuf, errlen);
    return nullptr;
  }
  return ini.release();
}

}  // namespace

extern "C" {

K_EXPORT K_ini_t* K_ini_create(const K_ini_options_t* options) noexcept {
  try {
    K_ini_options_t o;
    if (!options_of(options, &o)) return nullptr;
    auto ini = std::make_unique<K_ini_s>();
    ini->doc = std::make_unique<k::ini::Doc>(o);
    return ini.release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT K_ini_t* K_ini_parse(const char* text, size_t len, const K_ini_options_t* options,
                              char* errbuf, size_t errlen) noexcept {
  // Null text is fine with a length of 0 and parses as an empty document.
  if (!text && len) {
    k::copy_text("no text given", errbuf, errlen);
    return nullptr;
  }
  try {
    return parsed(std::string_view(text ? text : "", len), options, errbuf, errlen);
  } catch (...) {
    k::copy_text("INI parse failed", errbuf, errlen);
    return nullptr;
  }
}

K_EXPORT K_ini_t* K_ini_read_file(const char* path, const K_ini_options_t* options, char* errbuf,
                                  size_t errlen) noexcept {
  try {
    std::string text;
    k::Status s = k::formats::read_file(path, kMaxIniFileBytes, &text);
    if (!s.ok()) {
      k::report(s, errbuf, errlen);
      return nullptr;
    }
    // The reason goes to a local buffer first, so that the path can be put in front of it.
    char reason[256] = "";
    K_ini_t* ini = parsed(text, options, reason, sizeof reason);
    if (!ini) k::copy_text(std::string(path) + ": " + reason, errbuf, errlen);
    return ini;
  } catch (...) {
    k::copy_text("INI file read failed", errbuf, errlen);
    return nullptr;
  }
}

// A deep copy: later changes to either handle don't show in the other.
K_EXPORT K_ini_t* K_ini_duplicate(const K_ini_t* ini) noexcept {
  if (!ini) return nullptr;
  try {
    auto copy = std::make_unique<K_ini_s>();
    copy->doc = std::make_unique<k::ini::Doc>(*ini->doc);
    return copy.release();
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT void K_ini_destroy(K_ini_t* ini) noexcept { delete ini; }

// The returned text belongs to the document. It stays valid until that value is changed, its key
// or section is removed, or the handle is destroyed. A path without '/' looks in the headerless
// part.
K_EXPORT const char* K_ini_get(const K_ini_t* ini, const char* path) noexcept {
  if (!ini || !path) return nullptr;
  std::string_view section, key;
  k::ini::split_path(path, &section, &key);
  const std::string* v = ini->doc->get(section, key);
  return v ? v->c_str() : nullptr;
}

K_EXPORT bool K_ini_set(K_ini_t* ini, const char* path, const char* value) noexcept {
  if (!ini || !path || !value) return false;
  try {
    std::string_view section, key;
    k::ini::split_path(path, &section, &key);
    return ini->doc->set(section, key, value);
  } catch (...) {
    return false;
  }
}

K_EXPORT bool K_ini_remove(K_ini_t* ini, const char* path) noexcept {
  if (!ini || !path) return false;
  std::string_view section, key;
  k::ini::split_path(path, &section, &key);
  return ini->doc->remove(section, key);
}

// An empty name is refused here because find_section("") returns the headerless part, which exists
// in every document.
K_EXPORT bool K_ini_has_section(const K_ini_t* ini, const char* section) noexcept {
  return ini && section && *section && ini->doc->find_section(section);
}

K_EXPORT bool K_ini_remove_section(K_ini_t* ini, const char* section) noexcept {
  return ini && section && ini->doc->remove_section(section);
}

K_EXPORT bool K_ini_next(const K_ini_t* ini, size_t* pos, const char** section, const char** key,
                         const char** value) noexcept {
  if (!ini || !pos) return false;
  // The cursor packs the section index (high half) and the line index (low half).
  const auto& sections = ini->doc->sections();
  size_t si = *pos >> 32, li = *pos & 0xffffffffu;
  for (; si < sections.size(); ++si, li = 0) {
    const auto& lines = sections[si]->lines;
    for (; li < lines.size(); ++li) {
      if (!lines[li]->entry) continue;
      if (section) *section = sections[si]->name.c_str();
      if (key) *key = lines[li]->key.c_str();
      if (value) *value = lines[li]->value.c_str();
      *pos = (si << 32) | (li + 1);
      return true;
    }
  }
  *pos = si << 32;
  return false;
}

K_EXPORT char* K_ini_write(const K_ini_t* ini, const char* eol, size_t* len) noexcept {
  // Cleared first, so that every failure before the copy leaves a length of 0.
  if (len) *len = 0;
  std::string_view e;
  if (!ini || !eol_of(eol, &e)) return nullptr;
  try {
    return k::formats::malloc_copy(ini->doc->write(e), len);
  } catch (...) {
    return nullptr;
  }
}

K_EXPORT bool K_ini_write_file(const K_ini_t* ini, const char* path, const char* eol, char* errbuf,
                               size_t errlen) noexcept {
  std::string_view e;
  if (!ini || !path || !eol_of(eol, &e)) {
    k::copy_text("Invalid use", errbuf, errlen);
    return false;
  }
  try {
    // The whole text is built before replace_file() is entered, so running out of memory while
    // writing it out leaves the file untouched.
    k::Status s = k::formats::replace_file(path, ini->doc->write(e));
    k::report(s, errbuf, errlen);
    return s.ok();
  } catch (...) {
    k::copy_text("INI file write failed", errbuf, errlen);
    return false;
  }
}

// The inputs are only read; the result is a new handle with its own document.
K_EXPORT K_ini_t* K_ini_merge(const K_ini_t* base, const K_ini_t* ours,
                              const K_ini_t* theirs) noexcept {
  if (!base || !ours || !theirs) return nullptr;
  try {
    auto out = std::make_unique<K_ini_s>();
    out->doc = k::ini::merge(*base->doc, *ours->doc, *theirs->doc);
    return out.release();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
