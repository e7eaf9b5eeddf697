// kdevctl --load: an EMV configuration record written as INI.

#include <fstream>
#include <sstream>

#include "tools/kdevctl/ops.h"

namespace kdevctl {
namespace {

// Turns INI text into calls on a load record, one line at a time. read_load_file reads the whole
// file, creates the record and passes both to read_load_ini, which keeps one current Section:
// heading replaces it and entry files each key under it. Field and config values go to the record
// as soon as their line is read, while a CAPK's parts gather in the Section until finish adds them
// together. The first error ends the reading, so a record may then be partly filled, and
// read_load_file destroys it in that case.
struct Name {
  const char* key;
  uint32_t id;
};

// The KD_LOAD_FIELD_ names without their prefix, in lower case.
constexpr Name kFields[] = {
    {"description", KD_LOAD_FIELD_DESCRIPTION},
    {"countrycode", KD_LOAD_FIELD_COUNTRYCODE},
    {"currencycode", KD_LOAD_FIELD_CURRENCYCODE},
    {"currencyexp", KD_LOAD_FIELD_CURRENCYEXP},
    {"offline_floor_limit", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT},
    {"ctls_floor_limit", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT},
    {"nocvm_limit", KD_LOAD_FIELD_NOCVM_LIMIT},
    {"termtype", KD_LOAD_FIELD_TERMTYPE},
    {"termcaps", KD_LOAD_FIELD_TERMCAPS},
    {"addltermcaps", KD_LOAD_FIELD_ADDLTERMCAPS},
    {"default_tdol", KD_LOAD_FIELD_DEFAULT_TDOL},
    {"default_ddol", KD_LOAD_FIELD_DEFAULT_DDOL},
    {"target_percent_random", KD_LOAD_FIELD_TARGET_PERCENT_RANDOM},
    {"threshold_value_biased", KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED},
    {"max_percent_biased", KD_LOAD_FIELD_MAX_PERCENT_BIASED},
    {"tac_default", KD_LOAD_FIELD_TAC_DEFAULT},
    {"tac_online", KD_LOAD_FIELD_TAC_ONLINE},
    {"tac_deny", KD_LOAD_FIELD_TAC_DENY},
    {"partial_matching", KD_LOAD_FIELD_PARTIAL_MATCHING},
    {"aid_version", KD_LOAD_FIELD_AID_VERSION},
    {"merch_type_ind", KD_LOAD_FIELD_MERCH_TYPE_IND},
    {"term_trans_info", KD_LOAD_FIELD_TERM_TRANS_INFO},
    {"term_ctls_rcpt_req", KD_LOAD_FIELD_TERM_CTLS_RCPT_REQ},
    {"term_option_status", KD_LOAD_FIELD_TERM_OPTION_STATUS},
    {"ctls_default_udol", KD_LOAD_FIELD_CTLS_DEFAULT_UDOL},
    {"ctls_msr_aid_version", KD_LOAD_FIELD_CTLS_MSR_AID_VERSION},
    {"ctls_aid_version_list", KD_LOAD_FIELD_CTLS_AID_VERSION_LIST},
    {"industry", KD_LOAD_FIELD_INDUSTRY},
    {"pinbypass_allowed", KD_LOAD_FIELD_PINBYPASS_ALLOWED},
    {"loa_id", KD_LOAD_FIELD_LOA_ID},
    {"loadid", KD_LOAD_FIELD_LOADID},
    {"emv_testmode", KD_LOAD_FIELD_EMV_TESTMODE},
};

// The KD_LOAD_CONFIG_ names without their prefix, in lower case.
constexpr Name kConfig[] = {
    {"tip_options", KD_LOAD_CONFIG_TIP_OPTIONS},
    {"cashback_options", KD_LOAD_CONFIG_CASHBACK_OPTIONS},
    {"cashback_max", KD_LOAD_CONFIG_CASHBACK_MAX},
    {"qc_placeholder_amount", KD_LOAD_CONFIG_QC_PLACEHOLDER_AMOUNT},
};

template <size_t N>
const Name* find(const Name (&names)[N], std::string_view key) {
  // The comparison is exact, so "LoadID" does not match "loadid". The result points into a
  // constant table and stays valid.
  for (const Name& n : names) {
    if (key == n.key) return &n;
  }
  return nullptr;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A file with CRLF line ends leaves '\r' on each line, because the text is split at '\n' only.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Splits at runs of blanks, so "capk  A000000003 92" gives three words in spite of the double
// blank. The words are views into s and last only as long as its text.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // Blanks at the end of s leave j equal to i, and no empty word is added for them.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

enum class Kind { kNone, kGlobal, kContact, kCless, kCapk, kConfig };

struct Section {
  Kind kind = Kind::kNone;
  // Empty under [global], and entry passes it on that way.
  std::string id;     // RID or AID; the CAPK's RID
  std::string index;  // the CAPK's key index
  // The heading's line. finish reports this one, since a missing part shows only once the section
  // is over.
  int line = 0;
  std::string modulus, exponent, checksum;
};

// A CAPK section is added when it ends, with all of its parts.
k::Status finish(const Section& sec, KD_load_t* load) {
  // Called at each heading, the first one included, so it has to accept a section of kind kNone.
  if (sec.kind != Kind::kCapk) return k::Status::OK();
  if (KD_load_add_capk(load, sec.id.c_str(), sec.index.c_str(), sec.modulus.c_str(),
                       sec.exponent.c_str(), sec.checksum.c_str()) != 1) {
    return k::Status::Error("line " + std::to_string(sec.line) +
                            ": the key needs modulus, exponent and checksum");
  }
  return k::Status::OK();
}

// Overwrites *sec completely, so finish must have seen the old section before this runs, or a
// CAPK's parts would be lost.
k::Status heading(std::string_view text, int line, Section* sec) {
  const std::vector<std::string_view> w = words(text);
  auto bad = [&](const std::string& why) {
    return k::Status::Error("line " + std::to_string(line) + ": " + why);
  };
  *sec = Section();
  sec->line = line;
  // The size is tested before w[0] is read. "[]" gives no words and falls through to the unknown
  // section error.
  if (w.size() == 1 && w[0] == "global") {
    sec->kind = Kind::kGlobal;
  } else if (w.size() == 1 && w[0] == "config") {
    sec->kind = Kind::kConfig;
  } else if (w.size() == 2 && (w[0] == "contact" || w[0] == "cless")) {
    // A RID is 5 bytes, 10 hex characters, and an AID begins with its RID, so a shorter word can
    // be neither. Only the length is checked here.
    if (w[1].size() < 10) return bad("'" + std::string(w[1]) + "' is neither a RID nor an AID");
    sec->kind = w[0] == "contact" ? Kind::kContact : Kind::kCless;
    sec->id = std::string(w[1]);
  } else if (w.size() == 3 && w[0] == "capk") {
    if (w[1].size() != 10) return bad("'" + std::string(w[1]) + "' is not a RID");
    sec->kind = Kind::kCapk;
    sec->id = std::string(w[1]);
    sec->index = std::string(w[2]);
  } else {
    return bad("unknown section [" + std::string(text) + "]");
  }
  return k::Status::OK();
}

k::Status entry(Section* sec, std::string_view key, std::string_view value, int line,
                KD_load_t* load) {
  auto bad = [&](const std::string& why) {
    return k::Status::Error("line " + std::to_string(line) + ": " + why);
  };
  // A string_view has no terminating null; without this copy the C calls would read on into the
  // lines after the value.
  const std::string v(value);
  switch (sec->kind) {
    case Kind::kNone:
      return bad("a key before the first section");
    case Kind::kConfig:
      if (const Name* n = find(kConfig, key)) {
        KD_load_set_configfield(load, n->id, v.c_str());
        return k::Status::OK();
      }
      break;
    case Kind::kGlobal:
    case Kind::kContact:
    case Kind::kCless:
      if (const Name* n = find(kFields, key)) {
        // The last argument picks the contactless table; it is false for both [global] and
        // [contact].
        KD_load_set_emvfield(load, sec->id.c_str(), n->id, v.c_str(), sec->kind == Kind::kCless);
        return k::Status::OK();
      }
      break;
    case Kind::kCapk:
      if (key == "modulus") {
        // Only kept for finish. A part given twice takes its later value.
        sec->modulus = v;
      } else if (key == "exponent") {
        sec->exponent = v;
      } else if (key == "checksum") {
        sec->checksum = v;
      } else {
        break;
      }
      return k::Status::OK();
  }
  // Reached by each break above. A key is looked up in its own section's table only, so
  // "tip_options" under [global] ends here.
  return bad("unknown key '" + std::string(key) + "'");
}

}  // namespace

k::Status read_load_ini(std::string_view text, KD_load_t* load) {
  Section sec;
  int line = 0;
  while (!text.empty()) {
    ++line;
    const size_t eol = text.find('\n');
    const std::string_view raw = text.substr(0, eol);
    // The last line may lack its '\n'. npos + 1 wraps to 0, which would remove nothing and loop
    // forever, so that case takes the whole rest.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    const std::string_view l = trim(raw);
    // Comments are recognised at the start of a line only; a ';' after a value is part of the
    // value.
    if (l.empty() || l.front() == ';' || l.front() == '#') continue;
    if (l.front() == '[') {
      // This also refuses a lone "[", so the substr below can count on two characters at least.
      if (l.back() != ']') {
        return k::Status::Error("line " + std::to_string(line) + ": the heading is not closed");
      }
      // The old section must be finished before heading overwrites it.
      if (k::Status s = finish(sec, load); !s.ok()) return s;
      if (k::Status s = heading(trim(l.substr(1, l.size() - 2)), line, &sec); !s.ok()) return s;
      continue;
    }
    // Splits at the first '=', so "a=b=c" is key "a" with value "b=c".
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) {
      return k::Status::Error("line " + std::to_string(line) + ": neither a heading nor key=value");
    }
    if (k::Status s = entry(&sec, trim(l.substr(0, eq)), trim(l.substr(eq + 1)), line, load);
        !s.ok()) {
      return s;
    }
  }
  // No heading follows the last section, so the end of the text finishes it.
  return finish(sec, load);
}

// *out stays null on any failure, and the caller has nothing to destroy then.
k::Status read_load_file(const std::string& path, KD_load_t** out) {
  *out = nullptr;
  std::ifstream in(path, std::ios::binary);
  if (!in) return k::Status::Error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  KD_load_t* load = KD_load_create();
  if (load == nullptr) return k::Status::Error("out of memory");
  if (k::Status s = read_load_ini(text.str(), load); !s.ok()) {
    KD_load_destroy(load);
    return k::Status::Error(path + ": " + s.message());
  }
  *out = load;
  return k::Status::OK();
}

}  // namespace kdevctl
