// The EPE EMV load's files: EMV_CAPK.XML and CardRanges.xml built new, EMV_CONF.XML edited.

#include "drivers/epe/emv_files.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/dev/device.h"
#include "drivers/epe/driver.h"
#include "kbase/ascii.hpp"
#include "kbase/hash_dict.h"
#include "kbase/list.h"
#include "kdevices/kd_log.h"

namespace kd::epe {
namespace {

// Produces the XML of an EMV load: a key table from the load's CAPKs, a fixed card range table,
// and an edit of an existing configuration document. The first two build a document, turn it into
// text with `written` and destroy it. `written` frees the library's text and yields a lone newline
// if there was none. `edit_conf` changes the caller's document in place, finding or adding
// elements through `prepare`, `required` and `option`. It stops at the first failure without
// undoing earlier changes, so the document is complete only when it returns true.
std::string written(K_xml_doc_t* doc) {
  size_t len = 0;
  char* text = K_xml_write(K_xml_doc_node(doc), K_XML_WRITE_DECLARATION | K_XML_WRITE_INDENT, &len);
  std::string out = text != nullptr ? std::string(text, len) : std::string();
  std::free(text);
  return out + "\n";
}

// Picked by the first character of the LOA id, so the order matters: '2' selects the second entry,
// the one with "2C".
constexpr const char* kApprovals[] = {
    "2-03804-1-1C-ULVS-0217-4.3.e",
    "2-03804-1-2C-ULVS-0217-4.3.e",
    "2-03804-1-3C-ULVS-0217-4.3.e",
    "2-03804-1-4C-ULVS-0217-4.3.e",
};

// One Event element: its Name and the comma-separated list for its Variables attribute.
struct EventRow {
  const char* name;
  const char* variables;
};
// Adjacent literals are joined without a separator, so each line but the last must end in a comma.
// Without it "DUKPTP2P.KSN" and "Emv.Tag.4F" would merge into one name.
constexpr const char* kChipVariables =
    "Emv.Status,ksn,encryptedpin,pinstatus,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN,"
    "Emv.Tag.4F,Emv.Tag.50,Emv.Tag.57,Emv.Tag.Encrypted.57,Emv.Tag.5A,Emv.Tag.Encrypted.5A,"
    "Emv.Tag.82,Emv.Tag.84,Emv.Tag.95,Emv.Tag.99,Emv.Tag.9A,Emv.Tag.9B,Emv.Tag.9C,"
    "Emv.Tag.5F20,Emv.Tag.5F24,Emv.Tag.5F25,Emv.Tag.5F2A,Emv.Tag.5F2D,Emv.Tag.5F34,"
    "Emv.Tag.9F02,Emv.Tag.9F03,Emv.Tag.9F06,Emv.Tag.9F07,Emv.Tag.9F09,Emv.Tag.9F10,"
    "Emv.Tag.9F12,Emv.Tag.9F13,Emv.Tag.9F1A,Emv.Tag.9F1C,Emv.Tag.9F1E,Emv.Tag.9F20,"
    "Emv.Tag.9F21,Emv.Tag.9F26,Emv.Tag.9F27,Emv.Tag.9F33,Emv.Tag.9F34,Emv.Tag.9F35,"
    "Emv.Tag.9F36,Emv.Tag.9F37,Emv.Tag.9F39,Emv.Tag.9F40,Emv.Tag.9F41,Emv.Tag.9F4D,"
    "Emv.Tag.9F4F,Emv.Tag.9F53,Emv.Tag.9F5B,Emv.Tag.9F66,Emv.Tag.9F6E,Emv.Tag.EQ26,"
    "Emv.Tag.EQ07,Emv.Tag.EQ37";
constexpr EventRow kEvents[] = {
    {"StartEmv", "Emv.Status,E2EEncType,E2EEncryptionStatus,DUKPTP2P.KSN"},
    {"ContinueEmv", kChipVariables},
    {"CLEMV", kChipVariables},
    {"CompleteEmv",
     "Emv.Status,Emv.Tag.8A,Emv.Tag.95,Emv.Tag.99,Emv.Tag.9B,Emv.Tag.9F10,Emv.Tag.9F13,"
     "Emv.Tag.9F26,Emv.Tag.9F27,Emv.Tag.9F34,Emv.Tag.9F36,Emv.Tag.9F37,Emv.Tag.9F39,"
     "Emv.Tag.9F4D,Emv.Tag.9F4F,Emv.Tag.9F5B"},
    {"MSR",
     "Emv.Status,swipestatus,Track1Data,Track2Data,encTrack1Data,encTrack2Data,E2EEncType,"
     "E2EEncryptionStatus,DUKPTP2P.KSN"},
};

// The first element of `path` with further matches removed, its children too when `empty`;
// null when there is none.
K_xml_node_t* prepare(K_xml_doc_t* doc, const char* path, bool empty) {
  // The matches are collected before anything is removed, so the loop never walks a tree that is
  // changing under it.
  K_xml_nodeset_t* set = K_xml_xpath(K_xml_doc_node(doc), path, 0, nullptr, 0);
  K_xml_node_t* first = nullptr;
  for (size_t i = 0; i < K_xml_nodeset_count(set); ++i) {
    K_xml_node_t* n = K_xml_nodeset_node(set, i);
    if (n == nullptr) continue;
    if (first == nullptr) {
      first = n;
    } else {
      // Later edits reach a single element, so duplicates that would keep old content are dropped.
      K_xml_node_remove(n);
    }
  }
  K_xml_nodeset_destroy(set);
  if (first != nullptr && empty) K_xml_node_remove_children(first);
  return first;
}

struct Failure {
  KD_result_t code;
  std::string text;
};

// The result is false in every case, which lets a caller record the failure and return it in one
// statement.
bool fail(Failure* f, KD_result_t code, std::string text) {
  f->code = code;
  f->text = std::move(text);
  return false;
}

// For elements the document must already have. Unlike `option` it creates nothing, and on failure
// `*out` is null.
bool required(K_xml_doc_t* doc, const char* path, bool empty, K_xml_node_t** out, Failure* f) {
  *out = prepare(doc, path, empty);
  if (*out != nullptr) return true;
  return fail(f, KD_RESULT_DEVICE_ERROR, std::string("emv load failure: couldn't find ") + path);
}

// `path` (prepared), else a new element `name` under `parent`.
K_xml_node_t* option(K_xml_doc_t* doc, const char* path, bool empty, K_xml_node_t* parent,
                     const char* name) {
  K_xml_node_t* n = prepare(doc, path, empty);
  // Without a parent the result stays null, so callers check it before use.
  if (n == nullptr && parent != nullptr) n = K_xml_node_add_element(parent, name);
  return n;
}

void set_events(K_xml_node_t* responses) {
  // Events in the document that are not in the table are left as they are. A listed one keeps its
  // place and gets its Variables replaced, and a missing one is appended.
  for (const EventRow& e : kEvents) {
    K_xml_node_t* found = nullptr;
    for (K_xml_node_t* n = K_xml_node_first_child(responses); n != nullptr;
         n = K_xml_node_next_sibling(n)) {
      const char* name = K_xml_node_attr(n, "Name");
      // Names match in any case, so an existing "startemv" is reused instead of gaining a twin.
      if (name != nullptr && k::iequals(name, e.name)) {
        found = n;
        break;
      }
    }
    if (found == nullptr) {
      found = K_xml_node_add_element(responses, "Event");
      K_xml_node_set_attr(found, "Name", e.name);
    }
    K_xml_node_set_attr(found, "Variables", e.variables);
  }
}

}  // namespace

std::string capk_xml(const KD_load_t* load, const std::tm& today) {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "EMVTables");
  K_xml_node_t* list = K_xml_node_add_element(root, "PKList");
  char expdate[40];
  // The expiry date is today plus ten years as YYMMDD. `tm_year` counts from 1900 and `tm_mon`
  // from 0, so 9 March 2025 (125, 2, 9) gives "350309".
  std::snprintf(expdate, sizeof expdate, "%02d%02d%02d", (today.tm_year + 10) % 100,
                (today.tm_mon + 1) % 100, today.tm_mday % 100);
  K_str_list_t* rids = KD_load_capks_rids(load);
  for (size_t i = 0; i < K_str_list_count(rids); ++i) {
    const char* rid = K_str_list_get_nth(rids, i);
    K_str_list_t* indexes = KD_loaddata_capk_key_indexes(load, rid);
    for (size_t j = 0; j < K_str_list_count(indexes); ++j) {
      const char* index = K_str_list_get_nth(indexes, j);
      const char* modulus = KD_load_capk_modulus(load, rid, index);
      const char* exponent = KD_load_capk_exponent(load, rid, index);
      const char* hash = KD_load_capk_checksum(load, rid, index);
      // A missing value becomes an empty attribute and the key is still listed, with Keylen 0 when
      // the modulus is absent.
      const std::string mod = modulus != nullptr ? modulus : "";
      const std::string exp = exponent != nullptr ? exponent : "";
      K_xml_node_t* pk = K_xml_node_add_element(list, "PK");
      K_xml_node_set_attr(pk, "RID", rid);
      K_xml_node_set_attr(pk, "Index", index);
      // The exponent 65537, hex 010001, is sent as "01". Others, such as "03", go out unchanged.
      K_xml_node_set_attr(pk, "Exponent", k::iequals(exp, "010001") ? "01" : exp.c_str());
      // Two hex digits make a byte, rounded up: 256 digits give 128.
      K_xml_node_set_attr(pk, "Keylen", std::to_string((mod.size() + 1) / 2).c_str());
      K_xml_node_set_attr(pk, "Expdate", expdate);
      K_xml_node_set_attr(pk, "Hash", hash != nullptr ? hash : "");
      K_xml_node_set_attr(pk, "Key", mod.c_str());
    }
    // `index` comes from this list, so the list is released only after its last use in the loop.
    K_str_list_destroy(indexes);
  }
  K_str_list_destroy(rids);
  std::string out = written(doc);
  K_xml_doc_destroy(doc);
  return out;
}

