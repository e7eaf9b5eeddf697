#pragma once
// The EMV configuration files of the load: EMVCONTACT.XML, EMVCLESS.XML and its PAN-retrieval
// twin EMVCLPR.XML, generated from the device's EMV record as TLV-tree XML (root "tlvtree",
// "node" elements named by their "tag" attribute). The text is the same for the same record
// and device: fixed writer options, the record's order.

#include <string>

#include "core/dev/device.h"
#include "drivers/ingenico_rba/profile.h"
#include "kbase/buf.h"
#include "kbase/xml.h"
#include "kdevices/kd_load.h"

namespace kd::rba {

inline constexpr const char* kClessName = "EMVCLESS.XML";
inline constexpr const char* kClessNamePanRetrieval = "EMVCLPR.XML";

// A truth word of the record ("yes", "true", "y", "1", "on", any case).
KD_INTERNAL bool truthy(const char* value);
// The amount text (or "0" when empty) as whole cents, "%08X"; "00000000" when it is no amount.
KD_INTERNAL std::string format_rs_threshold(const char* value);

// A new document: the root "tlvtree" (ver 1.0) holding one node "0x0", which is answered.
KD_INTERNAL K_xml_doc_t* new_tlvtree(K_xml_node_t** top);
// Appends <node tag="TAG"/> or, with a text, <node tag="TAG">text</node>.
KD_INTERNAL K_xml_node_t* add_node(K_xml_node_t* parent, const char* tag,
                                   const char* text = nullptr);
// The document text with the declaration (standalone), indented when `indent`.
KD_INTERNAL std::string write_tlvtree(K_xml_doc_t* doc, bool indent);

// ---- Contactless AID leaves ----
// Fields are read for the AID from the contactless tables; money is whole cents, zero-padded to
// kClessMoneyWidth.
inline constexpr size_t kClessMoneyWidth = 12;

// A leaf of the AID's field (else the fallback) under the node rules.
KD_INTERNAL void add_cless_field(KD_dev_t* dev, K_xml_node_t* n, const char* tag, KD_load_field_t f,
                                 const char* aid, const char* fallback, size_t width = 0,
                                 bool money = false);
// The same for an amount field, as money.
KD_INTERNAL void add_cless_money(KD_dev_t* dev, K_xml_node_t* n, const char* tag, KD_load_field_t f,
                                 const char* aid, const char* fallback);
// A leaf of an amount text as money.
KD_INTERNAL void add_money(K_xml_node_t* n, const char* tag, const char* amount);
// The bytes a kernel-value builder appends for the AID.
KD_INTERNAL std::string kernel_bytes(KD_dev_t* dev, const char* aid,
                                     bool (*gen)(KD_dev_t*, const char*, K_buf_t*));
// A leaf of bytes as upper-case hex.
KD_INTERNAL void add_hex_leaf(K_xml_node_t* n, const char* tag, const std::string& bytes);
// A leaf of a builder's bytes as hex, and one of a builder's text.
KD_INTERNAL void add_bytes_leaf(K_xml_node_t* n, const char* tag, KD_dev_t* dev, const char* aid,
                                bool (*gen)(KD_dev_t*, const char*, K_buf_t*));
KD_INTERNAL void add_text_leaf(K_xml_node_t* n, const char* tag, KD_dev_t* dev, const char* aid,
                               void (*gen)(KD_dev_t*, const char*, char*, size_t));

// The AID node generators of both applications.
KD_INTERNAL void gen_aid_data_visa(KD_dev_t* dev, K_xml_node_t* n, const char* aid);
KD_INTERNAL void gen_aid_data_mc(KD_dev_t* dev, K_xml_node_t* n, const char* aid);
KD_INTERNAL void gen_aid_data_disc_dpas(KD_dev_t* dev, K_xml_node_t* n, const char* aid);
KD_INTERNAL void gen_aid_data_disc(KD_dev_t* dev, K_xml_node_t* n, const char* aid);
KD_INTERNAL void gen_aid_data_amex(KD_dev_t* dev, K_xml_node_t* n, const char* aid);

// EMVCONTACT.XML of `load`.
KD_INTERNAL std::string gen_contact_xml(const KD_load_t* load);
// EMVCLESS.XML (or EMVCLPR.XML with `pan_retrieval`) of the device's record, one AID node per
// row of the profile's contactless AIDs the record configures; stores the pass in
// kClessPanRetrieval first.
KD_INTERNAL std::string gen_cless_xml(KD_dev_t* dev, bool pan_retrieval);

}  // namespace kd::rba
