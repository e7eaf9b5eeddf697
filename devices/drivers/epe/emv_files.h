#pragma once
// The EPE EMV load's files: the CA public keys, the card ranges the terminal encrypts, and the
// edit of the terminal's EMV configuration with the load record's parameters.

#include <ctime>
#include <string>
#include <string_view>

#include "kbase/xml.h"
#include "kdevices/kd_enums.h"
#include "kdevices/kd_load.h"

typedef struct KD_dev_s KD_dev_t;

#ifndef KD_INTERNAL
#define KD_INTERNAL __attribute__((visibility("default")))
#endif

namespace kd::epe {

// "EMV_CAPK.XML" of the record's keys; keys expire ten years after `today`.
KD_INTERNAL std::string capk_xml(const KD_load_t* load, const std::tm& today);
// "CardRanges.xml": every card number of 1 to 19 digits under key 1.
KD_INTERNAL std::string card_ranges_xml();

// A decimal amount text in minor units of the currency exponent text, as 12 BCD digits.
KD_INTERNAL std::string amount_bcd(std::string_view amount, std::string_view exponent_hex);

// The "Tag" rows of the load: the global ones into `tags`, and one "APP" (contact) or
// "CLAPP" (contactless) element per AID with its rows into `aid_list`.
KD_INTERNAL void add_global_tags(KD_dev_t* dev, K_xml_node_t* tags);
KD_INTERNAL void add_aid_params(KD_dev_t* dev, K_xml_node_t* aid_list, bool contactless);

// Edits the terminal's EMV configuration `doc` for the device's load record; false with the
// result code and text. *loadid is the load id written.
KD_INTERNAL bool edit_conf(KD_dev_t* dev, K_xml_doc_t* doc, std::string* loadid, KD_result_t* code,
                           std::string* error);

}  // namespace kd::epe