std::string card_ranges_xml() {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "card_ranges");
  K_xml_node_t* keys = K_xml_node_add_element(root, "keys");
  K_xml_node_t* key = K_xml_node_add_element(keys, "key");
  // The ranges below refer to this id through their `key_id`, so the two must change together.
  K_xml_node_set_attr(key, "id", "1");
  K_xml_node_set_attr(key, "type", "EquinoxDUKPT-DEK");
  K_xml_node_set_attr(key, "cvv", "encrypted");
  K_xml_node_add_text(K_xml_node_add_element(key, "DukptSlotId"), "4");
  K_xml_node_add_text(K_xml_node_add_element(key, "DukptKeyId"), "4");
  K_xml_node_t* ranges = K_xml_node_add_element(root, "ranges");
  // One range for each length from 1 to 19 digits, spanning every number of that length. For i = 4
  // it runs from "0000" to "9999".
  for (int i = 1; i <= 19; ++i) {
    K_xml_node_t* r = K_xml_node_add_element(ranges, "range");
    K_xml_node_set_attr(r, "id", std::to_string(i).c_str());
    K_xml_node_set_attr(r, "from", std::string(static_cast<size_t>(i), '0').c_str());
    K_xml_node_set_attr(r, "to", std::string(static_cast<size_t>(i), '9').c_str());
    K_xml_node_set_attr(r, "key_id", "1");
  }
  std::string out = written(doc);
  K_xml_doc_destroy(doc);
  return out;
}

