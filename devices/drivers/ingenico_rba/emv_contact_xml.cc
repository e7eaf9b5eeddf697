// EMVCONTACT.XML: the contact AIDs, the CA public keys and the terminal data.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "drivers/ingenico_rba/emv_xml.h"
#include "drivers/ingenico_rba/messages.h"
#include "kbase/codec.h"
#include "kbase/list.h"
#include "kbase/money.h"

namespace kd::rba {
namespace {

// Tags are kept as numbers so that add_fields can compare them with the two special tags; tag_text
// makes the attribute text. A null fallback means the row supplies no substitute value.
struct FieldRow {
  unsigned tag;
  KD_load_field_t field;
  const char* fallback;
  size_t width;
};

// After the description and the AID; the threshold and the floor limit have forms of their own.
constexpr unsigned kThresholdTag = 0x9F812B;
// The only tag whose value add_fields passes with the money flag set. The threshold does not use
// that path at all.
constexpr unsigned kFloorLimitTag = 0x9F1B;
// clang-format off
constexpr FieldRow kContactAidData[] = {
  {0x9F33,   KD_LOAD_FIELD_TERMCAPS,               nullptr, 6},
  {0x9F1A,   KD_LOAD_FIELD_COUNTRYCODE,            "0840",  4},
  {0x5F2A,   KD_LOAD_FIELD_CURRENCYCODE,           "0840",  4},
  {0x5F36,   KD_LOAD_FIELD_CURRENCYEXP,            "02",    2},
  {kThresholdTag, KD_LOAD_FIELD_THRESHOLD_VALUE_BIASED, "0", 8},
  {0x9F8124, KD_LOAD_FIELD_DEFAULT_DDOL,           nullptr, 0},
  {0x9F8125, KD_LOAD_FIELD_DEFAULT_TDOL,           nullptr, 0},
  {0x9F8126, KD_LOAD_FIELD_MAX_PERCENT_BIASED,     nullptr, 2},
  {0x9F8127, KD_LOAD_FIELD_TARGET_PERCENT_RANDOM,  nullptr, 2},
  {0x9F8128, KD_LOAD_FIELD_TAC_DEFAULT,            nullptr, 10},
  {0x9F8129, KD_LOAD_FIELD_TAC_DENY,               nullptr, 10},
  {0x9F812A, KD_LOAD_FIELD_TAC_ONLINE,             nullptr, 10},
  {0x9F09,   KD_LOAD_FIELD_AID_VERSION,            nullptr, 4},
  {kFloorLimitTag, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, "0.00", 8},
};

// Read with an empty AID in gen_contact_xml, so these are the terminal's own values, although
// several tags also appear in each AID's rows.
constexpr FieldRow kContactTermData[] = {
  {0x9F35, KD_LOAD_FIELD_TERMTYPE,     "22",    2},
  {0x9F33, KD_LOAD_FIELD_TERMCAPS,     nullptr, 6},
  {0x9F1A, KD_LOAD_FIELD_COUNTRYCODE,  "0840",  4},
  {0x5F2A, KD_LOAD_FIELD_CURRENCYCODE, "0840",  4},
  {0x9F40, KD_LOAD_FIELD_ADDLTERMCAPS, nullptr, 10},
};

struct FixedLeaf {
  const char* tag;
  const char* text;
};
constexpr FixedLeaf kContactTermDataStatic[] = {
  {"0x9F8142", "01"}, {"0x9F8195", "00"}, {"0x9F844B", "01"}, {"0x9F8440", "01"},
  {"0x9F8441", "01"}, {"0x9F8442", "00"}, {"0x9F840A", "01"}, {"0x9F844D", "01"},
  {"0x9F8443", "01"}, {"0x9F8444", "00"}, {"0x9F844C", "00"}, {"0x9F840E", "00"},
  {"0x9F840F", "00"}, {"0x9F840B", "00"}, {"0x9F8445", "01"}, {"0x9F8446", "00"},
  {"0x9F8447", "00"}, {"0x9F8448", "01"}, {"0x9F844E", "01"}, {"0x9F39", "00"},
  {"0x9F8449", "00"}, {"0x9F844A", "01"}, {"0x9F8452", "01"}, {"0x9F8453", "01"},
  {"0x9F8454", "01"}, {"0x9F8455", "01"}, {"0x9F8456", "01"}, {"0x9F841E", "01"},
  {"0x9F845A", "00"}, {"0x9F845B", "00"}, {"0x9F8458", "01"}, {"0x9F8459", "01"},
  {"0x9F845C", "01"}, {"0x9F845D", "00"}, {"0x9F845E", "00"},
  {"0x9F8431", "656E66726573"},  // en, fr, es
  {"0x9F8460", "01"},
};
// clang-format on

std::string tag_text(unsigned tag) {
  char text[16];
  // Prints without padding, so 0x1001 becomes "0x1001" and a two-byte tag such as 0x5F2A keeps
  // four digits.
  std::snprintf(text, sizeof text, "0x%X", tag);
  return text;
}

void add_fields(const KD_load_t* load, K_xml_node_t* parent, const char* aid,
                std::span<const FieldRow> rows) {
  for (const FieldRow& r : rows) {
    const std::string tag = tag_text(r.tag);
    // The threshold bypasses the row's fallback and width: format_rs_threshold supplies both the
    // zero for a missing value and the eight digits.
    if (r.tag == kThresholdTag) {
      const std::string t = format_rs_threshold(KD_load_get_emvfield(load, aid, r.field, false));
      add_node(parent, tag.c_str(), t.c_str());
    } else {
      add_xml_node_field(load, parent, r.field, aid, r.fallback, r.width, tag.c_str(),
                         r.tag == kFloorLimitTag, false);
    }
  }
}

std::string hex_of(const char* text) {
  char* hex = K_hex_encode(text, std::strlen(text), true);
  std::string out = hex != nullptr ? hex : "";
  std::free(hex);
  return out;
}

// The AID's length in bytes, two hex digits, then the AID (an odd AID gets a '0' in front).
std::string aid_leaf(const char* aid) {
  const size_t n = std::strlen(aid);
  char len[24];
  std::snprintf(len, sizeof len, "%s%02zX", n % 2 != 0 ? "0" : "", n / 2);
  return len + std::string(aid);
}

// Takes over the list and destroys it after the last call, so fn must not keep the strings it is
// given. In nested use the inner list is gone before the outer one, which keeps the outer string
// valid throughout.
template <class Fn>
void each(K_str_list_t* list, Fn fn) {
  for (size_t i = 0; i < K_str_list_count(list); ++i) fn(K_str_list_get_nth(list, i));
  K_str_list_destroy(list);
}

void add_aids(const KD_load_t* load, K_xml_node_t* parent) {
  // The counter is captured by reference and runs on across RIDs, so entries are numbered 0x1001,
  // 0x1002 and so on without restarting for the next RID.
  unsigned number = 0x1001;
  each(KD_load_get_rids(load), [&](const char* rid) {
    each(KD_load_get_aids(load, rid, KD_LOAD_IFACE_CONTACT), [&](const char* aid) {
      K_xml_node_t* node = add_node(parent, tag_text(number++).c_str());
      const char* descr = KD_load_get_emvfield(load, aid, KD_LOAD_FIELD_DESCRIPTION, false);
      // An absent and an empty description are treated alike, and the text is stored as hex:
      // "UNKNOWN" becomes 554E4B4E4F574E.
      add_node(node, "0x9FFF00", hex_of(descr != nullptr && descr[0] != '\0' ? descr : "UNKNOWN").c_str());
      add_node(node, "0x9F06", aid_leaf(aid).c_str());
      add_fields(load, node, aid, kContactAidData);
      const bool partial =
          truthy(KD_load_get_emvfield(load, aid, KD_LOAD_FIELD_PARTIAL_MATCHING, false));
      add_node(node, "0x9F841D", partial ? "01" : "00");
    });
  });
}

void add_capks(const KD_load_t* load, K_xml_node_t* parent) {
  // Numbered like the AIDs, one running count over all RIDs, from 0x1101. Unlike the contactless
  // version, this one applies no profile table, so each RID that the load lists is written.
  unsigned number = 0x1101;
  each(KD_load_capks_rids(load), [&](const char* rid) {
    each(KD_loaddata_capk_key_indexes(load, rid), [&](const char* index) {
      K_xml_node_t* node = add_node(parent, tag_text(number++).c_str());
      add_node(node, "0x9F06", rid);
      add_node(node, "0x9F22", index);
      add_node(node, "0x9F8123", KD_load_capk_modulus(load, rid, index));
      add_node(node, "0x9F8122", KD_load_capk_exponent(load, rid, index));
      add_node(node, "0x9F8121", KD_load_capk_checksum(load, rid, index));
    });
  });
}

}  // namespace

// Ignores case and accepts just these five words; null, an empty text or something like "enabled"
// is false.
bool truthy(const char* value) {
  if (value == nullptr) return false;
  for (const char* w : {"yes", "true", "y", "1", "on"}) {
    if (strcasecmp(value, w) == 0) return true;
  }
  return false;
}

std::string format_rs_threshold(const char* value) {
  int64_t cents = 0;
  // Missing, empty and unreadable amounts all end as zero cents, "00000000". A value of "100.00"
  // is 10000 cents and gives "00002710".
  if (!K_money_to_cents(value != nullptr && value[0] != '\0' ? value : "0", &cents)) cents = 0;
  char text[24];
  std::snprintf(text, sizeof text, "%08llX", static_cast<unsigned long long>(cents));
  return text;
}

// The caller owns the returned document and must destroy it. The node stored in top is part of
// that document and becomes invalid with it.
K_xml_doc_t* new_tlvtree(K_xml_node_t** top) {
  K_xml_doc_t* doc = K_xml_doc_create();
  K_xml_node_t* root = K_xml_node_add_element(K_xml_doc_node(doc), "tlvtree");
  K_xml_node_set_attr(root, "ver", "1.0");
  *top = add_node(root, "0x0");
  return doc;
}

// Null text leaves the element without content, which is how container nodes are made; an empty
// string still sets the text. The returned node lets callers nest further entries.
K_xml_node_t* add_node(K_xml_node_t* parent, const char* tag, const char* text) {
  K_xml_node_t* node = K_xml_node_add_element(parent, "node");
  K_xml_node_set_attr(node, "tag", tag);
  if (text != nullptr) K_xml_node_set_text(node, text);
  return node;
}

std::string write_tlvtree(K_xml_doc_t* doc, bool indent) {
  size_t len = 0;
  char* text = K_xml_write(K_xml_doc_node(doc), indent ? K_XML_WRITE_INDENT : 0, &len);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  // The declaration is written by hand ahead of the tree. Should the writer return null, the
  // result is the declaration alone, so callers get no separate sign of failure.
  if (text != nullptr) out.append(text, len);
  std::free(text);
  return out;
}

// Needs only the load, with no device state, so the result follows from its content. AIDs, keys
// and terminal data go into the sibling containers 0x1000, 0x1100 and 0x1300, in that order.
std::string gen_contact_xml(const KD_load_t* load) {
  K_xml_node_t* top = nullptr;
  K_xml_doc_t* doc = new_tlvtree(&top);
  add_aids(load, add_node(top, "0x1000"));
  add_capks(load, add_node(top, "0x1100"));
  K_xml_node_t* term = add_node(add_node(top, "0x1300"), "0x1301");
  add_node(term, "0x9F8450", "44454641554C54");  // DEFAULT
  add_fields(load, term, "", kContactTermData);
  for (const FixedLeaf& leaf : kContactTermDataStatic) add_node(term, leaf.tag, leaf.text);
  std::string text = write_tlvtree(doc, false);
  K_xml_doc_destroy(doc);
  return text;
}

}  // namespace kd::rba
