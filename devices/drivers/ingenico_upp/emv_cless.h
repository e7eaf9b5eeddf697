#pragma once
// The contactless AID node generators only the UPP application has: UnionPay, JCB (a purchase
// and a refund node for the one AID) and Interac. Each adds the AID's leaves under `n`.

#include "core/dev/device.h"
#include "drivers/ingenico_rba/profile.h"
#include "kbase/xml.h"

namespace kd::rba {

KD_INTERNAL void gen_aid_data_cup(KD_dev_t* dev, K_xml_node_t* n, const char* aid);
KD_INTERNAL void gen_aid_data_jcb_purchase(KD_dev_t* dev, K_xml_node_t* n, const char* aid);
KD_INTERNAL void gen_aid_data_jcb_refund(KD_dev_t* dev, K_xml_node_t* n, const char* aid);
KD_INTERNAL void gen_aid_data_interac(KD_dev_t* dev, K_xml_node_t* n, const char* aid);

}  // namespace kd::rba