// `code` and `error` are written only on failure. `loadid` is set as soon as the AID list is
// found, so it may hold a value even when the result is false.
bool edit_conf(KD_dev_t* dev, K_xml_doc_t* doc, std::string* loadid, KD_result_t* code,
               std::string* error) {
  Failure f{KD_RESULT_SUCCESS, {}};
  // Captures `f` by reference, so it reports whatever failure was recorded last before the call.
  const auto failed = [&]() {
    *code = f.code;
    *error = f.text;
    return false;
  };
  K_xml_nodeset_t* commented = K_xml_xpath(K_xml_doc_node(doc), "//*[@comment]", 0, nullptr, 0);
  for (size_t i = 0; i < K_xml_nodeset_count(commented); ++i) {
    K_xml_node_remove_attr(K_xml_nodeset_node(commented, i), "comment");
  }
  K_xml_nodeset_destroy(commented);
  K_xml_node_t* aid_list = nullptr;
  // The list is emptied here but filled by the last two calls of the function, so a failure in
  // between leaves it empty.
  if (!required(doc, "//EMVTables/AIDList", true, &aid_list, &f)) return failed();
  const char* id = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOADID, false);
  *loadid = id != nullptr ? id : "";
  // The search ignores case, so the "Halvani" element added below is found by a later edit and its
  // text is replaced.
  K_xml_node_t* text =
      K_xml_xpath_node(K_xml_doc_node(doc), "//halvani/loadid/text()", K_XML_XPATH_NOCASE);
  if (text != nullptr) {
    K_xml_node_set_text(text, loadid->c_str());
  } else {
    K_xml_node_t* own = K_xml_node_add_element(K_xml_doc_element(doc), "Halvani");
    K_xml_node_add_text(K_xml_node_add_element(own, "loadid"), loadid->c_str());
  }
  K_xml_node_t* tags = nullptr;
  if (!required(doc, "//EMVTables/Tags", true, &tags, &f)) return failed();
  add_global_tags(dev, tags);
  K_xml_node_t* approved = nullptr;
  if (!required(doc, "//EMVTables/ApprovedConfigurations", true, &approved, &f)) return failed();
  const char* loa = KD_load_get_emvfield(dev->load, "", KD_LOAD_FIELD_LOA_ID, false);
  // Having no LOA id is no error. ApprovedConfigurations then simply stays empty.
  if (loa != nullptr && loa[0] != '\0') {
    // Keeps the index into `kApprovals` within 0 to 3: '3' gives 2, while '5' is reported as
    // unsupported.
    if (loa[0] < '1' || loa[0] > '4') {
      fail(&f, KD_RESULT_GENERICFAIL,
           std::string("emv load failure: unsupported config '") + loa + "'");
      return failed();
    }
    K_xml_node_t* c = K_xml_node_add_element(approved, "Configuration");
    K_xml_node_set_attr(c, "ApprovalNumber", kApprovals[loa[0] - '1']);
  }
  K_xml_node_t* responses = nullptr;
  // Not emptied, because `set_events` updates the existing events in place.
  if (!required(doc, "//EMVTables/EmvResponses", false, &responses, &f)) return failed();
  set_events(responses);
  K_xml_node_t* tables = prepare(doc, "//EMVTables", false);
  K_xml_node_t* options = prepare(doc, "//EMVTables/Options", false);
  K_xml_node_t* clmsd = prepare(doc, "//EMVTables/Options/CLMSD", false);
  // A missing Options element is created first when EMVTables exists. `options` then also serves
  // as the parent for the elements added further down.
  if (clmsd == nullptr) {
    if (options == nullptr && tables != nullptr)
      options = K_xml_node_add_element(tables, "Options");
    if (options != nullptr) clmsd = K_xml_node_add_element(options, "CLMSD");
  }
  if (clmsd == nullptr || !K_xml_node_set_attr(clmsd, "Enabled", "false")) {
    fail(&f, KD_RESULT_GENERICFAIL, "emv load failure: failed to add CLMSD attribute");
    return failed();
  }
  // Other settings inside Compat are kept, since only this one attribute is set.
  K_xml_node_t* compat = option(doc, "//EMVTables/Options/Compat", false, options, "Compat");
  if (compat == nullptr || !K_xml_node_set_attr(compat, "Tag9F33", "Rebuild")) {
    fail(&f, KD_RESULT_GENERICFAIL, "emv load failure: failed to add Tag9F33 attribute");
    return failed();
  }
  K_xml_node_t* outcome = option(doc, "//EMVTables/Options/TreatEMVOutcomeAsFinal", true, options,
                                 "TreatEMVOutcomeAsFinal");
  // Emptying CLKernels first means that repeated edits leave one Kernel instead of adding another
  // each time.
  K_xml_node_t* kernels = option(doc, "//EMVTables/CLKernels", true, tables, "CLKernels");
  K_xml_node_t* kernel = kernels != nullptr ? K_xml_node_add_element(kernels, "Kernel") : nullptr;
  // The null tests come before the attribute calls that depend on them. A failure on the Kernel
  // element is reported with the same outcome text.
  if (outcome == nullptr || !K_xml_node_set_attr(outcome, "Enabled", "true") || kernel == nullptr ||
      !K_xml_node_set_attr(kernel, "Id", "05") ||
      !K_xml_node_set_attr(kernel, "PTags", "019F09010202020200")) {
    fail(&f, KD_RESULT_GENERICFAIL, "emv load failure: failed to add EMV outcome attribute");
    return failed();
  }
  // Both passes get the list emptied above and run last, after every check that can end the edit
  // early.
  add_aid_params(dev, aid_list, false);
  add_aid_params(dev, aid_list, true);
  return true;
}

}  // namespace kd::epe
