// The UPP contactless AID nodes of EMVCLESS.XML and EMVCLPR.XML (both files alike).

#include "drivers/ingenico_upp/emv_cless.h"

#include <string>

#include "drivers/ingenico_rba/driver.h"
#include "drivers/ingenico_rba/emv_xml.h"
#include "kdevices/kd_emv.h"
#include "kdevices/kd_load.h"

namespace kd::rba {
namespace {

// Fills a caller's node with the contactless leaves of one AID: one generator each for UnionPay
// and Interac, and a pair for JCB, all reached through the UPP profile's AID table. Some leaves
// hold fixed text, others pass a load field for the AID along with a literal, and a few take their
// value from a KD_icc_gen function. The JCB pair shares one base and differs in a single leaf,
// while UnionPay may change a generated value before writing it. The generators keep no state
// between calls.
void gen_aid_data_jcb_base(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  add_node(n, "0x9FA15D", "4A43422D50");
  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0005");
  add_node(n, "0x9F928100", "05010000");
  add_cless_money(dev, n, "0x9F92810D", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, aid, "9999.99");
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "50.00");
  add_node(n, "0x9F918F01", "2B00");
  add_node(n, "0x9F918F24", "17");
  add_node(n, "0x9F918F09", "738000");
  add_node(n, "0x9F918F02", "000000001000");
  add_node(n, "0x9F918708", "00");
  add_node(n, "0x9F918707", "20");
  add_node(n, "0x9F918F12", "11");
  add_cless_field(dev, n, "0x9F918709", KD_LOAD_FIELD_TAC_DEFAULT, aid, "FC6024A800");
  add_cless_field(dev, n, "0x9F91870A", KD_LOAD_FIELD_TAC_DENY, aid, "0010000000");
  add_cless_field(dev, n, "0x9F91870B", KD_LOAD_FIELD_TAC_ONLINE, aid, "FC60ACF800");
  // The UnionPay node takes its 0x9F33 from the same generator, so a change there reaches both
  // brands; the Interac node has no such leaf.
  add_text_leaf(n, "0x9F33", dev, aid, KD_icc_gen_cless_9F33);
  // The terminal interchange profile goes under the same tag as the fixed text above.
  add_bytes_leaf(n, "0x9F918F09", dev, aid, KD_icc_gen_9F53_JCB);
}

}  // namespace

void gen_aid_data_cup(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0007");
  add_node(n, "0x9F928100", "05010000");
  // Fetched as raw bytes, not handed to a leaf helper as a generator, because one bit may have to
  // be cleared before the value is written.
  std::string ttq = kernel_bytes(dev, aid, KD_icc_gen_9F66);
  // The size test guards the access to the second byte. The profile's field is a bit mask of
  // models, which for UPP holds kLane7000 alone.
  if (ttq.size() > 1 && (data(dev)->profile->cup_ttq_clear_models & data(dev)->model) != 0) {
    // Clears one bit and keeps the other seven: a second byte of 0xA0 becomes 0x80.
    ttq[1] = static_cast<char>(ttq[1] & ~0x20);
  }
  add_hex_leaf(n, "0x9F66", ttq);
  add_cless_money(dev, n, "0x9F92810D", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, aid, "9999.99");
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "50.00");
  add_cless_field(dev, n, "0x9F918709", KD_LOAD_FIELD_TAC_DEFAULT, aid, "D840A80000");
  add_cless_field(dev, n, "0x9F91870A", KD_LOAD_FIELD_TAC_DENY, aid, "0010000000");
  add_cless_field(dev, n, "0x9F91870B", KD_LOAD_FIELD_TAC_ONLINE, aid, "D84004F800");
  add_cless_field(dev, n, "0x9F09", KD_LOAD_FIELD_AID_VERSION, aid, "0020");
  add_cless_field(dev, n, "0x9F1A", KD_LOAD_FIELD_COUNTRYCODE, aid, "0840", 4);
  add_cless_field(dev, n, "0x5F2A", KD_LOAD_FIELD_CURRENCYCODE, aid, "0840", 4);
  add_text_leaf(n, "0x9F33", dev, aid, KD_icc_gen_cless_9F33);
}

void gen_aid_data_jcb_purchase(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  gen_aid_data_jcb_base(dev, n, aid);
  // With the base shared, this leaf is what tells the purchase node from the refund node, which
  // has 20 here.
  add_node(n, "0x9F918701", "00");
}

void gen_aid_data_jcb_refund(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  gen_aid_data_jcb_base(dev, n, aid);
  add_node(n, "0x9F918701", "20");
}

void gen_aid_data_interac(KD_dev_t* dev, K_xml_node_t* n, const char* aid) {
  add_node(n, "0x9F06", aid);
  add_node(n, "0x9F928101", "0103");
  add_node(n, "0x9F928100", "05010000");
  add_cless_money(dev, n, "0x9F92810D", KD_LOAD_FIELD_CTLS_FLOOR_LIMIT, aid, "9999.99");
  add_cless_money(dev, n, "0x9F92810F", KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, aid, "0.00");
  add_cless_money(dev, n, "0x9F92810E", KD_LOAD_FIELD_NOCVM_LIMIT, aid, "10.00");
  // The field behind 0x9F92810F is read again for 0x9F1B, with a different literal. A missing or
  // empty limit becomes 10000, while a configured 0.00 is not empty and is passed on as it stands.
  const char* floor = KD_load_get_emvfield(dev->load, aid, KD_LOAD_FIELD_OFFLINE_FLOOR_LIMIT, true);
  add_node(n, "0x9F1B",
           format_rs_threshold(floor != nullptr && floor[0] != '\0' ? floor : "10000").c_str());
  add_node(n, "0x9F918A11", "0002");
  add_node(n, "0x9F918A04", "E00808");
  add_node(n, "0x9F918A05", "E00808");
  add_cless_field(dev, n, "0x9F918709", KD_LOAD_FIELD_TAC_DEFAULT, aid, "FC500C8800");
  add_cless_field(dev, n, "0x9F91870A", KD_LOAD_FIELD_TAC_DENY, aid, "0000000000");
  add_cless_field(dev, n, "0x9F91870B", KD_LOAD_FIELD_TAC_ONLINE, aid, "FC500C8800");
  add_cless_field(dev, n, "0x9F918706", KD_LOAD_FIELD_DEFAULT_TDOL, aid, "9F0802");
  add_node(n, "0x9F91841D", "656E6672");
  add_node(n, "0x9F09", "0002");
  add_cless_field(dev, n, "0x9F58", KD_LOAD_FIELD_MERCH_TYPE_IND, aid, "01");
  add_cless_field(dev, n, "0x9F59", KD_LOAD_FIELD_TERM_TRANS_INFO, aid, "C0C700");
  add_cless_field(dev, n, "0x9F5D", KD_LOAD_FIELD_TERM_CTLS_RCPT_REQ, aid, "000000000000", 12);
  add_cless_field(dev, n, "0x9F5E", KD_LOAD_FIELD_TERM_OPTION_STATUS, aid, "E000");
  add_node(n, "0x9FA15D", "4445424954");
  add_node(n, "0x9F918A01", "03");
}

}  // namespace kd::rba
