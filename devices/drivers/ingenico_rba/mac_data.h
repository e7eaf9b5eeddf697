#pragma once
// Operation arguments made ready for the terminal: the MAC data of mac_generate and the E2E key
// package of e2e_load. Pure functions.

#include <string>
#include <utility>
#include <vector>

#include "drivers/ingenico_rba/profile.h"

namespace kd::rba {

// The MAC data as the terminal takes it: the Base64 text of `data`, or with `enhanced` the
// elements of its JSON array, plain runs in Base64 and encrypted parts marked by type. False
// when the data is empty, not readable JSON, or an encrypted element has an unknown type.
KD_INTERNAL bool encode_mac_data(const char* data, bool enhanced, std::string* out);
// The E2E key package "name:value|name:value": the pairs of the well-formed parts in order;
// false when the package has no part at all (empty or null).
KD_INTERNAL bool split_key_package(const char* package,
                                   std::vector<std::pair<std::string, std::string>>* out);

}  // namespace kd::rba
