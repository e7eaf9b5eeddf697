#pragma once
// The log description of a tag set.

#include <string>

#include "kbase/hash_dict.h"

namespace ktlv {

// One "TAG(name)=HEX" line per entry, joined by '\n'; card data and secrets as "len=N".
std::string describe(const K_hash_dict_t* set);

}  // namespace ktlv
