#pragma once
// The terminal's EMV configuration files from the device's load record: "capk.xml" (the CA
// public keys), "emvparam.xml" (the contact AIDs and terminal configuration) and
// "clssparam.xml" (the contactless parameters per card brand). No I/O.

#include <string>
#include <string_view>

#include "core/dev/device.h"
#include "core/ops/driver_kit.h"

namespace kd::pax {

KD_INTERNAL std::string capk_xml(KD_dev_t* dev);
KD_INTERNAL std::string contact_xml(KD_dev_t* dev);
KD_INTERNAL std::string cless_xml(KD_dev_t* dev);
// A money text as whole hundredths ("50.00" gives "5000"); "" when it does not read.
KD_INTERNAL std::string cents_text(std::string_view money);

}  // namespace kd::pax
